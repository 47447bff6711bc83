/*
 * Tests drive ConverterApplication::Run through argv, with recording fakes in place of both
 * converters, and check exit codes, console text and which conversions were called with which
 * paths and options. Each ConverterTest owns a temp folder named from suite, test and process id:
 * SetUp creates it, Touch fills it with one-byte files, and TearDown removes it. Run swaps the
 * rdbufs of std::cout and std::cerr for string streams around the call, so console text can be
 * compared exactly. Other tests use the real FileSystem directly: path identity, the recursive
 * walk, names that are not valid UTF-8, paths past PATH_MAX, and the real readers facing FIFOs.
 */
#include "converter/converter_application.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <future>
#include <iostream>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

#include "bcf/bcf_writer.h"
#include "com_helpers/com_initializer.h"
#include "converter/bcf_to_pellinor.h"
#include "converter/console_text.h"
#include "converter/emd_to_bcf_converter.h"
#include "converter/testing/pellinor_testing.h"
#include "platform/com/atl.h"
#include "platform/linux/unique_fd.h"
#include "platform/vaultric/emd_file_storage.h"

namespace fs = std::filesystem;
using namespace Norwel::Pellinor;
using Norwel::Imaging::Spectrum::BcfReadOptions;

namespace {

// A file object that only knows which path it was opened for.
struct FakeEmdFile : Norwel::EmdFileStorage::IEmdFile {
    // Stands in for an opened file so that RecordingEmdToBcf can read back the path the factory
    // was given. Its feature list is empty, both Add methods return null, and Save reports 0.
    explicit FakeEmdFile(std::u16string p) : path(std::move(p)) {}
    std::list<Norwel::EmdFileStorage::IFeature*> GetFeatures() override { return {}; }
    Norwel::EmdFileStorage::ISIFeature* AddSIFeature() override { return nullptr; }
    Norwel::EmdFileStorage::IImageFeature* AddImageFeature() override { return nullptr; }
    int Save() override { return 0; }
    std::string GetStoredWriter() override { return {}; }
    std::string GetStoredVersion() override { return {}; }
    void UsePool(Norwel::Imaging::Thread::ThreadPool*) override {}
    std::u16string path;
};

// One record per Convert call of the BCF reader. The options are stored whole so that tests can
// check the parsed microscope, detector type and kV.
struct BcfCall {
    std::u16string input, output;
    BcfReadOptions options;
};

// Every call is recorded before anything is thrown, so a failing job still shows up in calls.
// Whether it fails depends only on the input's file name, checked against the three sets in order.
// A name found in more than one set throws the first kind that matches.
class RecordingBcfToEmd : public Norwel::PellinorLib::IBcfToPellinor {
public:
    void Convert(const std::u16string& input, const std::u16string& output,
                 const BcfReadOptions& options) override {
        calls.push_back({input, output, options});
        const std::u16string name = fs::path(input).filename().u16string();
        if (failing.count(name)) {
            // The text ends with the input path, so a verbose failure line shows the path twice:
            // once as the prefix and once inside this text.
            throw std::runtime_error("conversion failed: " + ToUtf8(input));
        }
        if (atlFailing.count(name)) {
            // The run is expected to print this as "ATL exception: HRESULT 8007000E" (see
            // AtlExceptionOrNoMemoryFailsOneJobNotTheRun).
            throw ATL::CAtlException(E_OUTOFMEMORY);
        }
        if (memoryFailing.count(name)) {
            throw std::bad_alloc();
        }
    }
    // Grows across runs of the same fixture. Tests that run twice compare sizes or clear it
    // between runs.
    std::vector<BcfCall> calls;
    std::set<std::u16string> failing;        // file names whose conversion throws
    std::set<std::u16string> atlFailing;     // ... throws an ATL exception
    std::set<std::u16string> memoryFailing;  // ... runs out of memory
};

// One record per Convert call of the EMD side. The file the converter was given is reduced to the
// path it was opened for.
struct EmdCall {
    std::u16string convertee, output, detFile;
    bool compress;
};

// SetConvertee keeps the pointer without owning it. SingleFileIntoExistingFolder expects it to be
// null again after a job, so the application must reset it once the file it points to is gone.
class RecordingEmdToBcf : public Norwel::PellinorLib::IEmdToBcfConverter {
public:
    void SetConvertee(Norwel::EmdFileStorage::IEmdFile* file) override { current = file; }
    void Convert(const std::u16string& output, const std::u16string& detFile,
                 bool compress) override {
        auto* file = dynamic_cast<FakeEmdFile*>(current);
        calls.push_back({file ? file->path : u"<none>", output, detFile, compress});
        // The call is recorded before the throw, so ManyFailuresNeverExitAsSuccessOrAFixedCode can
        // count all 256 attempts.
        if (failAll) {
            throw std::runtime_error("emd conversion failed");
        }
    }
    Norwel::Imaging::Spectrum::ScanGeometry
    ReadScanGeometry(const Norwel::MetadataLib::Metadata&) override {
        // Throwing here makes any use of this method during a run show up as an error in the test.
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
    std::u16string Extension(const std::u16string& p) override { return real_.Extension(p); }
    std::u16string FileName(const std::u16string& p) override { return real_.FileName(p); }
    std::u16string ReplaceExtension(const std::u16string& p,
                                    const std::u16string& extension) override {
        return real_.ReplaceExtension(p, extension);
    }
    std::u16string Combine(const std::u16string& folder, const std::u16string& name) override {
        return real_.Combine(folder, name);
    }
    std::vector<FolderEntry> RecursiveFileList(const std::u16string& folder,
                                               const std::u16string& notEntered) override {
        return real_.RecursiveFileList(folder, notEntered);
    }
    // Only ASCII A to Z are folded, after the real identity key is formed. For example, keys for
    // ".../out/X.emd" and ".../out/x.emd" become equal, so two outputs whose names differ only in
    // case count as one file.
    std::u16string Identity(const std::u16string& p) override {
        std::u16string key = real_.Identity(p);
        for (char16_t& c : key) {
            if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        }
        return key;
    }

private:
    // Every other call goes straight to the real file system, so the walk, existence checks and
    // path building behave as on disk.
    FileSystem real_;
};

// The exit code, plus everything written to std::cout and std::cerr during one Run.
struct RunResult {
    int code;
    std::string out, err;
};

class ConverterTest : public ::testing::Test {
protected:
    // Any byte that is not alphanumeric becomes '_'. For example, suite "Pellinor/CommandLineTest"
    // and test "Help" give "Pellinor_CommandLineTest_Help". The pid suffix keeps concurrent runs
    // of the same test apart. remove_all before create clears what an earlier run with the same
    // name may have left.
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

