// The pellinor program run as a process of its own over files in temporary
// folders, its inputs written with our BCF writer.

#include <gtest/gtest.h>
#include <hdf5.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "bcf/testing/bcf_test_file.h"
#include "bcf/testing/pulse_item_builder.h"
#include "com_helpers/com_initializer.h"
#include "converter/bcf_to_pellinor.h"
#include "converter/testing/pellinor_process.h"
#include "converter/testing/pellinor_testing.h"
#include "imaging/spectrum/compressed_spectrum_image.h"
#include "imaging/testing/peak_memory_child.h"
#include "imaging/thread/thread_pool.h"
#include "metadata/metadata_from_com.h"
#include "metadata/testing/metadata_testing.h"
#include "platform/linux/unique_fd.h"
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

// The parts of an EMD file of an empty map (nothing but zeros, kept sparse)
// with the record the writer needs, without STEM images.
Norwel::EmdFileStorage::Testing::HandMadeFile
EmptyMapParts(int width, int height, int bins,
              Norwel::EmdFileStorage::SpectrumEncoding stored =
                  Norwel::EmdFileStorage::SpectrumEncoding::UInt16,
              Spectrum::SpectrumEncoding encoding = Spectrum::SpectrumEncoding::UInt16,
              const std::function<void(Norwel::MetadataLib::Metadata&, Spectrum::spectrum_info&)>&
                  edit = {}) {
    Norwel::EmdFileStorage::Testing::HandMadeFile parts =
        Norwel::EmdFileStorage::Testing::GoodHandMadeFile();
    parts.binCount = bins;
    parts.encoding = static_cast<int>(stored);
    parts.rasterWidth = width;
    parts.rasterHeight = height;
    parts.withSeries = false;
    Norwel::MetadataLib::Metadata record;
    record.Optics.AccelerationVoltage = 200000;
    record.Optics.FullScanFieldOfView = Norwel::MetadataLib::FloatVector2D{1e-5, 1e-9};
    auto detector = std::make_unique<Norwel::MetadataLib::AnalyticalDetector>();
    detector->Name = "HalvardG1";
    detector->ElevationAngle = 0.3;
    record.Detectors.push_back(std::move(detector));
    Spectrum::spectrum_info calibration = TestCalibration();
    if (edit) edit(record, calibration);
    parts.metadataJson = Norwel::EmdFileStorage::MetadataToJson(record);
    Norwel::Imaging::Thread::SingleThreadedPool pool;
    Spectrum::CompressedSpectrumImage empty(pool, encoding, bins, {width, height}, calibration,
                                            nullptr);
    std::ostringstream stream;
    empty.Write(stream);
    parts.stream = stream.str();
    return parts;
}

void WriteParts(const fs::path& path, const Norwel::EmdFileStorage::Testing::HandMadeFile& parts) {
    const std::vector<unsigned char> image = Norwel::EmdFileStorage::Testing::MakeFileImage(parts);
    Norwel::EmdFileStorage::Testing::WriteBytes(path.string(),
                                                std::string(image.begin(), image.end()));
}

// Runs f on the HDF5 file at path, opened for writing.
void EditHdf5(const fs::path& path, const std::function<void(hid_t)>& f) {
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    f(file);
    H5Fclose(file);
}

