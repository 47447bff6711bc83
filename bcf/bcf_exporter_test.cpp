// Maps written through the data-generation library and read back with the
// BCF reader: every count, the calibration, the detector and microscope
// values and the images come back as they went in.

#include "bcf/bcf_exporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bcf/bcf_com.h"
#include "bcf/bcf_exceptions.h"
#include "bcf/bcf_image_planes.h"
#include "bcf/bcf_reader.h"
#include "bcf/eds_spectrum_info_builder.h"
#include "bcf/testing/bcf_header_paths.h"
#include "bcf/testing/bcf_reader_test_support.h"
#include "bcf/testing/example_map.h"
#include "bcf/testing/temp_folder.h"
#include "bcf/testing/test_spectrum_image.h"
#include "imaging/spectrum/sparse_spectrum_image.h"
#include "imaging/thread/multi_threaded_pool.h"

namespace Norwel::Imaging::Spectrum {
namespace {

namespace fs = std::filesystem;
using Testing::ComApartment;
using Testing::ReadValues;
using Testing::TempFolder;
using Testing::TestSpectrumImage;

// Every map in this file has 4096 channels: the row size of each record in ReadValues' result,
// MapInfo's end energy and the calibration rebuilt from a sample all depend on it.
constexpr int kBins = 4096;

// Values of the analytical detector and the optics the reader describes a
// spectrum image with.
struct ReadBack {
    // Filled by DescribedBy from the reader's metadata. A property the metadata lacks becomes -1
    // through Number, so it fails its EXPECT_NEAR instead of passing on a zero default.
    double dispersion, beginEnergy, resolution, elevation, azimuth, incident, voltage;
    double pixelWidth, pixelHeight;
};

// A null property, or one holding no value, gives -1. No check here expects that, so a missing
// field shows up as a mismatch rather than a crash.
double Number(IOptionalFloat* v) { return v ? ComHelp::ValueOr(v, -1.0) : -1.0; }

// Takes the first detector and queries it as the analytical detector for the calibration and
// angles. The begin energy comes from Property17, which the tests compare with the calibration's
// offset. The incident angle comes from the custom properties under its own key, and the voltage
// from the optics. The pixel size comes from the result description.
ReadBack DescribedBy(IMetadata* metadata) {
    ReadBack r{};
    auto detectors = GetChild(metadata, &IMetadata::get_Detectors);
    ATL::CComPtr<IDetector> d;
    Check(detectors->get_Item(0, &d));
    ATL::CComQIPtr<IAnalyticalDetector> a(d.p);
    r.dispersion = Number(GetObject(a.p, &IAnalyticalDetector::get_Dispersion));
    r.beginEnergy = Number(GetObject(a.p, &IAnalyticalDetector::get_Property17));
    r.resolution = Number(GetObject(a.p, &IAnalyticalDetector::get_EnergyResolution));
    r.elevation = Number(GetObject(a.p, &IAnalyticalDetector::get_ElevationAngle));
    r.azimuth = Number(GetObject(a.p, &IAnalyticalDetector::get_AzimuthAngle));
    auto custom = GetChild(metadata, &IMetadata::get_CustomProperties);
    ATL::CComVariant incident;
    Check(custom->GetValue(ATL::CComBSTR(u"Detectors[HalvardG1].IncidentAngle"), &incident));
    // The variant's double member is read directly, so this value must come back stored as a
    // double.
    r.incident = incident.dblVal;
    auto optics = GetChild(metadata, &IMetadata::get_Optics);
    r.voltage = Number(GetObject(optics.p, &IOptics::get_AccelerationVoltage));
    auto result = GetChild(metadata, &IMetadata::get_ResultDescription);
    auto size = GetObject(result.p, &IResultDescription::get_PixelSize);
    ATL::CComPtr<ISize2DFloat> value;
    Check(size->get_Value(&value));
    const auto s = ComHelp::ToSize2DFloat(value);
    r.pixelWidth = s.width;
    r.pixelHeight = s.height;
    return r;
}

// Bytes per pixel come from the buffer size: a 4 x 3 image of 24 bytes gives 2. Each pixel's bytes
// are copied into the low end of a zeroed 64-bit value, which is its little-endian number on a
// little-endian machine.
std::vector<std::uint64_t> ImageValues(IRawImage2* image, int width, int height) {
    std::size_t bytes = 0;
    const unsigned char* p = GetRawImageBuffer(image, &bytes);
    const std::size_t pixels = std::size_t(width) * height;
    const std::size_t each = bytes / pixels;
    std::vector<std::uint64_t> out(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint64_t v = 0;
        std::memcpy(&v, p + i * each, each);
        out[i] = v;
    }
    return out;
}

// One parameter set: the element type of the counts, whether the container is compressed, and how
// many STEM planes go with the map.
struct Case {
    SpectrumEncoding encoding;
    bool compress;
    int images;
};

// Builds names such as UInt16Compressed3Images. kTypes is indexed by the enum's value, matching
// the 0 to 4 that AllCases casts to SpectrumEncoding.
std::string Name(const ::testing::TestParamInfo<Case>& info) {
    static const char* const kTypes[] = {"UInt8", "UInt16", "UInt32", "Float", "Double"};
    return std::string(kTypes[int(info.param.encoding)]) +
           (info.param.compress ? "Compressed" : "Plain") + std::to_string(info.param.images) +
           "Images";
}

// Counts a map of each element type can hold, and that the reader's choice
// of width from the sum spectrum keeps: sparse small counts, a few pixels
// of many pulses, empty pixels, and one channel that sets the width.
std::vector<std::uint64_t> MakeCounts(SpectrumEncoding encoding, int width, int height) {
    // Channel 100 of each pixel gets wide - p. Each type sees a value near its range: 200 for 8
    // bits, 30000 for 16 bits and both floating types, 3000000 for 32 bits. For example, pixel 34
    // of a 7 x 5 UInt8 map gets 166.
    const std::uint64_t wide = encoding == SpectrumEncoding::UInt8    ? 200
                               : encoding == SpectrumEncoding::UInt32 ? 3000000
                                                                      : 30000;
    std::vector<std::uint64_t> counts(std::size_t(width) * height * kBins, 0);
    std::uint32_t seed = 7;
    // A linear congruential generator with a fixed seed, so every call of MakeCounts yields the
    // same counts. The shift drops the low bits, which repeat with short periods.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int p = 0; p < width * height; ++p) {
        std::uint64_t* c = &counts[std::size_t(p) * kBins];
        // Skipped before any channel is set, so pixels 3, 10, 17 and so on stay all zero.
        if (p % 7 == 3) continue;  // an empty pixel
        c[100] = wide - std::uint64_t(p);
        // Sixty hits of 1 to 3 counts at random channels; two hits on one channel add up.
        for (int k = 0; k < 60; ++k) c[next() % kBins] += 1 + next() % 3;
        // Every fifth pixel gets a dense run of 700 channels that overwrites what the hits put
        // there. The run stays below 250 for UInt8, so it fits a byte.
        if (p % 5 == 0)
            for (int b = 200; b < 900; ++b)
                c[b] = next() % (encoding == SpectrumEncoding::UInt8 ? 250 : 5000);
        // The last channel is 1 on odd pixels and 0 on even ones, so the map's final bin is both
        // used and empty.
        c[kBins - 1] = p % 2;  // the last channel, sometimes
    }
    return counts;
}

// Converts element by element. Each count must fit T, which MakeCounts keeps to for the type it is
// given.
template <class T, class U>
std::vector<T> As(const std::vector<U>& counts) {
    return std::vector<T>(counts.begin(), counts.end());
}

// The calibration and detector of the maps written here.
spectrum_info MapInfo() {
    // The end energy is -475.25 + 4096 * 9.5 = 38436.75. The tests read quantity_a back as the
    // acceleration voltage. They read the detector location's first two values back as elevation
    // and azimuth, and its third, -0.35, back as an incident angle of 0.35.
    spectrum_info info;
    info.dispersion = 9.5;
    info.offset = -475.25;
    info.end_energy = info.offset + kBins * info.dispersion;
    info.acquisition.quantity_a = 300000;
    EdxSpectrumAcquisitionInfo edx;
    edx.resolution_sigma = 54.5;
    edx.acquisition_time = 3.5;
    edx.detector_locations = {{0.61, 2.2, -0.35, 0.01, 0}};
    info.acquisition.edx.set_value(edx);
    return info;
}

// A map of 16-bit counts and the image that holds them.
struct CountedMap {
    std::vector<std::uint64_t> counts;
    TestSpectrumImage view;
};

// Keeps the 64-bit counts as the expected values beside the 16-bit image built from them.
CountedMap CountedMap16(int width, int height) {
    std::vector<std::uint64_t> counts = MakeCounts(SpectrumEncoding::UInt16, width, height);
    TestSpectrumImage view = TestSpectrumImage::Dense<std::uint16_t>(
        {width, height}, kBins, MapInfo(), As<std::uint16_t>(counts));
    return {std::move(counts), std::move(view)};
}

// Each parameter set gets its own COM apartment object and temporary folder for the length of the
// test.
class RoundTrip : public ::testing::TestWithParam<Case> {
protected:
    ComApartment com_;
    TempFolder folder_{"bcf_exporter_test"};
};

TEST_P(RoundTrip, MapReadsBackAsWritten) {
    const Case& c = GetParam();
    // 35 pixels, each of one piece, so every row is a single piece of 7 pixels.
    const int width = 7, height = 5;
    const std::vector<std::uint64_t> counts = MakeCounts(c.encoding, width, height);
    const spectrum_info info = MapInfo();
    const size_2d<int> size{width, height};
    TestSpectrumImage view = DispatchEncoding(c.encoding, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return TestSpectrumImage::Dense<T>(size, kBins, info, As<T>(counts));
    });
    ScanGeometry geometry;
    geometry.left = 0.25;
    geometry.right = 0.75;
    geometry.fieldOfViewX = 7e-6;
    geometry.fieldOfViewY = 5e-6;

    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<BcfImagePlane> planes;
    std::vector<std::u16string> names;
    for (int i = 0; i < c.images; ++i) {
        // Plane 1 is 16-bit and the others are 8-bit. Their bytes run from 1 to 250, so no pixel
        // byte is zero.
        const int bytes = i == 1 ? 2 : 1;
        std::vector<std::uint8_t> b(std::size_t(width) * height * bytes);
        for (std::size_t k = 0; k < b.size(); ++k) b[k] = std::uint8_t(1 + (k * 37 + i * 11) % 250);
        buffers.push_back(std::move(b));
        planes.push_back({i == 1 ? 1 : (i == 2 ? 4 : 0), width, height, 0, bytes,
                          std::int64_t(width) * bytes, buffers.back().data(),
                          buffers.back().size()});
        // The second name holds XML's special characters, so the name must survive being written
        // into the header and parsed back.
        names.push_back(i == 0 ? u"HAADF" : i == 1 ? u"BF <1&2>" : u"DF");
    }

