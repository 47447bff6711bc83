// The pellinor program cut by a signal, or failing under the limits a shared
// machine puts on a process: it leaves nothing but the old output, never
// crashes, and says why.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "com_helpers/com_initializer.h"
#include "converter/testing/pellinor_process.h"
#include "converter/testing/pellinor_testing.h"
#include "platform/linux/unique_fd.h"
#include "platform/vaultric/testing/emd_test_files.h"

namespace Norwel::PellinorLib {
namespace {

namespace fs = std::filesystem;
using Norwel::EmdFileStorage::Testing::TemporaryFolder;
using namespace Norwel::PellinorLib::Testing;
using namespace std::chrono_literals;

// Users no other test runs as; the thread-limit test has its own, as a
// process limit counts the threads of all the user's processes, and ctest
// runs the cases side by side.
constexpr int kOtherUser = 45045;
constexpr int kThreadLimitUser = 45046;
constexpr auto kLimit = 120s;

const char* Setpriv() {
    return fs::exists("/usr/bin/setpriv") ? "/usr/bin/setpriv" : "/bin/setpriv";
}

std::string ReadBytes(const fs::path& path) { return ReadText(path); }

std::u16string Wide(const fs::path& p) { return p.u16string(); }

mode_t Mode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void OwnTree(const fs::path& root, int user) {
    ASSERT_EQ(::chown(root.c_str(), user, user), 0);
    for (const auto& e : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::chown(e.path().c_str(), user, user), 0) << e.path();
}

// The program as another user through setpriv, with the limits a shell
// command sets first.  LeakSanitizer needs a thread of its own at exit,
// which a thread limit refuses.
ProcessResult AsOtherUser(const std::string& limits, const std::vector<std::string>& args,
                          const fs::path& folder, int user = kOtherUser) {
    std::string command = limits + " exec " + Setpriv() + " --reuid=" + std::to_string(user) +
                          " --regid=" + std::to_string(user) + " --clear-groups -- " +
                          PELLINOR_PROGRAM;
    for (const std::string& a : args) command += " '" + a + "'";
    return RunProcess("/usr/bin/env", {"ASAN_OPTIONS=detect_leaks=0", "/bin/bash", "-c", command},
                      folder, kLimit);
}

class PellinorFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::getuid() != 0) GTEST_SKIP() << "limits and other users need root";
    }

    fs::path Path() const { return folder_.Path(); }

    Norwel::ComInitializer com_{COINIT_MULTITHREADED};
    TemporaryFolder folder_;
};

// A signal once the temporary file exists: the run ends with the shell's
// code for it, the temporary file is gone and the old output is as it was,
// on both roads.
TEST_F(PellinorFailureTest, SignalWhileSavingLeavesOnlyTheOldOutput) {
    // Large enough that each road's save takes a while after its temporary
    // file appears.
    const TestMap map = MakeTestMap(128, 128, 451, {u"HAADF"});
    WriteTestBcf(Wide(Path() / "map.bcf"), map);
    ASSERT_EQ(RunProcess(PELLINOR_PROGRAM, {"map.bcf", "map.emd"}, Path(), kLimit).exitCode, 0);
    const std::string old = "the old output, not a map";

    // Names of 255 bytes: the writers cut their temporary names to fit.
    const std::string longEmd = std::string(251, 'e') + ".emd";
    const std::string longBcf = std::string(251, 'b') + ".bcf";
    struct Case {
        const char* input;
        std::string output;
        int signal;
    };
    for (const Case& c : {Case{"map.bcf", "out.emd", SIGTERM}, Case{"map.bcf", "out.emd", SIGINT},
                          Case{"map.bcf", "out.emd", SIGHUP}, Case{"map.bcf", longEmd, SIGTERM},
                          Case{"map.emd", "out.bcf", SIGTERM}, Case{"map.emd", "out.bcf", SIGINT},
                          Case{"map.emd", "out.bcf", SIGHUP}, Case{"map.emd", longBcf, SIGTERM}}) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output + ", signal " +
                     std::to_string(c.signal));
        const std::set<std::string> before{"map.bcf", "map.emd", c.output};
        std::ofstream(Path() / c.output, std::ios::binary) << old;
        // The temporary file's creation is seen as it happens, by a thread
        // that runs ahead of the others where the system allows it.
        const Norwel::Linux::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_GE(watch.Get(), 0);
        ASSERT_GE(::inotify_add_watch(watch.Get(), Path().c_str(), IN_CREATE), 0);
        sched_param priority{};
        priority.sched_priority = 1;
        const bool ahead = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
        // Uncompressed, the BCF road's save writes longer after its file appears.
        const bool toBcf = c.output.size() > 4 && c.output.substr(c.output.size() - 4) == ".bcf";
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sched_param normal{};
            ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal);
            ::chdir(Path().c_str());
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(PELLINOR_PROGRAM, PELLINOR_PROGRAM, toBcf ? "-u" : "-V", c.input,
                    c.output.c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        bool sent = false;
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        alignas(inotify_event) char events[4096];
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                FAIL() << "pellinor did not end in time";
            }
            pollfd ready{watch.Get(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            const ssize_t n = ::read(watch.Get(), events, sizeof events);
            std::string created;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                const std::string name = e->len > 0 ? e->name : "";
                if (!name.empty() && !before.count(name) && name.rfind(".pellinor.", 0) != 0)
                    created = name;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
            // The run is stopped there, so the signal comes while the
            // temporary file surely exists.
            if (!sent && !created.empty()) {
                ::kill(pid, SIGSTOP);
                ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
                ASSERT_TRUE(WIFSTOPPED(status));
                ASSERT_TRUE(fs::exists(Path() / created))
                    << "the run renamed its output before it was stopped";
                ::kill(pid, c.signal);
                ::kill(pid, SIGCONT);
                sent = true;
            }
        }
        if (ahead) {
            sched_param normal{};
            ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal);
        }
        ASSERT_TRUE(sent) << "the run ended before its temporary file was seen";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
        EXPECT_EQ(FolderNames(Path()), before);
        EXPECT_EQ(ReadBytes(Path() / c.output), old);
        fs::remove(Path() / c.output);
    }
}

