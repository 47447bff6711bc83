// The writer's calls into the data-generation library, checked through a
// stand-in library that records every call with its arguments.

#include "bcf/bcf_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "bcf/bcf_com.h"
#include "bcf/bcf_exporter.h"
#include "bcf/bcf_limits.h"
#include "bcf/testing/bcf_reader_test_support.h"
#include "bcf/testing/fake_data_generation.h"
#include "bcf/testing/test_spectrum_image.h"

namespace Norwel::Imaging::Spectrum {
namespace {

namespace fs = std::filesystem;
using Testing::FakeLibrary;
using Testing::RecordedCall;
using Testing::TestSpectrumImage;

constexpr double kDeg = 180 / 3.141592653589793;

// A fresh working folder for the test's files.
class Folder {
public:
    // Remembers the working folder, then has mkdtemp fill in the XXXXXX of the pattern in place
    // and create the folder. It switches the working folder there, so relative files such as
    // "halvard.det" and "old.bcf" land in it. A failing mkdtemp throws before anything is changed.
    Folder() : previous_(fs::current_path()) {
        std::string pattern = (fs::temp_directory_path() / "bcf_writer_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
        fs::current_path(path_);
    }
    // Restores the previous working folder before removing this one, so the process is never left
    // in a removed folder. The error_code form keeps a failing removal from throwing out of the
    // destructor.
    ~Folder() {
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Absolute UTF-16 path of `name` inside the folder, in the form the writer takes for its
    // output and detector paths.
    std::u16string File(const std::string& name) const { return (path_ / name).u16string(); }

private:
    fs::path previous_;
    fs::path path_;
};

// Offset -480 and dispersion 10 put bin b at -480 + 10 b; end_energy lies 0.7 past the last bin (8
// bins: -399.3). integer_a is 2^32 + 5, and the byte-exact test expects 5 at byte 40 of the
// detector record, so only its low 32 bits arrive. Without edx the optional part is left unset.
SpectrumHeader MapHeader(int width, int height, int bins = 8, bool edx = true) {
    SpectrumHeader h;
    h.size = {width, height};
    h.bin_count = bins;
    h.encoding = SpectrumEncoding::UInt16;
    h.kind = SpectrumKind::Map;
    h.info.offset = -480;
    h.info.dispersion = 10;
    h.info.end_energy = -480 + 10.0 * bins + 0.7;
    h.info.acquisition.quantity_a = 200000;
    if (edx) {
        EdxSpectrumAcquisitionInfo e;
        e.resolution_sigma = 130;
        e.fano_factor = 0.114;
        e.integer_a = (std::int64_t(1) << 32) + 5;
        e.acquisition_time = 2.5;
        e.detector_locations = {{0.3, 0.5, -0.2, 0.01, 0}};
        h.info.acquisition.edx.set_value(e);
    }
    return h;
}

// A 1 um by 2 um field at magnification 1234. The other fields keep their defaults, which the
// writer takes as the full scan area; a 4 x 3 map gets pixels of 0.25 um by 0.667 um.
ScanGeometry Geometry() {
    ScanGeometry g;
    g.magnification = 1234;
    g.fieldOfViewX = 1e-6;
    g.fieldOfViewY = 2e-6;
    return g;
}

// Returns a copy of the first recorded call with that name; a missing call throws, so a test fails
// loudly instead of reading an empty record.
RecordedCall Find(const std::vector<RecordedCall>& calls, const std::string& name) {
    for (const auto& c : calls)
        if (c.name == name) return c;
    throw std::runtime_error("no call " + name);
}

// Writes the raw bytes of v at byte `at`. memcpy keeps unaligned offsets such as 4 or 12 well
// defined; the caller keeps at + sizeof v within the vector.
template <class T>
void Put(std::vector<std::uint8_t>& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// Reads a T from byte `at` through memcpy, for the same alignment reason as Put.
template <class T>
T Get(const std::vector<std::uint8_t>& b, std::size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Reads recorded bytes as UTF-16 code units in the machine's byte order; an odd trailing byte is
// dropped by the halving.
std::u16string Utf16(const std::vector<std::uint8_t>& bytes) {
    std::u16string s(bytes.size() / 2, u'\0');
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// Members are built in order: the COM apartment, then the folder, which switches the working
// folder, then the recording library. They are destroyed in reverse.
class BcfWriterTest : public ::testing::Test {
protected:
    Testing::ComApartment apartment;
    Folder folder;
    FakeLibrary fake;

    // Overwrite 1 and an empty detector path, so the detector data is "halvard.det" from the test
    // folder or else the default header. The writer is returned as a prvalue, which C++17 builds
    // straight in the caller's variable. That matters: the class has no copy or move, and its
    // detector record points into the object itself.
    BcfWriter Make(const SpectrumHeader& h, const std::string& file = "out.bcf",
                   IMetadata* metadata = nullptr, const ScanGeometry& g = Geometry(),
                   int images = 2, bool compress = true) {
        return BcfWriter(folder.File(file), h, g, 1, images, compress, metadata, u"",
                         Testing::kFakeLibrary);
    }
};

// Compares every record handed to SpectrumMapInitialize with one built by hand, byte for byte,
// except for the addresses, which differ from run to run.
TEST_F(BcfWriterTest, MapRecordsAreByteExact) {
    const SpectrumHeader h = MapHeader(4, 3, 4096);
    {
        BcfWriter writer(folder.File("out.bcf"), h, Geometry(), 1, 2, true, nullptr, u"",
                         Testing::kFakeLibrary);
        // 2.5 s over 4 x 3 = 12 pixels is 0.2083333 s, truncated to 208333 us.
        EXPECT_EQ(writer.GetPixelTime(), 208333);  // 2.5 s over 12 pixels, in microseconds
    }
    const auto calls = fake.Calls();
    const RecordedCall& init = Find(calls, "SpectrumMapInitialize");
    // compress is true, so the third int is 1. The last int is the address of the detector
    // descriptor and is checked through the record's pointers below.
    EXPECT_EQ(init.ints, (std::vector<std::uint64_t>{1, 4096, 1, 0, 0, init.ints[5]}));

    // The first blob is the detector record, kDetectorRecordSize bytes long.
    const auto& detector = init.blobs[0];
    ASSERT_EQ(detector.size(), 124u);
    std::vector<std::uint8_t> expected(124, 0);
    Put<std::int32_t>(expected, 0, 1);
    // (offset + dispersion / 2) / 1000: (-480 + 5) / 1000 = -0.475.
    Put<double>(expected, 4, (-480 + 5.0) / 1000);
    Put<double>(expected, 12, 0.01);
    // The expected resolution values follow these formulas with sigma 130 and Fano factor 0.114
    // from MapHeader, divided by 1000.
    Put<double>(expected, 20, 2.35 * 130 / 1000);
    Put<double>(expected, 28, 2.35 * std::sqrt(0.114 * 3.37 * 5897 + 130.0 * 130.0) / 1000);
    Put<std::int32_t>(expected, 36, 1);
    // integer_a is 2^32 + 5; only 5 arrives.
    Put<std::int32_t>(expected, 40, 5);
    // offset + dispersion x bins: -480 + 10 x 4096 = 40480, an int32.
    Put<std::int32_t>(expected, 44, -480 + 40960);
    Put<std::int32_t>(expected, 52, 1);
    // The first three detector-location values, 0.3, 0.5 and -0.2 rad, go to bytes 56, 72 and 80
    // in degrees. The third is expected positive.
    Put<double>(expected, 56, 0.3 * kDeg);
    Put<double>(expected, 72, 0.5 * kDeg);
    Put<double>(expected, 80, 0.2 * kDeg);
    Put<std::int32_t>(expected, 88, 1);
    // Only the first 92 bytes are fixed values; the rest hold the descriptor's addresses, which
    // change from run to run.
    EXPECT_EQ(std::vector<std::uint8_t>(detector.begin(), detector.begin() + 92),
              std::vector<std::uint8_t>(expected.begin(), expected.begin() + 92));
    // The descriptor's pointers: the three blocks of the same record, then the text.
    const std::uint64_t base = init.ints[5] - 88;
    // The three block pointers must address bytes 0, 36 and 52 of that same record. A copied
    // record would point into the original.
    EXPECT_EQ(Get<std::uint64_t>(detector, 92), base);
    EXPECT_EQ(Get<std::uint64_t>(detector, 100), base + 36);
    EXPECT_EQ(Get<std::uint64_t>(detector, 108), base + 52);
    // The text pointer's value is unknown here, so only a non-null value is required.
    EXPECT_NE(Get<std::uint64_t>(detector, 116), 0u);
    // The fresh folder holds no halvard.det, so the detector text is the built-in default header.
    EXPECT_EQ(std::string(init.blobs[1].begin(), init.blobs[1].end()), DefaultDetectorHeader());

    // Scan record: 1, the image count 2 passed to the writer, width 4 and height 3, then pixel
    // sizes in um: 1 um / 4 = 0.25 and 2 um / 3.
    std::vector<std::uint8_t> scan(32, 0);
    Put<std::int32_t>(scan, 0, 1);
    Put<std::int32_t>(scan, 4, 2);
    Put<std::int32_t>(scan, 8, 4);
    Put<std::int32_t>(scan, 12, 3);
    Put<double>(scan, 16, 1e-6 / 4 * 1e6);
    Put<double>(scan, 24, 2e-6 / 3 * 1e6);
    EXPECT_EQ(init.blobs[2], scan);

    // Microscope record: 1, then 200000 V as 200 kV, then the magnification of Geometry().
    std::vector<std::uint8_t> microscope(28, 0);
    Put<std::int32_t>(microscope, 0, 1);
    Put<double>(microscope, 4, 200.0);
    Put<double>(microscope, 12, 1234.0);
    EXPECT_EQ(init.blobs[3], microscope);
}

// Drives the whole export of a 3 x 2 map with two images and checks the order and the arguments of
// every library call.
TEST_F(BcfWriterTest, ExporterCallsInOrderWithImageRecords) {
    const int w = 3, hgt = 2, bins = 5;
    // i * 7 stays at or below 29 x 7 = 203, so every value fits unsigned short.
    std::vector<unsigned short> values(std::size_t(w * hgt * bins));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<unsigned short>(i * 7);
    SpectrumHeader h = MapHeader(w, hgt, bins);
    auto view = TestSpectrumImage::Dense<unsigned short>({w, hgt}, bins, h.info, values);
    // The 16-bit image has two spare bytes because its plane starts at byte offset 2.
    std::vector<std::uint8_t> image8(3 * 2), image16(3 * 2 * 2 + 2);
    for (std::size_t i = 0; i < image8.size(); ++i) image8[i] = std::uint8_t(i + 1);
    for (std::size_t i = 0; i < image16.size(); ++i) image16[i] = std::uint8_t(0x40 + i);
    // Plane 0: type 0, one byte a pixel, 3-byte rows from offset 0. Plane 1: type 5, two bytes a
    // pixel, 6-byte rows from offset 2, which needs 2 + 2 x 6 = 14 bytes, the size of image16.
    std::vector<BcfImagePlane> planes{{0, 3, 2, 0, 1, 3, image8.data(), image8.size()},
                                      {5, 3, 2, 2, 2, 6, image16.data(), image16.size()}};
    Thread::JobContext job(4);
    // compress is false here, unlike in Make; the flag is checked after the calls.
    BcfExporter(folder.File("map.bcf"), u"", Testing::kFakeLibrary)
        .Export(view, Geometry(), nullptr, planes, {u"HAADF", u"BF"}, false, job);

    const auto calls = fake.Calls();
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.name);
    // One initialisation, one call per pixel, one per image, then the save and the release made
    // inside Save.
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "SpectrumMapInitialize", "SpectrumMapAddChannelData", "SpectrumMapAddChannelData",
                  "SpectrumMapAddChannelData", "SpectrumMapAddChannelData",
                  "SpectrumMapAddChannelData", "SpectrumMapAddChannelData", "SpectrumMapSetImage",
                  "SpectrumMapSetImage", "SpectrumMapSaveToFile", "SpectrumMapRelease"}));
    // Pixels reach the library row by row, left to right.
    const int order[6][2] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};
    for (int i = 0; i < 6; ++i) {
        const RecordedCall& c = calls[std::size_t(i + 1)];
        const int x = order[i][0], y = order[i][1];
        // 2.5 s over 6 pixels truncates to 416666 us; the last int is the bin count.
        EXPECT_EQ(c.ints, (std::vector<std::uint64_t>{0, std::uint64_t(x), std::uint64_t(y), 416666,
                                                      bins}));
        for (int b = 0; b < bins; ++b)
            EXPECT_EQ(c.At<std::int32_t>(0, std::size_t(b) * 4),
                      values[std::size_t((y * w + x) * bins + b)]);
    }
    EXPECT_EQ(Find(calls, "SpectrumMapInitialize").ints[2], 0u);                // not compressed
    // The scan record's image count, at byte 4, is the two planes passed to Export.
    EXPECT_EQ(Find(calls, "SpectrumMapInitialize").At<std::int32_t>(2, 4), 2);  // images announced