    const std::u16string path = folder_.File("map.bcf");
    { std::ofstream(fs::path(path)) << "an older file"; }
    // Four workers give RowPieceReaders(4) = 2 reading threads.
    Thread::JobContext job(4);
    BcfExporter(path, u"").Export(view, geometry, nullptr, planes, names, c.compress, job);

    BcfReader reader(path, BcfReadOptions{}, job);
    EXPECT_EQ(reader.GetCompression(), c.compress ? SfsCompression::Zlib : SfsCompression::Plain);
    ASSERT_EQ(reader.GetSpectrumImageCount(), 1);
    const BcfSpectrumImage image = reader.GetSpectrumImage(0);
    // Every count of every pixel and bin is compared, widened to 64 bits.
    EXPECT_EQ(ReadValues(image.image), counts);

    const ReadBack r = DescribedBy(image.metadata);
    EXPECT_NEAR(r.dispersion, 9.5, 1e-9);
    EXPECT_NEAR(r.beginEnergy, -475.25, 1e-9);
    EXPECT_NEAR(r.resolution, 54.5, 1e-6);  // the reader's sigma constant is rounded
    EXPECT_NEAR(r.elevation, 0.61, 1e-12);
    EXPECT_NEAR(r.azimuth, 2.2, 1e-12);
    EXPECT_NEAR(r.incident, 0.35, 1e-12);
    EXPECT_NEAR(r.voltage, 300000, 1e-6);
    // The geometry's left 0.25 and right 0.75 cover half the field of view: 0.5 * 7e-6 / 7 = 5e-7.
    // The height uses the whole 5e-6 over 5 rows, which is 1e-6.
    EXPECT_NEAR(r.pixelWidth, 0.5 * 7e-6 / width, 1e-18);
    EXPECT_NEAR(r.pixelHeight, 5e-6 / height, 1e-18);

