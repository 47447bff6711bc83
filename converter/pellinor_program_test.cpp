// The pellinor program run as a process of its own over files in temporary
// folders, its inputs written with our BCF writer.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "converter/bcf_to_pellinor.h"
#include "converter/testing/pellinor_process.h"
#include "converter/testing/pellinor_testing.h"
#include "imaging/spectrum/compressed_spectrum_image.h"
#include "imaging/thread/thread_pool.h"
#include "metadata/com/com_initializer.h"
#include "metadata/metadata_from_com.h"
#include "metadata/testing/metadata_testing.h"
#include "platform/vaultric/metadata_json.h"
#include "platform/vaultric/testing/emd_test_files.h"

namespace Norwel::PellinorLib {
namespace {

namespace fs = std::filesystem;
using Norwel::EmdFileStorage::Testing::TemporaryFolder;
using namespace Norwel::PellinorLib::Testing;

std::u16string Wide(const fs::path& p) { return p.u16string(); }

ProcessResult Pellinor(const std::vector<std::string>& args, const fs::path& folder) {
    return RunProcess(PELLINOR_PROGRAM, args, folder);
}

// The pixels of an image as values, whatever their width (1 or 2 bytes).
std::vector<unsigned> PixelValues(const StemImage& image) {
    std::vector<unsigned> v;
    for (std::size_t i = 0; i < image.pixels.size(); i += std::size_t(image.bytesPerPixel)) {
        v.push_back(image.bytesPerPixel == 2 ? image.pixels[i] | image.pixels[i + 1] << 8
                                             : image.pixels[i]);
    }
    return v;
}

std::vector<unsigned> PixelValues(const std::vector<unsigned char>& bytes, int bytesPerPixel) {
    return PixelValues(StemImage{"", 0, 0, bytesPerPixel, bytes});
}

// The spectra, images and calibration of b are those of a.
void ExpectSameContent(const SpectrumContent& a, const SpectrumContent& b,
                       const std::string& what) {
    EXPECT_EQ(FirstValueDifference(a.values, b.values), std::nullopt) << what;
    EXPECT_NEAR(a.info.dispersion, b.info.dispersion, 1e-9) << what;
    EXPECT_NEAR(a.info.offset, b.info.offset, 1e-6) << what;
    ASSERT_EQ(a.images.size(), b.images.size()) << what;
    for (std::size_t i = 0; i < a.images.size(); ++i) {
        EXPECT_EQ(a.images[i].name, b.images[i].name) << what;
        EXPECT_EQ(a.images[i].width, b.images[i].width) << what;
        EXPECT_EQ(PixelValues(a.images[i]), PixelValues(b.images[i])) << what << " " << i;
    }
}

void ExpectMapContent(const TestMap& map, const SpectrumContent& c, const std::string& what) {
    EXPECT_EQ(FirstValueDifference(map.values, c.values), std::nullopt) << what;
    EXPECT_NEAR(c.info.dispersion, map.info.dispersion, 1e-9) << what;
    EXPECT_NEAR(c.info.offset, map.info.offset, 1e-6) << what;
    ASSERT_EQ(c.images.size(), map.names.size()) << what;
    for (std::size_t i = 0; i < map.names.size(); ++i) {
        EXPECT_EQ(std::u16string(c.images[i].name.begin(), c.images[i].name.end()), map.names[i])
            << what;
        EXPECT_EQ(PixelValues(c.images[i]), PixelValues(map.images[i], map.bytesPerPixel[i]))
            << what << " " << i;
    }
}

// Every real number of the record to 9 significant digits: numbers cross
// the BCF header as decimal text, and the energy resolution as a FWHM whose
// factor and the reader's differ by 4e-11.
void RoundNumbers(Norwel::MetadataLib::Metadata& record) {
    Norwel::MetadataLib::Testing::ForEachValue(record, [](auto& value) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, double>) {
            if (value != 0 && std::isfinite(value)) {
                const double scale = std::pow(10.0, 8 - std::floor(std::log10(std::fabs(value))));
                value = std::round(value * scale) / scale;
            }
        }
    });
}

class PellinorProgramTest : public ::testing::Test {
protected:
    Norwel::ComInitializer com_{COINIT_MULTITHREADED};
    TemporaryFolder folder_;
};

TEST_F(PellinorProgramTest, OneFileEachWay) {
    const TestMap map = MakeTestMap(6, 4, 1);
    WriteTestBcf(Wide(folder_.Path() / "map.bcf"), map);

    ProcessResult r = Pellinor({"map.bcf", "map.emd"}, folder_.Path());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n");
    EXPECT_EQ(r.err, "");
    ExpectMapContent(map, ReadEmd(Wide(folder_.Path() / "map.emd")), "emd");

    r = Pellinor({"-V", "-i", "map.emd", "-o", "back.bcf"}, folder_.Path());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\nConverting map.emd \nto back.bcf\n");
    EXPECT_EQ(r.err, "");
    ExpectMapContent(map, ReadBcf(Wide(folder_.Path() / "back.bcf")), "bcf");
}

