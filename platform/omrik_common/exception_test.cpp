/*
 * Tests the crash handler by letting each fatal signal happen in a forked child, so that the test
 * process survives, and then reading the report the child left behind. The child initialises
 * logging first because the handler writes its report into the folder of the initialised logging.
 * The Execute test runs in the test process itself, since an escaping exception does not end it.
 */
#include "platform/omrik_common/exception.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/omrik_common/logging.h"

namespace {

namespace fs = std::filesystem;
using Norwel::Omrik::Exception::Handler;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path MakeFolder() {
    char pattern[] = "/tmp/omrik_crash_XXXXXX";
    return ::mkdtemp(pattern);
}

// Runs the body in a child process; returns its wait status.
template <class Body>
int InChild(Body body) {
    // After the body returns, the child leaves through _exit(0), which skips atexit handlers and
    // the test framework's teardown, so a normal exit with 0 means no signal ended it.
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(Handler, AFatalSignalWritesAReportWithAStackTraceToTheLogFolder) {
    struct Case {
        int signal;
        const char* name;
    };
    for (const Case c :
         {Case{SIGSEGV, "SIGSEGV"}, Case{SIGABRT, "SIGABRT"}, Case{SIGFPE, "SIGFPE"}}) {
        const fs::path folder = MakeFolder();
        const int status = InChild([&] {
            Norwel::Omrik::Logger::Logging logging(folder.u16string(), u"app");
            logging.Initialize();
            // Every bit is set except bits 2 and 9, that is, every flag but kWriteMemoryDump and
            // kAskUser, so no dialog holds the child before it ends.
            Handler::SetFlags(0xFFFFFFFFFFFFFDFBull);
            Handler::Initialize();
            ::raise(c.signal);
        });
        // The handler ends the process with the signal itself, so the wait status must show that
        // same signal rather than an exit.
        ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
        EXPECT_EQ(c.signal, WTERMSIG(status));
        std::string report;
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_NE(std::string::npos, entry.path().filename().string().find("_crash_"));
            report = ReadAll(entry.path());
        }
        EXPECT_NE(std::string::npos, report.find(std::string("(") + c.name + ")")) << report;
        EXPECT_NE(std::string::npos, report.find("Stack:\n")) << report;
        fs::remove_all(folder);
    }
}

TEST(Handler, SignalsWhoseFlagIsOffAreLeftAlone) {
    const fs::path folder = MakeFolder();
    const int status = InChild([&] {
        Norwel::Omrik::Logger::Logging logging(folder.u16string(), u"app");
        logging.Initialize();
        Handler::SetFlags(Norwel::Omrik::Exception::kHandleSegmentationFault);
        Handler::Initialize();
        ::raise(SIGFPE);
    });
    // Ended by the signal's own action (or a sanitizer's), not by a report of ours.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Initialize makes the folder but no file, since no sinks were added, so an empty folder shows
    // that no report was written for SIGFPE.
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove_all(folder);
}

TEST(Handler, ExecuteReportsAnEscapingException) {
    bool ran = false;
    EXPECT_TRUE(Handler::Execute([&] { ran = true; }));
    EXPECT_TRUE(ran);
    // Both a std::exception and a thrown int count as escaping: Execute returns false instead of
    // letting either reach the test.
    EXPECT_FALSE(Handler::Execute([] { throw std::runtime_error("boom"); }));
    EXPECT_FALSE(Handler::Execute([] { throw 42; }));
}

}  // namespace
