// EMD to BCF from an EMD file held in memory, into real .bcf files read back
// with the BCF reader.

#include "converter/emd_to_bcf_converter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "bcf/bcf_limits.h"
#include "bcf/bcf_writer.h"
#include "bcf/sfs_reader.h"
#include "bcf/testing/fake_data_generation.h"
#include "com_helpers/com_initializer.h"
#include "converter/testing/pellinor_testing.h"
#include "metadata/testing/metadata_testing.h"
#include "platform/vaultric/testing/emd_test_files.h"

namespace Norwel::PellinorLib {
namespace {

using Norwel::EmdFileStorage::ImagePixelFormat;
using Norwel::EmdFileStorage::Testing::TemporaryFolder;
using Norwel::Imaging::Spectrum::ScanGeometry;
using Norwel::Imaging::Spectrum::SpectrumEncoding;
using Norwel::MetadataLib::Metadata;
using namespace Norwel::PellinorLib::Testing;

// Byte i is first + 3i, wrapped to 8 bits by the cast: Pixels(4, 1) is {1, 4, 7, 10}, and
// Pixels(100, 1) reaches 1 + 3·85 = 256, stored as 0.
std::vector<unsigned char> Pixels(std::size_t count, unsigned char first) {
    std::vector<unsigned char> p(count);
    for (std::size_t i = 0; i < count; ++i) p[i] = static_cast<unsigned char>(first + i * 3);
    return p;
}

// Puts a zero byte after each byte, giving the same values as little-endian 16-bit pixels: {1, 4}
// becomes {1, 0, 4, 0}.
std::vector<unsigned char> Widened(const std::vector<unsigned char>& bytes) {
    std::vector<unsigned char> wide;
    for (unsigned char b : bytes) wide.insert(wide.end(), {b, 0});
    return wide;
}

FakeSeries Series(std::string name, ImagePixelFormat format, int width, int height,
                  unsigned char first) {
    // The pixel buffer holds width × height × bytes per pixel; the size_t cast makes the product
    // unsigned before it is multiplied.
    const int bytes = Norwel::EmdFileStorage::ImagePixelFormatSize(format);
    return {std::move(name),
            format,
            width,
            height,
            true,
            2,
            Pixels(std::size_t(width) * height * bytes, first)};
}

// A record as a BCF file gives one, with pixel size and magnification.
Metadata Record() {
    // Every Feature gets this record, so each conversion sees the same detector, voltage and pixel
    // size.
    Metadata m;
    m.Optics.AccelerationVoltage = 200000;
    m.ResultDescription.PixelSize = Norwel::MetadataLib::Size2DFloat{2e-7, 3e-7};
    auto detector = std::make_unique<Norwel::MetadataLib::AnalyticalDetector>();
    detector->Name = "HalvardG1";
    detector->ElevationAngle = 0.5;
    detector->AzimuthAngle = 1.5;
    m.Detectors.push_back(std::move(detector));
    return m;
}

class EmdToBcfTest : public ::testing::Test {
protected:
    FakeSpectrumFeature Feature(const SpectrumValues& values, std::vector<FakeSeries> series = {}) {
        FakeSpectrumFeature f;
        // The stream uses TestCalibration, so the read-back dispersion and offset are compared
        // with it.
        f.stream = SpectrumStream(values, TestCalibration());
        f.metadata = Record();
        f.series = std::move(series);
        return f;
    }
    // Converts the file; returns what it printed.
    std::string Convert(FakeEmdFile& file, const std::u16string& output) {
        // SetConvertee must come before Convert; an empty detector-file name and compression on
        // are used for every conversion in the fixture.
        converter_.SetConvertee(&file);
        ::testing::internal::CaptureStdout();
        // When Convert throws, the captured output is fetched before rethrowing, which ends the
        // capture, so capture does not stay on after a failed conversion.
        try {
            converter_.Convert(output, u"", true);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }

    // COM is set up before the folder and the converter, and torn down after them, since members
    // are destroyed in reverse order; the converter thus lives and dies inside the multithreaded
    // apartment.
    Norwel::ComInitializer com_{COINIT_MULTITHREADED};
    // Tests that expect no output check that this folder has no entries after a failed job.
    TemporaryFolder folder_;
    EmdToBcfConverter converter_;
};

// The plain image feature before the spectrum feature and the second spectrum feature are both
// passed over; an empty printout means no STEM series was left out.
TEST_F(EmdToBcfTest, FirstSpectrumImageWithItsImages) {
    const SpectrumValues values = RandomSpectrum(SpectrumEncoding::UInt16, 5, 3, 4096, 11, 40);
    FakeEmdFile file;
    file.AddPlainImageFeature();
    file.AddSpectrumFeature(Feature(values, {Series("HAADF", ImagePixelFormat::UInt8, 5, 3, 1),
                                             Series("BF", ImagePixelFormat::UInt16, 5, 3, 2)}));
    file.AddSpectrumFeature(Feature(RandomSpectrum(SpectrumEncoding::UInt16, 2, 2, 4096, 12)));
    const std::u16string out = folder_.Wide("out.bcf");
    EXPECT_EQ(Convert(file, out), "");

    const SpectrumContent bcf = ReadBcf(out);
    EXPECT_EQ(FirstValueDifference(values, bcf.values), std::nullopt);
    EXPECT_DOUBLE_EQ(bcf.info.dispersion, TestCalibration().dispersion);
    EXPECT_NEAR(bcf.info.offset, TestCalibration().offset, 1e-6);
    // Asserted, not expected, so the indexing below stays in range.
    ASSERT_EQ(bcf.images.size(), 2u);
    EXPECT_EQ(bcf.images[0].name, "HAADF");
    // One item size serves all planes of a map: the 8-bit image goes into 16 bits.
    EXPECT_EQ(bcf.images[0].pixels, Widened(Pixels(15, 1)));
    EXPECT_EQ(bcf.images[1].name, "BF");
    EXPECT_EQ(bcf.images[1].bytesPerPixel, 2);
    // The 16-bit BF image of 5 × 3 pixels is 30 bytes, taken as written.
    EXPECT_EQ(bcf.images[1].pixels, Pixels(30, 2));
}

// Neither a missing convertee nor a file with no spectrum feature may leave a file behind.
TEST_F(EmdToBcfTest, RefusesFilesWithoutSpectrumImage) {
    try {
        converter_.SetConvertee(nullptr);
        converter_.Convert(folder_.Wide("out.bcf"), u"", true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "m_emdFile is null. \"Call SetConvertee before calling Convert\"");
    }
    FakeEmdFile file;
    file.AddPlainImageFeature();
    try {
        Convert(file, folder_.Wide("out.bcf"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No SIFeatures..");
    }
    EXPECT_TRUE(folder_.Entries().empty());
}

// One image that cannot go into the map leaves out that image only; each is
// reported, and the images after it are kept.
TEST_F(EmdToBcfTest, FailingSeriesLeaveOutThemselvesOnly) {
    // A series without data is reported and skipped, not fatal.
    FakeSeries empty = Series("DF2", ImagePixelFormat::UInt8, 4, 2, 5);
    empty.hasData = false;
    // A name holding a byte that is not valid UTF-8.
    FakeSeries badName = Series("DF4_\xff", ImagePixelFormat::UInt8, 4, 2, 6);
    FakeEmdFile file;
    file.AddSpectrumFeature(Feature(RandomSpectrum(SpectrumEncoding::UInt8, 4, 2, 4096, 13, 50),
                                    {Series("HAADF", ImagePixelFormat::UInt8, 4, 2, 1), empty,
                                     Series("BFS", ImagePixelFormat::Float32, 3, 2, 2), badName,
                                     Series("BF", ImagePixelFormat::Int16, 4, 2, 4)}));
    const std::u16string out = folder_.Wide("out.bcf");
    // Reports follow series order. BFS is 3 × 2 against a 4 × 2 map, yet it is reported for its
    // Float32 format, and no BcfLimitException is raised: the pixel-format check runs before the
    // size check. The bad byte is printed as the text \xff.
    EXPECT_EQ(Convert(file, out),
              "imageSeriesProxy doesn't have data.. writing bcf without StemImage..\n"
              "STEM series BFS of pixel format Float32 cannot be written to a BCF file writing bcf "
              "without StemImage..\n"
              "STEM series name is not valid UTF-8: DF4_\\xff writing bcf without StemImage..\n");
    const SpectrumContent bcf = ReadBcf(out);
    ASSERT_EQ(bcf.images.size(), 2u);
    EXPECT_EQ(bcf.images[0].name, "HAADF");
    EXPECT_EQ(bcf.images[1].name, "BF");
    // BF is Int16, 4 × 2 pixels: 8 pixels at 2 bytes give 16 bytes.
    EXPECT_EQ(bcf.images[1].pixels, Pixels(16, 4));
}

// The reader takes every image's size from the map's: a series of another
// size fails the job before the spectra are loaded, and leaves no file.
TEST_F(EmdToBcfTest, SeriesOfAnotherSizeThanTheMapFailTheJob) {
    // Wider and taller, shorter, and transposed. In the 2 × 4 case the pixel count matches the 4 ×
    // 2 map, so the check compares both sides, not the pixel count.
    const struct {
        int width, height;
        std::string error;
    } cases[] = {
        {8, 8, "STEM series DF2 of 8 x 8 pixels differs from the map's 4 x 2 pixels"},
        {4, 1, "STEM series DF2 of 4 x 1 pixels differs from the map's 4 x 2 pixels"},
        {2, 4, "STEM series DF2 of 2 x 4 pixels differs from the map's 4 x 2 pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FakeEmdFile file;
        file.AddSpectrumFeature(
            Feature(RandomSpectrum(SpectrumEncoding::UInt8, 4, 2, 4096, 13, 50),
                    {Series("HAADF", ImagePixelFormat::UInt8, 4, 2, 1),
                     Series("DF2", ImagePixelFormat::UInt16, c.width, c.height, 2)}));
        // A size mismatch propagates as BcfLimitException, unlike the series failures above that
        // are printed and skipped.
        try {
            Convert(file, folder_.Wide("out.bcf"));
            ADD_FAILURE() << "written";
        } catch (const Norwel::Imaging::Spectrum::BcfLimitException& e) {
            EXPECT_EQ(e.what(), c.error + ": a BCF file holds its STEM images in the map's size");
        }
        // No file even though HAADF before DF2 was fine.
        EXPECT_TRUE(folder_.Entries().empty());
    }
}

// Each image goes over with its own type: a map of 32-bit or floating
// spectra keeps STEM images of another type, whole, and its spectra.
TEST_F(EmdToBcfTest, ImagesOfAnotherTypeThanTheMapKeptWhole) {
    for (SpectrumEncoding encoding :
         {SpectrumEncoding::UInt32, SpectrumEncoding::Float, SpectrumEncoding::Double}) {
        const SpectrumValues values = RandomSpectrum(encoding, 3, 2, 4096, 14, 60);
        FakeEmdFile file;
        file.AddSpectrumFeature(Feature(values, {Series("HAADF", ImagePixelFormat::UInt16, 3, 2, 1),
                                                 Series("DF2", ImagePixelFormat::Int16, 3, 2, 2)}));
        const std::u16string out = folder_.Wide("out.bcf");
        EXPECT_EQ(Convert(file, out), "");
        const SpectrumContent bcf = ReadBcf(out);
        EXPECT_EQ(FirstValueDifference(values, bcf.values), std::nullopt);
        ASSERT_EQ(bcf.images.size(), 2u);
        // 3 × 2 pixels at 2 bytes are 12 bytes. UInt16 and Int16 images come back unchanged under
        // 32-bit and floating spectra.
        EXPECT_EQ(bcf.images[0].pixels, Pixels(12, 1));
        EXPECT_EQ(bcf.images[1].pixels, Pixels(12, 2));
    }

    // What the library was handed, through the recording stand-in.
    EmdToBcfConverter recorded(Norwel::Imaging::Spectrum::Testing::kFakeLibrary);
    Norwel::Imaging::Spectrum::Testing::FakeLibrary library;
    FakeEmdFile file;
    file.AddSpectrumFeature(
        Feature(RandomSpectrum(SpectrumEncoding::Float, 9, 7, 16, 15),
                {Series("HAADF", ImagePixelFormat::UInt8, 9, 7, 1),
                 Series("DF4_\xc2\xb5\xe2\x82\xac", ImagePixelFormat::Int16, 9, 7, 2)}));
    recorded.SetConvertee(&file);
    recorded.Convert(folder_.Wide("out.bcf"), u"", true);
    std::vector<Norwel::Imaging::Spectrum::Testing::RecordedCall> images;
    // Only image calls are kept, one per STEM image, in series order.
    for (const auto& call : library.Calls())
        if (call.name == "SpectrumMapSetImage") images.push_back(call);
    ASSERT_EQ(images.size(), 2u);
    const std::int32_t haadf[6] = {1, 9, 7, 1, 1, 9};
    const std::int32_t df4[6] = {1, 9, 7, 2, 2, 18};
    // The first six 32-bit values of argument 0 are read at byte offsets 0, 4, …, 20.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(images[0].At<std::int32_t>(0, std::size_t(i) * 4), haadf[i]) << i;
        EXPECT_EQ(images[1].At<std::int32_t>(0, std::size_t(i) * 4), df4[i]) << i;
    }
    // The library receives each image's own bytes: 63 for the 8-bit 9 × 7 image and 126 for the
    // 16-bit one. So the widening seen in the first test is not done by the converter.
    EXPECT_EQ(images[0].blobs[1], Pixels(63, 1));
    EXPECT_EQ(images[1].blobs[1], Pixels(126, 2));
    // The detector name decoded as UTF-8, as every other text of the record.
    const std::u16string name = u"DF4_\u00b5\u20ac";
    // Asserting the length first keeps the reinterpreting read inside the blob, at 2 bytes per
    // UTF-16 unit. Only the leading units are compared.
    ASSERT_GE(images[1].blobs[2].size(), name.size() * 2);
    EXPECT_EQ(
        std::u16string(reinterpret_cast<const char16_t*>(images[1].blobs[2].data()), name.size()),
        name);
}

// An empty record yields the full scan area 0..1, magnification 0.1 and a 1 × 1 field of view.
TEST_F(EmdToBcfTest, ScanGeometryFromTheRecord) {
    Metadata m;
    ScanGeometry g = converter_.ReadScanGeometry(m);
    EXPECT_EQ(std::vector<double>({g.left, g.top, g.right, g.bottom, g.magnification,
                                   g.fieldOfViewX, g.fieldOfViewY}),
              std::vector<double>({0, 0, 1, 1, 0.1, 1, 1}));

    m.Scan.ScanArea = Norwel::MetadataLib::RectangleFloat{0.1, 0.2, 0.6, 0.9};
    m.Optics.FullScanFieldOfView = Norwel::MetadataLib::FloatVector2D{4e-6, 2e-6};
    g = converter_.ReadScanGeometry(m);
    EXPECT_EQ(std::vector<double>({g.left, g.top, g.right, g.bottom, g.magnification,
                                   g.fieldOfViewX, g.fieldOfViewY}),
              std::vector<double>({0.1, 0.2, 0.6, 0.9, 0.1 / 4e-6, 4e-6, 2e-6}));
    // An explicit magnification takes precedence over the derived one.
    m.Optics.Magnification = 1234;
    EXPECT_EQ(converter_.ReadScanGeometry(m).magnification, 1234);

    // A zero x component is refused rather than divided by.
    m.Optics.FullScanFieldOfView = Norwel::MetadataLib::FloatVector2D{0, 2e-6};
    try {
        converter_.ReadScanGeometry(m);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "fov.x is null. \"FullScanFieldOfView value cannot be zero!\"");
    }

    // A BCF file's record has a pixel size and no field of view: the field of
    // view follows from it, so the pixel size survives.
    Metadata fromBcf;
    fromBcf.ResultDescription.PixelSize = Norwel::MetadataLib::Size2DFloat{2e-7, 3e-7};
    g = converter_.ReadScanGeometry(fromBcf);
    // With the default full scan area, the scanned fraction is 1: 2e-7 × 10 = 2e-6 and 3e-7 × 4 =
    // 1.2e-6. The magnification is then recomputed as 0.1 / 2e-6 = 50000.
    FieldOfViewFromPixelSize(fromBcf, 10, 4, g);
    EXPECT_DOUBLE_EQ(g.fieldOfViewX, 2e-6);
    EXPECT_DOUBLE_EQ(g.fieldOfViewY, 1.2e-6);
    EXPECT_DOUBLE_EQ(g.magnification, 0.1 / 2e-6);
    // A zero pixel size leaves the default field of view of 1.
    fromBcf.ResultDescription.PixelSize = Norwel::MetadataLib::Size2DFloat{0, 0};
    g = converter_.ReadScanGeometry(fromBcf);
    FieldOfViewFromPixelSize(fromBcf, 10, 4, g);
    EXPECT_EQ(g.fieldOfViewX, 1);
}

TEST_F(EmdToBcfTest, ZeroFieldOfViewFailsTheJobWithoutOutput) {
    FakeSpectrumFeature feature = Feature(RandomSpectrum(SpectrumEncoding::UInt16, 2, 2, 4096, 16));
    feature.metadata.Optics.FullScanFieldOfView = Norwel::MetadataLib::FloatVector2D{0, 1e-6};
    // A given magnification does not excuse the zero field of view.
    feature.metadata.Optics.Magnification = 100;
    FakeEmdFile file;
    file.AddSpectrumFeature(std::move(feature));
    EXPECT_THROW(Convert(file, folder_.Wide("out.bcf")), std::runtime_error);
    EXPECT_TRUE(folder_.Entries().empty());
}

// Floating spectra are truncated toward zero: a value in (-1, 0] counts 0;
// one of -1 or less fails the job naming its pixel and bin, with no output.
TEST_F(EmdToBcfTest, SmallNegativeFloatingValuesCountZeroAndLargerOnesAreRefused) {
    for (SpectrumEncoding encoding : {SpectrumEncoding::Float, SpectrumEncoding::Double}) {
        SCOPED_TRACE(int(encoding));
        const SpectrumValues counts = RandomSpectrum(encoding, 4, 3, 4096, 17, 7);
        SpectrumValues values = counts;
        // The index is (y·4 + x)·4096 + bin, for a map 4 pixels wide with 4096 bins. 4 or 8 bytes
        // are written as the encoding needs.
        auto put = [&](int x, int y, int bin, double v) {
            const std::size_t i = (std::size_t(y) * 4 + std::size_t(x)) * 4096 + std::size_t(bin);
            if (encoding == SpectrumEncoding::Float) {
                const float f = float(v);
                std::memcpy(values.bytes.data() + i * 4, &f, 4);
            } else {
                std::memcpy(values.bytes.data() + i * 8, &v, 8);
            }
        };
        SpectrumValues expected = counts;
        // The first, second, a middle and the last bin. bin % 4 spreads them over x = 0, 1, 0, 3
        // in row 1.
        for (int bin : {0, 1, 2000, 4095}) {
            put(bin % 4, 1, bin, -0.25);
            put(3, 2, bin, -0.999);
            // Negative zero must also read back as 0.
            put(0, 0, bin, -0.0);
        }
        // The expected values read 0 where the negative ones went.
        const std::size_t size = values.bytes.size() / values.ValueCount();
        for (std::size_t i = 0; i < expected.ValueCount(); ++i)
            if (values.At(i) <= 0) std::memset(expected.bytes.data() + i * size, 0, size);
        {
            FakeEmdFile file;
            file.AddSpectrumFeature(Feature(values));
            const std::u16string out = folder_.Wide("small.bcf");
            EXPECT_EQ(Convert(file, out), "");
            EXPECT_EQ(FirstValueDifference(expected, ReadBcf(out).values), std::nullopt);
            // Removed so that the empty-folder check below concerns only the refused conversion.
            std::filesystem::remove(std::filesystem::path(out));
        }
        put(2, 1, 37, -1.5);
        // -1.5 at pixel (2, 1) comes first in pixel order, so the message must name it and not -7.
        put(3, 2, 5, -7);  // later in pixel order
        FakeEmdFile file;
        file.AddSpectrumFeature(Feature(values));
        try {
            Convert(file, folder_.Wide("refused.bcf"));
            ADD_FAILURE() << "-1.5 was taken";
        } catch (const std::invalid_argument& e) {
            // Only a substring is required, so the message may carry more text around it.
            EXPECT_NE(std::string(e.what()).find("pixel (2, 1), bin 37: -1.5"), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(folder_.Entries().empty());
    }
}

TEST(EmdToBcfTables, BytesPerPixelAndPixelTypes) {
    EmdToBcfConverter converter;
    // BytesPerPixel is static, called here through an instance.
    EXPECT_EQ(converter.BytesPerPixel(ImagePixelFormat::UInt8), 1);
    EXPECT_EQ(converter.BytesPerPixel(ImagePixelFormat::Int16), 2);
    EXPECT_EQ(converter.BytesPerPixel(ImagePixelFormat::Float32), 4);
    try {
        // A format missing from the table surfaces as the map lookup's out_of_range.
        converter.BytesPerPixel(ImagePixelFormat::Opaque64A);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    EXPECT_EQ(EmdToBcfConverter::PixelTypeOf(ImagePixelFormat::UInt8), 0);
    EXPECT_EQ(EmdToBcfConverter::PixelTypeOf(ImagePixelFormat::UInt16), 1);
    EXPECT_EQ(EmdToBcfConverter::PixelTypeOf(ImagePixelFormat::Int16), 5);
    // UInt32 has 4 bytes per pixel, outside the 1- and 2-byte formats a map takes.
    EXPECT_THROW(EmdToBcfConverter::PixelTypeOf(ImagePixelFormat::UInt32), std::runtime_error);
}

// The writer's bound of a map's header holds the header the data-generation
// library writes, and stays within some 100 KiB of it: the limits are
// checked on what the file will hold.
TEST(BcfHeaderBound, HoldsTheHeaderTheLibraryWrites) {
    namespace Spectrum = Norwel::Imaging::Spectrum;
    // This test has no fixture, so it sets up COM itself for the library.
    const Norwel::ComInitializer com{COINIT_MULTITHREADED};
    const TemporaryFolder folder;
    const std::vector<std::vector<std::u16string>> nameSets = {
        {u"HAADF", u"BF", u"DF2"}, {}, {u"<&\"\u00e9\u4e2d>", std::u16string(300, u'=')}};
    for (const auto& names : nameSets) {
        const TestMap map = MakeTestMap(37, 5, 2, names);
        const std::u16string path = (folder.Path() / "map.bcf").u16string();
        // Cleared before each pass, so every pass writes a new file; removing a missing path just
        // returns false.
        std::filesystem::remove(folder.Path() / "map.bcf");
        WriteTestBcf(path, map);
        Spectrum::SFSreader reader(path);
        // The header text the library wrote, read back from the container.
        const std::string text = reader.GetFile("/EDSDatabase/HeaderData").ReadAll(false);

        Spectrum::SpectrumHeader header;
        header.size = {map.values.width, map.values.height};
        header.bin_count = map.values.bins;
        std::vector<Spectrum::BcfImagePlane> planes;
        for (std::size_t i = 0; i < map.images.size(); ++i) {
            Spectrum::BcfImagePlane plane;
            // 2-byte planes get type 1, all others type 0, matching PixelTypeOf for UInt16 and
            // UInt8.
            plane.pixelType = map.bytesPerPixel[i] == 2 ? 1 : 0;
            plane.width = map.values.width;
            plane.height = map.values.height;
            planes.push_back(plane);
        }
        const Spectrum::BcfHeaderBound bound =
            Spectrum::MapHeaderBound(header, Spectrum::DefaultDetectorHeader(), planes, names);
        // The bound must cover the real header in bytes and in markup count.
        EXPECT_LE(text.size(), bound.bytes) << names.size();
        EXPECT_LE(Spectrum::CountBcfHeaderMarkup(text), bound.markup) << names.size();
        // The sum spectrum is bounded at 20 digits a channel.
        const std::uint64_t slack = (64u << 10) + 8 * Spectrum::DefaultDetectorHeader().size() +
                                    21 * std::uint64_t(map.values.bins);
        // Strictly below, so the bound cannot drift far above the written header.
        EXPECT_LT(bound.bytes, text.size() + slack) << names.size();
    }
}

}  // namespace
}  // namespace Norwel::PellinorLib