// A tree of nested folders with BCF and EMD files, a corrupt one of each,
// and files of other kinds: every good file converts into the one output
// folder, each bad one fails its own job, and the exit code counts them.
TEST_F(PellinorProgramTest, FolderTreeBothWaysAndBack) {
    const fs::path in = folder_.Path() / "in";
    fs::create_directories(in / "sub" / "deeper");
    const TestMap a = MakeTestMap(5, 3, 2);
    const TestMap b = MakeTestMap(4, 4, 3, {u"DF4"});
    const TestMap c = MakeTestMap(3, 2, 4, {u"HAADF", u"BF"});
    WriteTestBcf(Wide(in / "a.bcf"), a);
    WriteTestBcf(Wide(in / "sub" / "b.bcf"), b);
    WriteTestBcf(Wide(folder_.Path() / "c.bcf"), c);
    ASSERT_EQ(Pellinor({"c.bcf", "in/sub/deeper/c.emd"}, folder_.Path()).exitCode, 0);
    std::ofstream(in / "sub" / "corrupt.bcf") << "not a BCF file at all";
    std::ofstream(in / "sub" / "deeper" / "broken.emd") << "not an EMD file either";
    std::ofstream(in / "notes.txt") << "ignored";
    fs::copy_file(in / "a.bcf", in / "sub" / "UPPER.BCF");  // extensions are case-sensitive

    ProcessResult r = Pellinor({"-V", "in", "out"}, folder_.Path());
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n"
                     "Converting in/a.bcf \nto out/a.emd\n"
                     "Converting in/sub/b.bcf \nto out/b.emd\n"
                     "Converting in/sub/corrupt.bcf \nto out/corrupt.emd\n"
                     "Converting in/sub/deeper/broken.emd \nto out/broken.bcf\n"
                     "Converting in/sub/deeper/c.emd \nto out/c.bcf\n");
    EXPECT_NE(r.err.find("SFS header not found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("broken.emd"), std::string::npos) << r.err;
    std::vector<std::string> outputs;
    for (const auto& e : fs::directory_iterator(folder_.Path() / "out"))
        outputs.push_back(e.path().filename().string());
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<std::string>{"a.emd", "b.emd", "c.bcf"}));
    ExpectMapContent(a, ReadEmd(Wide(folder_.Path() / "out" / "a.emd")), "a.emd");
    ExpectMapContent(b, ReadEmd(Wide(folder_.Path() / "out" / "b.emd")), "b.emd");
    ExpectMapContent(c, ReadBcf(Wide(folder_.Path() / "out" / "c.bcf")), "c.bcf");

    // The outputs back to the first format.
    r = Pellinor({"out", "back"}, folder_.Path());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n");
    ExpectMapContent(a, ReadBcf(Wide(folder_.Path() / "back" / "a.bcf")), "back a.bcf");
    ExpectMapContent(b, ReadBcf(Wide(folder_.Path() / "back" / "b.bcf")), "back b.bcf");
    ExpectMapContent(c, ReadEmd(Wide(folder_.Path() / "back" / "c.emd")), "back c.emd");
}

// BCF to EMD to BCF to EMD: counts, calibration, the first image of each
// known detector, and the metadata record field by field.
TEST_F(PellinorProgramTest, RoundTripKeepsEverything) {
    const TestMap map = MakeTestMap(7, 5, 5, {u"HAADF", u"BF", u"haadf", u"HAADF", u"SEI", u"DF2"});
    WriteTestBcf(Wide(folder_.Path() / "a.bcf"), map, MakeComMetadata());
    ASSERT_EQ(Pellinor({"a.bcf", "b.emd"}, folder_.Path()).exitCode, 0);
    ASSERT_EQ(Pellinor({"b.emd", "c.bcf"}, folder_.Path()).exitCode, 0);
    ASSERT_EQ(Pellinor({"c.bcf", "d.emd"}, folder_.Path()).exitCode, 0);

    const SpectrumContent first = ReadEmd(Wide(folder_.Path() / "b.emd"));
    SpectrumContent second = ReadEmd(Wide(folder_.Path() / "d.emd"));
    EXPECT_EQ(FirstValueDifference(map.values, first.values), std::nullopt);
    ExpectSameContent(first, second, "emd");
    // Numbers cross the BCF header as decimal text: the resolution and the
    // pixel size come back within rounding, everything else exactly.
    Norwel::Imaging::Spectrum::spectrum_info info = second.info;
    auto& sigma = info.acquisition.edx.value().resolution_sigma;
    EXPECT_NEAR(sigma, first.info.acquisition.edx.value().resolution_sigma, 1e-8);
    sigma = first.info.acquisition.edx.value().resolution_sigma;
    EXPECT_EQ(info, first.info);
    ASSERT_EQ(first.images.size(), 3u);  // haadf and SEI are no detectors, the second HAADF repeats
    EXPECT_EQ(first.images[0].name, "HAADF");
    EXPECT_EQ(PixelValues(first.images[0]), PixelValues(map.images[0], 1));
    EXPECT_EQ(first.images[1].name, "BF");
    EXPECT_EQ(first.images[2].name, "DF2");
    EXPECT_EQ(PixelValues(first.images[2]), PixelValues(map.images[5], 1));
    ASSERT_TRUE(first.metadata && second.metadata);
    Norwel::MetadataLib::Metadata expected = Norwel::MetadataLib::Testing::Clone(*first.metadata);
    RoundNumbers(expected);
    RoundNumbers(*second.metadata);
    EXPECT_EQ(Norwel::MetadataLib::Testing::FirstDifference(expected, *second.metadata),
              std::nullopt);
    EXPECT_EQ(first.metadata->Optics.Magnification, 5000.0);
}