    ASSERT_EQ(reader.GetImageCount(), c.images);
    for (int i = 0; i < c.images; ++i) {
        SCOPED_TRACE(i);
        const BcfImage read = reader.GetImage(i);
        const std::u16string n = names[std::size_t(i)];
        // Narrows each UTF-16 unit to one char, which holds for these ASCII names.
        std::string narrow(n.begin(), n.end());
        EXPECT_EQ(read.name, narrow);
        const auto& b = buffers[std::size_t(i)];
        std::vector<std::uint64_t> expected(std::size_t(width) * height);
        for (std::size_t k = 0; k < expected.size(); ++k)
            expected[k] = i == 1 ? (b[2 * k] | b[2 * k + 1] << 8) : b[k];
        EXPECT_EQ(ImageValues(read.image, width, height), expected);
    }
}

// Five encodings, both compression modes and 0, 1 or 3 images give 30 cases.
std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (int e = 0; e < 5; ++e)
        for (bool compress : {true, false})
            for (int images : {0, 1, 3}) cases.push_back({SpectrumEncoding(e), compress, images});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Maps, RoundTrip, ::testing::ValuesIn(AllCases()), Name);

// The reader takes the map's size and every image's from one description of
// the images: an image of the map's size reads back, one of another size is
// refused before the first pixel and leaves no file.
TEST(ImageSizes, OnlyImagesOfTheMapsSizeAreWritten) {
    ComApartment com;
    TempFolder folder{"bcf_exporter_test"};
    constexpr int kWidth = 4, kHeight = 3;
    // The counts are the expected read-back, and the view is the map handed to every case.
    const auto [counts, view] = CountedMap16(kWidth, kHeight);
    // Ends every expected message, and what() must equal the whole text exactly.
    const std::string rule = " differs from the map's 4 x 3 pixels: a BCF file holds its STEM "
                             "images in the map's size";
    const struct {
        std::vector<size_2d<int>> sizes;  // of 16-bit images
        // An empty error means the case must be written and read back.
        std::string error;                // empty: written
    } cases[] = {
        {{{kWidth, kHeight}, {kWidth, kHeight}}, ""},
        // Also alone, or all of one size: the map would read as of their size.
        {{{8, 8}}, "STEM image 1 of 8 x 8 pixels" + rule},
        {{{kWidth, kHeight + 1}, {kWidth, kHeight + 1}}, "STEM image 1 of 4 x 4 pixels" + rule},
        {{{kWidth, kHeight}, {kWidth - 1, kHeight}}, "STEM image 2 of 3 x 3 pixels" + rule},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::vector<std::uint8_t>> pixels;
        std::vector<BcfImagePlane> planes;
        for (const size_2d<int>& size : c.sizes) {
            // Every byte is 9, so each 16-bit pixel reads back as 0x0909.
            pixels.emplace_back(std::size_t(size.width) * size.height * 2, 9);
            planes.push_back({1, size.width, size.height, 0, 2, std::int64_t(size.width) * 2,
                              pixels.back().data(), pixels.back().size()});
        }
        const std::vector<std::u16string> names(planes.size(), u"HAADF");
        const std::u16string path = folder.File("map.bcf");
        BcfExporter exporter(path, u"");
        Thread::JobContext job(4);
        // A refused case must throw BcfLimitException, because any other exception escapes and
        // fails the test. It must also leave the folder empty, with neither the output nor any
        // partial file in it.
        if (!c.error.empty()) {
            try {
                exporter.Export(view, ScanGeometry{}, nullptr, planes, names, true, job);
                ADD_FAILURE() << "written";
            } catch (const BcfLimitException& e) {
                EXPECT_EQ(e.what(), c.error);
            }
            EXPECT_TRUE(fs::is_empty(fs::path(path).parent_path()));
            continue;
        }
        exporter.Export(view, ScanGeometry{}, nullptr, planes, names, true, job);
        BcfReader reader(path, BcfReadOptions{}, job);
        EXPECT_EQ(ReadValues(reader.GetSpectrumImage(0).image), counts);
        ASSERT_EQ(reader.GetImageCount(), 2);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(ImageValues(reader.GetImage(i).image, kWidth, kHeight),
                      std::vector<std::uint64_t>(std::size_t(kWidth) * kHeight, 0x0909));
        // Removed so the next refused case starts from an empty folder, which its check expects.
        fs::remove(fs::path(path));
    }
}