// All counts of a map together.
double TotalCounts(const SpectrumValues& values) {
    double total = 0;
    for (std::size_t i = 0; i < values.ValueCount(); ++i) total += values.At(i);
    return total;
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
    // Each failure line starts with the input it belongs to.
    EXPECT_EQ(r.err, "in/sub/corrupt.bcf: SFS header not found\n"
                     "in/sub/deeper/broken.emd: EMD file \"in/sub/deeper/broken.emd\", /: H5Fopen "
                     "failed: unable to open file (Unable to open file); unable to read superblock "
                     "(Read failed); file signature not found (Not an HDF5 file)\n");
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

// An EMD file that pellinor wrote from the example map before the stream was
// compressed (the stream stored whole) converts as it did: the BCF file made
// from it holds the example's values and images.
TEST_F(PellinorProgramTest, EmdFileWithTheStreamStoredWholeStillConverts) {
    fs::copy_file(fs::path(NORWEL_CONVERTER_TESTING_DIR) / "example_map_stream_stored_whole.emd",
                  folder_.Path() / "old.emd");
    const ProcessResult r = Pellinor({"-V", "old.emd", "old.bcf"}, folder_.Path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const SpectrumContent example =
        ReadBcf(Wide(fs::path(NORWEL_EXAMPLES_DIR) / "example_map.bcf"));
    const SpectrumContent written = ReadBcf(Wide(folder_.Path() / "old.bcf"));
    EXPECT_EQ(FirstValueDifference(example.values, written.values), std::nullopt);
    ASSERT_EQ(written.images.size(), example.images.size());
    for (std::size_t i = 0; i < example.images.size(); ++i) {
        EXPECT_EQ(written.images[i].name, example.images[i].name);
        EXPECT_EQ(written.images[i].pixels, example.images[i].pixels);
    }
}

// An EMD file whose record holds 93,500 custom properties, near the most its
// bound takes, converts to BCF with its map whole.  The record is built in a
// child, so that this process does not grow by it: the programs started
// later inherit its peak.
TEST_F(PellinorProgramTest, RecordOfManyCustomPropertiesConverts) {
    const TestMap map = MakeTestMap(6, 4, 5);
    WriteTestBcf(Wide(folder_.Path() / "a.bcf"), map, MakeComMetadata());
    ASSERT_EQ(Pellinor({"a.bcf", "a.emd"}, folder_.Path()).exitCode, 0);
    const auto written = Norwel::Imaging::Testing::RunWithPeakMemory([&] {
        SpectrumContent read = ReadEmd(Wide(folder_.Path() / "a.emd"));
        if (!read.metadata || read.values.encoding != Spectrum::SpectrumEncoding::UInt16)
            throw std::runtime_error("not the map written");
        for (int i = 0; i < 93500; ++i)
            read.metadata->CustomProperties.emplace(std::to_string(i) + "c", i % 10);
        auto file = Storage::CreateEmdFile(Wide(folder_.Path() / "b.emd"), "ProgramTest", "1.0");
        auto writer = file->AddSIFeature()->OpenContent()->OpenSpectrumData()->OpenWriter();
        Storage::SpectrumAcquisitionSettings settings;
        settings.SetBinCount(read.values.bins);
        settings.SetEncoding(Storage::SpectrumEncoding::UInt16);
        settings.SetScanDefinition(
            std::make_unique<Storage::RasterScanDefinition>(read.values.width, read.values.height));
        settings.SetSpectrumInfo(read.info);
        writer->SetAcquisitionSettings(settings);
        writer->Write(read.values.bytes, *read.metadata);
        file->Save();
        if (ReadEmd(Wide(folder_.Path() / "b.emd")).metadata->CustomProperties.size() !=
            read.metadata->CustomProperties.size())
            throw std::runtime_error("the record came back with other properties");
    });
    ASSERT_TRUE(written.Returned()) << written.error;

    const ProcessResult r = Pellinor({"-V", "b.emd", "b.bcf"}, folder_.Path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const SpectrumContent back = ReadBcf(Wide(folder_.Path() / "b.bcf"));
    EXPECT_EQ(FirstValueDifference(map.values, back.values), std::nullopt);
    EXPECT_NEAR(back.info.dispersion, map.info.dispersion, 1e-9);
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

// Folder runs over trees that hold links, special files and odd names: each
// case's exit code, what the run wrote, and every input byte for byte as it
// was (a checksum per file, taken before and after).  Each run has its own
// time limit, so a run that would block fails instead of hanging the test.
class FolderRunTest : public PellinorProgramTest {
protected:
    static constexpr std::chrono::seconds kLimit{60};

    fs::path In() const { return folder_.Path() / "in"; }

    ProcessResult Run(const std::vector<std::string>& args) {
        return RunProcess(PELLINOR_PROGRAM, args, folder_.Path(), kLimit);
    }

    // A BCF file of the map, and an EMD file of it through the real converter.
    void WriteBcf(const fs::path& path, const TestMap& map) {
        fs::create_directories(path.parent_path());
        WriteTestBcf(Wide(path), map);
    }
    void WriteEmd(const fs::path& path, const TestMap& map) {
        const fs::path bcf = folder_.Path() / "staging.bcf";
        WriteTestBcf(Wide(bcf), map);
        fs::create_directories(path.parent_path());
        BcfToPellinor().Convert(Wide(bcf), Wide(path), {});
        fs::remove(bcf);
    }

    // FNV-1a of the bytes of every regular file of the tree (links not
    // followed), keyed by its path's bytes.
    static std::map<std::string, std::uint64_t> Checksums(const fs::path& tree) {
        std::map<std::string, std::uint64_t> sums;
        for (const auto& e : fs::recursive_directory_iterator(tree)) {
            if (!e.is_symlink() && e.is_regular_file()) {
                std::uint64_t h = 14695981039346656037ull;
                for (const unsigned char c : ReadText(e.path())) h = (h ^ c) * 1099511628211ull;
                sums[e.path().native()] = h;
            }
        }
        return sums;
    }

    // Every input is still there with the same bytes.
    static void ExpectInputsUnchanged(const std::map<std::string, std::uint64_t>& before,
                                      const fs::path& tree) {
        const auto after = Checksums(tree);
        for (const auto& [path, sum] : before) {
            const auto it = after.find(path);
            ASSERT_NE(it, after.end()) << path << " is gone";
            EXPECT_EQ(it->second, sum) << path << " changed";
        }
    }

    // Names in the folder, sorted; the run's own console files left out.
    static std::vector<std::string> Names(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().native();
            if (name != ".pellinor.out" && name != ".pellinor.err") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string Converting(const std::string& input, const std::string& output) {
        return "Converting " + input + " \nto " + output + "\n";
    }

    static void MakeFifo(const fs::path& path) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    }

    static void MakeSocket(const fs::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
        std::memcpy(address.sun_path, path.c_str(), path.native().size());
        // Closed on return; the socket's name stays in the folder.
        const Norwel::Linux::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
        ASSERT_GE(socket.Get(), 0);
        EXPECT_EQ(::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  0);
    }
};

// ln -s in out: every output lands in the input folder.  A job whose output
// is an input fails and leaves it alone; a new file may be written there.
TEST_F(FolderRunTest, OutputFolderIsALinkToTheInputFolder) {
    const TestMap a = MakeTestMap(5, 3, 11), b = MakeTestMap(4, 2, 12), c = MakeTestMap(3, 3, 13);
    WriteBcf(In() / "a.bcf", a);
    WriteEmd(In() / "a.emd", b);
    WriteBcf(In() / "c.bcf", c);
    fs::create_directory_symlink("in", folder_.Path() / "out");
    const auto before = Checksums(In());

    const ProcessResult r = Run({"-V", "in", "out"});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n" + Converting("in/a.bcf", "out/a.emd") +
                         Converting("in/a.emd", "out/a.bcf") + Converting("in/c.bcf", "out/c.emd"));
    EXPECT_EQ(r.err,
              "in/a.bcf: Output file is also an input of this run, not overwritten: out/a.emd\n"
              "in/a.emd: Output file is also an input of this run, not overwritten: out/a.bcf\n");
    ExpectInputsUnchanged(before, In());
    EXPECT_EQ(Names(In()), (std::vector<std::string>{"a.bcf", "a.emd", "c.bcf", "c.emd"}));
    ExpectMapContent(c, ReadEmd(Wide(In() / "c.emd")), "c.emd");
    ExpectMapContent(a, ReadBcf(Wide(In() / "a.bcf")), "a.bcf kept");
    ExpectMapContent(b, ReadEmd(Wide(In() / "a.emd")), "a.emd kept");
}

// An output folder inside the input tree: what a run writes there is never
// read as input, neither by this run nor by the next one.
TEST_F(FolderRunTest, OutputFolderInsideTheInputTree) {
    const TestMap a = MakeTestMap(5, 3, 21), b = MakeTestMap(4, 4, 22);
    WriteBcf(In() / "a.bcf", a);
    WriteEmd(In() / "sub" / "b.emd", b);
    const auto before = Checksums(In());
    const std::string expectedOut = "Pellinor...\n" + Converting("in/a.bcf", "in/out/a.emd") +
                                    Converting("in/sub/b.emd", "in/out/b.bcf");
    for (int run = 0; run < 2; ++run) {
        const ProcessResult r = Run({"-V", "in", "in/out"});
        EXPECT_EQ(r.exitCode, 0) << run << r.out << r.err;
        EXPECT_EQ(r.out, expectedOut) << run;
        EXPECT_EQ(r.err, "") << run;
        EXPECT_EQ(Names(In() / "out"), (std::vector<std::string>{"a.emd", "b.bcf"})) << run;
        ExpectInputsUnchanged(before, In());
    }
    ExpectMapContent(a, ReadEmd(Wide(In() / "out" / "a.emd")), "a.emd");
    ExpectMapContent(b, ReadBcf(Wide(In() / "out" / "b.bcf")), "b.bcf");
}

// An output name that is a hard link to an input is that input: the job
// fails and both names keep the input's bytes; the other job converts.  The
// same in single-file mode.
TEST_F(FolderRunTest, OutputFileIsAHardLinkToAnInput) {
    const TestMap a = MakeTestMap(5, 3, 31), b = MakeTestMap(3, 2, 32);
    WriteBcf(In() / "a.bcf", a);
    WriteEmd(In() / "b.emd", b);
    fs::create_directories(folder_.Path() / "out");
    fs::create_hard_link(In() / "b.emd", folder_.Path() / "out" / "a.emd");
    fs::create_hard_link(In() / "a.bcf", folder_.Path() / "single.emd");
    const auto before = Checksums(folder_.Path());

    ProcessResult r = Run({"-V", "in", "out"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n" + Converting("in/a.bcf", "out/a.emd") +
                         Converting("in/b.emd", "out/b.bcf"));
    EXPECT_EQ(r.err,
              "in/a.bcf: Output file is also an input of this run, not overwritten: out/a.emd\n");
    EXPECT_EQ(Names(folder_.Path() / "out"), (std::vector<std::string>{"a.emd", "b.bcf"}));
    ExpectMapContent(b, ReadBcf(Wide(folder_.Path() / "out" / "b.bcf")), "b.bcf");

    r = Run({"in/a.bcf", "single.emd"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "Output file is also an input of this run, not overwritten: single.emd\n");
    ExpectInputsUnchanged(before, folder_.Path());
    EXPECT_EQ(fs::hard_link_count(In() / "a.bcf"), 2u);
}

// Two folders that link to each other, one link to itself, one to the top,
// and two to a folder outside the tree: links are followed, each folder is
// searched once (by the shortest way), each file converted once.
TEST_F(FolderRunTest, LinkLoopBetweenTwoFolders) {
    const TestMap x = MakeTestMap(4, 3, 41), y = MakeTestMap(3, 4, 42), z = MakeTestMap(2, 2, 43);
    WriteBcf(In() / "a" / "x.bcf", x);
    WriteEmd(In() / "b" / "y.emd", y);
    WriteBcf(folder_.Path() / "elsewhere" / "z.bcf", z);
    fs::create_directory_symlink("../b", In() / "a" / "to_b");
    fs::create_directory_symlink("../a", In() / "b" / "to_a");
    fs::create_directory_symlink(".", In() / "a" / "self");
    fs::create_directory_symlink("..", In() / "b" / "up");
    fs::create_directory_symlink("../../elsewhere", In() / "a" / "to_elsewhere");
    fs::create_directory_symlink("../../elsewhere", In() / "b" / "also_elsewhere");
    const auto before = Checksums(folder_.Path());

    const ProcessResult r = Run({"-V", "in", "out"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n" + Converting("in/a/to_elsewhere/z.bcf", "out/z.emd") +
                         Converting("in/a/x.bcf", "out/x.emd") +
                         Converting("in/b/y.emd", "out/y.bcf"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Names(folder_.Path() / "out"), (std::vector<std::string>{"x.emd", "y.bcf", "z.emd"}));
    ExpectMapContent(x, ReadEmd(Wide(folder_.Path() / "out" / "x.emd")), "x.emd");
    ExpectMapContent(y, ReadBcf(Wide(folder_.Path() / "out" / "y.bcf")), "y.bcf");
    ExpectMapContent(z, ReadEmd(Wide(folder_.Path() / "out" / "z.emd")), "z.emd");
    ExpectInputsUnchanged(before, folder_.Path());
}

// FIFOs, sockets, a device and dangling links with .bcf and .emd names, at
// the top and deeper: one line each on standard error, no job, no failure,
// nothing blocks.  A FIFO given as the single input is refused.
TEST_F(FolderRunTest, SpecialFilesAndDanglingLinksAreSkipped) {
    const TestMap good = MakeTestMap(4, 4, 51);
    WriteBcf(In() / "good.bcf", good);
    fs::create_directories(In() / "sub");
    MakeFifo(In() / "p.bcf");
    MakeFifo(In() / "p.emd");
    MakeFifo(In() / "sub" / "deep.bcf");
    MakeSocket(In() / "s.bcf");
    MakeSocket(In() / "s.emd");
    fs::create_symlink("missing.bcf", In() / "d.bcf");
    fs::create_symlink("/nowhere/missing.emd", In() / "d.emd");
    fs::create_symlink("p.bcf", In() / "f.bcf");  // a link that leads to a FIFO
    // A link to a device: the first of these that is one on this machine.
    std::string deviceLine;
    for (const char* device : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random"}) {
        if (fs::is_character_file(device)) {
            fs::create_symlink(device, In() / "null.emd");
            deviceLine = "Skipped, not a regular file: in/null.emd (a device)\n";
            break;
        }
    }
    // An output name taken by a FIFO is replaced, never opened.
    fs::create_directories(folder_.Path() / "out");
    MakeFifo(folder_.Path() / "out" / "good.emd");
    const auto before = Checksums(In());

    ProcessResult r = Run({"-V", "in", "out"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n" + Converting("in/good.bcf", "out/good.emd"));
    EXPECT_EQ(r.err, "Skipped, not a regular file: in/d.bcf (a link that leads to no file)\n"
                     "Skipped, not a regular file: in/d.emd (a link that leads to no file)\n"
                     "Skipped, not a regular file: in/f.bcf (a FIFO)\n" +
                         deviceLine +
                         "Skipped, not a regular file: in/p.bcf (a FIFO)\n"
                         "Skipped, not a regular file: in/p.emd (a FIFO)\n"
                         "Skipped, not a regular file: in/s.bcf (a socket)\n"
                         "Skipped, not a regular file: in/s.emd (a socket)\n"
                         "Skipped, not a regular file: in/sub/deep.bcf (a FIFO)\n");
    EXPECT_EQ(Names(folder_.Path() / "out"), (std::vector<std::string>{"good.emd"}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder_.Path() / "out" / "good.emd")));
    ExpectMapContent(good, ReadEmd(Wide(folder_.Path() / "out" / "good.emd")), "good.emd");

    r = Run({"in/p.bcf", "p.emd"});
    EXPECT_EQ(r.exitCode, 256 - 13) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\nInput is neither a regular file nor a folder: in/p.bcf\n");
    EXPECT_FALSE(fs::exists(folder_.Path() / "p.emd"));
    ExpectInputsUnchanged(before, In());
}

// A name that is not UTF-8 fails its own job, named with its bytes escaped;
// the good files beside it convert.
TEST_F(FolderRunTest, NameThatIsNotUtf8BesideGoodFiles) {
    const TestMap good = MakeTestMap(4, 3, 61), other = MakeTestMap(3, 3, 62);
    WriteBcf(In() / "good.bcf", good);
    WriteEmd(In() / "other.emd", other);
    fs::copy_file(In() / "good.bcf", In() / std::string("bad\xff.bcf"));
    fs::create_directories(In() / std::string("sub\xfe"));
    fs::copy_file(In() / "good.bcf", In() / std::string("sub\xfe") / "c.bcf");
    const auto before = Checksums(In());

    const ProcessResult r = Run({"-V", "in", "out"});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n" + Converting("in/bad\\xff.bcf", "out/bad\\xff.emd") +
                         Converting("in/good.bcf", "out/good.emd") +
                         Converting("in/other.emd", "out/other.bcf") +
                         Converting("in/sub\\xfe/c.bcf", "out/c.emd"));
    EXPECT_EQ(r.err, "in/bad\\xff.bcf: File name is not valid UTF-8, not converted\n"
                     "in/sub\\xfe/c.bcf: File name is not valid UTF-8, not converted\n");
    EXPECT_EQ(Names(folder_.Path() / "out"), (std::vector<std::string>{"good.emd", "other.bcf"}));
    ExpectMapContent(good, ReadEmd(Wide(folder_.Path() / "out" / "good.emd")), "good.emd");
    ExpectMapContent(other, ReadBcf(Wide(folder_.Path() / "out" / "other.bcf")), "other.bcf");
    ExpectInputsUnchanged(before, In());
}

// A folder named x.bcf is no job (and no "File not found"); its files are.
TEST_F(FolderRunTest, FolderNamedLikeABcfFile) {
    const TestMap inner = MakeTestMap(3, 2, 71);
    WriteBcf(In() / "x.bcf" / "inner.bcf", inner);
    fs::create_directories(In() / "y.emd");
    const auto before = Checksums(In());

    const ProcessResult r = Run({"-V", "in", "out"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n" + Converting("in/x.bcf/inner.bcf", "out/inner.emd"));
    EXPECT_EQ(r.err, "Skipped, not a regular file: in/x.bcf (a folder)\n"
                     "Skipped, not a regular file: in/y.emd (a folder)\n");
    EXPECT_EQ(Names(folder_.Path() / "out"), (std::vector<std::string>{"inner.emd"}));
    ExpectMapContent(inner, ReadEmd(Wide(folder_.Path() / "out" / "inner.emd")), "inner.emd");
    ExpectInputsUnchanged(before, In());
}

// Whether the console text holds a control byte other than newline and tab:
// C0, DEL, or a C1 control in UTF-8.
std::optional<std::size_t> ControlByteAt(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 =
            c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1) return i;
    }
    return std::nullopt;
}

// A file's own name and texts from inside five hand-made files, each made to
// move the cursor, retitle the window and start a line of its own: every one
// reaches the console as \xHH, and the failure lines name their inputs.
TEST_F(FolderRunTest, OutsideTextReachesTheConsoleEscaped) {
    namespace Emd = Norwel::EmdFileStorage::Testing;
    namespace Bcf = Norwel::Imaging::Spectrum::Testing;
    const std::string evil = "\x1b]0;FAKE\x07\x1b[2J\r\nFAKE: conversion succeeded\x7f\xc2\x9b";
    const std::string shown =
        "\\x1b]0;FAKE\\x07\\x1b[2J\\x0d\\x0aFAKE: conversion succeeded\\x7f\\xc2\\x9b";
    const TestMap good = MakeTestMap(4, 3, 81);
    WriteBcf(In() / ("good" + evil + ".bcf"), good);
    const auto writeEmd = [&](const char* name, auto change) {
        Emd::HandMadeFile parts = Emd::GoodHandMadeFile();
        change(parts);
        const std::vector<unsigned char> image = Emd::MakeFileImage(parts);
        Emd::WriteBytes((In() / name).string(), std::string(image.begin(), image.end()));
    };
    writeEmd("kind.emd", [&](Emd::HandMadeFile& f) { f.kind = "Spectrum" + evil; });
    writeEmd("format.emd", [&](Emd::HandMadeFile& f) { f.format = "Norwel EMD" + evil; });
    writeEmd("member.emd", [&](Emd::HandMadeFile& f) { f.detector = "HAADF" + evil; });
    const auto writeBcf = [&](const char* name, const Bcf::Bytes& bytes) {
        std::ofstream(In() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    std::string xml = Bcf::TestHeader{}.Xml();
    const std::string width = "<Width>2</Width>";
    xml.replace(xml.find(width), width.size(), "<Width>99999" + evil + "</Width>");
    writeBcf("width.bcf",
             Bcf::MakeBcfFile(xml, {{"SpectrumData0", Bcf::RandomPulseItem(2, 1, 4096, 1)}}));
    Bcf::SfsTestBuilder sfs(4096);
    sfs.Directory("EDSDatabase");
    sfs.File("Item" + evil, {});
    writeBcf("item.bcf", sfs.Build());

    const ProcessResult r = Run({"-V", "in", "out"});
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_EQ(ControlByteAt(r.out), std::nullopt) << r.out;
    EXPECT_EQ(ControlByteAt(r.err), std::nullopt) << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n" + Converting("in/format.emd", "out/format.bcf") +
                         Converting("in/good" + shown + ".bcf", "out/good" + shown + ".emd") +
                         Converting("in/item.bcf", "out/item.emd") +
                         Converting("in/kind.emd", "out/kind.bcf") +
                         Converting("in/member.emd", "out/member.bcf") +
                         Converting("in/width.bcf", "out/width.emd"));
    // XML reads a line end as \n alone.
    std::string shownXml = shown;
    shownXml.erase(shownXml.find("\\x0d"), 4);
    EXPECT_EQ(r.err,
              "in/format.emd: EMD file \"in/format.emd\", /: is not an EMD file of this library: "
              "its format is \"Norwel EMD" +
                  shown +
                  "\"\n"
                  "in/item.bcf: SFS item '/EDSDatabase/Item" +
                  shown +
                  "' has no data chunks; the storage mode of the container cannot be told from "
                  "it\n"
                  "in/kind.emd: EMD file \"in/kind.emd\", /Features/0: is a feature of the unknown "
                  "kind \"Spectrum" +
                  shown +
                  "\"\n"
                  "in/member.emd: EMD file \"in/member.emd\", /Features/0/StemImages: holds "
                  "\"HAADF" +
                  shown +
                  "\", which names no STEM detector\n"
                  "in/width.bcf: BCF header value Width = 99999" +
                  shownXml + " does not fit 16 bits\n");
    ExpectMapContent(good, ReadEmd(Wide(folder_.Path() / "out" / ("good" + evil + ".emd"))),
                     "good.emd");
}

// A map deeper than PATH_MAX converts, in a folder run beside a good file
// and given alone; an EMD file there, which the storage library cannot
// open, fails clearly.
TEST_F(FolderRunTest, MapPastPathMaxConverts) {
    const TestMap good = MakeTestMap(4, 3, 91), deep = MakeTestMap(3, 2, 92);
    WriteBcf(In() / "good.bcf", good);
    WriteBcf(folder_.Path() / "deep_staging.bcf", deep);
    WriteEmd(folder_.Path() / "deep_staging.emd", deep);
    const fs::path deepBcf =
        WriteDeepFile(In(), "deep.bcf", ReadText(folder_.Path() / "deep_staging.bcf"));
    WriteDeepFile(In(), "deep.emd", ReadText(folder_.Path() / "deep_staging.emd"));
    fs::remove(folder_.Path() / "deep_staging.bcf");
    fs::remove(folder_.Path() / "deep_staging.emd");
    const std::string shownDeep =
        "in" + deepBcf.parent_path().native().substr(In().native().size()) + "/deep";
    const std::string emdFails = "The path of the EMD file is longer than the " +
                                 std::to_string(PATH_MAX) +
                                 " bytes the EMD storage library can open\n";

    ProcessResult r = Run({"-V", "in", "out"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n" + Converting(shownDeep + ".bcf", "out/deep.emd") +
                         Converting(shownDeep + ".emd", "out/deep.bcf") +
                         Converting("in/good.bcf", "out/good.emd"));
    EXPECT_EQ(r.err, shownDeep + ".emd: " + emdFails);
    EXPECT_EQ(Names(folder_.Path() / "out"), (std::vector<std::string>{"deep.emd", "good.emd"}));
    ExpectMapContent(deep, ReadEmd(Wide(folder_.Path() / "out" / "deep.emd")), "deep.emd");
    ExpectMapContent(good, ReadEmd(Wide(folder_.Path() / "out" / "good.emd")), "good.emd");

    r = Run({"-V", shownDeep + ".bcf", "alone.emd"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n" + Converting(shownDeep + ".bcf", "alone.emd"));
    EXPECT_EQ(r.err, "");
    ExpectMapContent(deep, ReadEmd(Wide(folder_.Path() / "alone.emd")), "alone.emd");
    r = Run({"-V", shownDeep + ".emd", "alone.bcf"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n" + Converting(shownDeep + ".emd", "alone.bcf"));
    EXPECT_EQ(r.err, emdFails);
    EXPECT_FALSE(fs::exists(folder_.Path() / "alone.bcf"));

    const Norwel::Linux::UniqueFd in(::open(In().c_str(), O_RDONLY | O_DIRECTORY));
    RemoveDeepFolders(in.Get());
}

// Run as a user who may not search a subfolder: the folder is one failed
// entry, named with the reason, and the good map beside it converts.
TEST_F(FolderRunTest, UnreadableSubfolderFailsAloneAsAnotherUser) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    const TestMap good = MakeTestMap(4, 3, 101);
    WriteBcf(In() / "good.bcf", good);
    WriteBcf(In() / "locked" / "hidden.bcf", good);
    WriteBcf(In() / "z" / "after.bcf", good);
    for (const auto& e : fs::recursive_directory_iterator(folder_.Path())) {
        ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
    ASSERT_EQ(::chown(folder_.Path().c_str(), 65534, 65534), 0);
    fs::permissions(In() / "locked", fs::perms::none);

    const char* setpriv = fs::exists("/usr/bin/setpriv") ? "/usr/bin/setpriv" : "/bin/setpriv";
    const ProcessResult r = RunProcess(setpriv,
                                       {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                        PELLINOR_PROGRAM, "-V", "in", "out"},
                                       folder_.Path(), kLimit);
    fs::permissions(In() / "locked", fs::perms::owner_all);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n" + Converting("in/good.bcf", "out/good.emd") +
                         Converting("in/z/after.bcf", "out/after.emd"));
    EXPECT_EQ(r.err, "in/locked: Folder cannot be searched: Permission denied\n");
    EXPECT_EQ(Names(folder_.Path() / "out"), (std::vector<std::string>{"after.emd", "good.emd"}));
    ExpectMapContent(good, ReadEmd(Wide(folder_.Path() / "out" / "good.emd")), "good.emd");
}

// Output names of 255 bytes, the longest a folder takes, on both roads: the
// temporary file beside each fits, and none is left.
TEST_F(FolderRunTest, OutputNamesOfTheLongestLength) {
    const TestMap map = MakeTestMap(4, 3, 111);
    WriteBcf(folder_.Path() / "map.bcf", map);
    // Names of 2-byte characters: the temporary names cut them between characters.
    const auto name = [](const char* first, const char* twoBytes, const char* extension) {
        std::string s = first;
        for (int i = 0; i < 125; ++i) s += twoBytes;
        return s + extension;
    };
    const std::string emd = name("e", "\xc3\xa9", ".emd");
    const std::string bcf = name("b", "\xc3\xbc", ".bcf");
    ASSERT_EQ(emd.size(), 255u);
    ASSERT_EQ(bcf.size(), 255u);

    ProcessResult r = Run({"-V", "map.bcf", emd});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n" + Converting("map.bcf", emd));
    EXPECT_EQ(r.err, "");
    r = Run({"-V", emd, bcf});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Pellinor...\n" + Converting(emd, bcf));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Names(folder_.Path()), (std::vector<std::string>{bcf, emd, "map.bcf"}));
    ExpectMapContent(map, ReadEmd(Wide(folder_.Path() / emd)), "emd");
    ExpectMapContent(map, ReadBcf(Wide(folder_.Path() / bcf)), "bcf");
}

// A tiny file holding one row of 32,768 empty spectra of 8,192 double bins
// (2 GiB dense, the widest row the reader takes): the row goes to the library in pieces, so the job
// takes memory for what the file holds, not for the dense row.
TEST_F(PellinorProgramTest, AWideRowOfEmptySpectraConvertsInBoundedMemory) {
    constexpr int kWidth = 65535, kBins = 4096;
    const std::vector<unsigned char> image = Norwel::EmdFileStorage::Testing::MakeFileImage(
        EmptyMapParts(kWidth, 1, kBins, Norwel::EmdFileStorage::SpectrumEncoding::Float64,
                      Spectrum::SpectrumEncoding::Double));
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

// Every EMD file whose BCF file would break a limit of the format fails its
// job with a message naming the limit and the value, and leaves no output
// and no temporary file behind.
TEST_F(PellinorProgramTest, MapsBeyondTheBcfLimitsAreRefusedBeforeWriting) {
    const std::string declaration = "<TRTDetectorHeader><ClassInstance Type=\"TRTDetectorHeader\">";
    const std::string closing = "</ClassInstance></TRTDetectorHeader>";
    std::string nested = declaration, empty = declaration;
    for (int i = 0; i < 300000; ++i) nested += "<a>";
    for (int i = 0; i < 300000; ++i) nested += "</a>";
    for (int i = 0; i < 1000000; ++i) empty += "<a/>";
    nested += closing;
    empty += closing;
    const std::vector<const char*> others = {"DF4",   "DF2",         "BF",          "BFS",
                                             "DFS",   "DF4_A",       "DF4_B",       "DF4_C",
                                             "DF4_D", "DF4_A_MIN_C", "DF4_B_MIN_D", "DF4_SUMMED"};
    const struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;  // the input, in.emd
        std::string det;                            // -d file's text, if any
        std::string error;
    } cases[] = {
        {"8192 bins", [](const fs::path& p) { WriteParts(p, EmptyMapParts(64, 64, 8192)); }, "",
         "Map of 8192 bins: a BCF file holds at most 4096 bins"},
        {"65535 bins", [](const fs::path& p) { WriteParts(p, EmptyMapParts(256, 256, 65535)); }, "",
         "Map of 65535 bins: a BCF file holds at most 4096 bins"},
        {"detector data nested 300000 deep",
         [](const fs::path& p) { WriteParts(p, EmptyMapParts(64, 64, 4096)); }, nested,
         "BCF header XML of this map, at most: "},
        {"detector data of a million empty elements",
         [](const fs::path& p) { WriteParts(p, EmptyMapParts(64, 64, 4096)); }, empty,
         "tags and attribute values, more than the 524288 a BCF header may hold"},
        {"one series linked under 13 detectors",
         [&](const fs::path& p) {
             WriteParts(p, Norwel::EmdFileStorage::Testing::GoodHandMadeFile());
             EditHdf5(p, [&](hid_t file) {
                 for (const char* name : others)
                     ASSERT_GE(
                         H5Lcreate_hard(file, "/Features/0/StemImages/HAADF", file,
                                        (std::string("/Features/0/StemImages/") + name).c_str(),
                                        H5P_DEFAULT, H5P_DEFAULT),
                         0);
             });
         },
         "", "as links to one stored series; each series is stored once"},
        {"format 3",
         [](const fs::path& p) {
             Norwel::EmdFileStorage::Testing::HandMadeFile parts =
                 Norwel::EmdFileStorage::Testing::GoodHandMadeFile();
             parts.formatVersion = 3;
             WriteParts(p, parts);
         },
         "", "was written by a newer version (3) of this program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TemporaryFolder folder;
        c.make(folder.Path() / "in.emd");
        std::vector<std::string> args = {"-V", "in.emd", "out.bcf"};
        std::set<std::string> inputs = {"in.emd"};
        if (!c.det.empty()) {
            std::ofstream(folder.Path() / "custom.Det", std::ios::binary) << c.det;
            args.insert(args.end(), {"-d", "custom.Det"});
            inputs.insert("custom.Det");
        }
        const ProcessResult r = Pellinor(args, folder.Path());
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.out << r.err;
        EXPECT_EQ(FolderNames(folder.Path()), inputs);
        RecordProperty(c.what, std::to_string(r.seconds));
    }
}

// The reader takes the map's size from its STEM images: a series of another
// size than the map fails the job before the spectra are loaded and leaves
// no file; one of the map's size is written and converts back with the
// counts and pixels it had (the counts of a full map: see
// WrittenFilesConvertBackWithTheirCounts).
TEST_F(PellinorProgramTest, StemSeriesOfAnotherSizeThanTheMapAreRefused) {
    namespace Emd = Norwel::EmdFileStorage::Testing;
    const auto withImage = [](int width, int height) {
        Emd::HandMadeFile parts = EmptyMapParts(6, 4, 4096);
        parts.withSeries = true;
        parts.width = width;
        parts.height = height;
        parts.frameDims = {hsize_t(height), hsize_t(width)};
        for (unsigned i = 0; i < parts.frames.size(); ++i) {
            const std::vector<unsigned char> pixels = Emd::RandomPixels(
                Norwel::EmdFileStorage::ImagePixelFormat::UInt16, width, height, i + 1);
            parts.frames[i].assign(pixels.begin(), pixels.end());
        }
        return parts;
    };
    const struct { int width, height; } refused[] = {{5, 3}, {128, 128}, {6, 5}};
    for (const auto& c : refused) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const TemporaryFolder folder;
        WriteParts(folder.Path() / "in.emd", withImage(c.width, c.height));
        const ProcessResult r = Pellinor({"-V", "in.emd", "out.bcf"}, folder.Path());
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("STEM series HAADF of " + std::to_string(c.width) + " x " +
                             std::to_string(c.height) +
                             " pixels differs from the map's 6 x 4 pixels: a BCF file holds "
                             "its STEM images in the map's size"),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(FolderNames(folder.Path()), std::set<std::string>{"in.emd"});
    }

    const TemporaryFolder folder;
    const Emd::HandMadeFile parts = withImage(6, 4);
    WriteParts(folder.Path() / "in.emd", parts);
    ProcessResult r = Pellinor({"-V", "in.emd", "out.bcf"}, folder.Path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = Pellinor({"-V", "out.bcf", "back.emd"}, folder.Path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const SpectrumContent in = ReadEmd(Wide(folder.Path() / "in.emd"));
    const SpectrumContent back = ReadEmd(Wide(folder.Path() / "back.emd"));
    EXPECT_EQ(FirstValueDifference(in.values, back.values), std::nullopt);
    ASSERT_EQ(back.images.size(), 1u);
    EXPECT_EQ(back.images[0].name, "HAADF");
    EXPECT_EQ(back.images[0].width, 6);
    EXPECT_EQ(back.images[0].height, 4);
    // The last frame is the one written.
    EXPECT_EQ(std::string(back.images[0].pixels.begin(), back.images[0].pixels.end()),
              parts.frames.back());
}

// What is written opens again: a map with the detector data of the working
// folder (named under -V), and files of more than one map (the first
// converted, the others counted on standard error), each converted and read
// back with the counts they had.
TEST_F(PellinorProgramTest, WrittenFilesConvertBackWithTheirCounts) {
    const std::string leftOut =
        "Left out 1 of the file's 2 spectrum images: only the first is converted\n";
    // in.emd, as pellinor writes it from the map.
    const TestMap map = MakeTestMap(6, 4, 3);
    const auto writeEmd = [&](const TemporaryFolder& folder) {
        WriteTestBcf(Wide(folder.Path() / "map.bcf"), map);
        const ProcessResult r = Pellinor({"map.bcf", "in.emd"}, folder.Path());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        fs::remove(folder.Path() / "map.bcf");
    };
    {
        SCOPED_TRACE("halvard.det of the working folder");
        const TemporaryFolder folder;
        writeEmd(folder);
        std::ofstream(folder.Path() / "halvard.det", std::ios::binary)
            << Spectrum::DefaultDetectorHeader();
        ProcessResult r = Pellinor({"-V", "in.emd", "out.bcf"}, folder.Path());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "Pellinor...\nConverting in.emd \nto out.bcf\n"
                         "Detector data from ./halvard.det\n");
        r = Pellinor({"-V", "out.bcf", "back.emd"}, folder.Path());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Detector data"), std::string::npos);
        ExpectMapContent(map, ReadEmd(Wide(folder.Path() / "back.emd")), "back");
        // Written with the chunked stream, so of format 2.
        EditHdf5(folder.Path() / "back.emd", [](hid_t file) {
            const hid_t attribute = H5Aopen(file, "formatVersion", H5P_DEFAULT);
            std::int64_t version = 0;
            H5Aread(attribute, H5T_NATIVE_INT64, &version);
            H5Aclose(attribute);
            EXPECT_EQ(version, 2);
        });
    }
    {
        SCOPED_TRACE("EMD file of two maps");
        const TemporaryFolder folder;
        const fs::path in = folder.Path() / "in.emd";
        writeEmd(folder);
        EditHdf5(in, [](hid_t file) {
            ASSERT_GE(H5Ocopy(file, "/Features/0", file, "/Features/1", H5P_DEFAULT, H5P_DEFAULT),
                      0);
            ASSERT_GE(H5Adelete_by_name(file, "/Features", "count", H5P_DEFAULT), 0);
            const hid_t space = H5Screate(H5S_SCALAR);
            const hid_t count = H5Acreate_by_name(file, "/Features", "count", H5T_STD_I32LE, space,
                                                  H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            const std::int32_t two = 2;
            EXPECT_GE(H5Awrite(count, H5T_NATIVE_INT32, &two), 0);
            H5Aclose(count);
            H5Sclose(space);
        });
        ProcessResult r = Pellinor({"-V", "in.emd", "out.bcf"}, folder.Path());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, leftOut);
        r = Pellinor({"out.bcf", "back.emd"}, folder.Path());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        ExpectMapContent(map, ReadEmd(Wide(folder.Path() / "back.emd")), "back");
    }
    {
        SCOPED_TRACE("BCF file of two maps");
        const TemporaryFolder folder;
        Spectrum::Testing::TestHeader header;
        header.spectra.push_back(header.spectra.front());
        header.spectra.back().number = 1;
        // A 2 x 1 map with one count on channel 5 of pixel (0, 0).
        Spectrum::Testing::PulseItemBuilder item(2, 1);
        item.Line(1);
        item.PulseList(0, {5});
        const Spectrum::Testing::Bytes bcf = Spectrum::Testing::MakeBcfFile(
            header.Xml(), {{"SpectrumData0", item.bytes}, {"SpectrumData1", item.bytes}});
        std::ofstream(folder.Path() / "in.bcf", std::ios::binary)
            .write(reinterpret_cast<const char*>(bcf.data()), std::streamsize(bcf.size()));
        ProcessResult r = Pellinor({"in.bcf", "mid.emd"}, folder.Path());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, leftOut);
        r = Pellinor({"mid.emd", "back.bcf"}, folder.Path());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(TotalCounts(ReadBcf(Wide(folder.Path() / "back.bcf")).values),
                  TotalCounts(ReadBcf(Wide(folder.Path() / "in.bcf")).values));
    }
}

// The header text with the element's text replaced (its first one).
std::string WithElement(std::string xml, const std::string& element, const std::string& text) {
    const std::string open = "<" + element + ">", close = "</" + element + ">";
    const std::size_t begin = xml.find(open);
    const std::size_t end = xml.find(close, begin);
    if (begin == std::string::npos || end == std::string::npos) {
        ADD_FAILURE() << "no " << element;
        return xml;
    }
    xml.replace(begin + open.size(), end - begin - open.size(), text);
    return xml;
}

// A 2 x 1 BCF map of the test header with one count, as the file in.bcf.
void WriteValueMap(const fs::path& folder, const std::string& xml) {
    Spectrum::Testing::PulseItemBuilder item(2, 1);
    item.Line(1);
    item.PulseList(0, {5});
    const Spectrum::Testing::Bytes bcf =
        Spectrum::Testing::MakeBcfFile(xml, {{"SpectrumData0", item.bytes}});
    std::ofstream(folder / "in.bcf", std::ios::binary)
        .write(reinterpret_cast<const char*>(bcf.data()), std::streamsize(bcf.size()));
}

Norwel::MetadataLib::AnalyticalDetector& FirstAnalytical(Norwel::MetadataLib::Metadata& record) {
    return dynamic_cast<Norwel::MetadataLib::AnalyticalDetector&>(*record.Detectors.front());
}

// Every value that goes into an output is one the other road writes back:
// a value that could not is refused where it enters, naming the field and
// the value, before any file is written; one that can converts both ways
// and reads back as it was.
TEST_F(PellinorProgramTest, ValuesTheOtherRoadCannotWriteAreRefusedWhereTheyEnter) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    using Record = Norwel::MetadataLib::Metadata;
    using Info = Spectrum::spectrum_info;
    const std::string xml = Spectrum::Testing::TestHeader{}.Xml();
    // The input: a BCF map with one element's text, or an EMD map of `height` rows edited.
    const auto bcf = [&](const std::string& element, const std::string& text) {
        return [=](const fs::path& f) { WriteValueMap(f, WithElement(xml, element, text)); };
    };
    const auto emd = [](int height, std::function<void(Record&, Info&)> edit) {
        return [=](const fs::path& f) {
            WriteParts(f / "in.emd", EmptyMapParts(2, height, 4096,
                                                   Norwel::EmdFileStorage::SpectrumEncoding::UInt16,
                                                   Spectrum::SpectrumEncoding::UInt16, edit));
        };
    };
    const struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;  // the input, in.bcf or in.emd
        std::vector<std::string> args;
        int exitCode;
        std::string message;  // empty: converts both ways
    } cases[] = {
        // In a BCF map.
        {"CalibLin nan",
         bcf("CalibLin", "nan"),
         {"in.bcf", "out.emd"},
         1,
         "CalibLin of nan: the energy calibration must be a finite positive number"},
        {"CalibLin 0",
         bcf("CalibLin", "0"),
         {"in.bcf", "out.emd"},
         1,
         "CalibLin of 0: the energy calibration must be a finite positive number"},
        {"CalibLin -1E-2",
         bcf("CalibLin", "-1E-2"),
         {"in.bcf", "out.emd"},
         1,
         "CalibLin of -0.01: the energy calibration must be a finite positive number"},
        {"CalibLin 1E999",
         bcf("CalibLin", "1E999"),
         {"in.bcf", "out.emd"},
         1,
         "CalibLin of inf: the energy calibration must be a finite positive number"},
        {"CalibLin 1E-2", bcf("CalibLin", "1E-2"), {"in.bcf", "out.emd"}, 0, ""},
        {"PrimaryEnergy nan",
         bcf("PrimaryEnergy", "nan"),
         {"in.bcf", "out.emd"},
         1,
         "PrimaryEnergy of nan: the primary energy must be a finite number of at least 0 kV"},
        {"PrimaryEnergy -2E2",
         bcf("PrimaryEnergy", "-2E2"),
         {"in.bcf", "out.emd"},
         1,
         "PrimaryEnergy of -200: the primary energy must be a finite number of at least 0 kV"},
        {"PrimaryEnergy 0", bcf("PrimaryEnergy", "0"), {"in.bcf", "out.emd"}, 0, ""},
        {"ElevationAngle 91",
         bcf("ElevationAngle", "91"),
         {"in.bcf", "out.emd"},
         1,
         "ElevationAngle of 91: the elevation angle must be a finite number of -90 to 90 degrees"},
        {"ElevationAngle inf",
         bcf("ElevationAngle", "inf"),
         {"in.bcf", "out.emd"},
         1,
         "ElevationAngle of inf: the elevation angle must be a finite number of -90 to 90 degrees"},
        {"ElevationAngle 90", bcf("ElevationAngle", "90"), {"in.bcf", "out.emd"}, 0, ""},
        {"DX nan",
         bcf("DX", "nan"),
         {"in.bcf", "out.emd"},
         1,
         "DX of nan: the pixel size must be a finite number of at least 0"},
        // On the command line.
        {"-a -5",
         bcf("CalibLin", "1E-2"),
         {"-a", "-5", "in.bcf", "out.emd"},
         243,
         "-a of -5 kV: the primary energy must be a finite number of at least 0 kV"},
        {"-a 7x",
         bcf("CalibLin", "1E-2"),
         {"-a", "7x", "in.bcf", "out.emd"},
         243,
         "-a: '7x' is not a number of kV"},
        {"-a 1e3",
         bcf("CalibLin", "1E-2"),
         {"-a", "1e3", "in.bcf", "out.emd"},
         243,
         "-a: '1e3' is not a number of kV"},
        {"-a 5", bcf("CalibLin", "1E-2"), {"-a", "5", "in.bcf", "out.emd"}, 0, ""},
        // In an EMD file.
        {"Dispersion nan",
         emd(1,
             [&](Record& r, Info& i) {
                 i.dispersion = nan;
                 FirstAnalytical(r).Dispersion = nan;
             }),
         {"in.emd", "out.bcf"},
         1,
         "Dispersion of nan eV: the energy calibration must be a finite positive number"},
        {"Dispersion 0",
         emd(1,
             [&](Record& r, Info& i) {
                 i.dispersion = 0;
                 FirstAnalytical(r).Dispersion = 0;
             }),
         {"in.emd", "out.bcf"},
         1,
         "Dispersion of 0 eV: the energy calibration must be a finite positive number"},
        {"Dispersion -10",
         emd(1,
             [&](Record& r, Info& i) {
                 i.dispersion = -10;
                 FirstAnalytical(r).Dispersion = -10;
             }),
         {"in.emd", "out.bcf"},
         1,
         "Dispersion of -10 eV: the energy calibration must be a finite positive number"},
        {"AccelerationVoltage nan",
         emd(1, [&](Record& r, Info&) { r.Optics.AccelerationVoltage = nan; }),
         {"in.emd", "out.bcf"},
         1,
         "AccelerationVoltage of nan V: the primary energy must be a finite number of at least 0 "
         "kV"},
        {"AccelerationVoltage -5000",
         emd(1, [&](Record& r, Info&) { r.Optics.AccelerationVoltage = -5000; }),
         {"in.emd", "out.bcf"},
         1,
         "AccelerationVoltage of -5000 V: the primary energy must be a finite number of at least 0 "
         "kV"},
        {"ElevationAngle 1.6 rad",
         emd(1, [&](Record& r, Info&) { FirstAnalytical(r).ElevationAngle = 1.6; }),
         {"in.emd", "out.bcf"},
         1,
         "ElevationAngle of 1.6 rad: the elevation angle must be a finite number of -90 to 90 "
         "degrees"},
        {"ElevationAngle inf",
         emd(1, [&](Record& r, Info&) { FirstAnalytical(r).ElevationAngle = inf; }),
         {"in.emd", "out.bcf"},
         1,
         "ElevationAngle of inf rad: the elevation angle must be a finite number of -90 to 90 "
         "degrees"},
        {"PixelSize nan",
         emd(1,
             [&](Record& r, Info&) {
                 r.Optics.FullScanFieldOfView.reset();
                 r.ResultDescription.PixelSize = Norwel::MetadataLib::Size2DFloat{nan, 1e-9};
             }),
         {"in.emd", "out.bcf"},
         1,
         "PixelSize of nan m: the pixel size must be a finite number of at least 0"},
        {"PixelSize 1E-9 and ElevationAngle pi/2",
         emd(2,
             [&](Record& r, Info&) {
                 r.Optics.FullScanFieldOfView.reset();
                 r.ResultDescription.PixelSize = Norwel::MetadataLib::Size2DFloat{1e-9, 1e-9};
                 FirstAnalytical(r).ElevationAngle = 3.141592653589793 / 2;
             }),
         {"in.emd", "out.bcf"},
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TemporaryFolder folder;
        c.make(folder.Path());
        const std::string input = c.args[c.args.size() - 2], output = c.args.back();
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-V");
        const ProcessResult r = Pellinor(args, folder.Path());
        ASSERT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        if (!c.message.empty()) {
            EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
            EXPECT_EQ(FolderNames(folder.Path()), std::set<std::string>{input});
            continue;
        }
        // Both ways and back: the second EMD file holds what the first held.
        const bool fromBcf = output == "out.emd";
        const std::string emd = fromBcf ? "out.emd" : "in.emd";
        ProcessResult back = Pellinor({emd, "back.bcf"}, folder.Path());
        ASSERT_EQ(back.exitCode, 0) << back.out << back.err;
        back = Pellinor({"back.bcf", "back.emd"}, folder.Path());
        ASSERT_EQ(back.exitCode, 0) << back.out << back.err;
        if (fromBcf) {
            const SpectrumContent first = ReadEmd(Wide(folder.Path() / "out.emd"));
            const SpectrumContent second = ReadEmd(Wide(folder.Path() / "back.emd"));
            ExpectSameContent(first, second, c.what);
            SpectrumContent firstCopy = ReadEmd(Wide(folder.Path() / "out.emd"));
            SpectrumContent secondCopy = ReadEmd(Wide(folder.Path() / "back.emd"));
            Record& a = *firstCopy.metadata;
            Record& b = *secondCopy.metadata;
            RoundNumbers(a);
            RoundNumbers(b);
            EXPECT_EQ(a.Optics.AccelerationVoltage, b.Optics.AccelerationVoltage);
            EXPECT_EQ(FirstAnalytical(a).ElevationAngle, FirstAnalytical(b).ElevationAngle);
            EXPECT_EQ(FirstAnalytical(a).Dispersion, FirstAnalytical(b).Dispersion);
            EXPECT_EQ(a.ResultDescription.PixelSize.has_value(),
                      b.ResultDescription.PixelSize.has_value());
        } else {
            const SpectrumContent first = ReadEmd(Wide(folder.Path() / "in.emd"));
            const SpectrumContent second = ReadBcf(Wide(folder.Path() / "back.bcf"));
            EXPECT_NEAR(first.info.dispersion, second.info.dispersion, 1e-9);
            SpectrumContent third = ReadEmd(Wide(folder.Path() / "back.emd"));
            Record& b = *third.metadata;
            EXPECT_NEAR(*FirstAnalytical(b).ElevationAngle, 3.141592653589793 / 2, 1e-9);
            ASSERT_TRUE(b.ResultDescription.PixelSize.has_value());
            EXPECT_NEAR(b.ResultDescription.PixelSize->width, 1e-9, 1e-15);
        }
    }
}

// Files a careless or hostile writer makes: an item name that would shadow
// the directory's item, Base64 in lines, padding inside the data, and a
// name on the command line that is not UTF-8.
TEST_F(PellinorProgramTest, OddFilesAreReadAsTheirFormatSaysOrRefused) {
    const int width = 64, height = 2;
    std::vector<std::uint8_t> pixels(std::size_t(width) * height);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(3 * i + 1);
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        const std::uint32_t v = std::uint32_t(pixels[i]) << 16 |
                                (i + 1 < pixels.size() ? std::uint32_t(pixels[i + 1]) << 8 : 0) |
                                (i + 2 < pixels.size() ? pixels[i + 2] : 0);
        base64 += kAlphabet[v >> 18];
        base64 += kAlphabet[(v >> 12) & 63];
        base64 += i + 1 < pixels.size() ? kAlphabet[(v >> 6) & 63] : '=';
        base64 += i + 2 < pixels.size() ? kAlphabet[v & 63] : '=';
    }
    std::string wrapped;  // lines of 76, as MIME encoders write them
    for (std::size_t i = 0; i < base64.size(); i += 76) wrapped += base64.substr(i, 76) + "\r\n";
    const auto header = [&](const std::string& data) {
        Spectrum::Testing::TestHeader h;
        h.width = width;
        h.height = height;
        h.planes = {{"HAADF", data}};
        return h.Xml();
    };
    Spectrum::Testing::PulseItemBuilder item(width, height);
    item.Line(1);
    item.PulseList(0, {5});
    item.Line(0);
    const auto write = [](const fs::path& path, const Spectrum::Testing::Bytes& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    {
        SCOPED_TRACE("line-wrapped Base64 converts, its image equal");
        const TemporaryFolder folder;
        write(folder.Path() / "plain.bcf",
              Spectrum::Testing::MakeBcfFile(header(base64), {{"SpectrumData0", item.bytes}}));
        write(folder.Path() / "wrapped.bcf",
              Spectrum::Testing::MakeBcfFile(header(wrapped), {{"SpectrumData0", item.bytes}}));
        for (const char* name : {"plain", "wrapped"}) {
            const ProcessResult r = Pellinor(
                {"-V", std::string(name) + ".bcf", std::string(name) + ".emd"}, folder.Path());
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        }
        const SpectrumContent plain = ReadEmd(Wide(folder.Path() / "plain.emd"));
        const SpectrumContent lines = ReadEmd(Wide(folder.Path() / "wrapped.emd"));
        ASSERT_EQ(lines.images.size(), 1u);
        EXPECT_EQ(PixelValues(lines.images[0]),
                  PixelValues(std::vector<unsigned char>(pixels.begin(), pixels.end()), 1));
        ExpectSameContent(plain, lines, "wrapped");
    }
    const struct Case {
        const char* what;
        std::string input;
        Spectrum::Testing::Bytes bytes;
        std::string message;
    } cases[] = {
        {"padding inside the data", "in.bcf",
         Spectrum::Testing::MakeBcfFile(header("AQ==" + base64.substr(4)),
                                        {{"SpectrumData0", item.bytes}}),
         "Image plane 0 ('HAADF'): Base64 padding '=' inside the data, before its character 5"},
        {"padding of three", "in.bcf",
         Spectrum::Testing::MakeBcfFile(header(base64.substr(0, base64.size() - 4) + "A==="),
                                        {{"SpectrumData0", item.bytes}}),
         "Image plane 0 ('HAADF'): Base64 data ends in 3 '='"},
        {"item name that shadows the directory's item", "in.bcf",
         [&] {
             // A false calibration, before the directory whose header it would shadow.
             Spectrum::Testing::SfsTestBuilder sfs(4096);
             sfs.File("EDSDatabase/HeaderData",
                      Spectrum::Testing::ToBytes(WithElement(header(base64), "CalibLin", "5")));
             sfs.Directory("EDSDatabase");
             sfs.File("HeaderData", Spectrum::Testing::ToBytes(header(base64)));
             sfs.File("SpectrumData0", item.bytes);
             return sfs.Build();
         }(),
         "SFS entry 0 ('EDSDatabase/HeaderData') holds a '/' in its name; an item name is one "
         "path element"},
        {"name that is not UTF-8", "in\xff.bcf",
         Spectrum::Testing::MakeBcfFile(header(base64), {{"SpectrumData0", item.bytes}}),
         "File name is not valid UTF-8, not converted: in\\xff.bcf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TemporaryFolder folder;
        write(folder.Path() / c.input, c.bytes);
        const ProcessResult r = Pellinor({c.input, "out.emd"}, folder.Path());
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        // Named also without -V where the run names it.
        const ProcessResult v = Pellinor({"-V", c.input, "out.emd"}, folder.Path());
        EXPECT_EQ(v.exitCode, 1) << v.out << v.err;
        EXPECT_NE(v.err.find(c.message), std::string::npos) << v.out << v.err;
        EXPECT_EQ(FolderNames(folder.Path()), std::set<std::string>{c.input});
    }
}

}  // namespace
}  // namespace Norwel::PellinorLib
