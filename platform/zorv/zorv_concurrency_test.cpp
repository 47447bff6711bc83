/*
 * Exercises the engine end to end: worker priority taken from the settings, task results and
 * exceptions delivered through futures, refusal after finish or with a missing folder, and exit()
 * during a run.
 */
#include "platform/zorv/zorv.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

TEST(Zorv, RunsTasksOnWorkersAtTheSettingsPriorityUntilFinished) {
    // Set before init, because the workers read the priority only when they start.
    zorv::globalSettings().setThreadPriority(-1);
    zorv::init(std::filesystem::temp_directory_path().string());
    ASSERT_TRUE(zorv::isRunning());
    EXPECT_GE(zorv::workerCount(), 1u);
    EXPECT_THROW(zorv::init(std::filesystem::temp_directory_path().string()), std::runtime_error);

    std::atomic<int> done{0};
    std::atomic<int> niceValue{-100};
    std::vector<std::future<void>> results;
    for (int i = 0; i < 32; ++i) {
        results.push_back(zorv::submit([&] {
            niceValue = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
            ++done;
        }));
    }
    for (auto& result : results) {
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    }
    EXPECT_EQ(32, done);
    // Priority -1 maps to nice 5, so any worker's reading is above 0; niceValue holds whichever
    // task wrote last.
    EXPECT_GT(niceValue, 0);  // below normal

    auto failing = zorv::submit([] { throw std::runtime_error("task failed"); });
    // The packaged task keeps the exception, and get() rethrows it on this thread.
    EXPECT_THROW(failing.get(), std::runtime_error);

    zorv::finish();
    EXPECT_FALSE(zorv::isRunning());
    EXPECT_THROW(zorv::submit([] {}), std::runtime_error);
    zorv::finish();  // a second end does nothing
    // Resets the shared setting so later engines in this process start at normal priority.
    zorv::globalSettings().setThreadPriority(0);
}

// exit() while the engine runs: from the main thread with a worker busy, and
// from inside a task.  The process ends with that code, not with terminate.
TEST(ZorvExit, ExitDuringARunEndsWithItsCode) {
    // The threadsafe style re-runs the test binary in the child instead of forking this
    // multithreaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Every worker busy for a moment, more work queued behind it: exit waits
    // for the running tasks only.
    const auto busyThenExit = [] {
        zorv::init(std::filesystem::temp_directory_path().string());
        std::atomic<std::size_t> started{0};
        for (std::size_t i = 0; i < zorv::workerCount(); ++i) {
            zorv::submit([&] {
                ++started;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            });
        }
        // Waits until every worker holds a task, so the 32 long tasks stay queued behind them.
        while (started < zorv::workerCount()) {
            std::this_thread::yield();
        }
        for (int i = 0; i < 32; ++i) {
            zorv::submit([] { std::this_thread::sleep_for(std::chrono::seconds(60)); });
        }
        // The queued 60-second tasks are dropped at exit and only the 200 ms ones finish, so the
        // time check below holds well under 30 s.
        std::exit(5);
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(busyThenExit(), testing::ExitedWithCode(5), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    const auto exitInATask = [] {
        zorv::init(std::filesystem::temp_directory_path().string());
        // The worker that calls exit() finds itself in Stop and is detached instead of joined.
        zorv::submit([] { std::exit(7); });
        std::this_thread::sleep_for(std::chrono::seconds(30));
    };
    EXPECT_EXIT(exitInATask(), testing::ExitedWithCode(7), "");
}

TEST(Zorv, InitRefusesAMissingResourceFolder) {
    EXPECT_THROW(zorv::init("/nonexistent/zorv/resources"), std::runtime_error);
    EXPECT_FALSE(zorv::isRunning());
}

}  // namespace