// Writes refused with EFBIG (a file-size limit, SIGXFSZ ignored as a shell
// may): the job fails with exit 1 and the reason, at once and not at exit;
// in a folder run the map that fits converts and the code counts the other.
TEST_F(PellinorFailureTest, FileSizeLimitFailsTheJobNotTheProcess) {
    const TestMap big = MakeTestMap(24, 16, 452);
    const TestMap small = MakeTestMap(1, 1, 453, {});
    WriteTestBcf(Wide(Path() / "big.bcf"), big);
    ASSERT_EQ(RunProcess(PELLINOR_PROGRAM, {"big.bcf", "big.emd"}, Path(), kLimit).exitCode, 0);
    ASSERT_GT(fs::file_size(Path() / "big.emd"), 64u << 10);
    const std::string old = "old";
    const std::string limit = "trap '' XFSZ; ulimit -f 64;";
    for (const auto& [input, output, reason] :
         {std::tuple{"big.bcf", "out.emd",
                     "out.emd\", /Features/0/SpectrumImage: cannot save in the folder \".\": "
                     "File too large"},
          std::tuple{"big.emd", "out.bcf", "Cannot save out.bcf: File too large"}}) {
        SCOPED_TRACE(output);
        std::ofstream(Path() / output) << old;
        OwnTree(Path(), kOtherUser);
        const ProcessResult r = AsOtherUser(limit, {"-V", input, output}, Path());
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(ReadBytes(Path() / output), old);
        EXPECT_EQ(FolderNames(Path()), (std::set<std::string>{"big.bcf", "big.emd", output}));
        fs::remove(Path() / output);
    }

    fs::create_directories(Path() / "in");
    fs::rename(Path() / "big.bcf", Path() / "in" / "big.bcf");
    WriteTestBcf(Wide(Path() / "in" / "small.bcf"), small);
    OwnTree(Path(), kOtherUser);
    const ProcessResult r = AsOtherUser(limit, {"in", "out"}, Path());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(FolderNames(Path() / "out"), (std::set<std::string>{"small.emd"}));
    EXPECT_EQ(
        FirstValueDifference(small.values, ReadEmd(Wide(Path() / "out" / "small.emd")).values),
        std::nullopt);
}

