/*
 * Builds and parses the hand-off frame. Encode writes magic, version, kind, count and the
 * length-prefixed names as big-endian numbers. Feed collects bytes in buffer_, parses the header
 * once, then takes out whole names one at a time, checking the count and each length against the
 * limits before copying. Refusal and completion both clear the buffer and fix the state, so every
 * later Feed returns it unchanged.
 */
#include "platform/shell/frame_decoder.h"

namespace Norwel::Omrik::ShellLib {
namespace {

constexpr char kMagic[4] = {'O', 'M', 'R', 'K'};
constexpr std::uint32_t kVersion = 1;
// Magic, version, kind and count make 13 bytes, so the count starts at byte 9 and the first name
// length at byte 13.
constexpr std::size_t kHeaderBytes = 4 + 4 + 1 + 4;

// Big-endian: the bytes 00 00 10 00 read as 4096.
std::uint32_t ReadNumber(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

void AppendNumber(std::string& frame, std::uint32_t value) {
    frame.push_back(static_cast<char>(value >> 24));
    frame.push_back(static_cast<char>(value >> 16));
    frame.push_back(static_cast<char>(value >> 8));
    frame.push_back(static_cast<char>(value));
}

}  // namespace

// Example: kind 1 with the single name "ab" gives OMRK, 00 00 00 01, 01, 00 00 00 01, 00 00 00 02,
// a, b, which is 19 bytes.
std::string FrameDecoder::Encode(std::uint8_t kind, const std::vector<std::string>& names) {
    std::string frame(kMagic, 4);
    AppendNumber(frame, kVersion);
    frame.push_back(static_cast<char>(kind));
    AppendNumber(frame, static_cast<std::uint32_t>(names.size()));
    for (const std::string& name : names) {
        AppendNumber(frame, static_cast<std::uint32_t>(name.size()));
        frame += name;
    }
    return frame;
}

FrameDecoder::State FrameDecoder::Refuse(const char* why) {
    refusal_ = why;
    // Names already taken are dropped too, so a refused decoder never shows a partial list.
    buffer_.clear();
    names_.clear();
    state_ = State::Refused;
    return state_;
}

FrameDecoder::State FrameDecoder::Feed(std::string_view bytes) {
    if (state_ != State::NeedMore) {
        return state_;
    }
    // buffer_ always begins at the next unread field: the header, or a name length once header_ is
    // set.
    buffer_.append(bytes);
    std::size_t position = 0;
    for (;;) {
        if (!header_) {
            if (buffer_.size() < kHeaderBytes) {
                break;
            }
            if (buffer_.compare(0, 4, kMagic, 4) != 0 ||
                ReadNumber(buffer_.data() + 4) != kVersion) {
                return Refuse("not a hand-off frame");
            }
            kind_ = static_cast<std::uint8_t>(buffer_[8]);
            remaining_ = ReadNumber(buffer_.data() + 9);
            // Both limits are checked on the header alone, before any name is read.
            if ((kind_ != kKindFileNames && kind_ != kKindPing) || remaining_ > maxNames_) {
                return Refuse("a frame beyond the limits");
            }
            header_ = true;
            position = kHeaderBytes;
        }
        if (remaining_ == 0) {
            buffer_.clear();
            state_ = State::Complete;
            return state_;
        }
        // position never passes buffer_.size(), so these subtractions cannot wrap.
        if (buffer_.size() - position < 4) {
            break;
        }
        const std::uint32_t length = ReadNumber(buffer_.data() + position);
        if (length > maxNameBytes_) {
            return Refuse("a file name beyond the limits");
        }
        // A name is taken only when all its bytes are present; otherwise its length is read again
        // on the next Feed.
        if (buffer_.size() - position - 4 < length) {
            break;
        }
        names_.emplace_back(buffer_, position + 4, length);
        position += 4 + length;
        --remaining_;
    }
    // Drops the header and names already consumed, so the next Feed starts at the pending length.
    buffer_.erase(0, position);
    return state_;
}

}  // namespace Norwel::Omrik::ShellLib