// The exporter reads rows on half the job's workers, 1 to
// kMaxRowPieceWorkers, and the reader decodes on one thread per worker;
// however many workers the job has, the map holds the same counts.
TEST(JobWorkers, ChangeNoCountWrittenOrRead) {
    // Half the workers, clamped to 1 through 4: 3 gives 1, 8 gives 4, and 64 gives 32 clamped to
    // 4.
    const struct {
        std::size_t workers, readers;
    } rules[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 4}, {64, 4}};
    for (const auto& r : rules) EXPECT_EQ(RowPieceReaders(r.workers), r.readers) << r.workers;

    ComApartment com;
    TempFolder folder{"bcf_exporter_test"};
    constexpr int kWidth = 9, kHeight = 7;
    const auto [counts, view] = CountedMap16(kWidth, kHeight);
    // These give 1, 1 and 4 reading threads. Each map goes to its own file and must read back the
    // same counts.
    for (const std::size_t workers : {1, 3, 8}) {
        SCOPED_TRACE(workers);
        const std::u16string path = folder.File("map" + std::to_string(workers) + ".bcf");
        Thread::JobContext job{std::int32_t(workers)};
        BcfExporter(path, u"").Export(view, ScanGeometry{}, nullptr, {}, {}, true, job);
        EXPECT_EQ(
            ReadValues(CreateBcfReader(path, BcfReadOptions{}, job)->GetSpectrumImage(0).image),
            counts);
    }
}