    // The relative path is read as UTF-8, so names with non-ASCII characters are created as
    // spelled. Missing parent folders are made first.
    fs::path Touch(const std::string& relative) {
        const fs::path p = root / fs::path(FromUtf8(relative));
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        return p;
    }

    // Runs the application on argv; "{root}" in an argument stands for the temp folder.
    RunResult Run(std::vector<std::string> args) { return Run(app, std::move(args)); }

    // args is taken by value, so replacing "{root}" (6 characters) edits copies only. argv points
    // into those strings, which live until this function returns, past the call to Run.
    RunResult Run(ConverterApplication& application, std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) {
            for (std::size_t at; (at = a.find("{root}")) != std::string::npos;) {
                a.replace(at, 6, root.string());
            }
            argv.push_back(a.data());
        }
        std::ostringstream out, err;
        // Both streams are restored on the exception path too. A throwing Run, as in
        // OutputFolderWithoutParentIsAFileSystemError, must not leave std::cout and std::cerr
        // writing into string streams that are about to be destroyed.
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

    // Paths as the application takes and records them, so they can be compared with recorded
    // calls.
    std::u16string U(const fs::path& p) { return p.u16string(); }

    fs::path root;
    RecordingBcfToEmd bcfToEmd;
    RecordingEmdToBcf emdToBcf;
    FileSystem fileSystem;
    std::vector<std::u16string> opened;
    // The factory records every path it is asked to open. SingleFileIntoExistingFolder expects
    // exactly one open, for the EMD input, and none for the BCF job.
    ConverterApplication app{emdToBcf, &bcfToEmd, &fileSystem, [this](const std::u16string& path) {
                                 opened.push_back(path);
                                 return std::make_unique<FakeEmdFile>(path);
                             }};
};

// out is compared exactly after "{help}" and "{root}" are replaced. err is a substring check, and
// an empty err means standard error must stay empty.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;  // expected standard output, "{help}" for the options text
    std::string err;  // expected to be contained in standard error
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

// Built once per process by a static lambda. The empty factory is enough because --help converts
// nothing. The banner and blank line that --help prints first are cut off, so each case can write
// its own banner and whatever comes between it and the help.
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
        // On --help the banner is followed by a blank line, unlike parse errors, which is why the
        // Help cases write "\n\n{help}".
        return out.str().substr(std::string("Pellinor...\n\n").size());
    }();
    return help;
}

