// Fuzzes the whole read side: the container, the header, the image planes,
// the metadata objects and the pulse data decoded into COM spectrum images.
// An input is a file as it stands, or, when it begins with kRecipe, the
// recipe of a well-formed file built here: declared block sizes (up to 4
// GiB), blocks that inflate to 1 GiB, headers beyond their cap, hundreds of
// spectrum items and fuzzed pulse data, which raw bytes rarely reach.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "bcf/bcf_reader.h"
#include "bcf/testing/bcf_test_file.h"
#include "bcf/testing/pulse_item_builder.h"
#include "bcf/testing/sfs_test_builder.h"

using namespace Norwel::Imaging::Spectrum;
using namespace Norwel::Imaging::Spectrum::Testing;

namespace {

constexpr uint8_t kRecipe = 0xB5;

struct Apartment {
    Apartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
};

void Read(const uint8_t* data, size_t size) {
    // Small enough for the fuzzer's memory limit, large enough for real maps
    // of a few hundred pixels.
    BcfReaderLimits limits;
    limits.maxSpectrumImageBytes = std::uint64_t(64) << 20;
    // Room for one full block after the text, not for two (kHeaderBombs).
    limits.maxHeaderBytes = std::uint64_t(24) << 20;
    // One job for every input, as a folder run has one per file.
    static Norwel::Imaging::Thread::JobContext job(2);
    BcfReader reader(MakeSfsMemoryView(data, size), BcfReadOptions{0, 2, 0}, job, limits);
    for (int i = 0; i < reader.GetSpectrumImageCount() && i < 4; ++i) {
        try {
            reader.GetSpectrumImage(i);
        } catch (const std::exception&) {
        }
    }
    for (int i = 0; i < reader.GetImageCount() && i < 4; ++i) reader.GetImage(i);
}

// A block after the data, made once: one that fills a block of the largest
// size allowed exactly, or one of 1 GiB that a reader must never inflate
// beyond its declared size.
const Bytes& Bomb(uint32_t blockSize) {
    static const Bytes full = DeflateZeros(kMaxSfsBlockSize);
    static const Bytes huge = DeflateZeros(uint64_t(1) << 30);
    return blockSize == kMaxSfsBlockSize ? full : huge;
}

uint32_t DeclaredBlockSize(FuzzedDataProvider& in) {
    static constexpr uint32_t kSizes[] = {
        1u << 16, 524288, kMaxSfsBlockSize, kMaxSfsBlockSize + 1, 512u << 20, 0xFFFFFFFF};
    const size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(kSizes));
    return pick < std::size(kSizes) ? kSizes[pick] : in.ConsumeIntegral<uint32_t>();
}

// The data in blocks of the declared size, then `bombs` blocks of Bomb.  At
// most kMaxDataBlocks of them: a declared size of none or a few bytes would
// otherwise make the recipe itself (a zlib stream per block) run without end
// or past the fuzzer's time limit; such blocks inflate past the declared
// size, which the reader must refuse.
Bytes Blocks(const Bytes& data, uint32_t blockSize, unsigned bombs) {
    constexpr size_t kMaxDataBlocks = 4096;
    Bytes item = CompressedItemHeader(blockSize);
    const size_t step = std::max({std::min<size_t>(blockSize, size_t(1) << 20), size_t(1),
                                  (data.size() + kMaxDataBlocks - 1) / kMaxDataBlocks});
    for (size_t at = 0; at < data.size(); at += step) {
        const size_t n = std::min(step, data.size() - at);
        AppendRawBlock(item, Deflate(Bytes(data.begin() + std::ptrdiff_t(at),
                                           data.begin() + std::ptrdiff_t(at + n))));
    }
    for (unsigned i = 0; i < bombs; ++i) AppendRawBlock(item, Bomb(blockSize));
    return item;
}

Bytes BuildFile(FuzzedDataProvider& in) {
    const bool compressed = in.ConsumeBool();
    const uint32_t headerBlockSize = DeclaredBlockSize(in);
    // Blocks after the header's text: none, one (a text of a full block
    // read and parsed) or two (past the reader's cap of 24 MiB at the
    // largest block size).  The slow recipes (those two, many items) are the
    // rare ones.
    static constexpr unsigned kHeaderBombs[] = {0, 0, 0, 0, 0, 0, 1, 2};
    const unsigned headerBombs =
        kHeaderBombs[in.ConsumeIntegralInRange<size_t>(0, std::size(kHeaderBombs) - 1)];
    const uint32_t spectrumBlockSize = DeclaredBlockSize(in);
    const unsigned spectrumBombs = in.ConsumeIntegralInRange<unsigned>(0, 12);
    const int items = in.ConsumeIntegral<uint8_t>() >= 0xF0 ? in.ConsumeIntegralInRange<int>(1, 600)
                                                            : in.ConsumeIntegralInRange<int>(0, 3);
    TestHeader header;
    header.width = in.ConsumeIntegralInRange<int>(1, 64);
    header.height = in.ConsumeIntegralInRange<int>(1, 64);
    header.spectra.clear();
    for (int k = 0; k < items; ++k) {
        TestSpectrumSection s;
        s.number = k;
        header.spectra.push_back(s);
    }
    // Pulse data: the map's own header, then fuzzed records.
    PulseItemBuilder pulses(uint32_t(header.width), uint32_t(header.height));
    const std::vector<uint8_t> records = in.ConsumeRemainingBytes<uint8_t>();
    pulses.bytes.insert(pulses.bytes.end(), records.begin(), records.end());

    const Bytes xml = ToBytes(header.Xml());
    SfsTestBuilder b(4096);
    b.Directory("EDSDatabase");
    b.File("HeaderData", compressed ? Blocks(xml, headerBlockSize, headerBombs) : xml);
    const Bytes first =
        compressed ? Blocks(pulses.bytes, spectrumBlockSize, spectrumBombs) : pulses.bytes;
    const Bytes small = compressed ? Blocks(pulses.bytes, 1u << 16, 0) : pulses.bytes;
    for (int k = 0; k < items; ++k)
        b.File("SpectrumData" + std::to_string(k), k == 0 ? first : small);
    return b.Build();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Apartment apartment;
    try {
        if (size > 0 && data[0] == kRecipe) {
            FuzzedDataProvider in(data + 1, size - 1);
            const Bytes file = BuildFile(in);
            Read(file.data(), file.size());
        } else {
            Read(data, size);
        }
    } catch (const std::exception&) {
    } catch (const ATL::CAtlException&) {
    }
    return 0;
}
