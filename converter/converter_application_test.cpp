#include "converter/converter_application.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>

#include "converter/console_text.h"
#include "platform/com/atl.h"
#include "platform/vaultric/emd_file_storage.h"

namespace fs = std::filesystem;
using namespace Norwel::Pellinor;
using Norwel::Imaging::Spectrum::BcfReadOptions;

namespace {

// A file object that only knows which path it was opened for.
struct FakeEmdFile : Norwel::EmdFileStorage::IEmdFile {
    explicit FakeEmdFile(std::u16string p) : path(std::move(p)) {}
    std::list<Norwel::EmdFileStorage::IFeature*> GetFeatures() override { return {}; }
    Norwel::EmdFileStorage::ISIFeature* AddSIFeature() override { return nullptr; }
    Norwel::EmdFileStorage::IImageFeature* AddImageFeature() override { return nullptr; }
    int Save() override { return 0; }
    std::string GetStoredWriter() override { return {}; }
    std::string GetStoredVersion() override { return {}; }
    std::u16string path;
};

struct BcfCall {
    std::u16string input, output;
    BcfReadOptions options;
};

class RecordingBcfToEmd : public Norwel::PellinorLib::IBcfToPellinor {
public:
    void Convert(const std::u16string& input, const std::u16string& output,
                 const BcfReadOptions& options) override {
        calls.push_back({input, output, options});
        const std::u16string name = fs::path(input).filename().u16string();
        if (failing.count(name)) {
            throw std::runtime_error("conversion failed: " + ToUtf8(input));
        }
        if (atlFailing.count(name)) {
            throw ATL::CAtlException(E_OUTOFMEMORY);
        }
        if (memoryFailing.count(name)) {
            throw std::bad_alloc();
        }
    }
    std::vector<BcfCall> calls;
    std::set<std::u16string> failing;        // file names whose conversion throws
    std::set<std::u16string> atlFailing;     // ... throws an ATL exception
    std::set<std::u16string> memoryFailing;  // ... runs out of memory
};

struct EmdCall {
    std::u16string convertee, output, detFile;
    bool compress;
};

class RecordingEmdToBcf : public Norwel::PellinorLib::IEmdToBcfConverter {
public:
    void SetConvertee(Norwel::EmdFileStorage::IEmdFile* file) override { current = file; }
    void Convert(const std::u16string& output, const std::u16string& detFile,
                 bool compress) override {
        auto* file = dynamic_cast<FakeEmdFile*>(current);
        calls.push_back({file ? file->path : u"<none>", output, detFile, compress});
        if (failAll) {
            throw std::runtime_error("emd conversion failed");
        }
    }
    Norwel::Imaging::Spectrum::ScanGeometry
    ReadScanGeometry(const Norwel::MetadataLib::Metadata&) override {
        throw std::logic_error("not used by the job runner");
    }
    Norwel::EmdFileStorage::IEmdFile* current = nullptr;
    std::vector<EmdCall> calls;
    bool failAll = false;
};

// The real file system, but paths name files letter case ignored, as on a
// case-insensitive volume.
class CaseFoldingFileSystem final : public IFileSystem {
public:
    bool is_regular_file(const std::u16string& p) override { return real_.is_regular_file(p); }
    bool is_directory(const std::u16string& p) override { return real_.is_directory(p); }
    bool exists(const std::u16string& p) override { return real_.exists(p); }
    bool create_directory(const std::u16string& p) override { return real_.create_directory(p); }
    bool remove_all(const std::u16string& p) override { return real_.remove_all(p); }
    std::u16string extension(const std::u16string& p) override { return real_.extension(p); }
    std::u16string filename(const std::u16string& p) override { return real_.filename(p); }
    std::u16string replace_extension(const std::u16string& p,
                                     const std::u16string& extension) override {
        return real_.replace_extension(p, extension);
    }
    std::u16string combine(const std::u16string& folder, const std::u16string& name) override {
        return real_.combine(folder, name);
    }
    std::vector<std::u16string> recursive_file_list(const std::u16string& folder) override {
        return real_.recursive_file_list(folder);
    }
    std::u16string absolute_normal(const std::u16string& p) override {
        std::u16string key = real_.absolute_normal(p);
        for (char16_t& c : key) {
            if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        }
        return key;
    }

private:
    FileSystem real_;
};

struct RunResult {
    int code;
    std::string out, err;
};

class ConverterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        root = fs::temp_directory_path() / ("pellinor_" + name + "_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path Touch(const std::string& relative) {
        const fs::path p = root / fs::path(FromUtf8(relative));
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        return p;
    }

