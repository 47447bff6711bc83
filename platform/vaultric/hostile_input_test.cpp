// Hostile EMD files and spectrum-image streams, each built here: shapes wider
// than any scan, headers that claim long collections of elements that store
// nothing, piecewise writes of an image changed in between.  Each case runs in
// a child process, so that its peak memory can be held to 256 MiB plus the
// dense size of what the input really holds (for a chunked stream, the waves
// it reads before the damage shows).  The time bound only keeps a
// case from hanging: each takes well under 2 s in a Release build, and the
// sanitizers and a busy machine slow them several times.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/spectrum/compressed_spectrum_image.h"
#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/spectrum/testing/hostile_streams.h"
#include "imaging/testing/peak_memory_child.h"
#include "imaging/thread/thread_pool.h"
#include "metadata/metadata.h"
#include "platform/vaultric/emd_file_storage.h"
#include "platform/vaultric/emd_layout.h"
#include "platform/vaultric/stream_chunks.h"
#include "platform/vaultric/testing/emd_test_files.h"

namespace Norwel::EmdFileStorage {
namespace {

namespace Model = Norwel::Imaging::Spectrum;
using Norwel::Imaging::size_2d;
using Norwel::Imaging::Spectrum::Testing::EmptyCellStream;
using Norwel::Imaging::Spectrum::Testing::LongLocationListStream;
using Norwel::Imaging::Spectrum::Testing::ShapeHeader;
using Norwel::Imaging::Testing::RunWithPeakMemory;
using Norwel::Imaging::Thread::SingleThreadedPool;

constexpr std::uint64_t kBaseBudget = std::uint64_t(256) << 20;
constexpr double kSecondsBound = 20.0;

// AddressSanitizer marks a freed block in its shadow memory, an eighth of
// the block's size: for a stream reserved whole (as address space only, once
// its first wave has passed) and freed, pages of its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kFreedShadowShare = 1;
#else
constexpr std::uint64_t kFreedShadowShare = 0;
#endif

// Pieces of at most this many bytes, as a row-by-row reader takes them.
constexpr std::uint64_t kPieceBytes = std::uint64_t(4) << 20;

// The EMD file image of a spectrum image of the shape with the stream.
std::vector<unsigned char> EmdFile(SpectrumEncoding encoding, int width, int height, int bins,
                                   const std::string& stream) {
    Testing::HandMadeFile parts = Testing::GoodHandMadeFile();
    parts.encoding = static_cast<int>(encoding);
    parts.rasterWidth = width;
    parts.rasterHeight = height;
    parts.binCount = bins;
    parts.stream = stream;
    parts.withSeries = false;
    return Testing::MakeFileImage(parts);
}

// The EMD file image of a stream of 8-bit bins claiming chunks x chunkBytes
// bytes, each chunk stored as junkBytes that are not deflate data, under a
// shape that could hold them; the first validChunks are zeros, deflated.
std::vector<unsigned char> JunkChunkFile(std::size_t chunks, std::size_t chunkBytes,
                                         std::size_t junkBytes, std::size_t validChunks) {
    Testing::HandMadeFile parts = Testing::GoodHandMadeFile();
    parts.encoding = static_cast<int>(SpectrumEncoding::UInt8);
    parts.rasterWidth = parts.rasterHeight = parts.binCount = 4096;
    parts.withSeries = false;
    parts.claimedStreamSize = std::uint64_t(chunks) * chunkBytes;
    parts.streamChunkBytes = chunkBytes;
    const std::string zeros =
        Testing::DeflatedStreamChunks(std::string(chunkBytes, '\0'), chunkBytes).at(0);
    for (std::size_t i = 0; i < chunks; ++i)
        parts.storedChunks.push_back(i < validChunks ? zeros : std::string(junkBytes, '\xff'));
    return Testing::MakeFileImage(parts);
}

// The stream of the file's spectrum image, read the way the converter reads it.
std::string StreamOfFile(const std::vector<unsigned char>& image) {
    const std::unique_ptr<IEmdFile> file = OpenEmdFileImage(image.data(), image.size(), "case.emd");
    for (IFeature* feature : file->GetFeatures()) {
        auto* si = dynamic_cast<ISIFeature*>(feature);
        if (si == nullptr) continue;
        auto data = si->OpenContent()->OpenSpectrumData();
        data->GetAcquisitionSettings();
        std::vector<char> stream;
        MetadataLib::Metadata record;
        data->OpenReader()->Read(stream, record);
        return std::string(stream.begin(), stream.end());
    }
    throw std::runtime_error("no spectrum image");
}

std::unique_ptr<Model::SpectrumImageView> LoadStream(const std::string& stream) {
    SingleThreadedPool pool;
    std::istringstream in(stream);
    return Model::LoadSpectrumImage(pool, in);
}

// Every row in pieces of at most kPieceBytes; throws when a value is not 0.
void ReadZerosInPieces(Model::SpectrumImageView& image) {
    const size_2d<int> size = image.GetSize();
    const int bins = image.GetBinCount();
    const std::uint64_t pixelBytes =
        std::uint64_t(bins) * std::uint64_t(Model::SpectrumEncodingSize(image.GetEncoding()));
    const int step = int(std::max<std::uint64_t>(1, kPieceBytes / pixelBytes));
    const std::vector<unsigned char> zeros(std::size_t(step * pixelBytes), 0);
    Model::dynamic_spectrum_image_ref piece;
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; x += step) {
            const int right = std::min(size.width, x + step);
            const bool reuse = piece.width == right - x;
            piece = image.GetData({x, y, right, y + 1}, {0, bins}, reuse ? &piece : nullptr);
            if (std::memcmp(piece.data, zeros.data(), std::size_t(piece.row_stride)) != 0)
                throw std::runtime_error("a value that is not 0");
        }
}

void ReadWholeRow(Model::SpectrumImageView& image) {
    image.GetData({0, 0, image.GetSize().width, 1}, {0, image.GetBinCount()}, nullptr);
}

// Delivers a piece of the image's stream, changes the image and checks that
// the calls from there on deliver the changed image's whole stream.
void PiecesAcrossAChange(Model::CompressedSpectrumImage& image, std::size_t first,
                         const std::function<void(Model::CompressedSpectrumImage&)>& change) {
    std::string piece(first, '\0');
    if (image.Write(piece.data(), piece.size()) != std::int64_t(first))
        throw std::runtime_error("the first piece came short");
    change(image);
    std::ostringstream whole;
    image.Write(whole);
    const std::string expected = whole.str();
    std::string joined;
    piece.assign(5, '\0');
    while (joined.size() < expected.size()) {
        const std::int64_t got = image.Write(piece.data(), piece.size());
        if (got <= 0) throw std::runtime_error("a piece came empty");
        joined.append(piece.data(), std::size_t(got));
    }
    if (joined != expected) throw std::runtime_error("the pieces differ from the stream");
}

std::vector<Model::SpectrumEvent> EveryOtherPixel() {
    std::vector<Model::SpectrumEvent> events;
    for (std::uint16_t x = 0; x < 300; x += 2) events.push_back({x, 0, 1});
    return events;
}

struct Case {
    const char* name;
    std::function<void()> run;  // in the child; throws the error it meets
    const char* error;          // expected text ("chunk #": any chunk); null: the case succeeds
    std::uint64_t denseBytes;   // dense size of the values the input really holds
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    const auto wideRow = std::make_shared<std::vector<unsigned char>>(EmdFile(
        SpectrumEncoding::Float64, 65535, 1, 1024,
        EmptyCellStream(ShapeHeader(Model::SpectrumEncoding::Double, 65535, 1, 1024), 1024)));
    cases.push_back({"one row of 65535 pixels x 1024 empty double bins, in pieces",
                     [wideRow] { ReadZerosInPieces(*LoadStream(StreamOfFile(*wideRow))); }, nullptr,
                     0});
    cases.push_back({"the same row asked for at once",
                     [wideRow] { ReadWholeRow(*LoadStream(StreamOfFile(*wideRow))); },
                     "Spectrum data request too large: 65535 x 1 pixels and 1024 bins of 8 bytes "
                     "take more than the 268435456 bytes one request may allocate",
                     0});
    const auto widerRow = std::make_shared<std::vector<unsigned char>>(EmdFile(
        SpectrumEncoding::Float64, 65535, 1, 8192,
        EmptyCellStream(ShapeHeader(Model::SpectrumEncoding::Double, 65535, 1, 8192), 8192)));
    cases.push_back({"one row of 65535 pixels x 8192 double bins",
                     [widerRow] { ReadZerosInPieces(*LoadStream(StreamOfFile(*widerRow))); },
                     "EMD file \"case.emd\", /Features/0/SpectrumImage: Invalid spectrum image "
                     "shape: width=65535, height=1, bin_count=8192 (at most 65535 x 65535 pixels, "
                     "65536 bins and 268435456 values per scan row)",
                     0});
    cases.push_back({"65535 rows x 65536 bins claimed over a short stream",
                     [] {
                         ReadZerosInPieces(*LoadStream(EmptyCellStream(
                             ShapeHeader(Model::SpectrumEncoding::UInt8, 1, 65535, 65536), 1000)));
                     },
                     "CompressedSpectrumImage: Could not read all data from file", 0});
    const auto longList = std::make_shared<std::string>(LongLocationListStream(10000000, 10 << 20));
    cases.push_back({"10 MB header claiming 10,000,000 locations that store nothing",
                     [longList] { LoadStream(*longList); },
                     "collection count 10000000 exceeds the limit of 4096 elements", 0});
    const auto longListFile = std::make_shared<std::vector<unsigned char>>(
        EmdFile(SpectrumEncoding::UInt8, 1, 1, 1, *longList));
    cases.push_back({"the same header in an EMD file",
                     [longListFile] { LoadStream(StreamOfFile(*longListFile)); },
                     "EMD file \"case.emd\", /Features/0/SpectrumImage: collection count "
                     "10000000 exceeds the limit of 4096 elements",
                     0});
    cases.push_back({"piecewise writes across a smaller header",
                     [] {
                         SingleThreadedPool pool;
                         Model::spectrum_info wide;
                         Model::EdxSpectrumAcquisitionInfo edx;
                         edx.detector_locations.assign(50, {1.5, 2.5, 3.5, 4.5, 5.5});
                         wide.acquisition.edx.set_value(edx);
                         Model::CompressedSpectrumImage image(pool, Model::SpectrumEncoding::UInt16,
                                                              4, {3, 2}, wide, nullptr);
                         const std::size_t header =
                             Model::SpectrumStreamEnvelope(image.GetHeader(),
                                                           Model::kCompressedStreamMagic)
                                 .size();
                         PiecesAcrossAChange(image, header - 2, [](auto& changed) {
                             changed.SetSpectrumInfo(Model::spectrum_info{});
                         });
                     },
                     nullptr, 3 * 2 * 4 * 2});
    cases.push_back({"piecewise writes across a cell emptied by RemoveEvents",
                     [] {
                         SingleThreadedPool pool;
                         Model::CompressedSpectrumImage image(pool, Model::SpectrumEncoding::UInt8,
                                                              2, {300, 1}, {}, nullptr);
                         const auto events = EveryOtherPixel();
                         image.AddEvents(events.data(), events.size());
                         const std::size_t size = std::size_t(image.GetSerializedSize());
                         PiecesAcrossAChange(image, size - 1, [&events](auto& changed) {
                             changed.RemoveEvents(events.data(), events.size());
                         });
                     },
                     nullptr, 300 * 2});
    // The chunks of a wave inflate in parallel: the first to fail is any of
    // them.
    constexpr std::uint64_t kWave = kFirstStreamWaveBytes;
    const auto junk = std::make_shared<std::vector<unsigned char>>(
        JunkChunkFile(1536, std::size_t(4) << 20, 8 << 10, 0));
    cases.push_back({"6 GiB claimed in 1536 chunks of 4 MiB, each 8 KiB of junk",
                     [junk] { StreamOfFile(*junk); },
                     "EMD file \"case.emd\", /Features/0/SpectrumImage: chunk # of 1536 holds "
                     "damaged compressed data (zlib: incorrect header check)",
                     kWave});
    const auto lateJunk = std::make_shared<std::vector<unsigned char>>(
        JunkChunkFile(64, std::size_t(4) << 20, 8 << 10, kWave / (4 << 20)));
    cases.push_back({"256 MiB of such chunks behind a first wave of good ones",
                     [lateJunk] { StreamOfFile(*lateJunk); },
                     "EMD file \"case.emd\", /Features/0/SpectrumImage: chunk # of 64 holds "
                     "damaged compressed data (zlib: incorrect header check)",
                     2 * kWave + kFreedShadowShare * ((std::uint64_t(256) << 20) / 8)});
    return cases;
}

// The error, the number of the first chunk it names as "#".
std::string AnyChunk(const std::string& error) {
    const std::size_t at = error.find("chunk ");
    if (at == std::string::npos) return error;
    std::size_t end = at + 6;
    while (end < error.size() && error[end] >= '0' && error[end] <= '9') ++end;
    // Appended, not replaced in place: GCC 12 at -O3 warns of an overlap in replace.
    std::string shown(error, 0, at + 6);
    shown += '#';
    shown.append(error, end);
    return shown;
}

TEST(HostileInput, RefusedOrReadWithinMemoryAndTime) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const auto r = RunWithPeakMemory(c.run, 60);
        ASSERT_EQ(r.signal, 0) << "the case crashed";
        if (c.error == nullptr) {
            EXPECT_TRUE(r.Returned()) << r.error;
        } else {
            EXPECT_EQ(r.exitStatus, 1);
            EXPECT_EQ(std::strstr(c.error, "chunk #") != nullptr ? AnyChunk(r.error) : r.error,
                      c.error);
        }
        const std::uint64_t bound = kBaseBudget + c.denseBytes;
        EXPECT_LE(r.AddedBytes(), bound);
        EXPECT_LE(r.seconds, kSecondsBound);
        std::printf("  %-62s %6.1f MiB %5.2f s\n", c.name, double(r.AddedBytes()) / (1 << 20),
                    r.seconds);
    }
}

}  // namespace
}  // namespace Norwel::EmdFileStorage
