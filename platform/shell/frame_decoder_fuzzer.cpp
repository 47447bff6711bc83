// Any bytes from a client, in any pieces: the decoder never holds more names
// than the limits allow, and a frame it completes encodes back to its bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/shell/frame_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Norwel::Omrik::ShellLib::FrameDecoder;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    FrameDecoder decoder(16, 64);
    // The first byte chooses the piece size, so frames arrive split anywhere.
    const std::size_t piece = size > 0 ? (data[0] % 7) + 1 : 1;
    std::size_t fed = 0;
    for (std::size_t at = 0; at < size && decoder.GetState() == FrameDecoder::State::NeedMore;
         at += piece) {
        const std::string_view part = bytes.substr(at, piece);
        decoder.Feed(part);
        fed = at + part.size();
    }
    if (decoder.GetNames().size() > 16) {
        std::abort();
    }
    for (const auto& name : decoder.GetNames()) {
        if (name.size() > 64) {
            std::abort();
        }
    }
    if (decoder.GetState() == FrameDecoder::State::Complete) {
        const std::string encoded = FrameDecoder::Encode(decoder.GetKind(), decoder.GetNames());
        if (bytes.substr(0, encoded.size()) != encoded || encoded.size() > fed) {
            std::abort();
        }
    }
    return 0;
}