    // Runs the application on argv; "{root}" in an argument stands for the temp folder.
    RunResult Run(std::vector<std::string> args) { return Run(app, std::move(args)); }

    RunResult Run(ConverterApplication& application, std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) {
            for (std::size_t at; (at = a.find("{root}")) != std::string::npos;) {
                a.replace(at, 6, root.string());
            }
            argv.push_back(a.data());
        }
        std::ostringstream out, err;
        auto* oldOut = std::cout.rdbuf(out.rdbuf());
        auto* oldErr = std::cerr.rdbuf(err.rdbuf());
        int code;
        try {
            code = application.Run(static_cast<int>(argv.size()), argv.data());
        } catch (...) {
            std::cout.rdbuf(oldOut);
            std::cerr.rdbuf(oldErr);
            throw;
        }
        std::cout.rdbuf(oldOut);
        std::cerr.rdbuf(oldErr);
        return {code, out.str(), err.str()};
    }

    std::u16string U(const fs::path& p) { return p.u16string(); }

    fs::path root;
    RecordingBcfToEmd bcfToEmd;
    RecordingEmdToBcf emdToBcf;
    FileSystem fileSystem;
    std::vector<std::u16string> opened;
    ConverterApplication app{emdToBcf, &bcfToEmd, &fileSystem, [this](const std::u16string& path) {
                                 opened.push_back(path);
                                 return std::make_unique<FakeEmdFile>(path);
                             }};
};

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;  // expected standard output, "{help}" for the options text
    std::string err;  // expected to be contained in standard error
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

std::string HelpText() {
    // The help as the program prints it, taken from a run with --help.
    static const std::string help = [] {
        RecordingBcfToEmd b;
        RecordingEmdToBcf e;
        FileSystem f;
        ConverterApplication a(e, &b, &f, {});
        std::ostringstream out;
        auto* old = std::cout.rdbuf(out.rdbuf());
        char arg0[] = "pellinor", arg1[] = "--help";
        char* argv[] = {arg0, arg1};
        a.Run(2, argv);
        std::cout.rdbuf(old);
        return out.str().substr(std::string("Pellinor...\n\n").size());
    }();
    return help;
}

class CommandLineTest : public ConverterTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, ExitCodeAndConsole) {
    Touch("in.bcf");
    Touch("in.emd");
    Touch("in.txt");
    Touch("custom.Det");
    fs::create_directories(root / "empty");
    const CommandLineCase& c = GetParam();
    const RunResult r = Run(c.args);
    std::string expectedOut = c.out;
    for (std::size_t at; (at = expectedOut.find("{help}")) != std::string::npos;) {
        expectedOut.replace(at, 6, HelpText());
    }
    for (std::size_t at; (at = expectedOut.find("{root}")) != std::string::npos;) {
        expectedOut.replace(at, 6, root.string());
    }
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, expectedOut);
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