// The smallest process limit (threads of the user) under which the job
// converts, found by bisection; exit 1 and the message below it, no abort.
int SmallestThreadLimit(const std::vector<std::string>& args, const fs::path& folder) {
    int low = 1, high = 256;  // low fails, high converts
    while (high - low > 1) {
        const int mid = (low + high) / 2;
        const ProcessResult r =
            AsOtherUser("ulimit -u " + std::to_string(mid) + ";", args, folder, kThreadLimitUser);
        if (r.exitCode == 0) {
            high = mid;
        } else {
            EXPECT_EQ(r.exitCode, 1) << mid << r.out << r.err;
            EXPECT_NE(r.err.find("cannot start a thread"), std::string::npos) << mid << r.err;
            EXPECT_NE(r.err.find("Resource temporarily unavailable"), std::string::npos) << r.err;
            low = mid;
        }
    }
    return high;
}

TEST_F(PellinorFailureTest, ThreadLimitFailsTheJobsThatDoNotFit) {
    const TestMap map = MakeTestMap(6, 4, 454);
    fs::create_directories(Path() / "in");
    WriteTestBcf(Wide(Path() / "in" / "a.bcf"), map);
    ASSERT_EQ(RunProcess(PELLINOR_PROGRAM, {"in/a.bcf", "in/b.emd"}, Path(), kLimit).exitCode, 0);
    OwnTree(Path(), kThreadLimitUser);

    const int toEmd = SmallestThreadLimit({"-V", "in/a.bcf", "x.emd"}, Path());
    const int toBcf = SmallestThreadLimit({"-V", "in/b.emd", "x.bcf"}, Path());
    EXPECT_GT(toEmd, 1);
    EXPECT_GT(toBcf, 1);
    // A limit between the two: the folder run converts the job that fits.
    const int limit = std::min(toEmd, toBcf) + 1;
    ASSERT_LT(limit + 1, std::max(toEmd, toBcf)) << toEmd << " " << toBcf;
    const ProcessResult r = AsOtherUser("ulimit -u " + std::to_string(limit) + ";",
                                        {"-V", "in", "out"}, Path(), kThreadLimitUser);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string failed = toEmd < toBcf ? "in/b.emd" : "in/a.bcf";
    EXPECT_EQ(r.err.rfind(failed + ": cannot start a thread", 0), 0u) << r.err;
    EXPECT_EQ(FolderNames(Path() / "out"),
              (std::set<std::string>{toEmd < toBcf ? "a.emd" : "b.bcf"}));
}

// A replaced output keeps its mode on both roads.
TEST_F(PellinorFailureTest, ReplacedOutputKeepsItsMode) {
    const TestMap map = MakeTestMap(4, 3, 455);
    WriteTestBcf(Wide(Path() / "map.bcf"), map);
    ASSERT_EQ(RunProcess(PELLINOR_PROGRAM, {"map.bcf", "map.emd"}, Path(), kLimit).exitCode, 0);
    for (const auto& [input, output] : {std::pair{"map.bcf", "out.emd"}, {"map.emd", "out.bcf"}}) {
        SCOPED_TRACE(output);
        std::ofstream(Path() / output) << "old";
        fs::permissions(Path() / output, fs::perms::owner_read | fs::perms::owner_write);
        const ProcessResult r = RunProcess(PELLINOR_PROGRAM, {input, output}, Path(), kLimit);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(Mode(Path() / output), 0600u);
        EXPECT_NE(ReadBytes(Path() / output), "old");
    }
}

// An output folder the user may not write to: the line names the folder
// and the system's reason, on both roads.
TEST_F(PellinorFailureTest, ReadOnlyOutputFolderIsNamedWithTheReason) {
    const TestMap map = MakeTestMap(4, 3, 456);
    WriteTestBcf(Wide(Path() / "map.bcf"), map);
    ASSERT_EQ(RunProcess(PELLINOR_PROGRAM, {"map.bcf", "map.emd"}, Path(), kLimit).exitCode, 0);
    fs::create_directories(Path() / "locked");
    OwnTree(Path(), kOtherUser);
    fs::permissions(Path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    for (const auto& [input, output, line] :
         {std::tuple{"map.bcf", "locked/out.emd",
                     "EMD file \"locked/out.emd\", /: cannot save in the folder \"locked\": "
                     "Permission denied (H5Fcreate failed)\n"},
          std::tuple{"map.emd", "locked/out.bcf",
                     "Cannot save locked/out.bcf: Permission denied\n"}}) {
        SCOPED_TRACE(output);
        const ProcessResult r = AsOtherUser("", {"-V", input, output}, Path());
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.err, line);
        EXPECT_TRUE(fs::is_empty(Path() / "locked"));
    }
}

}  // namespace
}  // namespace Norwel::PellinorLib