// A sparse image hands the exporter its stored values only; the map it
// writes holds the same pixel records as one written from the dense values,
// also for pixels of more values than a piece keeps sparse, and for an
// empty map of many pixels.
TEST(SparseExport, WritesTheRecordsOfTheDenseValues) {
    ComApartment com;
    TempFolder folder{"bcf_exporter_test"};
    const struct {
        SpectrumEncoding encoding;
        int width, height;
        bool empty, compress;
    } cases[] = {
        {SpectrumEncoding::UInt8, 7, 5, false, false},
        {SpectrumEncoding::UInt8, 7, 5, false, true},
        {SpectrumEncoding::UInt16, 90, 2, false, false},
        {SpectrumEncoding::UInt32, 90, 2, false, true},
        {SpectrumEncoding::UInt8, 64, 32, true, true},
        {SpectrumEncoding::UInt16, 64, 32, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.encoding) << " " << c.width << " x " << c.height
                                        << " " << c.compress);
        const size_2d<int> size{c.width, c.height};
        // An empty map has every count zero, so its pieces have no channel with counts at all.
        std::vector<std::uint64_t> counts =
            c.empty ? std::vector<std::uint64_t>(std::size_t(c.width) * c.height * kBins)
                    : MakeCounts(c.encoding, c.width, c.height);
        // A pixel of every bin: in 8 bits more values than its piece keeps.
        if (!c.empty && c.width < 10)
            for (int b = 0; b < kBins; ++b) counts[std::size_t(4) * kBins + b] += 1;
        spectrum_info info;
        info.dispersion = 10;
        info.end_energy = kBins * info.dispersion;
        std::string items[2];
        // false indexes the dense export and true the sparse one, so items[0] and items[1] hold
        // the two files' spectrum data.
        for (const bool sparse : {false, true}) {
            TestSpectrumImage dense = DispatchEncoding(c.encoding, [&](auto tag) {
                using T = typename decltype(tag)::type;
                return TestSpectrumImage::Dense<T>(size, kBins, info, As<T>(counts));
            });
            std::unique_ptr<SpectrumImageView> view;
            if (sparse) {
                // The sparse image is filled from the dense image's whole block, so both hold the
                // same values.
                view = LoadSparseSpectrumImage(c.encoding, kBins, size, info, nullptr);
                const SpectrumArea all{0, 0, c.width, c.height};
                const BinRange bins{0, kBins};
                view->SetSlice(all, bins, dense.GetData(all, bins, nullptr));
            }
            const std::u16string path = folder.File(sparse ? "sparse.bcf" : "dense.bcf");
            Thread::JobContext job(4);
            BcfExporter(path, u"").Export(sparse ? *view : dense, ScanGeometry{}, nullptr, {}, {},
                                          c.compress, job);
            BcfReader reader(path, BcfReadOptions{}, job);
            // The raw bytes of the spectrum data item. Both exports must produce identical pixel
            // records, not merely the same counts.
            items[sparse] = reader.GetFile("/EDSDatabase/SpectrumData0").ReadAll(false);
            // The empty maps only compare the raw records; counts are read back only for maps that
            // have them.
            if (!c.empty) {
                EXPECT_EQ(ReadValues(reader.GetSpectrumImage(0).image), counts);
            }
        }
        EXPECT_EQ(items[0], items[1]);
    }
}