class CommandLineTest : public ConverterTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

// The same files are laid out for every case, though each case uses only some of them.
TEST_P(CommandLineTest, ExitCodeAndConsole) {
    Touch("in.bcf");
    Touch("in.emd");
    Touch("in.txt");
    Touch("custom.Det");
    fs::create_directories(root / "empty");
    // Cases are matched to test names by the name generator below, which also gives SetUp a
    // readable folder name.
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

// Ordering rules shown by these cases: --help wins over invalid values that have not yet been
// checked (-11), but an unknown option is a parse error even with --help (-10). A missing path
// without an extension in file mode is an output with an empty extension (-15). Banners end in
// "\n" only on parse errors.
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
    // The library's text quotes the argument: escaped.
    {"UnknownOptionWithEscapes",
     {"pellinor", "--bogus\x1b[2J\n"},
     -10,
     "Pellinor...\n{help}",
     "unrecognised option '--bogus\\x1b[2J\\x0a'\n"},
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

// The generator returns the case name so that listings and SetUp's folder name show it instead of
// an index.
INSTANTIATE_TEST_SUITE_P(Pellinor, CommandLineTest, ::testing::ValuesIn(kCommandLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The help must start with "Options:", list every option in its printed form, and keep each line
// to 80 characters or fewer.
TEST_F(ConverterTest, HelpLayout) {
    const std::string help = HelpText();
    // rfind with position 0 can only match at the start, so comparing the result with 0 tests for
    // a prefix.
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

// Option values travel through parsing into the BcfReadOptions handed to the converter. Here the
// second microscope name gives 1, the second detector name gives 1, and "-a 20" gives 20 kV.
TEST_F(ConverterTest, OptionValuesReachTheJob) {
    Touch("in.bcf");
    ASSERT_EQ(Run({"p", "-i", "{root}/in.bcf", "-o", "{root}/x.emd", "-m", "merrow", "-t", "ambrel",
                   "-a", "20"})
                  .code,
              0);
    ASSERT_EQ(bcfToEmd.calls.size(), 1u);
    EXPECT_EQ(bcfToEmd.calls[0].input, U(root / "in.bcf"));
    EXPECT_EQ(bcfToEmd.calls[0].output, U(root / "x.emd"));
    EXPECT_EQ(bcfToEmd.calls[0].options.microscope, 1);
    EXPECT_EQ(bcfToEmd.calls[0].options.detectorType, 1);
    EXPECT_EQ(bcfToEmd.calls[0].options.accelerationKV, 20);
}

// Each value is fed to both parsers. An empty value is accepted and leaves the default, and a
// refused value leaves the output unchanged. Matching is exact: a change of case or a trailing
// space is refused with kExitInvalidValue.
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
        // Starting detector at 2 shows that the empty value and every refusal leave it alone.
        // Starting microscope at 0 cannot tell a refusal from a match of the first name.
        int microscope = 0, detector = 2;
        EXPECT_EQ(ParseMicroscope(c.value, microscope), c.microscopeCode) << c.value;
        EXPECT_EQ(microscope, c.microscope) << c.value;
        EXPECT_EQ(ParseDetectorType(c.value, detector), c.detectorCode) << c.value;
        EXPECT_EQ(detector, c.detector) << c.value;
    }
}

// A whole number of kV and nothing else: a value with more text, or in
// another form, is refused naming it, never read as its leading digits.
TEST(ValueParsers, Acceleration) {
    // A sign is allowed, so "+300" and "-0" are read and "-0" gives 0. INT_MAX is the largest
    // accepted value, and one more is refused as too large. A negative value has a refusal text of
    // its own. Each refusal expects kv to be 0 even though the loop starts it at -1, so the parser
    // writes 0 when it refuses.
    const struct {
        const char* value;
        int code, kv;
        const char* refusal;
    } cases[] = {
        {"", 0, 0, ""},
        {"20", 0, 20, ""},
        {"+300", 0, 300, ""},
        {"0", 0, 0, ""},
        {"-0", 0, 0, ""},
        {"2147483647", 0, 2147483647, ""},
        {"20kV", -13, 0, "-a: '20kV' is not a number of kV"},
        {"7x", -13, 0, "-a: '7x' is not a number of kV"},
        {"1e3", -13, 0, "-a: '1e3' is not a number of kV"},
        {"  7", -13, 0, "-a: '  7' is not a number of kV"},
        {"7 ", -13, 0, "-a: '7 ' is not a number of kV"},
        {"7.5", -13, 0, "-a: '7.5' is not a number of kV"},
        {"kV", -13, 0, "-a: 'kV' is not a number of kV"},
        {"-", -13, 0, "-a: '-' is not a number of kV"},
        {"-5", -13, 0, "-a of -5 kV: the primary energy must be a finite number of at least 0 kV"},
        {"2147483648", -13, 0, "-a: '2147483648' is more kV than a BCF file can give"},
        {"99999999999999999999999", -13, 0,
         "-a: '99999999999999999999999' is more kV than a BCF file can give"},
    };
    for (const auto& c : cases) {
        // -1 is a start value that no case expects, so the test sees whether the parser wrote kv
        // at all.
        int kv = -1;
        std::string refusal;
        EXPECT_EQ(ParseAcceleration(c.value, kv, refusal), c.code) << c.value;
        EXPECT_EQ(kv, c.kv) << c.value;
        EXPECT_EQ(refusal, c.refusal) << c.value;
    }
}

// The refusal goes to standard output after the banner, not to standard error, and no conversion
// is attempted.
TEST_F(ConverterTest, AccelerationThatIsNoNumberIsRefused) {
    Touch("in.bcf");
    const RunResult r = Run({"p", "-i", "{root}/in.bcf", "-o", "{root}/x.emd", "-a", "kV"});
    EXPECT_EQ(r.code, -13);
    EXPECT_EQ(r.out, "Pellinor...\n-a: 'kV' is not a number of kV\n");
    EXPECT_TRUE(bcfToEmd.calls.empty());
}

// An existing folder as the output takes the input's name with the other extension. The second Run
// reuses the same application, so the run state set by the first run must not carry over. -u turns
// compression off. Only the EMD input is opened through the factory.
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

// All jobs of a tree write directly into the output folder, which the run creates. Matching goes
// by exact extension, so c.txt and A.BCF are not jobs and neither is reported. The folder named
// x.bcf is reported once on standard error but is still searched, so e.bcf inside it is converted.
TEST_F(ConverterTest, FolderTreeIsFlattenedInInputOrder) {
    Touch("tree/a.bcf");
    Touch("tree/b.emd");
    Touch("tree/c.txt");
    Touch("tree/A.BCF");
    Touch("tree/sub/deeper/d.bcf");
    Touch("tree/x.bcf/e.bcf");  // a folder with a BCF name is no job, but it is searched
    const RunResult r = Run({"p", "-i", "{root}/tree", "-o", "{root}/out", "-V"});
    EXPECT_TRUE(fs::is_directory(root / "out"));

    std::vector<std::pair<std::u16string, std::u16string>> bcfJobs;
    for (const auto& c : bcfToEmd.calls) bcfJobs.emplace_back(c.input, c.output);
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {U(root / "tree/a.bcf"), U(root / "out/a.emd")},
        {U(root / "tree/sub/deeper/d.bcf"), U(root / "out/d.emd")},
        {U(root / "tree/x.bcf/e.bcf"), U(root / "out/e.emd")},
    };
    EXPECT_EQ(bcfJobs, expected);
    ASSERT_EQ(emdToBcf.calls.size(), 1u);
    EXPECT_EQ(emdToBcf.calls[0].output, U(root / "out/b.bcf"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err,
              "Skipped, not a regular file: " + (root / "tree/x.bcf").string() + " (a folder)\n");
    // Verbose lines in ascending input order: a.bcf, b.emd, sub/deeper/d.bcf, x.bcf/e.bcf.
    const auto pos = [&](const char* name) { return r.out.find(root.string() + "/tree/" + name); };
    EXPECT_LT(pos("a.bcf"), pos("b.emd"));
    EXPECT_LT(pos("b.emd"), pos("sub/deeper/d.bcf"));
    EXPECT_LT(pos("sub/deeper/d.bcf"), pos("x.bcf/e.bcf"));
}

// A missing parent of the output folder escapes Run as std::filesystem::error rather than becoming
// an exit code. Run is called a second time because EXPECT_THROW discards the exception, and
// ExceptionText must turn it into what could not be done and where.
TEST_F(ConverterTest, OutputFolderWithoutParentIsAFileSystemError) {
    Touch("tree/a.bcf");
    EXPECT_THROW(Run({"p", "-i", "{root}/tree", "-o", "{root}/missing/out"}), fs::filesystem_error);
    try {
        Run({"p", "-i", "{root}/tree", "-o", "{root}/missing/out"});
    } catch (const fs::filesystem_error& e) {
        // What the console says of it: what could not be done, and where.
        EXPECT_EQ(ExceptionText(e), "Cannot create the folder " + (root / "missing/out").string() +
                                        ": No such file or directory");
    }
}

// Library texts said as what could not be done; outside text in them
// escaped.
TEST(ExceptionTextTest, SaysWhatCouldNotBeDone) {
    // FileSystemError texts name their verb and escape the path. A library filesystem_error for an
    // operation that is not mapped becomes the generic "Cannot use". Other texts pass through with
    // control bytes shown as \xNN escapes, and plain texts stay unchanged.
    const auto denied = std::make_error_code(std::errc::permission_denied);
    EXPECT_EQ(ExceptionText(FileSystemError(FileSystemVerb::kExamine, "in/a\x1b.bcf", EACCES)),
              "Cannot examine in/a\\x1b.bcf: Permission denied");
    EXPECT_EQ(ExceptionText(FileSystemError(FileSystemVerb::kRemove, "x", EACCES)),
              "Cannot remove x: Permission denied");
    EXPECT_EQ(ExceptionText(fs::filesystem_error("copy", denied)), "Cannot use: Permission denied");
    EXPECT_EQ(ExceptionText(std::bad_alloc()), "not enough memory");
    EXPECT_EQ(ExceptionText(std::runtime_error("kind \"A\x1b[2J\n\"")), "kind \"A\\x1b[2J\\x0a\"");
    EXPECT_EQ(ExceptionText(std::invalid_argument("invalid stoi argument")),
              "invalid stoi argument");
}

// Two inputs with the same name in different folders map to one output name. The first job in
// input order converts, and the later one fails naming the first. The exit code 1 is the count of
// failed jobs.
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

// The same tree gives two jobs with the real file system and one collision with
// CaseFoldingFileSystem. Collisions therefore come from Identity of the injected file system, not
// from comparing strings. The second application shares the recorder, so its calls are cleared
// first.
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

// One file, however it is spelled: links, "..", hard links; a path that does
// not exist yet goes by its nearest existing parent's canonical form.
TEST_F(ConverterTest, IdentityIsTheFileNotItsSpelling) {
    Touch("data/a.bcf");
    Touch("data/b.emd");
    fs::create_directory_symlink("data", root / "link");
    fs::create_hard_link(root / "data/a.bcf", root / "hard.bcf");
    fs::create_symlink("a.bcf", root / "data/to_a.bcf");
    const std::vector<std::vector<std::string>> sameFile = {
        {"data/a.bcf", "link/a.bcf", "data/../data/a.bcf", "hard.bcf", "data/to_a.bcf",
         "link//./to_a.bcf"},
        {"data/b.emd", "link/b.emd"},
        {"data/new.emd", "link/new.emd", "data/./new.emd", "link/none/../new.emd"},
        {"data/deeper/new.emd", "link/deeper/new.emd"},
        {"data/A.bcf"},  // names differ in case: another file here
    };
    // Every spelling in a group must give the key of its first spelling. Inserting each group's
    // key into a set makes sure no two groups share a key.
    FileSystem fileSystem;
    std::set<std::u16string> keys;
    for (const auto& group : sameFile) {
        const std::u16string key = fileSystem.Identity(U(root / group[0]));
        for (const std::string& spelling : group) {
            EXPECT_EQ(fileSystem.Identity(U(root / spelling)), key) << spelling;
        }
        EXPECT_TRUE(keys.insert(key).second) << group[0] << " is the file of another group";
    }
    // Relative to the working folder, and with nothing on disk at all.
    EXPECT_EQ(fileSystem.Identity(u"/nowhere_at_all//y/../z.emd"),
              fileSystem.Identity(u"/nowhere_at_all/z.emd"));
    EXPECT_EQ(fileSystem.Identity(u"c.emd"), fileSystem.Identity(U(fs::current_path() / "c.emd")));
}

// The walk: every name with what it is, links followed, each folder entered
// once by the shortest way, the output folder not entered, names that are not
// UTF-8 kept byte for byte.
TEST_F(ConverterTest, WalkEntersEachFolderOnceAndNamesEveryKind) {
    Touch("t/a/x.bcf");
    Touch("t/b/y.emd");
    Touch("t/out/old.emd");
    std::ofstream(root / "t" / std::string("bad\xff.bcf")) << "x";
    fs::create_directories(root / "t/x.bcf");
    fs::create_directory_symlink("../b", root / "t/a/to_b");
    fs::create_directory_symlink("../a", root / "t/b/to_a");
    fs::create_directory_symlink(".", root / "t/self");
    fs::create_symlink("missing.emd", root / "t/d.emd");
    fs::create_symlink("loop.bcf", root / "t/loop.bcf");
    ASSERT_EQ(::mkfifo((root / "t/p.bcf").c_str(), 0600), 0);

    FileSystem fileSystem;
    std::vector<std::pair<std::string, EntryKind>> seen;
    for (const FolderEntry& e : fileSystem.RecursiveFileList(U(root / "t"), U(root / "t/out"))) {
        // Strips the root plus "/t/" (three characters) so entries compare by their place in the
        // tree.
        seen.emplace_back(EscapedText(e.path).substr(root.string().size() + 3), e.kind);
    }
    using K = EntryKind;
    const std::vector<std::pair<std::string, EntryKind>> expected = {
        {"a", K::kFolder},
        {"b", K::kFolder},
        {"bad\\xff.bcf", K::kRegularFile},
        {"d.emd", K::kDanglingLink},
        {"loop.bcf", K::kDanglingLink},
        {"out", K::kFolder},
        {"p.bcf", K::kFifo},
        {"self", K::kFolder},
        {"x.bcf", K::kFolder},
        {"a/to_b", K::kFolder},
        {"a/x.bcf", K::kRegularFile},
        {"b/to_a", K::kFolder},
        {"b/y.emd", K::kRegularFile},
    };
    EXPECT_EQ(seen, expected);

    // The escaped path names the file on disk and builds an output name.
    const std::vector<FolderEntry> top = fileSystem.RecursiveFileList(U(root / "t/a"), u"");
    // Index 2 is the name with the byte that is not UTF-8, placed third after a and b as in the
    // expected list above.
    const auto bad = fileSystem.RecursiveFileList(U(root / "t"), U(root / "t"))[2].path;
    EXPECT_TRUE(HasEscapedBytes(bad));
    EXPECT_FALSE(HasEscapedBytes(U(root / "t/a/x.bcf")));
    // The escaped form is also a path: it finds the file on disk again and swaps extensions like
    // any other name.
    EXPECT_TRUE(fileSystem.is_regular_file(bad));
    EXPECT_EQ(EscapedText(fileSystem.FileName(fileSystem.ReplaceExtension(bad, u".emd"))),
              "bad\\xff.emd");
    // The output folder is searched when it is the walked folder itself.
    EXPECT_EQ(fileSystem.RecursiveFileList(U(root / "t/out"), U(root / "t/out")).size(), 1u);
    // From a: to_b, x.bcf, then b through to_b; its to_a leads back to the start.
    EXPECT_EQ(top.size(), 4u);
}

// Names of every kind of malformed UTF-8 keep their bytes through the walk:
// each path names its file again, and shows the bytes that are no text.
TEST_F(ConverterTest, NamesThatAreNotUtf8KeepTheirBytes) {
    const struct {
        std::string name, shown;
        bool escaped;
    } cases[] = {
        {"ok\xc3\xa4.bcf", "ok\xc3\xa4.bcf", false},
        {"\xf0\x9f\x94\xac.bcf", "\xf0\x9f\x94\xac.bcf", false},
        {"lead\xc3"
         "A.bcf",
         "lead\\xc3"
         "A.bcf",
         true},
        {"cut\xe2\x82.bcf", "cut\\xe2\\x82.bcf", true},
        {"overlong\xc0\xaf.bcf", "overlong\\xc0\\xaf.bcf", true},
        {"surrogate\xed\xa0\x80.bcf", "surrogate\\xed\\xa0\\x80.bcf", true},
        {"beyond\xf4\x90\x80\x80.bcf", "beyond\\xf4\\x90\\x80\\x80.bcf", true},
        {"\xff\xfe.bcf", "\\xff\\xfe.bcf", true},
    };
    fs::create_directories(root / "names");
    for (const auto& c : cases) std::ofstream(root / "names" / c.name) << c.name;
    FileSystem fileSystem;
    const std::vector<FolderEntry> entries = fileSystem.RecursiveFileList(U(root / "names"), u"");
    ASSERT_EQ(entries.size(), std::size(cases));
    std::set<std::string> shown;
    for (const FolderEntry& e : entries) {
        const std::string name = EscapedText(fileSystem.FileName(e.path));
        shown.insert(name);
        const auto c = std::find_if(std::begin(cases), std::end(cases),
                                    [&](const auto& k) { return k.shown == name; });
        ASSERT_NE(c, std::end(cases)) << name;
        EXPECT_EQ(HasEscapedBytes(e.path), c->escaped) << name;
        EXPECT_TRUE(fileSystem.is_regular_file(e.path)) << name;
        EXPECT_EQ(fileSystem.Extension(e.path), u".bcf") << name;
    }
    // The set must end up as big as the table, so no two names are shown the same way.
    EXPECT_EQ(shown.size(), std::size(cases));
}

// Past PATH_MAX the walk goes on, the file's status is known, and the file
// opens through its descriptor; a FIFO there fails at once instead of
// blocking.
TEST_F(ConverterTest, PathsPastPathMax) {
    fs::create_directories(root / "t");
    const fs::path file =
        Norwel::PellinorLib::Testing::WriteDeepFile(root / "t", "deep.bcf", "deep bytes");
    // The helper must place the file past PATH_MAX, otherwise this test would only repeat the
    // ordinary cases.
    ASSERT_GT(file.native().size(), std::size_t(PATH_MAX));
    const fs::path fifo = file.parent_path() / "p.emd";
    FileSystem fileSystem;
    const std::vector<FolderEntry> entries = fileSystem.RecursiveFileList(U(root / "t"), u"");
    ASSERT_FALSE(entries.empty());
    // The deepest file comes last in the walk, after every folder above it.
    EXPECT_EQ(entries.back().path, U(file));
    EXPECT_EQ(entries.back().kind, EntryKind::kRegularFile);
    for (const FolderEntry& e : entries) {
        EXPECT_EQ(e.error, 0) << EscapedText(e.path).substr(0, 80);
    }
    EXPECT_TRUE(fileSystem.exists(U(file)));
    EXPECT_TRUE(fileSystem.is_regular_file(U(file)));
    // The FIFO does not exist yet. It is made further down, inside the deep folder.
    EXPECT_FALSE(fileSystem.exists(U(fifo)));
    EXPECT_NE(fileSystem.Identity(U(file)), fileSystem.Identity(U(file.parent_path())));
    {
        // OpenableName provides a /proc/self/fd/ name for the file, which opens despite the full
        // path being too long. The scope closes it before the FIFO part.
        const OpenableName name(U(file));
        EXPECT_EQ(name.Name().substr(0, 14), u"/proc/self/fd/");
        std::ifstream in(fs::path(name.Name()));
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "deep bytes");
    }
    // A FIFO put there, made relative to its folder.
    {
        // The deep folder cannot be opened by its path, so this descends one folder at a time with
        // openat until an open fails, and keeps the last folder it reached.
        Norwel::Linux::UniqueFd deepest(::open((root / "t").c_str(), O_RDONLY | O_DIRECTORY));
        for (int next; (next = ::openat(deepest.Get(), std::string(250, 'd').c_str(),
                                        O_RDONLY | O_DIRECTORY)) >= 0;) {
            deepest.Reset(next);
        }
        ASSERT_EQ(::mkfifoat(deepest.Get(), "p.emd", 0600), 0);
    }
    EXPECT_TRUE(fileSystem.exists(U(fifo)));
    // Opening the FIFO must throw at once instead of blocking while waiting for a writer.
    EXPECT_THROW(OpenableName{U(fifo)}, std::runtime_error);
    const Norwel::Linux::UniqueFd top(::open((root / "t").c_str(), O_RDONLY | O_DIRECTORY));
    // The deep tree is removed through a descriptor before TearDown runs.
    Norwel::PellinorLib::Testing::RemoveDeepFolders(top.Get());
}

// Valid text comes out as UTF-8. A code unit in the 0xDC80 to 0xDCFF range stands for one raw byte
// and is shown as \xNN, so 0xDCFF gives \xff. Control characters, including U+0085, are escaped
// byte by byte, while U+00A0 is kept. A lone high surrogate is not counted as an escaped byte.
TEST(FileSystemTest, EscapedText) {
    EXPECT_EQ(EscapedText(u"plain/\u00C4.bcf"), "plain/\xC3\x84.bcf");
    EXPECT_EQ(EscapedText(std::u16string(u"a") + char16_t(0xDCFF) + u"b"), "a\\xffb");
    // Controls in a name move nothing on the console.
    EXPECT_EQ(EscapedText(u"a\x1b[2J\n\u0085\u00A0b"), "a\\x1b[2J\\x0a\\xc2\\x85\xC2\xA0"
                                                       "b");
    EXPECT_EQ(EscapedText(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a\xEF\xBF\xBD"
                                                                           "b");
    EXPECT_FALSE(HasEscapedBytes(u"\U0001F52C"));
    EXPECT_TRUE(HasEscapedBytes(std::u16string(1, char16_t(0xDC80))));
}

// Output and input are the same folder, so a.bcf and a.emd would each overwrite the other's input.
// Both jobs fail (exit code 2) and nothing converts. In single-file mode, an output spelled
// through ".." is still found to be the input, and the file stays on disk.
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

// Runs what on a thread; when it has not ended after a generous bound it
// is blocked on the FIFO: a writer lets it go and the test fails.
template <class What>
auto EndsAlthoughAFifo(const fs::path& fifo, What what) {
    auto result = std::async(std::launch::async, [&] {
        Norwel::ComInitializer com(COINIT_MULTITHREADED);
        return what();
    });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        {  // a writer come and gone: the blocked reader opens and reads its end
            const Norwel::Linux::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        }
        result.wait();
        ADD_FAILURE() << "blocked on the FIFO " << fifo;
    }
    return result.get();
}

// A job's input that became a FIFO after planning fails at once on both
// roads, through the real readers, and so does a FIFO as the detector-data
// file: they open without blocking and look at what they opened.
TEST_F(ConverterTest, InputReplacedByAFifoFailsItsJobWithoutBlocking) {
    Norwel::PellinorLib::BcfToPellinor realBcfToEmd;
    Norwel::PellinorLib::EmdToBcfConverter realEmdToBcf;
    ConverterApplication real{realEmdToBcf, &realBcfToEmd, &fileSystem,
                              [](const std::u16string& path) {
                                  return Norwel::EmdFileStorage::CreateEmdFile(path, "Test", "1");
                              }};
    for (const char* name : {"p.bcf", "p.emd"}) {
        const fs::path fifo = root / name;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const bool toEmd = fs::path(name).extension() == ".bcf";
        const ConversionJob job{
            U(fifo), U(root / (toEmd ? "x.emd" : "x.bcf")), u"", toEmd ? kBcfToEmd : kEmdToBcf, {}};
        EXPECT_EQ(EndsAlthoughAFifo(fifo, [&] { return real.RunJob(job); }), kJobFailed) << name;
        EXPECT_FALSE(fs::exists(job.output)) << name;
    }
    const fs::path det = root / "fifo.det";
    ASSERT_EQ(::mkfifo(det.c_str(), 0600), 0);
    const std::string text = EndsAlthoughAFifo(det, [&] {
        try {
            Norwel::Imaging::Spectrum::ReadDetectorData(U(det));
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("read");
    });
    EXPECT_EQ(text, "Can't read detector data file '" + det.string() + "'");
}

// b.bcf fails and a and c still run. The exit code counts the failure. Without -V nothing is
// printed for it, and with -V the line is the input, ": ", and the exception text.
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
    // A failure line of a folder run starts with its input.
    const std::string b = (root / "tree/b.bcf").string();
    EXPECT_EQ(verbose.err, b + ": conversion failed: " + b + "\n");
}

// An ATL exception, or memory running out, fails its job with a text of
// its own, and the run goes on.
TEST_F(ConverterTest, AtlExceptionOrNoMemoryFailsOneJobNotTheRun) {
    Touch("tree/a.bcf");
    Touch("tree/b.bcf");
    // A member pointer chooses which failure set of the recorder gets a.bcf. All three sets are
    // cleared each round, so only one kind of failure is active at a time.
    struct Case {
        std::set<std::u16string> RecordingBcfToEmd::*failing;
        std::string err;
    };
    const Case cases[] = {
        {&RecordingBcfToEmd::atlFailing,
         (root / "tree/a.bcf").string() + ": ATL exception: HRESULT 8007000E\n"},
        {&RecordingBcfToEmd::memoryFailing,
         (root / "tree/a.bcf").string() + ": not enough memory for the conversion\n"},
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

// 256 failed jobs would be reported as status 0 modulo 256, which reads as success. The count is
// capped at kMaxFailedJobsExitCode. 256 - 18 = 238 is how the lowest fixed code, -18, is reported,
// so the cap stays below all fixed codes.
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

// The argument is a UTF-8 path with characters outside ASCII. The recorded input must name the
// same file, and the output built in UTF-16 must keep that name with .emd in place of .bcf.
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