const CommandLineCase kCommandLineCases[] = {
    {"ProgramNameAlone",
     {"pellinor"},
     -12,
     "Pellinor...\nInput source was not provided.\n{help}",
     ""},
    {"Help", {"pellinor", "--help"}, -11, "Pellinor...\n\n{help}", ""},
    {"HelpBeforeAnyValueIsChecked",
     {"pellinor", "--help", "-i", "nowhere", "-m", "bad"},
     -11,
     "Pellinor...\n\n{help}",
     ""},
    {"HelpWithUnknownOption",
     {"pellinor", "--help", "--bogus"},
     -10,
     "Pellinor...\n{help}",
     "unrecognised option '--bogus'"},
    {"MissingOptionValue", {"pellinor", "-i"}, -10, "Pellinor...\n{help}", "-i"},
    {"ThirdPositionalArgument",
     {"pellinor", "{root}/in.bcf", "{root}/a.emd", "{root}/b.emd"},
     -10,
     "Pellinor...\n{help}",
     "output"},
    {"MissingOutput",
     {"pellinor", "-i", "{root}/in.bcf"},
     -12,
     "Pellinor...\nOutput destination was not provided.\n{help}",
     ""},
    {"InputDoesNotExist",
     {"pellinor", "-i", "{root}/none.bcf", "-o", "{root}/x.emd"},
     -13,
     "Pellinor...\nInput file or directory doesn't exist.\n{help}",
     ""},
    {"DetFileDoesNotExist",
     {"pellinor", "-i", "{root}/in.bcf", "-o", "{root}/x.emd", "-d", "{root}/none.Det"},
     -13,
     "Pellinor...\nCustom Det file does not exist: {root}/none.Det\n",
     ""},
    {"MicroscopeIsCaseSensitive",
     {"pellinor", "-i", "{root}/in.bcf", "-o", "{root}/x.emd", "-m", "Brontal"},
     -13,
     "Pellinor...\nInvalid microscope model. Can be either brontal or merrow.\n",
     ""},
    {"BadDetectorType",
     {"pellinor", "-i", "{root}/in.bcf", "-o", "{root}/x.emd", "-t", "other"},
     -13,
     "Pellinor...\nInvalid detector type. Can be either halvard or ambrel.\n",
     ""},
    {"InputFormat",
     {"pellinor", "-i", "{root}/in.txt", "-o", "{root}/x.emd"},
     -16,
     "Pellinor...\nInput format not supported: .txt\n{help}",
     ""},
    {"OutputFormat",
     {"pellinor", "-i", "{root}/in.emd", "-o", "{root}/x.txt"},
     -15,
     "Pellinor...\nOutput format not supported: .txt\n{help}",
     ""},
    {"OutputFolderMissingInFileMode",
     {"pellinor", "-i", "{root}/in.bcf", "-o", "{root}/newdir"},
     -15,
     "Pellinor...\nOutput format not supported: \n{help}",
     ""},
    {"NothingToConvert",
     {"pellinor", "-i", "{root}/empty", "-o", "{root}/out"},
     -18,
     "Pellinor...\nNo Files to convert in the given folder..\n",
     ""},
    {"OneJobSucceeds", {"pellinor", "{root}/in.bcf", "{root}/x.emd"}, 0, "Pellinor...\n", ""},
    {"DetFileExistingIsAccepted",
     {"pellinor", "-i", "{root}/in.emd", "-o", "{root}/x.bcf", "-d", "{root}/custom.Det", "-V"},
     0,
     "Pellinor...\nConverting {root}/in.emd \nto {root}/x.bcf using Det file: {root}/custom.Det\n",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Pellinor, CommandLineTest, ::testing::ValuesIn(kCommandLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConverterTest, HelpLayout) {
    const std::string help = HelpText();
    EXPECT_EQ(help.rfind("Options:\n", 0), 0u) << help;
    for (const char* option :
         {"--help", "-i [ --input ] arg", "-o [ --output ] arg", "-m [ --microscope ] arg",
          "-t [ --detectortype ] arg", "-a [ --acceleration ] arg", "-d [ --det ] arg",
          "-u [ --uncompressed ]", "-V [ --verbose ]"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
    }
}

TEST_F(ConverterTest, OptionValuesReachTheJob) {
    Touch("in.bcf");
    ASSERT_EQ(Run({"p", "-i", "{root}/in.bcf", "-o", "{root}/x.emd", "-m", "merrow", "-t", "ambrel",
                   "-a", "20kV"})
                  .code,
              0);
    ASSERT_EQ(bcfToEmd.calls.size(), 1u);
    EXPECT_EQ(bcfToEmd.calls[0].input, U(root / "in.bcf"));
    EXPECT_EQ(bcfToEmd.calls[0].output, U(root / "x.emd"));
    EXPECT_EQ(bcfToEmd.calls[0].options.microscope, 1);
    EXPECT_EQ(bcfToEmd.calls[0].options.detectorType, 1);
    EXPECT_EQ(bcfToEmd.calls[0].options.accelerationKV, 20);
}

TEST(ValueParsers, Table) {
    struct {
        const char* value;
        int microscopeCode, microscope, detectorCode, detector;
    } cases[] = {
        {"", 0, 0, 0, 2},
        {"brontal", 0, 0, -13, 2},
        {"merrow", 0, 1, -13, 2},
        {"halvard", -13, 0, 0, 0},
        {"ambrel", -13, 0, 0, 1},
        {"Merrow", -13, 0, -13, 2},
        {"merrow ", -13, 0, -13, 2},
    };
    for (const auto& c : cases) {
        int microscope = 0, detector = 2;
        EXPECT_EQ(ParseMicroscope(c.value, microscope), c.microscopeCode) << c.value;
        EXPECT_EQ(microscope, c.microscope) << c.value;
        EXPECT_EQ(ParseDetectorType(c.value, detector), c.detectorCode) << c.value;
        EXPECT_EQ(detector, c.detector) << c.value;
    }
}

TEST(ValueParsers, Acceleration) {
    EXPECT_EQ(ParseAcceleration(""), 0);
    EXPECT_EQ(ParseAcceleration("20kV"), 20);
    EXPECT_EQ(ParseAcceleration("  -7"), -7);
    EXPECT_EQ(ParseAcceleration("+300"), 300);
    EXPECT_EQ(ParseAcceleration("2147483647"), 2147483647);
    EXPECT_EQ(ParseAcceleration("-2147483648"), -2147483647 - 1);
    const auto message = [](const std::string& v) {
        try {
            ParseAcceleration(v);
        } catch (const std::invalid_argument& e) {
            return std::string("invalid:") + e.what();
        } catch (const std::out_of_range& e) {
            return std::string("range:") + e.what();
        }
        return std::string("none");
    };
    EXPECT_EQ(message("kV"), "invalid:invalid stoi argument");
    EXPECT_EQ(message("-"), "invalid:invalid stoi argument");
    EXPECT_EQ(message("2147483648"), "range:stoi argument out of range");
    EXPECT_EQ(message("99999999999999999999999"), "range:stoi argument out of range");
}

TEST_F(ConverterTest, AccelerationWithoutDigitsEscapesTheRun) {
    Touch("in.bcf");
    EXPECT_THROW(Run({"p", "-i", "{root}/in.bcf", "-o", "{root}/x.emd", "-a", "kV"}),
                 std::invalid_argument);
}

TEST_F(ConverterTest, SingleFileIntoExistingFolder) {
    Touch("in.bcf");
    Touch("in.emd");
    fs::create_directories(root / "out");
    ASSERT_EQ(Run({"p", "-i", "{root}/in.bcf", "-o", "{root}/out"}).code, 0);
    ASSERT_EQ(bcfToEmd.calls.size(), 1u);
    EXPECT_EQ(bcfToEmd.calls[0].output, U(root / "out" / "in.emd"));

    ASSERT_EQ(Run({"p", "-i", "{root}/in.emd", "-o", "{root}/x.bcf", "-u"}).code, 0);
    ASSERT_EQ(emdToBcf.calls.size(), 1u);
    EXPECT_EQ(emdToBcf.calls[0].convertee, U(root / "in.emd"));
    EXPECT_EQ(emdToBcf.calls[0].output, U(root / "x.bcf"));
    EXPECT_FALSE(emdToBcf.calls[0].compress);
    EXPECT_EQ(opened, std::vector<std::u16string>{U(root / "in.emd")});
    EXPECT_EQ(emdToBcf.current, nullptr) << "no dangling file after the job";
}

TEST_F(ConverterTest, FolderTreeIsFlattenedInInputOrder) {
    Touch("tree/a.bcf");
    Touch("tree/b.emd");
    Touch("tree/c.txt");
    Touch("tree/A.BCF");
    Touch("tree/sub/deeper/d.bcf");
    fs::create_directories(root / "tree" / "x.bcf");  // a folder with a BCF name is planned too
    const RunResult r = Run({"p", "-i", "{root}/tree", "-o", "{root}/out", "-V"});
    EXPECT_TRUE(fs::is_directory(root / "out"));

    std::vector<std::pair<std::u16string, std::u16string>> bcfJobs;
    for (const auto& c : bcfToEmd.calls) bcfJobs.emplace_back(c.input, c.output);
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {U(root / "tree/a.bcf"), U(root / "out/a.emd")},
        {U(root / "tree/sub/deeper/d.bcf"), U(root / "out/d.emd")},
        {U(root / "tree/x.bcf"), U(root / "out/x.emd")},
    };
    EXPECT_EQ(bcfJobs, expected);
    ASSERT_EQ(emdToBcf.calls.size(), 1u);
    EXPECT_EQ(emdToBcf.calls[0].output, U(root / "out/b.bcf"));
    EXPECT_EQ(r.code, 0);
    // Verbose lines in ascending input order: a.bcf, b.emd, sub/deeper/d.bcf, x.bcf.
    const auto pos = [&](const char* name) { return r.out.find(root.string() + "/tree/" + name); };
    EXPECT_LT(pos("a.bcf"), pos("b.emd"));
    EXPECT_LT(pos("b.emd"), pos("sub/deeper/d.bcf"));
    EXPECT_LT(pos("sub/deeper/d.bcf"), pos("x.bcf"));
}

TEST_F(ConverterTest, OutputFolderWithoutParentIsAFileSystemError) {
    Touch("tree/a.bcf");
    EXPECT_THROW(Run({"p", "-i", "{root}/tree", "-o", "{root}/missing/out"}), fs::filesystem_error);
}

TEST_F(ConverterTest, TwoInputsPlanningOneOutputFailTheLaterJob) {
    Touch("tree/a/x.bcf");
    Touch("tree/b/x.bcf");
    const RunResult r = Run({"p", "-i", "{root}/tree", "-o", "{root}/out"});
    EXPECT_EQ(r.code, 1);
    ASSERT_EQ(bcfToEmd.calls.size(), 1u);
    EXPECT_EQ(bcfToEmd.calls[0].input, U(root / "tree/a/x.bcf"));
    EXPECT_NE(r.err.find("is already written by the job of " + (root / "tree/a/x.bcf").string()),
              std::string::npos)
        << r.err;
}

TEST_F(ConverterTest, PathIdentityComesFromTheFileSystem) {
    Touch("tree/a/X.bcf");
    Touch("tree/b/x.bcf");
    // Two outputs whose names differ in case only are two files here ...
    EXPECT_EQ(Run({"p", "-i", "{root}/tree", "-o", "{root}/out"}).code, 0);
    EXPECT_EQ(bcfToEmd.calls.size(), 2u);

    // ... and one file where the file system ignores case.
    bcfToEmd.calls.clear();
    CaseFoldingFileSystem caseFolding;
    ConverterApplication onCaseFolding{
        emdToBcf, &bcfToEmd, &caseFolding,
        [](const std::u16string& path) { return std::make_unique<FakeEmdFile>(path); }};
    const RunResult r = Run(onCaseFolding, {"p", "-i", "{root}/tree", "-o", "{root}/out"});
    EXPECT_EQ(r.code, 1);
    ASSERT_EQ(bcfToEmd.calls.size(), 1u);
    EXPECT_EQ(bcfToEmd.calls[0].input, U(root / "tree/a/X.bcf"));
    EXPECT_NE(r.err.find("is already written by the job of"), std::string::npos) << r.err;
}

TEST(FileSystemTest, AbsoluteNormal) {
    const fs::path here = fs::current_path();
    const struct {
        std::u16string path;
        std::u16string key;
    } cases[] = {
        {u"a/./b/../c.bcf", (here / "a/c.bcf").u16string()},
        {u"/x//y/../z.emd", u"/x/z.emd"},
        {u"/x/y/..", u"/x/"},
        {u"", u""},  // nothing to make absolute: kept as it is
    };
    FileSystem fileSystem;
    for (const auto& c : cases) {
        EXPECT_EQ(fileSystem.absolute_normal(c.path), c.key) << ToUtf8(c.path);
    }
}

TEST_F(ConverterTest, OutputThatIsAnInputIsNeverWritten) {
    Touch("data/a.bcf");
    Touch("data/a.emd");
    const RunResult r = Run({"p", "-i", "{root}/data", "-o", "{root}/data"});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(bcfToEmd.calls.empty());
    EXPECT_TRUE(emdToBcf.calls.empty());
    EXPECT_NE(r.err.find("also an input of this run"), std::string::npos) << r.err;

    // The same in single-file mode, through a path spelled differently.
    const RunResult single =
        Run({"p", "-i", "{root}/data/a.bcf", "-o", "{root}/data/../data/a.bcf"});
    EXPECT_EQ(single.code, 1);
    EXPECT_TRUE(emdToBcf.calls.empty());
    EXPECT_TRUE(fs::exists(root / "data/a.bcf"));
}

TEST_F(ConverterTest, FailedJobsAreCountedAndTheRunGoesOn) {
    Touch("tree/a.bcf");
    Touch("tree/b.bcf");
    Touch("tree/c.bcf");
    bcfToEmd.failing = {u"b.bcf"};
    const RunResult quiet = Run({"p", "-i", "{root}/tree", "-o", "{root}/out"});
    EXPECT_EQ(quiet.code, 1);
    EXPECT_EQ(bcfToEmd.calls.size(), 3u);
    EXPECT_EQ(quiet.err, "");

    const RunResult verbose = Run({"p", "-i", "{root}/tree", "-o", "{root}/out", "-V"});
    EXPECT_EQ(verbose.code, 1);
    EXPECT_EQ(verbose.err, "conversion failed: " + (root / "tree/b.bcf").string() + "\n");
}

// An ATL exception, or memory running out, fails its job with a text of
// its own, and the run goes on.
TEST_F(ConverterTest, AtlExceptionOrNoMemoryFailsOneJobNotTheRun) {
    Touch("tree/a.bcf");
    Touch("tree/b.bcf");
    struct Case {
        std::set<std::u16string> RecordingBcfToEmd::*failing;
        std::string err;
    };
    const Case cases[] = {
        {&RecordingBcfToEmd::atlFailing, "ATL exception: HRESULT 8007000E\n"},
        {&RecordingBcfToEmd::memoryFailing,
         "not enough memory for the conversion of " + (root / "tree/a.bcf").string() + "\n"},
    };
    for (const Case& c : cases) {
        bcfToEmd.calls.clear();
        bcfToEmd.atlFailing.clear();
        bcfToEmd.memoryFailing.clear();
        bcfToEmd.*c.failing = {u"a.bcf"};
        const RunResult r = Run({"p", "-i", "{root}/tree", "-o", "{root}/out", "-V"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(bcfToEmd.calls.size(), 2u);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(ConverterTest, ManyFailuresNeverExitAsSuccessOrAFixedCode) {
    for (int i = 0; i < 256; ++i) {
        Touch("tree/f" + std::to_string(i) + ".emd");
    }
    emdToBcf.failAll = true;
    const RunResult r = Run({"p", "-i", "{root}/tree", "-o", "{root}/out"});
    EXPECT_EQ(emdToBcf.calls.size(), 256u);
    EXPECT_EQ(r.code, kMaxFailedJobsExitCode);
    EXPECT_NE(r.code % 256, 0);
    EXPECT_LT(r.code, 256 - 18);
}

TEST_F(ConverterTest, NonAsciiPathsKeepTheirName) {
    const fs::path input = Touch("Probe-\xC3\x84-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x94\xAC.bcf");
    fs::create_directories(root / "out");
    ASSERT_EQ(Run({"p", "-i", input.string(), "-o", "{root}/out"}).code, 0);
    ASSERT_EQ(bcfToEmd.calls.size(), 1u);
    EXPECT_TRUE(fs::exists(fs::path(bcfToEmd.calls[0].input)));
    EXPECT_EQ(bcfToEmd.calls[0].output,
              U(root / "out") + u"/Probe-\u00C4-\u65E5\u672C-\U0001F52C.emd");
}

}  // namespace