// A sample read, written again through the exporter with its own metadata
// and images, and read again.
class SampleRewrite : public ::testing::TestWithParam<const char*> {
protected:
    ComApartment com_;
    TempFolder folder_{"bcf_exporter_test"};
};

TEST_P(SampleRewrite, SpectraImagesAndCalibrationSurvive) {
    // A missing sample skips the test instead of failing it.
    const fs::path sample = fs::path(NORWEL_SAMPLES_DIR) / "bcf" / GetParam();
    if (!fs::exists(sample)) GTEST_SKIP() << "sample missing: " << sample;
    Thread::JobContext job(4);
    BcfReader original(sample.u16string(), BcfReadOptions{}, job);
    const BcfSpectrumImage first = original.GetSpectrumImage(0);
    const std::vector<std::uint64_t> values = ReadValues(first.image);
    const int width = original.GetSpectrumRecord(0).Width.value();
    const int height = original.GetSpectrumRecord(0).Height.value();
    // The calibration is rebuilt from the sample's own metadata for 4096 bins, so the rewrite
    // keeps the sample's energies.
    const spectrum_info info = EdsSpectrumInfoBuilder(first.metadata, kBins).GetSpectrumInfo();
    // Held as 32-bit counts, so every value ReadValues gave fits.
    auto view = TestSpectrumImage::Dense<unsigned int>({width, height}, kBins, info,
                                                       As<unsigned int>(values));

    std::vector<BcfImagePlane> planes;
    std::vector<std::u16string> names;
    std::vector<std::vector<std::uint64_t>> images;
    for (int i = 0; i < original.GetImageCount(); ++i) {
        const BcfImage im = original.GetImage(i);
        std::size_t bytes = 0;
        const unsigned char* p = GetRawImageBuffer(im.image, &bytes);
        // Bytes per pixel come from the buffer size, and only 8-bit and 16-bit images are taken.
        // The plane points into the original reader's buffer, which lives through both exports.
        const int each = int(bytes / (std::size_t(width) * height));
        ASSERT_TRUE(each == 1 || each == 2);
        planes.push_back(
            {each == 1 ? 0 : 1, width, height, 0, each, std::int64_t(width) * each, p, bytes});
        names.emplace_back(im.name.begin(), im.name.end());
        images.push_back(ImageValues(im.image, width, height));
    }
    const ScanGeometry geometry;
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress);
        const std::u16string path = folder_.File(compress ? "z.bcf" : "p.bcf");
        // The sample's metadata is passed in, so its detector and optics values go into the new
        // header.
        BcfExporter(path, u"").Export(view, geometry, first.metadata, planes, names, compress, job);
        // Every element both samples carry is in the file (other readers need them).
        EXPECT_EQ(Testing::MissingPaths(Testing::SampleHeaderPaths(),
                                        Testing::WalkHeaderPaths(Testing::ReadHeaderXml(path))),
                  std::vector<std::string>{});
        BcfReader again(path, BcfReadOptions{}, job);
        const BcfSpectrumImage second = again.GetSpectrumImage(0);
        {
            const auto got = ReadValues(second.image);
            ASSERT_EQ(got.size(), values.size());
            // Reports only the first differing value, then stops, instead of one failure per
            // count.
            for (size_t k = 0; k < got.size(); ++k)
                if (got[k] != values[k]) {
                    ADD_FAILURE() << "first difference at pixel " << k / kBins << " bin "
                                  << k % kBins << ": " << got[k] << " instead of " << values[k];
                    break;
                }
        }
        const ReadBack a = DescribedBy(first.metadata), b = DescribedBy(second.metadata);
        EXPECT_NEAR(b.dispersion, a.dispersion, 1e-9);
        EXPECT_NEAR(b.beginEnergy, a.beginEnergy, 1e-7);
        EXPECT_NEAR(b.resolution, a.resolution, 1e-6);
        EXPECT_NEAR(b.elevation, a.elevation, 1e-12);
        EXPECT_NEAR(b.azimuth, a.azimuth, 1e-12);
        EXPECT_NEAR(b.voltage, a.voltage, 1e-6);
        ASSERT_EQ(again.GetImageCount(), int(images.size()));
        for (int i = 0; i < again.GetImageCount(); ++i) {
            const BcfImage im = again.GetImage(i);
            EXPECT_EQ(im.name, original.GetImage(i).name);
            EXPECT_EQ(ImageValues(im.image, width, height), images[std::size_t(i)]);
        }
    }
}