// The shared samples: spectra, images and calibration survive EMD and back.
TEST_F(PellinorProgramTest, SamplesToEmdAndBack) {
    const fs::path samples = fs::path(NORWEL_SAMPLES_DIR) / "bcf";
    if (!fs::is_directory(samples)) GTEST_SKIP() << "no samples at " << samples;
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(samples)) {
        if (entry.path().extension() != ".bcf") continue;
        ++seen;
        const std::string name = entry.path().stem().string();
        const fs::path emd = folder_.Path() / (name + ".emd");
        const fs::path back = folder_.Path() / (name + ".bcf");
        ProcessResult r = Pellinor({entry.path().string(), emd.string()}, folder_.Path());
        ASSERT_EQ(r.exitCode, 0) << name << r.out << r.err;
        r = Pellinor({emd.string(), back.string()}, folder_.Path());
        ASSERT_EQ(r.exitCode, 0) << name << r.out << r.err;

        SpectrumContent original = ReadBcf(Wide(entry.path()));
        const SpectrumContent stored = ReadEmd(Wide(emd));
        const SpectrumContent written = ReadBcf(Wide(back));
        // Only images of the thirteen STEM detectors go into an EMD file, the
        // first of each; the samples' SEM images (AsB, SEI) are not among them.
        EXPECT_FALSE(original.images.empty()) << name;
        std::vector<StemImage> kept;
        std::set<std::string> detectors;
        for (StemImage& image : original.images)
            if (StemDetectorByName(image.name) && detectors.insert(image.name).second)
                kept.push_back(std::move(image));
        original.images = std::move(kept);
        ExpectSameContent(original, stored, name + " emd");
        ExpectSameContent(original, written, name + " bcf");
        ASSERT_TRUE(stored.metadata);
        EXPECT_TRUE(stored.metadata->Optics.Magnification) << name;
    }
    EXPECT_EQ(seen, 2);
}

// A tiny file holding one row of 65,535 empty spectra of 8,192 double bins
// (4 GiB dense): the row goes to the library in pieces, so the job takes
// memory for what the file holds, not for the dense row.
TEST_F(PellinorProgramTest, AWideRowOfEmptySpectraConvertsInBoundedMemory) {
    constexpr int kWidth = 65535, kBins = 8192;
    Norwel::EmdFileStorage::Testing::HandMadeFile parts =
        Norwel::EmdFileStorage::Testing::GoodHandMadeFile();
    parts.binCount = kBins;
    parts.encoding = static_cast<int>(Norwel::EmdFileStorage::SpectrumEncoding::Float64);
    parts.rasterWidth = kWidth;
    parts.rasterHeight = 1;
    parts.withSeries = false;
    Norwel::MetadataLib::Metadata record;
    record.Optics.AccelerationVoltage = 200000;
    record.Optics.FullScanFieldOfView = Norwel::MetadataLib::FloatVector2D{1e-5, 1e-9};
    auto detector = std::make_unique<Norwel::MetadataLib::AnalyticalDetector>();
    detector->Name = "HalvardG1";
    detector->ElevationAngle = 0.3;
    record.Detectors.push_back(std::move(detector));
    parts.metadataJson = Norwel::EmdFileStorage::MetadataToJson(record);
    {
        Norwel::Imaging::Thread::SingleThreadedPool pool;
        Spectrum::CompressedSpectrumImage empty(pool, Spectrum::SpectrumEncoding::Double, kBins,
                                                {kWidth, 1}, TestCalibration(), nullptr);
        std::ostringstream stream;
        empty.Write(stream);
        parts.stream = stream.str();
    }
    const std::vector<unsigned char> image = Norwel::EmdFileStorage::Testing::MakeFileImage(parts);
    Norwel::EmdFileStorage::Testing::WriteBytes(folder_.Native("wide.emd"),
                                                std::string(image.begin(), image.end()));
    ASSERT_LT(image.size(), 1u << 20);

    const ProcessResult r = Pellinor({"-V", "wide.emd", "wide.bcf"}, folder_.Path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(folder_.Path() / "wide.bcf"));
    // What the file really holds is nothing: no dense share in the bound.
    EXPECT_LT(r.peakBytes, 256.0 * (1 << 20)) << r.peakBytes / (1 << 20) << " MiB";
    RecordProperty("peak_MiB", std::to_string(r.peakBytes / (1 << 20)));
    RecordProperty("seconds", std::to_string(r.seconds));
}

}  // namespace
}  // namespace Norwel::PellinorLib