    // Calls 7 and 8 are the two SetImage calls, which carry their image index as the first int.
    const RecordedCall& first = calls[7];
    const RecordedCall& second = calls[8];
    EXPECT_EQ(first.ints[0], 0u);
    EXPECT_EQ(second.ints[0], 1u);
    std::vector<std::uint8_t> d8(24, 0), d16(24, 0);
    // Each 24-byte image descriptor holds 1, width 3, height 2, then the plane's byte width, bytes
    // per sample and bytes per row.
    for (auto [d, bpp, bps, bpr] : {std::tuple{&d8, 1, 1, 3}, std::tuple{&d16, 2, 2, 6}}) {
        Put<std::int32_t>(*d, 0, 1);
        Put<std::int32_t>(*d, 4, 3);
        Put<std::int32_t>(*d, 8, 2);
        Put<std::int32_t>(*d, 12, bpp);
        Put<std::int32_t>(*d, 16, bps);
        Put<std::int32_t>(*d, 20, bpr);
    }
    EXPECT_EQ(first.blobs[0], d8);
    EXPECT_EQ(second.blobs[0], d16);
    EXPECT_EQ(first.blobs[1], image8);
    // The second plane starts at its byte offset.
    EXPECT_EQ(second.ints[1], reinterpret_cast<std::uintptr_t>(image16.data()) + 2);
    EXPECT_EQ(second.blobs[1], std::vector<std::uint8_t>(image16.begin() + 2, image16.end()));
    EXPECT_EQ(Utf16(first.blobs[2]), u"HAADF");
    EXPECT_EQ(Utf16(second.blobs[2]), u"BF");
    const RecordedCall& save = Find(calls, "SpectrumMapSaveToFile");
    // compress false gives ints {0, 1} for the save; the blob is the output path.
    EXPECT_EQ(save.ints, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(Utf16(save.blobs[0]), folder.File("map.bcf"));
}

// PlanRowPieces cuts each row into pieces, counting each value at its encoding's size but at least
// 4 bytes, as the library's int32 counts take. E.g. 37 pixels of 65535 one-byte bins come to 37 x
// 65535 x 4, about 9.7 MB, and are cut 19 + 18, each piece within kRowPieceBytes.
TEST(RowPieces, AFewMebibytesOfValuesOrCountsEach) {
    struct Case {
        size_2d<int> size;
        std::int32_t bins;
        SpectrumEncoding encoding;
        std::int32_t pixels, perRow;
        std::int64_t count;
    };
    // 512 x 4096 x 4 bytes is exactly 8 MiB a row and stays one piece. 65535 pixels of 8192
    // doubles split into 128-pixel pieces, 128 x 8192 x 8 = 8 MiB, and 65535 / 128 rounds up to
    // 512 a row. An empty width or height gives no pieces.
    const Case cases[] = {
        {{512, 512}, 4096, SpectrumEncoding::UInt16, 512, 1, 512},  // 8 MiB of counts a row
        {{513, 2}, 4096, SpectrumEncoding::UInt16, 257, 2, 4},      // 257 and 256 pixels
        {{65535, 1}, 8192, SpectrumEncoding::Double, 128, 512, 512},
        {{3, 2}, 65536, SpectrumEncoding::Double, 3, 1, 2},
        {{7, 5}, 4096, SpectrumEncoding::UInt8, 7, 1, 5},
        {{37, 3}, 65535, SpectrumEncoding::UInt8, 19, 2, 6},  // 19 and 18 pixels
        {{0, 5}, 4096, SpectrumEncoding::UInt16, 0, 0, 0},
        {{5, 0}, 4096, SpectrumEncoding::UInt16, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width) + " x " + std::to_string(c.bins));
        const RowPieces plan = PlanRowPieces(c.size, c.bins, c.encoding);
        EXPECT_EQ(plan.pixels, c.pixels);
        EXPECT_EQ(plan.perRow, c.perRow);
        EXPECT_EQ(plan.count, c.count);
        std::int64_t pixels = 0;
        // Piece i lies in row i / perRow and is never empty or wider than plan.pixels. The widths
        // together must cover width x height pixels.
        for (std::int64_t i = 0; i < plan.count; ++i) {
            const SpectrumArea a = plan.Area(i, c.size.width);
            ASSERT_EQ(a.top, std::int32_t(i / plan.perRow));
            ASSERT_LT(a.left, a.right);
            ASSERT_LE(a.right - a.left, plan.pixels);
            ASSERT_LE(std::uint64_t(a.right - a.left) * std::uint64_t(c.bins) *
                          std::max<std::uint64_t>(SpectrumEncodingSize(c.encoding), 4),
                      kRowPieceBytes);
            pixels += a.right - a.left;
        }
        // max with 0 keeps a negative height at zero pixels.
        EXPECT_EQ(pixels, std::int64_t(c.size.width) * std::max(c.size.height, 0));
    }
}

// Sends a 37 x 3 map of 65535 bins through CopySpectrumRows with the most workers and checks that
// every pixel reaches the library once, in order, with exactly its counts.
TEST_F(BcfWriterTest, RowsInPiecesReachTheLibraryPixelByPixelInOrder) {
    // Rows 0 and 2 hold few counts and go over as channels with counts, row 1
    // has counts everywhere and goes over whole; 65535 bins leave a tail after
    // the 64-value steps.
    auto check = [&](auto zero, SpectrumEncoding encoding) {
        using T = decltype(zero);
        const int w = 37, hgt = 3, bins = 65535;  // 19 + 18 pixels a row
        std::vector<T> values(std::size_t(w) * hgt * bins);
        const std::size_t row = std::size_t(w) * bins;
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<T>(
                i % 9 == 0 || i / row == 1 ? 1 + i % (sizeof(T) == 1 ? 251 : 65521) : 0);
        SpectrumHeader h = MapHeader(w, hgt, bins);
        h.encoding = encoding;
        auto view = TestSpectrumImage::Dense<T>({w, hgt}, bins, h.info, values);
        // Clears the calls of the previous element type.
        fake.Reset();
        {
            BcfWriter writer = Make(h);
            Thread::StageThreads stages;
            // The writer goes out of scope without Save, so the calls are the initialisation, one
            // per pixel and the release made by the destructor.
            CopySpectrumRows(view, h, writer, stages, kMaxRowPieceWorkers);
        }
        const auto calls = fake.Calls();
        ASSERT_EQ(calls.size(), std::size_t(1 + w * hgt + 1));
        std::vector<std::uint8_t> expected(std::size_t(bins) * 4);
        for (int p = 0; p < w * hgt; ++p) {
            SCOPED_TRACE(p);
            const RecordedCall& c = calls[std::size_t(1 + p)];
            ASSERT_EQ(c.name, "SpectrumMapAddChannelData");
            ASSERT_EQ(c.ints[1], std::uint64_t(p % w));
            ASSERT_EQ(c.ints[2], std::uint64_t(p / w));
            for (int b = 0; b < bins; ++b)
                Put<std::int32_t>(expected, std::size_t(b) * 4,
                                  values[std::size_t(p) * bins + std::size_t(b)]);
            // ASSERT_TRUE reports only the failed comparison instead of printing both 262140-byte
            // vectors.
            ASSERT_TRUE(c.blobs[0] == expected);
        }
    };
    check(std::uint8_t{}, SpectrumEncoding::UInt8);
    check(std::uint16_t{}, SpectrumEncoding::UInt16);
    check(std::uint32_t{}, SpectrumEncoding::UInt32);
}

// Several refused values in different pieces; the error must name the first in pixel order,
// whichever piece's workers finish first.
TEST_F(BcfWriterTest, TheFirstRefusedValueInPixelOrderIsNamedWhicheverPieceIsReadyFirst) {
    const int w = 37, hgt = 2, bins = 65535;  // 19 + 18 pixels a row
    // 0.5 truncates to a count of 0 and is accepted.
    std::vector<float> values(std::size_t(w) * hgt * bins, 0.5f);
    auto at = [&](int x, int y, int b) -> float& {
        return values[(std::size_t(y) * w + std::size_t(x)) * bins + std::size_t(b)];
    };
    // -2 and -1 are refused, -1 being the bound. -0.5 truncates to 0 and passes, so in pixel (20,
    // 0) the NaN at bin 11 is refused first. Pixel (20, 0) comes before (36, 0), and both before
    // row 1.
    at(3, 1, 7) = -2;   // first piece of the second row
    at(36, 0, 9) = -1;  // last piece of the first row: the first in pixel order
    at(20, 0, 11) = std::nanf("");
    at(20, 0, 10) = -0.5f;  // counts 0, before the NaN in the same pixel
    SpectrumHeader h = MapHeader(w, hgt, bins);
    h.encoding = SpectrumEncoding::Float;
    auto view = TestSpectrumImage::Dense<float>({w, hgt}, bins, h.info, values);
    // The second image is made after the NaN is replaced; the first image is still expected to
    // name it.
    at(20, 0, 11) = 0.5f;
    auto fixed = TestSpectrumImage::Dense<float>({w, hgt}, bins, h.info, values);
    // With the NaN: pixel (20, 0), bin 11. Without it, the -1 at (36, 0), bin 9 comes before the
    // -2 in row 1.
    for (auto [image, pixel] :
         {std::pair{&view, "pixel (20, 0), bin 11"}, std::pair{&fixed, "pixel (36, 0), bin 9"}}) {
        SCOPED_TRACE(pixel);
        fake.Reset();
        {
            BcfWriter writer = Make(h);
            try {
                Thread::StageThreads stages;
                CopySpectrumRows(*image, h, writer, stages, kMaxRowPieceWorkers);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(pixel), std::string::npos) << e.what();
            }
        }
        // A refusal while copying leaves the map initialised; the writer's destructor releases it
        // last.
        EXPECT_EQ(fake.Names().back(), "SpectrumMapRelease");
    }
}

// Profiles and single spectra take no pixel calls here: the initialisation, Save, and the release
// made by Save.
TEST_F(BcfWriterTest, ProfileAndSingleSpectrumCallOrder) {
    struct Case {
        std::int32_t kind;
        const char* file;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {SpectrumKind::Profile,
         "line.rtl",
         {"SpectrumProfileInitialize", "SpectrumProfileSaveToFile", "SpectrumProfileRelease"}},
        {SpectrumKind::SingleSpectrum,
         "point.SPX",
         {"SpectrumInitialize", "SpectrumSaveToFile", "SpectrumRelease"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fake.Reset();
        SpectrumHeader h = MapHeader(5, 1);
        h.kind = c.kind;
        {
            BcfWriter writer = Make(h, c.file);
            writer.Save();
        }
        const auto calls = fake.Calls();
        std::vector<std::string> names;
        for (const auto& call : calls) names.push_back(call.name);
        EXPECT_EQ(names, c.calls);
        if (c.kind == SpectrumKind::SingleSpectrum) {
            // A single spectrum is initialised with a 64-bit 0. The library answers handle 7,
            // which the save and the release must pass on.
            EXPECT_EQ(calls[0].ints[0], 0u);  // the 64-bit 0
            EXPECT_EQ(calls[1].ints[0], 7u);  // the handle the library gave
            EXPECT_EQ(calls[2].ints[0], 7u);
        } else {
            EXPECT_EQ(calls[0].ints[0], 1u);
            EXPECT_EQ(calls[0].ints[1], 0u);
            EXPECT_EQ(calls[1].ints[0], 1u);
        }
        // The save's blob is the output path as given, upper-case extension included.
        EXPECT_EQ(Utf16(calls[1].blobs[0]), folder.File(c.file));
    }
}

// Pixel sizes as the scan record carries them, in um, for a field of 1 um each way.
TEST_F(BcfWriterTest, PixelSizesOfPointsLinesAndAreas) {
    struct Case {
        int width, height;
        double fov, pixelWidth, pixelHeight;
    };
    // A point has no pixel size. A 100-pixel line gets width sqrt(2) um / 100 and height 0. A 100
    // x 50 area gets 1 um / 100 = 0.01 and 1 um / 50 = 0.02.
    const Case cases[] = {
        {1, 1, 1e-6, 0, 0},
        {100, 1, 1e-6, std::sqrt(2.0) * 1e-2, 0},
        {100, 50, 1e-6, 1e-2, 2e-2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        fake.Reset();
        // A default ScanGeometry apart from the field, so only the field and the map size decide
        // the values.
        ScanGeometry g;
        g.fieldOfViewX = g.fieldOfViewY = c.fov;
        { BcfWriter writer = Make(MapHeader(c.width, c.height), "out.bcf", nullptr, g); }
        const RecordedCall& init = Find(fake.Calls(), "SpectrumMapInitialize");
        EXPECT_NEAR(init.At<double>(2, 16), c.pixelWidth, 1e-15);
        EXPECT_DOUBLE_EQ(init.At<double>(2, 24), c.pixelHeight);
    }
}

// Only the full bin range of a block matching it can be added. Each refusal must come before any
// call to the library.
TEST_F(BcfWriterTest, PartialBinRangesAreRefusedBeforeAnyCall) {
    BcfWriter writer = Make(MapHeader(2, 1, 4));
    auto view =
        TestSpectrumImage::Dense<unsigned short>({2, 1}, 4, {}, std::vector<unsigned short>(8, 1));
    // block holds all 4 bins; narrow holds bins 0 to 2 only.
    const dynamic_spectrum_image_ref block = view.GetData({0, 0, 2, 1}, {0, 4}, nullptr);
    const dynamic_spectrum_image_ref narrow = view.GetData({0, 0, 2, 1}, {0, 3}, nullptr);
    struct Case {
        BinRange bins;
        const dynamic_spectrum_image_ref* block;
    };
    // A range starting at bin 1, a full range over a narrower block, and a range beyond the 4
    // bins.
    for (const Case& c : {Case{{1, 4}, &block}, Case{{0, 4}, &narrow}, Case{{0, 5}, &block}}) {
        try {
            writer.AddChannelData({0, 0, 2, 1}, c.bins, *c.block);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Only full bin range can be saved to bcf");
        }
    }
    for (const auto& name : fake.Names()) EXPECT_NE(name, "SpectrumMapAddChannelData");
}

// Without the edx part, the pixel time, the two resolution values, the int from integer_a and the
// first detector angle are all 0.
TEST_F(BcfWriterTest, HeaderWithoutEdxPartGivesZeros) {
    {
        BcfWriter writer = Make(MapHeader(4, 3, 8, false));
        EXPECT_EQ(writer.GetPixelTime(), 0);
    }
    const RecordedCall& init = Find(fake.Calls(), "SpectrumMapInitialize");
    EXPECT_EQ(init.At<double>(0, 20), 0.0);
    EXPECT_EQ(init.At<double>(0, 28), 0.0);
    EXPECT_EQ(init.At<std::int32_t>(0, 40), 0);
    EXPECT_EQ(init.At<double>(0, 56), 0.0);  // no detector location either
}

// A map 3 pixels wide and 0 high has no pixels: pixel time 0, no pixel calls, but still
// initialised, saved and released.
TEST_F(BcfWriterTest, MapWithoutPixelsHasTimeZeroAndStillInitialisesAndSaves) {
    SpectrumHeader h = MapHeader(3, 0);
    auto view = TestSpectrumImage::Dense<unsigned short>({3, 0}, 8, h.info, {});
    Thread::JobContext job(4);
    BcfExporter(folder.File("empty.bcf"), u"", Testing::kFakeLibrary)
        .Export(view, Geometry(), nullptr, {}, {}, true, job);
    EXPECT_EQ(fake.Names(),
              (std::vector<std::string>{"SpectrumMapInitialize", "SpectrumMapSaveToFile",
                                        "SpectrumMapRelease"}));
    // No planes were given, so the scan record announces 0 images.
    EXPECT_EQ(Find(fake.Calls(), "SpectrumMapInitialize").At<std::int32_t>(2, 4), 0);  // no images
}

// ReadDetectorData takes the given file, or halvard.det from the working folder for an empty path,
// and the default header when the file does not exist.
TEST_F(BcfWriterTest, DetectorDataComesFromTheFileOrTheDefaultHeader) {
    // No path, no halvard.det here: the default header.
    EXPECT_EQ(ReadDetectorData(u""), DefaultDetectorHeader());
    // The length 27 keeps the embedded NUL and the bytes after it, so the text is checked to be
    // read as raw bytes.
    const std::string bytes = std::string("<TRTDetectorHeader>\r\n\xB5m\0tail", 27);
    std::ofstream("halvard.det", std::ios::binary) << bytes;
    std::ofstream("other.det", std::ios::binary) << "other";
    // halvard.det now exists in the working folder and is returned unchanged, CR LF and NUL
    // included.
    EXPECT_EQ(ReadDetectorData(u""), bytes);  // bytes as they are, line ends included
    EXPECT_EQ(ReadDetectorData(folder.File("other.det")), "other");
    // A missing file falls back to the default header; only a path that exists but cannot be read
    // throws.
    EXPECT_EQ(ReadDetectorData(folder.File("missing.det")), DefaultDetectorHeader());
    // A folder exists but cannot be read as a file, so it throws runtime_error naming the path.
    fs::create_directory("folder.det");
    try {
        ReadDetectorData(folder.File("folder.det"));
        ADD_FAILURE() << "a folder read as detector data";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("folder.det"), std::string::npos) << e.what();
    }
}

// Checks the start of the built-in header and fragments of it, exactly, tabs and line ends
// included.
TEST_F(BcfWriterTest, DefaultHeaderHoldsTheDetectorLayers) {
    const std::string& h = DefaultDetectorHeader();
    EXPECT_EQ(
        h.rfind(
            "<?xml version=\"1.0\" encoding=\"WINDOWS - 1252\" "
            "standalone=\"yes\"?>\n<TRTDetectorHeader>\n"
            "\t<RTHeader/>\n\t<ClassInstance Type=\"TRTDetectorHeader\">\n\t\t<TRTKnownHeader>\n",
            0),
        0u);
    EXPECT_NE(h.find("\t\t<Type>Halvard</Type>\n"), std::string::npos);
    EXPECT_NE(h.find("\t\t\t<FWHMShift/>\n\t\t</Corrections>\n\t\t<SampleCount>0</SampleCount>\n"),
              std::string::npos);
    EXPECT_NE(h.find("\t\t<ShiftData>0,0,</ShiftData>\n\t\t<CorrectionType>2</CorrectionType>\n\t</"
                     "ClassInstance>\n"),
              std::string::npos);
    // 11 is the length of "<DetLayers>"; the layers between the tags must take 124 bytes.
    const size_t layers = h.find("<DetLayers>") + 11;
    EXPECT_EQ(h.find("</DetLayers>") - layers, 124u);
}

// A failing save throws its status's exception. Save does not release after the failure; the
// destructor does, once.
TEST_F(BcfWriterTest, FailedSaveThrowsThenTheWriterReleasesTheMap) {
    fake.SetStatus("SpectrumMapSaveToFile", -4);
    {
        BcfWriter writer = Make(MapHeader(2, 2));
        try {
            writer.Save();
            ADD_FAILURE() << "saved";
        } catch (const std::invalid_argument& e) {
            // Status -4 maps to invalid_argument with this text, as in the status table below.
            EXPECT_STREQ(e.what(), "map does not exist");
        }
        EXPECT_EQ(fake.Names().back(), "SpectrumMapSaveToFile");  // not released by the save
    }
    EXPECT_EQ(fake.Names().back(), "SpectrumMapRelease");  // nothing left in the library
}

// For each kind, a failure after initialising must still end in exactly one release. A release
// that itself fails is not tried again by the destructor.
TEST_F(BcfWriterTest, FailuresAfterInitialisingReleaseWhatWasInitialised) {
    struct Case {
        std::int32_t kind;
        const char* file;
        const char* failing;
        const char* release;
    };
    const Case cases[] = {
        {SpectrumKind::Map, "m.bcf", "SpectrumMapAddChannelData", "SpectrumMapRelease"},
        {SpectrumKind::Map, "m.bcf", "SpectrumMapSetImage", "SpectrumMapRelease"},
        {SpectrumKind::Profile, "p.rtl", "SpectrumProfileSaveToFile", "SpectrumProfileRelease"},
        {SpectrumKind::SingleSpectrum, "s.spx", "SpectrumSaveToFile", "SpectrumRelease"},
        // A release that fails is not made again by the destructor.
        {SpectrumKind::Map, "m.bcf", "SpectrumMapRelease", "SpectrumMapRelease"},
        {SpectrumKind::Profile, "p.rtl", "SpectrumProfileRelease", "SpectrumProfileRelease"},
        {SpectrumKind::SingleSpectrum, "s.spx", "SpectrumRelease", "SpectrumRelease"},
    };
    // Four one-byte pixels: a valid 2 x 2 plane of type 0, so only the library's status can make
    // SetImage fail.
    std::vector<std::uint8_t> pixels(4, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        fake.Reset();
        fake.SetStatus(c.failing, -1);
        SpectrumHeader h = MapHeader(2, 2, 2);
        h.kind = c.kind;
        auto view = TestSpectrumImage::Dense<unsigned short>({2, 2}, 2, h.info,
                                                             std::vector<unsigned short>(8, 1));
        {
            Thread::StageThreads stages;
            BcfWriter writer = Make(h, c.file);
            // Status -1 maps to runtime_error, whichever entry point returns it.
            EXPECT_THROW(
                {
                    if (std::string(c.failing) == "SpectrumMapAddChannelData")
                        CopySpectrumRows(view, h, writer, stages, kMaxRowPieceWorkers);
                    else if (std::string(c.failing) == "SpectrumMapSetImage")
                        writer.SetImage(0, {0, 2, 2, 0, 1, 2, pixels.data(), pixels.size()}, u"A");
                    else
                        writer.Save();
                },
                std::runtime_error);
        }
        const std::vector<std::string> names = fake.Names();
        EXPECT_EQ(names.back(), c.release);
        // Exactly one release per case, whether Save made it or the destructor did.
        EXPECT_EQ(std::count(names.begin(), names.end(), std::string(c.release)), 1);
    }
}

// Each library status must map to its text and exception type: -2 to -7 to invalid_argument, the
// others to runtime_error. Statuses outside the table, 1 as well as -14, give "unhandled error"; 0
// alone passes.
TEST_F(BcfWriterTest, StatusesBecomeTheirTextsAndExceptionTypes) {
    struct Case {
        std::int32_t status;
        const char* text;
        bool invalidArgument;
    };
    const Case cases[] = {
        {-1, "unspecified Bruker error", false},
        {-2, "missing parameter", true},
        {-3, "invalid parameter", true},
        {-4, "map does not exist", true},
        {-5, "profile does not exist", true},
        {-6, "spectrum does not exist", true},
        {-7, "path does not exist", true},
        {-8, "invalid image settings", false},
        {-9, "invalid image format", false},
        {-10, "invalid microscope settings", false},
        {-11, "invalid calibration data", false},
        {-12, "invalid detector geometry", false},
        {-13, "invalid detector data", false},
        {-14, "unhandled error", false},
        {1, "unhandled error", false},
    };
    // CheckResult is static, so it is tested without a writer or a library.
    EXPECT_NO_THROW(BcfWriter::CheckResult(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        try {
            BcfWriter::CheckResult(c.status);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(c.invalidArgument);
            EXPECT_STREQ(e.what(), c.text);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.invalidArgument);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

// The extension, taken from the last "." of the file name and compared ignoring case, must match
// the kind. Kinds other than map, profile and spectrum are refused.
TEST_F(BcfWriterTest, OutputNamesAndKindsAreChecked) {
    EXPECT_NO_THROW(Make(MapHeader(2, 2), "x.BCF"));
    const char* extension = "file extension does not match file type. A single spectrum should "
                            "have extenstion spx, A profile "
                            "should have extension rtl and a cube should have extenstion bcf";
    // "x.bcf.tmp" ends in "tmp", "x" has no extension, and in "dir.bcf/x" the dot lies in the
    // folder, not the file name.
    for (const char* name : {"x.bcf.tmp", "x", "dir.bcf/x"}) {
        SCOPED_TRACE(name);
        try {
            Make(MapHeader(2, 2), name);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), extension);
        }
    }
    SpectrumHeader h = MapHeader(2, 2);
    // 7 is no kind the writer knows.
    h.kind = 7;
    try {
        Make(h, "x.bcf");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown format not supported.");
    }
}

// A record value the library would refuse is refused before the library is
// called, by the library's own rule, naming the field it came from.
TEST_F(BcfWriterTest, ValuesTheLibraryRefusesAreNamedBeforeItIsCalled) {
    // Each case breaks one value and gives the start of the expected message; the prefix test
    // leaves out the value, which may print differently.
    const struct {
        const char* what;
        void (*edit)(SpectrumHeader&, ScanGeometry&);
        const char* message;
    } cases[] = {
        {"dispersion 0", [](SpectrumHeader& h, ScanGeometry&) { h.info.dispersion = 0; },
         "Dispersion of 0 eV: the energy calibration must be a finite positive number"},
        {"offset inf", [](SpectrumHeader& h, ScanGeometry&) { h.info.offset = HUGE_VAL; },
         "energy offset of inf eV: the energy calibration must be a finite number"},
        {"voltage -1", [](SpectrumHeader& h, ScanGeometry&) { h.info.acquisition.quantity_a = -1; },
         "acceleration voltage of -1 V: the primary energy must be a finite number of at least 0 "
         "kV"},
        {"field of view nan",
         [](SpectrumHeader&, ScanGeometry& g) {
             // A NaN field width gives a NaN pixel width, named with the fields it came from.
             g.fieldOfViewX = std::numeric_limits<double>::quiet_NaN();
         },
         "pixel width (ScanArea and FullScanFieldOfView) of nan um: the pixel size must be a "
         "finite number of at least 0"},
        {"scan area reversed", [](SpectrumHeader&, ScanGeometry& g) { g.bottom = -1; },
         "pixel height (ScanArea and FullScanFieldOfView) of -"},
    };
    // Every case must throw BcfValueException before any library call is recorded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SpectrumHeader h = MapHeader(3, 2);
        ScanGeometry g = Geometry();
        c.edit(h, g);
        try {
            Make(h, "out.bcf", nullptr, g);
            ADD_FAILURE() << "no refusal";
        } catch (const BcfValueException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        // Not even the initialisation reaches the library, so the values are checked before
        // Initialize.
        EXPECT_TRUE(fake.Names().empty());
    }
}

// With overwrite 0 an existing output is refused. With overwrite 1 the old file is replaced only
// after a successful save, so a failing save leaves it as it was.
TEST_F(BcfWriterTest, ExistingOutputIsRefusedOrKeptUntilTheNewFileIsSaved) {
    std::ofstream("old.bcf") << "old";
    try {
        BcfWriter(folder.File("old.bcf"), MapHeader(2, 2), Geometry(), 0, 0, true, nullptr, u"",
                  Testing::kFakeLibrary);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // The message carries the path in its narrow form.
        EXPECT_EQ(std::string(e.what()), "Can't save file, a file with name '" +
                                             fs::path(folder.File("old.bcf")).string() +
                                             "' already exists'.");
    }
    // -7 makes the save fail with invalid_argument.
    fake.SetStatus("SpectrumMapSaveToFile", -7);
    {
        BcfWriter writer(folder.File("old.bcf"), MapHeader(2, 2), Geometry(), 1, 0, true, nullptr,
                         u"", Testing::kFakeLibrary);
        EXPECT_THROW(writer.Save(), std::invalid_argument);
    }
    std::ifstream in("old.bcf");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "old");
}

// A library that cannot be loaded is named in the message. A missing entry point is named only
// when it is first called, so the writer is built and initialised without SpectrumMapSaveToFile.
TEST_F(BcfWriterTest, MissingLibraryOrEntryPointIsNamed) {
    try {
        BcfWriter(folder.File("x.bcf"), MapHeader(2, 2), Geometry(), 1, 0, true, nullptr, u"",
                  u"NoSuchLibrary.dll");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "NoSuchLibrary.dll not found!");
    }
    // A second recording library, without the map save, which records its own calls.
    FakeLibrary partial(Testing::kFakeLibraryWithoutMapSave);
    {
        BcfWriter writer(folder.File("x.bcf"), MapHeader(2, 2), Geometry(), 1, 0, true, nullptr,
                         u"", Testing::kFakeLibraryWithoutMapSave);
        try {
            writer.Save();
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Function with name 'SpectrumMapSaveToFile' not found");
        }
    }
    // The missing save is never recorded, but the destructor still releases the map.
    EXPECT_EQ(partial.Names(),
              (std::vector<std::string>{"SpectrumMapInitialize", "SpectrumMapRelease"}));
}

// Writes a 1 x 1 map with two bins, 1 and value, and returns the two int32 counts the library
// received. The writer is destroyed on return, after the counts have been copied out.
template <class T>
std::vector<std::int32_t> CountsSent(FakeLibrary& fake, T value) {
    fake.Reset();
    SpectrumHeader h = MapHeader(1, 1, 2);
    auto view = TestSpectrumImage::Dense<T>({1, 1}, 2, h.info, std::vector<T>{T(1), value});
    // The working folder is the test's Folder, so c.bcf lands there.
    BcfWriter writer(fs::current_path().u16string() + u"/c.bcf", h, Geometry(), 1, 0, true, nullptr,
                     u"", Testing::kFakeLibrary);
    Thread::StageThreads stages;
    CopySpectrumRows(view, h, writer, stages, kMaxRowPieceWorkers);
    const RecordedCall& c = Find(fake.Calls(), "SpectrumMapAddChannelData");
    return {c.At<std::int32_t>(0, 0), c.At<std::int32_t>(0, 4)};
}

// Unsigned and whole values pass unchanged. 0xFFFFFFFF and 4294967295.0 arrive as the int32 bit
// pattern -1, and floats are truncated, 3.75 to 3.
TEST_F(BcfWriterTest, CountsOfEveryElementType) {
    EXPECT_EQ(CountsSent<unsigned char>(fake, 255), (std::vector<std::int32_t>{1, 255}));
    EXPECT_EQ(CountsSent<unsigned short>(fake, 65535), (std::vector<std::int32_t>{1, 65535}));
    EXPECT_EQ(CountsSent<unsigned int>(fake, 0xFFFFFFFFu), (std::vector<std::int32_t>{1, -1}));
    EXPECT_EQ(CountsSent<float>(fake, 3.75f), (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(CountsSent<double>(fake, 4294967295.0), (std::vector<std::int32_t>{1, -1}));
    // Truncated toward zero: small negative values count nothing.
    EXPECT_EQ(CountsSent<float>(fake, -0.75f), (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(CountsSent<float>(fake, -0.0f), (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(CountsSent<double>(fake, -0.9999999), (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(CountsSent<double>(fake, 7.999), (std::vector<std::int32_t>{1, 7}));
}

// Each value fails the int32 count rule: NaN, infinities, -1 or less, and 2^32 or more. Each must
// throw invalid_argument naming pixel (0, 0), bin 1, for doubles and floats alike.
TEST_F(BcfWriterTest, CountsThatAreNoWholeNumberOf32BitsAreRefusedNamingThePixel) {
    const double bad[] = {std::nan(""),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          -1.0,
                          -1.5,
                          4294967296.0,
                          1e300};
    for (double v : bad) {
        SCOPED_TRACE(v);
        for (bool asFloat : {false, true}) {
            // The float pass skips 1e300; float already has the infinities and 2^32.
            if (asFloat && v == 1e300) continue;
            try {
                if (asFloat)
                    CountsSent<float>(fake, float(v));
                else
                    CountsSent<double>(fake, v);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find("pixel (0, 0), bin 1"), std::string::npos)
                    << e.what();
            }
        }
    }
}

// SetImage checks a plane's geometry against its buffer and refuses a bad plane before any library
// call. A 4 x 4 plane of type 1 needs 2 bytes a pixel, 8-byte rows and 32 bytes.
TEST_F(BcfWriterTest, ImagePlanesOutsideTheirBufferAreRefusedBeforeTheLibraryReadsThem) {
    BcfWriter writer = Make(MapHeader(4, 4));
    std::vector<std::uint8_t> buffer(4 * 4 * 2);
    struct Case {
        const char* what;
        BcfImagePlane plane;
    };
    // 31 bytes; no size; offset 17 + 16 one-byte pixels = 33 > 32; 7-byte rows under 8 bytes of
    // pixels; 1-byte samples for 2-byte pixels; no data; rows of 2^40 bytes.
    const Case cases[] = {
        {"buffer one byte short", {1, 4, 4, 0, 2, 8, buffer.data(), buffer.size() - 1}},
        {"no buffer size", {1, 4, 4, 0, 2, 8, buffer.data(), 0}},
        {"offset pushes the end out", {0, 4, 4, 17, 1, 4, buffer.data(), buffer.size()}},
        {"rows narrower than their pixels", {1, 4, 4, 0, 2, 7, buffer.data(), buffer.size()}},
        {"samples narrower than a pixel", {1, 4, 4, 0, 1, 8, buffer.data(), buffer.size()}},
        {"no data", {1, 4, 4, 0, 2, 8, nullptr, buffer.size()}},
        {"rows beyond 32 bits",
         {1, 4, 1, 0, 2, std::int64_t(1) << 40, buffer.data(), ~std::uint64_t(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(writer.SetImage(0, c.plane, u"x"), std::invalid_argument);
    }
    // The valid plane reaches the library. Type 2 with 4-byte samples is no supported type and
    // throws runtime_error instead.
    EXPECT_NO_THROW(writer.SetImage(0, {1, 4, 4, 0, 2, 8, buffer.data(), buffer.size()}, u"x"));
    try {
        writer.SetImage(1, {2, 4, 4, 0, 4, 16, buffer.data(), buffer.size()}, u"x");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SetImage: Pixel type not supported");
    }
    // Of all the SetImage calls only the valid one reached the library.
    int images = 0;
    for (const auto& name : fake.Names()) images += name == "SpectrumMapSetImage";
    EXPECT_EQ(images, 1);
}

// A metadata root with one scanning and one analytical detector.
ATL::CComPtr<IMetadata> MakeMetadata(bool analytical, bool magnification) {
    using namespace Norwel::MetadataLib::Conversion::Com;
    // A fresh metadata root; Check throws on a failing COM status, so a broken setup stops the
    // test.
    auto root = Create<IMetadata>(CLSID_Metadata);
    auto detectors = GetChild(root.p, &IMetadata::get_Detectors);
    ATL::CComPtr<IScanningDetector> scanning;
    // The scanning detector comes before the analytical one, so the writer has to pass over the
    // scanning detector to find the angles.
    Check(detectors->AddScanningDetector(&scanning));
    if (analytical) {
        ATL::CComPtr<IAnalyticalDetector> a;
        Check(detectors->AddAnalyticalDetector(&a));
        // Elevation 0.25 rad and azimuth 1.5 rad, expected in degrees at bytes 56 and 72.
        Check(a->put_ElevationAngle(CreateOptionalValue<IOptionalFloat>(0.25)));
        Check(a->put_AzimuthAngle(CreateOptionalValue<IOptionalFloat>(1.5)));
    }
    // The incident angle comes from custom properties: a key with a different name, a text value,
    // then -0.35 and 0.9. The test expects 0.35, the first real value made positive.
    auto custom = GetChild(root.p, &IMetadata::get_CustomProperties);
    auto set = [&](const char16_t* key, ATL::CComVariant value) {
        ATL::CComPtr<ICustomProperty> entry;
        Check(custom->SetValue(ATL::CComBSTR(key), value, &entry));
    };
    set(u"Detectors[A].IncidentAngleText", ATL::CComVariant(7.0));
    set(u"Detectors[A].IncidentAngle", ATL::CComVariant(ATL::CComBSTR(u"text")));
    set(u"Detectors[B].IncidentAngle", ATL::CComVariant(-0.35));
    set(u"Detectors[C].IncidentAngle", ATL::CComVariant(0.9));
    auto optics = GetChild(root.p, &IMetadata::get_Optics);
    // 300000 V arrives as 300 in the microscope record.
    Check(optics->put_AccelerationVoltage(CreateOptionalValue<IOptionalFloat>(300000)));
    // Without a magnification the expected value is 0.1 / 2e-6 = 50000, from the 2 um full-scan
    // field width.
    if (magnification) Check(optics->put_Magnification(CreateOptionalValue<IOptionalFloat>(5000)));
    Check(optics->put_FullScanFieldOfView(
        CreateFloatVector2D(MetadataLib::FloatVector2D{2e-6, 3e-6})));
    return root;
}

// Angles, energy and magnification come from the metadata, not the header or the geometry.
TEST_F(BcfWriterTest, MetadataGivesAnglesEnergyAndMagnification) {
    for (bool magnification : {true, false}) {
        SCOPED_TRACE(magnification);
        fake.Reset();
        auto metadata = MakeMetadata(true, magnification);
        { BcfWriter writer = Make(MapHeader(2, 2), "m.bcf", metadata); }
        const RecordedCall& init = Find(fake.Calls(), "SpectrumMapInitialize");
        EXPECT_DOUBLE_EQ(init.At<double>(0, 56), 0.25 * kDeg);
        EXPECT_DOUBLE_EQ(init.At<double>(0, 72), 1.5 * kDeg);
        EXPECT_DOUBLE_EQ(init.At<double>(0, 80),
                         0.35 * kDeg);  // the first real value, made positive
        EXPECT_DOUBLE_EQ(init.At<double>(3, 4), 300.0);
        EXPECT_DOUBLE_EQ(init.At<double>(3, 12), magnification ? 5000.0 : 0.1 / 2e-6);
    }
    // Metadata without an analytical detector is refused, since the angles come from one.
    try {
        Make(MapHeader(2, 2), "m.bcf", MakeMetadata(false, true));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Metadata contains no analytical detector.");
    }
}

// A map the reader would refuse never reaches the library: its bins and
// shape are refused before the writer is made; a map of the most bins or
// columns is written.
TEST_F(BcfWriterTest, MapsBeyondTheLimitsAreRefusedBeforeTheLibraryHearsOfThem) {
    // kBcfBinCount bins and kMaxBcfScanSide columns are written; one more of either, or 65535
    // bins, is refused with BcfLimitException.
    const struct Case {
        int width, height, bins;
        std::string error;  // empty: written
    } cases[] = {
        {1, 1, kBcfBinCount, ""},
        {1, 1, kBcfBinCount + 1, "Map of 4097 bins: a BCF file holds at most 4096 bins"},
        {1, 1, 65535, "Map of 65535 bins: a BCF file holds at most 4096 bins"},
        {kMaxBcfScanSide, 1, 1, ""},
        {kMaxBcfScanSide + 1, 1, 1,
         "Map of 65536 x 1 pixels: a BCF file holds at most 65535 columns and rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.bins));
        fake.Reset();
        const SpectrumHeader h = MapHeader(c.width, c.height, c.bins);
        auto view = TestSpectrumImage::Dense<unsigned short>(
            {c.width, c.height}, c.bins, h.info,
            std::vector<unsigned short>(std::size_t(c.width) * c.height * c.bins, 1));
        BcfExporter exporter(folder.File("map.bcf"), u"", Testing::kFakeLibrary);
        Thread::JobContext job(4);
        if (c.error.empty()) {
            exporter.Export(view, Geometry(), nullptr, {}, {}, true, job);
            EXPECT_EQ(fake.Names().back(), "SpectrumMapRelease");
            continue;
        }
        try {
            exporter.Export(view, Geometry(), nullptr, {}, {}, true, job);
            ADD_FAILURE() << "written";
        } catch (const BcfLimitException& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        // Nothing was recorded, so the limits are checked before the writer is made.
        EXPECT_TRUE(fake.Names().empty());
    }
}

// A header the reader would refuse is refused once the writer knows the
// detector data and the images, before the first pixel.
TEST_F(BcfWriterTest, HeaderBeyondTheLimitsIsRefusedBeforeThePixels) {
    // The header check runs after the detector data is read and the map initialised, and before
    // any pixel goes over.
    const SpectrumHeader h = MapHeader(2, 1, 8);
    auto view = TestSpectrumImage::Dense<unsigned short>({2, 1}, 8, h.info,
                                                         std::vector<unsigned short>(16, 1));
    std::string tags;
    // kMaxBcfHeaderMarkup empty tags alone, plus the wrapping elements and the rest of the map
    // header, put the markup count over its limit.
    for (std::uint64_t i = 0; i < kMaxBcfHeaderMarkup; ++i) tags += "<a/>";
    std::ofstream("many.det", std::ios::binary)
        << "<TRTDetectorHeader><ClassInstance Type=\"TRTDetectorHeader\">" << tags
        << "</ClassInstance></TRTDetectorHeader>";
    // Planes are only described: the check reads none of their pixels.
    BcfImagePlane huge;
    // A 32768 x 32768 plane of type 1, with no data and no buffer size, is enough to push the byte
    // bound over 1073741824.
    huge.pixelType = 1;
    huge.width = huge.height = 32768;
    const struct Case {
        std::u16string det;
        std::vector<BcfImagePlane> planes;
        std::string error;
    } cases[] = {
        {u"many.det", {}, "tags and attribute values, more than the 524288 a BCF header may hold"},
        {u"", {huge}, "bytes, more than the 1073741824 bytes a BCF header may take"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        fake.Reset();
        // One name per plane, as CheckHeaderFits pairs name i with plane i.
        const std::vector<std::u16string> names(c.planes.size(), u"HAADF");
        try {
            Thread::JobContext job(4);
            BcfExporter(folder.File("map.bcf"), c.det, Testing::kFakeLibrary)
                .Export(view, Geometry(), nullptr, c.planes, names, true, job);
            ADD_FAILURE() << "written";
        } catch (const BcfLimitException& e) {
            EXPECT_NE(std::string(e.what()).find("BCF header XML of this map, at most: "),
                      std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        // Only the initialisation and the release made by the destructor: the refusal comes before
        // any pixel, image or save call.
        EXPECT_EQ(fake.Names(),
                  (std::vector<std::string>{"SpectrumMapInitialize", "SpectrumMapRelease"}));
    }
}

}  // namespace
}  // namespace Norwel::Imaging::Spectrum