// Tests are named by the first five characters of the file name: 16x16 and 30x30.
INSTANTIATE_TEST_SUITE_P(Samples, SampleRewrite,
                         ::testing::Values("16x16_12bit_packed_8bit.bcf",
                                           "30x30_instructively_packed_16bit_compressed.bcf"),
                         [](const auto& info) { return std::string(info.param).substr(0, 5); });

// The repository's own example: always there, and exactly the example map.
TEST(ExampleFiles, ReadAsTheExampleMap) {
    ComApartment com;
    std::vector<fs::path> files;
    // Takes every .bcf file in the examples folder; the assertion after this loop fails when there
    // is none.
    for (const auto& entry : fs::directory_iterator(NORWEL_EXAMPLES_DIR))
        if (entry.path().extension() == ".bcf") files.push_back(entry.path());
    ASSERT_FALSE(files.empty()) << "no example in " << NORWEL_EXAMPLES_DIR;
    const Testing::ExampleMap map = Testing::MakeExampleMap();
    const std::size_t w = Testing::ExampleMap::kWidth, h = Testing::ExampleMap::kHeight;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        Thread::JobContext job(4);
        BcfReader reader(file.u16string(), BcfReadOptions{}, job);
        ASSERT_EQ(reader.GetSpectrumImageCount(), 1);
        const BcfSpectrumImage image = reader.GetSpectrumImage(0);
        // The example's counts are widened to 64 bits to compare with ReadValues.
        EXPECT_EQ(ReadValues(image.image), As<std::uint64_t>(map.counts));
        const ReadBack r = DescribedBy(image.metadata);
        EXPECT_NEAR(r.dispersion, map.info.dispersion, 1e-9);
        EXPECT_NEAR(r.beginEnergy, map.info.offset, 1e-9);
        ASSERT_EQ(reader.GetImageCount(), 3);
        for (int i = 0; i < 3; ++i) {
            const auto& b = map.images[std::size_t(i)];
            std::vector<std::uint64_t> expected(w * h);
            for (std::size_t k = 0; k < expected.size(); ++k)
                expected[k] = i == 1 ? (b[2 * k] | b[2 * k + 1] << 8) : b[k];
            EXPECT_EQ(ImageValues(reader.GetImage(i).image, int(w), int(h)), expected);
        }
    }
}

}  // namespace
}  // namespace Norwel::Imaging::Spectrum
