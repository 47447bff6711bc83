/*
 * Checks the spectrum-stream writer against the model library: compressed and sparse streams must
 * equal, byte for byte, what the model's own images write for the same raw values, and must load
 * back to those values. Build, Load and Dense pass raw bytes through BuildSpectrumStream,
 * LoadSpectrumImage and a whole-image read, each on a single-threaded pool. Other tests pin down
 * several more rules: which detector gives the calibration, what empty cells cost, the sparse
 * fallback for wide rows, the reasons CheckSpectrumStream gives for damaged streams, the
 * chunk-size rule of StreamChunkBytes, and ByteChunks writes across piece boundaries.
 */
#include "platform/vaultric/spectrum_streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "imaging/spectrum/compressed_spectrum_image.h"
#include "imaging/spectrum/sparse_spectrum_image.h"
#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/spectrum/zero_run.h"
#include "metadata/metadata.h"
#include "platform/vaultric/stream_chunks.h"
#include "platform/vaultric/testing/emd_test_files.h"

namespace Norwel::EmdFileStorage {
namespace {

namespace Model = Norwel::Imaging::Spectrum;
using Testing::RandomSpectrumValues;

SpectrumShape Shape(SpectrumEncoding encoding, int width, int height, int bins) {
    SpectrumShape shape;
    shape.encoding = encoding;
    shape.width = width;
    shape.height = height;
    shape.binCount = bins;
    return shape;
}

// Builds on a single-threaded pool and flattens the chunks into one vector; info defaults to a
// value-initialized calibration.
std::vector<char> Build(const std::vector<char>& raw, const SpectrumShape& shape,
                        const Model::spectrum_info& info = {}) {
    ByteChunks chunks;
    Imaging::Thread::SingleThreadedPool pool;
    BuildSpectrumStream(raw.data(), shape, info, chunks, pool);
    std::vector<char> bytes;
    chunks.CopyTo(bytes, pool);
    return bytes;
}

// The first 8 bytes in host order, compared with the model's magic constants; the stream must hold
// at least 8 bytes.
std::uint64_t Magic(const std::vector<char>& stream) {
    std::uint64_t magic = 0;
    std::memcpy(&magic, stream.data(), 8);
    return magic;
}

// The model loader reads both forms, as the compressed and sparse tests below rely on; the bytes
// are copied into a string stream first.
std::unique_ptr<Model::SpectrumImageView> Load(const std::vector<char>& stream) {
    std::istringstream in(std::string(stream.begin(), stream.end()));
    Imaging::Thread::SingleThreadedPool pool;
    return Model::LoadSpectrumImage(pool, in);
}

// The whole image as dense values, each pixel's bins together.
std::vector<char> Dense(Model::SpectrumImageView& image) {
    const auto size = image.GetSize();
    Model::dynamic_spectrum_image_ref block =
        image.GetData({0, 0, size.width, size.height}, {0, image.GetBinCount()}, nullptr);
    // Treats the block as one packed run of width x height x bins samples, the layout raw has, so
    // the result compares with raw directly.
    const std::size_t bytes =
        std::size_t(size.width) * size.height * image.GetBinCount() * block.sample_size;
    return std::vector<char>(block.data, block.data + bytes);
}

// A model image holding the raw values, to compare streams with.
template <class Image>
std::string ModelStream(Image& image, const std::vector<char>& raw, const SpectrumShape& shape) {
    Model::dynamic_spectrum_image_ref block;
    // The block points at raw's own bytes; the const_cast is needed because the block's data
    // pointer is not const.
    block.data = reinterpret_cast<unsigned char*>(const_cast<char*>(raw.data()));
    block.encoding = ModelEncoding(shape.encoding);
    block.width = shape.width;
    block.height = shape.height;
    block.bins = shape.binCount;
    block.sample_size = std::uint64_t(SpectrumEncodingSize(shape.encoding));
    // Strides are in bytes: for UInt16 with 20 bins and width 7 a pixel takes 2 x 20 = 40 bytes
    // and a row 40 x 7 = 280.
    block.pixel_stride = block.sample_size * std::uint64_t(shape.binCount);
    block.row_stride = block.pixel_stride * std::uint64_t(shape.width);
    image.SetSlice({0, 0, shape.width, shape.height}, {0, shape.binCount}, block);
    std::ostringstream out;
    // Whatever the model image writes for these values is the expected stream.
    image.Write(out);
    return std::move(out).str();
}

class EveryEncoding : public testing::TestWithParam<SpectrumEncoding> {};

TEST_P(EveryEncoding, CompressedStreamIsTheModelImagesStreamByteForByte) {
    // Dense enough that no cell is empty (the model writes empty cells as
    // zero runs, this writer as length 0) and that cells beat the sparse
    // form.  Fewer bins than a tile of 64, and two whole tiles and a part of
    // one.
    struct Case {
        int width, height, bins;
        double density;
    };
    // 7 x 3 with 20 bins is the case below one tile; 9 x 4 with 130 bins is two tiles of 64 plus 2
    // bins.
    for (const auto& [width, height, bins, density] : {Case{7, 3, 20, 0.6}, Case{9, 4, 130, 0.9}}) {
        const SpectrumShape shape = Shape(GetParam(), width, height, bins);
        const std::vector<char> raw =
            RandomSpectrumValues(GetParam(), width, height, bins, density, 11);
        const std::vector<char> stream = Build(raw, shape);
        // ASSERT, not EXPECT: a byte comparison with the model's compressed image only means
        // something once this form was chosen.
        ASSERT_EQ(Magic(stream), Model::kCompressedStreamMagic);

        Imaging::Thread::SingleThreadedPool pool;
        // The model image gets the same encoding, bin count and size as the shape, so both streams
        // describe the same image from the header on.
        Model::CompressedSpectrumImage image(pool, ModelEncoding(GetParam()), bins, {width, height},
                                             {}, nullptr);
        const std::string expected = ModelStream(image, raw, shape);
        EXPECT_EQ(std::string(stream.begin(), stream.end()), expected) << bins << " bins";

        // Throws on any disagreement, which fails the test; the stream must then also load back
        // with the same encoding and values.
        CheckSpectrumStream(stream, shape);
        auto back = Load(stream);
        EXPECT_EQ(back->GetEncoding(), ModelEncoding(GetParam()));
        EXPECT_EQ(Dense(*back), raw);
    }
}

TEST_P(EveryEncoding, SparseStreamIsChosenWhenSmallerAndIsTheModelImagesStream) {
    const SpectrumShape shape = Shape(GetParam(), 16, 9, 300);
    const std::vector<char> raw = RandomSpectrumValues(GetParam(), 16, 9, 300, 0.002, 5);
    const std::vector<char> stream = Build(raw, shape);
    // At this density the cells must lose to the sparse form, which makes the byte comparison with
    // the model's sparse image meaningful.
    ASSERT_EQ(Magic(stream), Model::kSparseStreamMagic);

    Model::spectrum_info info;
    // An empty model sparse image of the same encoding, 300 bins and 16 x 9 pixels, with a default
    // calibration.
    auto image =
        Model::LoadSparseSpectrumImage(ModelEncoding(GetParam()), 300, {16, 9}, info, nullptr);
    const std::string expected = ModelStream(*image, raw, shape);
    EXPECT_EQ(std::string(stream.begin(), stream.end()), expected);

    CheckSpectrumStream(stream, shape);
    EXPECT_EQ(Dense(*Load(stream)), raw);
}

INSTANTIATE_TEST_SUITE_P(Streams, EveryEncoding,
                         testing::Values(SpectrumEncoding::Float32, SpectrumEncoding::UInt8,
                                         SpectrumEncoding::UInt16, SpectrumEncoding::UInt32,
                                         SpectrumEncoding::Float64),
                         [](const auto& info) {
                             // Instances are named after the encoding, so a failure shows which
                             // one broke.
                             return std::string(SpectrumEncodingName(info.param));
                         });

TEST(SpectrumStreams, EmptyCellsTakeTwoBytesAndReadAsZeros) {
    const SpectrumShape shape = Shape(SpectrumEncoding::UInt16, 300, 2, 4);
    // All-zero raw values: 300 x 2 pixels x 4 bins x 2 bytes = 4800 bytes.
    std::vector<char> raw(std::size_t(shape.RawByteCount()), 0);
    // One value in row 1, bin 2: every other cell is empty.
    const std::uint16_t value = 9;
    // Byte offset ((row x width + x) x bins + bin) x 2 = ((1 x 300 + 17) x 4 + 2) x 2 = 2540, for
    // pixel 17 of row 1.
    std::memcpy(&raw[((1 * 300 + 17) * 4 + 2) * 2], &value, 2);
    const std::vector<char> stream = Build(raw, shape);
    ASSERT_EQ(Magic(stream), Model::kCompressedStreamMagic);
    // A header of the same shape, used only to learn how many bytes the envelope takes.
    Model::SpectrumHeader header;
    header.size = {300, 2};
    header.bin_count = 4;
    header.encoding = Model::SpectrumEncoding::UInt16;
    header.kind = Model::SpectrumKind::Map;
    const std::size_t envelope =
        Model::SpectrumStreamEnvelope(header, Model::kCompressedStreamMagic).size();
    // The one non-empty cell as the compressed form holds it: bin 2 of row 1 across all 300 pixels
    // of that row.
    std::vector<std::uint16_t> cell(300, 0);
    cell[17] = value;
    std::vector<unsigned char> encoded(Model::ZreCompressBound(300, 2));
    const std::size_t length = Model::ZreCompress(cell.data(), 1, 300, encoded.data());
    // The envelope, then 2 rows x 4 bins = 8 cells with a 2-byte length each, then the compressed
    // bytes of the one non-empty cell; the seven empty cells add nothing beyond their lengths.
    EXPECT_EQ(stream.size(), envelope + 8 * 2 + length);
    EXPECT_EQ(Dense(*Load(stream)), raw);
    CheckSpectrumStream(stream, shape);
}

// One row and 2 bins make only 2 cells, each holding 40000 samples, which is 80000 bytes before
// compression.
TEST(SpectrumStreams, RowsTooWideForACellGoSparse) {
    // A dense 16-bit row of 40000 pixels needs more than 65535 bytes per cell.
    const SpectrumShape shape = Shape(SpectrumEncoding::UInt16, 40000, 1, 2);
    const std::vector<char> raw =
        RandomSpectrumValues(SpectrumEncoding::UInt16, 40000, 1, 2, 1.0, 3);
    const std::vector<char> stream = Build(raw, shape);
    EXPECT_EQ(Magic(stream), Model::kSparseStreamMagic);
    EXPECT_EQ(Dense(*Load(stream)), raw);
}

// Two analytical detectors followed by a scanning detector; the fallback to the last detector
// passes over the scanning one.
TEST(SpectrumStreams, CalibrationComesFromTheNamedAnalyticalDetectorElseTheLast) {
    MetadataLib::Metadata record;
    for (const char* name : {"EDS 1", "EDS 2"}) {
        auto detector = std::make_unique<MetadataLib::AnalyticalDetector>();
        detector->Name = name;
        // name[4] is the digit, so EDS 1 gets dispersion 5 and offset -100, and EDS 2 gets
        // dispersion 10 and offset -200.
        detector->Dispersion = name[4] == '1' ? 5.0 : 10.0;
        detector->Property17 = name[4] == '1' ? -100.0 : -200.0;
        record.Detectors.push_back(std::move(detector));
    }
    record.Detectors.push_back(std::make_unique<MetadataLib::ScanningDetector>());
    // With no detector name, the last analytical detector, EDS 2, is used: end_energy = offset +
    // bins x dispersion = -200 + 4096 x 10 = 40760.
    Model::spectrum_info info = CalibrationFromMetadata(record, 4096);
    EXPECT_EQ(info.dispersion, 10.0);
    EXPECT_EQ(info.offset, -200.0);
    EXPECT_EQ(info.end_energy, -200.0 + 4096 * 10.0);

    // A named detector wins over the last one, even though it comes first in the list.
    record.ResultDescription.DetectorName = "EDS 1";
    info = CalibrationFromMetadata(record, 100);
    EXPECT_EQ(info.dispersion, 5.0);
    EXPECT_EQ(info.offset, -100.0);
    EXPECT_EQ(info.end_energy, -100.0 + 100 * 5.0);

    // With no analytical detector at all, the dispersion comes out 0.
    EXPECT_EQ(CalibrationFromMetadata(MetadataLib::Metadata{}, 10).dispersion, 0.0);
}

TEST(SpectrumStreams, CalibrationTravelsInTheStreamHeader) {
    const SpectrumShape shape = Shape(SpectrumEncoding::UInt8, 3, 2, 5);
    Model::spectrum_info info;
    info.dispersion = 10;
    info.offset = -20;
    // These values agree with each other: -20 + 5 bins x 10 = 30.
    info.end_energy = 30;
    const std::vector<char> stream =
        Build(RandomSpectrumValues(SpectrumEncoding::UInt8, 3, 2, 5, 0.5, 1), shape, info);
    // The calibration given to the writer is what the loader reports back from the stream header.
    const Model::spectrum_info back = Load(stream)->GetSpectrumInfo();
    EXPECT_EQ(back.dispersion, info.dispersion);
    EXPECT_EQ(back.offset, info.offset);
    EXPECT_EQ(back.end_energy, info.end_energy);
}

// One row of the refusal table: a name for the test instance, a change made to the built stream or
// to the shape it is checked against, and text the error message must contain.
struct BadStream {
    const char* name;
    std::function<void(std::vector<char>&, SpectrumShape&)> damage;
    const char* message;
};

class CheckSpectrumStreamRefuses : public testing::TestWithParam<BadStream> {};

TEST_P(CheckSpectrumStreamRefuses, WithAClearReason) {
    // Each change is applied to the stream built at each of two densities, so it meets whichever
    // form each density produces.
    for (double density : {0.5, 0.001}) {
        SpectrumShape shape = Shape(SpectrumEncoding::UInt16, 12, 5, 200);
        std::vector<char> stream =
            Build(RandomSpectrumValues(SpectrumEncoding::UInt16, 12, 5, 200, density, 2), shape);
        // The unchanged stream must pass first, so any refusal below comes from the change.
        CheckSpectrumStream(stream, shape);
        GetParam().damage(stream, shape);
        try {
            CheckSpectrumStream(stream, shape);
            // ADD_FAILURE rather than FAIL, so the other density still runs.
            ADD_FAILURE() << "accepted at density " << density;
        } catch (const std::runtime_error& e) {
            // Only a substring is required, so a message may carry more detail around it.
            EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos)
                << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckSpectrumStreamRefuses,
    testing::Values(
        BadStream{"Empty", [](std::vector<char>& s, SpectrumShape&) { s.clear(); }, "magic"},
        BadStream{"CutByOneByte", [](std::vector<char>& s, SpectrumShape&) { s.pop_back(); },
                  "stream"},
        BadStream{"CutToHalf", [](std::vector<char>& s, SpectrumShape&) { s.resize(s.size() / 2); },
                  "stream"},
        BadStream{"OneByteMore", [](std::vector<char>& s, SpectrumShape&) { s.push_back(0); },
                  "stream"},
        BadStream{"OtherWidth", [](std::vector<char>&, SpectrumShape& shape) { shape.width = 13; },
                  "where the attributes give 13 x 5"},
        BadStream{"OtherBins", [](std::vector<char>&, SpectrumShape& shape) { shape.binCount = 7; },
                  "where the attributes give"},
        BadStream{"OtherEncoding",
                  [](std::vector<char>&, SpectrumShape& shape) {
                      // Same byte count per value as before is not needed: only the check against
                      // the header's encoding must fail.
                      shape.encoding = SpectrumEncoding::UInt32;
                  },
                  "where the attributes give"},
        BadStream{"HeaderLengthTooLong",
                  [](std::vector<char>& s, SpectrumShape&) {
                      // Bytes 8 to 15 follow the 8-byte magic; a length of 2^40 lies far beyond
                      // the stream and must be refused as a header fault.
                      const std::uint64_t huge = std::uint64_t(1) << 40;
                      std::memcpy(s.data() + 8, &huge, 8);
                  },
                  "Invalid header in stream (length)"}),
    [](const auto& info) { return std::string(info.param.name); });

// 1 MiB chunks, the whole stream when smaller, 4 MiB when 1 MiB would be too
// many to read back; beyond that none.
TEST(StreamChunks, SizeKeepsTheCountReadable) {
    constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
    EXPECT_EQ(StreamChunkBytes(1000), 1000u);
    EXPECT_EQ(StreamChunkBytes(kMiB), kMiB);
    // Exactly kMaxStreamChunks MiB still fits in 1 MiB chunks; one byte more would need one chunk
    // too many, so 4 MiB chunks are used.
    EXPECT_EQ(StreamChunkBytes(kMaxStreamChunks * kMiB), kMiB);
    EXPECT_EQ(StreamChunkBytes(kMaxStreamChunks * kMiB + 1), 4 * kMiB);
    EXPECT_EQ(StreamChunkBytes(kMaxStreamChunks * 4 * kMiB), 4 * kMiB);
    // Past kMaxStreamChunks chunks of 4 MiB no size is left, and the call throws.
    EXPECT_THROW(StreamChunkBytes(kMaxStreamChunks * 4 * kMiB + 1), std::runtime_error);
}

TEST(ByteChunks, PiecesAcrossChunkBoundariesKeepTheirBytes) {
    ByteChunks chunks;
    std::vector<char> expected;
    for (int i = 0; i < 3; ++i) {
        // Each piece is half a chunk plus 17 bytes, so the second Append crosses the boundary
        // between the first two pieces.
        std::vector<char> piece(ByteChunks::kChunkSize / 2 + 17, char('a' + i));
        chunks.Append(piece.data(), piece.size());
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    const char mark[] = "written across";
    // The 15-byte mark (14 letters and the terminating zero) starts 5 bytes before the boundary,
    // so WriteAt splits it into 5 bytes and 10.
    const std::uint64_t at = ByteChunks::kChunkSize - 5;
    chunks.WriteAt(at, mark, sizeof mark);
    std::memcpy(expected.data() + at, mark, sizeof mark);
    std::vector<char> got;
    Imaging::Thread::SingleThreadedPool pool;
    chunks.CopyTo(got, pool);
    EXPECT_EQ(got, expected);
    // Two bytes starting at Size() - 1 end one byte past the size, and WriteAt throws instead of
    // growing.
    EXPECT_THROW(chunks.WriteAt(chunks.Size() - 1, mark, 2), std::out_of_range);
}

}  // namespace
}  // namespace Norwel::EmdFileStorage
