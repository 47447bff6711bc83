/*
 * Tests MultiThreadedPool over several worker counts, failing jobs, nesting, progress,
 * cancellation, concurrent callers and worker lifetime, and SingleThreadedPool's order and
 * reports. Worker lifetime is checked by listing this process's threads under /proc/self/task
 * before and after a pool. RecordingReporter keeps every reported fraction under a mutex, as
 * workers report from several threads, and can turn cancelled after a set number of reports.
 * Failing runs are checked against what a debug-output recorder captured.
 */
#include "imaging/thread/multi_threaded_pool.h"
#include "imaging/thread/thread_pool.h"

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/system_info.h"
#include "platform/win32/testing/debug_output_recorder.h"

namespace {

using namespace Norwel::Imaging::Thread;

using DebugCapture = Norwel::Win32::DebugOutputRecorder;

// The threads of this process now, by their ids, as the kernel lists them.
std::set<long> ThreadsOfThisProcess() {
    std::set<long> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(std::stol(entry.path().filename().string()));
    return ids;
}

// Those listed now that were not in before.  A thread is listed from the
// moment it is started, so none is missed; one that was in before and ended
// meanwhile only leaves the list.
std::set<long> StartedSince(const std::set<long>& before) {
    std::set<long> started;
    for (long id : ThreadsOfThisProcess())
        if (before.count(id) == 0) started.insert(id);
    return started;
}

// The kernel lists a joined thread until it has reaped it, a moment later:
// waits for every one of ids to leave the list, for 10 s at most.
bool LeaveTheList(const std::set<long>& ids) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool listed = false;
        for (long id : ids)
            listed = listed || std::filesystem::exists("/proc/self/task/" + std::to_string(id));
        if (!listed) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
}

// Records what it is told; cancels once it has seen cancel_after reports.
class RecordingReporter : public ProgressReporter {
public:
    explicit RecordingReporter(int cancel_after = -1) : cancel_after_(cancel_after) {}
    bool IsCancelled() override {
        std::lock_guard lock(mutex_);
        // A negative cancel_after never cancels; 0 cancels before any report; 2 cancels once two
        // reports are in.
        return cancel_after_ >= 0 && int(reports_.size()) >= cancel_after_;
    }
    void ReportProgress(double fraction) override {
        std::lock_guard lock(mutex_);
        reports_.push_back(fraction);
    }
    std::vector<double> reports() {
        std::lock_guard lock(mutex_);
        // A copy, read under the lock, so the caller never races workers still reporting.
        return reports_;
    }

private:
    std::mutex mutex_;
    int cancel_after_;
    std::vector<double> reports_;
};

int HardwareCount() { return int(Norwel::Win32::GetActiveProcessorCount()); }

class PoolSizes : public ::testing::TestWithParam<int> {};

TEST_P(PoolSizes, RunsEveryIndexOnceOnItsWorkers) {
    MultiThreadedPool pool(GetParam());
    ASSERT_EQ(pool.GetThreadCount(), GetParam());
    // The test's own thread is none of the pool's workers.
    EXPECT_EQ(pool.GetCurrentThreadIndex(), -1);
    // A large range, one with a negative begin (42 indices), and a single index.
    for (IndexRange range : {IndexRange{0, 1000}, IndexRange{-37, 5}, IndexRange{3, 4}}) {
        std::vector<std::atomic<int>> hits(std::size_t(range.end - range.begin));
        std::atomic<bool> index_ok{true};
        pool.parallel(range, [&](int i, const ThreadInformation& info) {
            // The slot is the offset from begin: with begin -37, index -37 lands in slot 0.
            hits[std::size_t(i - range.begin)].fetch_add(1);
            // The worker index must lie in [0, count) and match what the pool reports from inside
            // the job.
            if (info.threadIndex < 0 || info.threadIndex >= GetParam() ||
                pool.GetCurrentThreadIndex() != info.threadIndex)
                index_ok = false;
        });
        for (auto& h : hits) EXPECT_EQ(h.load(), 1);
        EXPECT_TRUE(index_ok);
    }
}

// The last count is the machine's active processor count.
INSTANTIATE_TEST_SUITE_P(Counts, PoolSizes, ::testing::Values(1, 2, 4, HardwareCount()));

TEST(MultiThreadedPool, CountZeroOrLessUsesAtLeastOneWorker) {
    // Zero and negative counts both take the active processor count.
    EXPECT_EQ(MultiThreadedPool(0).GetThreadCount(), HardwareCount());
    EXPECT_EQ(MultiThreadedPool(-3).GetThreadCount(), HardwareCount());
}

struct FailureCase {
    const char* name;
    void (*fail)();
    std::string line;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// One failure throws a standard exception, whose message the debug line carries; the other throws
// an int, caught by catch(...).
const FailureCase kFailures[] = {
    {"standard", [] { throw std::out_of_range("index 7 failed"); },
     "MultiThreadedPool::parallel -> catch( std::exception& ) : index 7 failed\n"},
    {"other", [] { throw 42; }, "MultiThreadedPool::parallel -> catch( ... )\n"},
};

class PoolFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PoolFailures, ReachCallerWithOneDebugLine) {
    DebugCapture capture;
    MultiThreadedPool pool(2);
    std::atomic<int> ran{0};
    const auto job = [&](int i, const ThreadInformation&) {
        ran.fetch_add(1);
        // Only index 7 fails, after counting itself, so ran still reaches 100.
        if (i == 7) GetParam().fail();
    };
    bool caught = false;
    try {
        // The exception reaches the caller with its own type, caught by one of the two branches
        // below.
        pool.parallel({0, 100}, job);
    } catch (const std::out_of_range& e) {
        caught = true;
        EXPECT_STREQ(e.what(), "index 7 failed");
    } catch (int v) {
        caught = true;
        EXPECT_EQ(v, 42);
    }
    EXPECT_TRUE(caught);
    // Without a reporter the other worker goes on to the end of the range.
    EXPECT_EQ(ran.load(), 100);
    EXPECT_EQ(capture.Calls(), (std::vector<std::string>{GetParam().line, ""}));

    // The pool stays usable and the failure belongs to that run only.
    std::atomic<int> later{0};
    // A run right after the failure runs all 10 indices and does not throw.
    pool.parallel({0, 10}, [&](int, const ThreadInformation&) { later.fetch_add(1); });
    EXPECT_EQ(later.load(), 10);
}

// Names each instance by the case's name.
INSTANTIATE_TEST_SUITE_P(Kinds, PoolFailures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MultiThreadedPool, NestedRunIsSerialOnTheCallingWorker) {
    MultiThreadedPool pool(4);
    std::atomic<int> total{0};
    std::atomic<bool> same_worker{true};
    pool.parallel({0, 8}, [&](int, const ThreadInformation& outer) {
        // 8 outer indices each run 50 inner ones, 400 in all, on the outer job's worker.
        pool.parallel({0, 50}, [&](int, const ThreadInformation& inner) {
            if (inner.threadIndex != outer.threadIndex) same_worker = false;
            total.fetch_add(1);
        });
    });
    EXPECT_EQ(total.load(), 8 * 50);
    EXPECT_TRUE(same_worker);
}

TEST(MultiThreadedPool, ProgressRisesAndEndsAtOne) {
    RecordingReporter reporter;
    MultiThreadedPool pool(4, &reporter);
    // 200 indices, 10 to 209, on 4 workers.
    pool.parallel({10, 210}, [](int, const ThreadInformation&) {});
    const auto reports = reporter.reports();
    ASSERT_GE(reports.size(), 2u);
    // Strictly rising while the run goes; the final report may repeat 1.0.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) EXPECT_LT(reports[i - 1], reports[i]);
    EXPECT_GT(reports.front(), 0.0);
    EXPECT_EQ(reports.back(), 1.0);
}

TEST(MultiThreadedPool, SingleIndexReportsOnlyTheEnd) {
    RecordingReporter reporter;
    MultiThreadedPool pool(2, &reporter);
    pool.parallel({5, 6}, [](int, const ThreadInformation&) {});
    // One index gives no intermediate report, only the final 1.0.
    EXPECT_EQ(reporter.reports(), (std::vector<double>{1.0}));
}

TEST(MultiThreadedPool, CancelledBeforeRunStopsEachWorkerAfterOneJob) {
    // Cancelled from the start: each of the 4 workers may run one job before it checks, and no
    // report is made.
    RecordingReporter reporter(0);
    MultiThreadedPool pool(4, &reporter);
    std::atomic<int> ran{0};
    pool.parallel({0, 1000}, [&](int, const ThreadInformation&) { ran.fetch_add(1); });
    EXPECT_GE(ran.load(), 1);
    EXPECT_LE(ran.load(), 4);
    EXPECT_TRUE(reporter.reports().empty());
}

TEST(MultiThreadedPool, CancelDuringRunStopsEarlyWithoutFinalReport) {
    // Cancels once three reports are in; the run stops short and its last report stays below 1.0.
    RecordingReporter reporter(3);
    MultiThreadedPool pool(2, &reporter);
    std::atomic<int> ran{0};
    pool.parallel({0, 100000}, [&](int, const ThreadInformation&) { ran.fetch_add(1); });
    EXPECT_LT(ran.load(), 100000);
    const auto reports = reporter.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_LT(reports.back(), 1.0);
}

TEST(ThreadPools, EmptyRangeRunsNothing) {
    RecordingReporter multi_reporter;
    RecordingReporter single_reporter;
    MultiThreadedPool multi(3, &multi_reporter);
    SingleThreadedPool single(&single_reporter);
    // An empty range and a reversed one.
    for (IndexRange range : {IndexRange{0, 0}, IndexRange{5, 2}}) {
        int ran = 0;
        multi.parallel(range, [&](int, const ThreadInformation&) { ++ran; });
        single.parallel(range, [&](int, const ThreadInformation&) { ++ran; });
        EXPECT_EQ(ran, 0);
    }
    // The multi-threaded pool reports 1.0 for each empty run; the single-threaded one returns
    // before reporting.
    EXPECT_EQ(multi_reporter.reports(), (std::vector<double>{1.0, 1.0}));
    EXPECT_TRUE(single_reporter.reports().empty());
}

TEST(MultiThreadedPool, ThousandRunsBackToBack) {
    MultiThreadedPool pool(4);
    std::atomic<long> sum{0};
    for (int run = 0; run < 1000; ++run)
        pool.parallel({0, 16}, [&](int i, const ThreadInformation&) { sum.fetch_add(i); });
    // Each run sums 0..15, which is 120, so 1000 runs give 120000.
    EXPECT_EQ(sum.load(), 1000L * (15 * 16 / 2));
}

TEST(MultiThreadedPool, RunsFromSeveralCallersTakeTurns) {
    MultiThreadedPool pool(3);
    std::atomic<long> sum{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            for (int run = 0; run < 50; ++run)
                pool.parallel({0, 20}, [&](int, const ThreadInformation&) { sum.fetch_add(1); });
        });
    for (auto& t : callers) t.join();
    // 3 callers each make 50 runs of 20 indices: 3000 jobs.
    EXPECT_EQ(sum.load(), 3L * 50 * 20);
}

TEST(MultiThreadedPool, WorkersOfAnotherPoolAreNotMine) {
    MultiThreadedPool a(2);
    MultiThreadedPool b(2);
    std::atomic<int> seen{0};
    a.parallel({0, 4}, [&](int, const ThreadInformation&) {
        // A worker of a asks b, which answers -1, for each of the 4 indices.
        if (b.GetCurrentThreadIndex() == -1) seen.fetch_add(1);
    });
    EXPECT_EQ(seen.load(), 4);
}

TEST(MultiThreadedPool, StartsItsWorkersOnTheFirstRunAndEndsThemWithThePool) {
    // ThreadSanitizer starts a helper thread of its own with the first thread
    // a process makes; it is started here, before the list is taken.
    std::thread([] {}).join();
    const std::set<long> before = ThreadsOfThisProcess();
    {
        MultiThreadedPool pool(8);
        EXPECT_EQ(StartedSince(before).size(), 0u) << "a worker started without a run";
    }
    // Destroying a pool that never ran leaves no thread behind.
    EXPECT_EQ(StartedSince(before).size(), 0u);
    std::set<long> workers;
    {
        MultiThreadedPool pool(8);
        pool.parallel({0, 8}, [](int, const ThreadInformation&) {});
        workers = StartedSince(before);
        // The first run starts exactly the 8 workers.
        EXPECT_EQ(workers.size(), 8u);
        // Another run takes the same workers.
        pool.parallel({0, 64}, [](int, const ThreadInformation&) {});
        EXPECT_EQ(StartedSince(before), workers);
    }
    // After the pool is gone, each worker's entry must disappear within the 10 s LeaveTheList
    // allows.
    EXPECT_TRUE(LeaveTheList(workers)) << "a worker is left after the pool";
}

TEST(SingleThreadedPool, RunsInOrderAndReportsEachIndex) {
    RecordingReporter reporter;
    SingleThreadedPool pool(&reporter);
    EXPECT_EQ(pool.GetThreadCount(), 1);
    EXPECT_EQ(pool.GetCurrentThreadIndex(), 0);
    std::vector<int> order;
    pool.parallel({2, 6}, [&](int i, const ThreadInformation& info) {
        EXPECT_EQ(info.threadIndex, 0);
        order.push_back(i);
    });
    EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 5}));
    // Four indices, so each report adds 1/4.
    EXPECT_EQ(reporter.reports(), (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
}

TEST(SingleThreadedPool, CancelStopsAfterTheJobAndExceptionsPassStraight) {
    RecordingReporter reporter(2);
    SingleThreadedPool pool(&reporter);
    int ran = 0;
    pool.parallel({0, 10}, [&](int, const ThreadInformation&) { ++ran; });
    // After job one, one report is in and it is not yet cancelled; after job two, two are, so the
    // loop stops with 2 run.
    EXPECT_EQ(ran, 2);
    SingleThreadedPool plain;
    // An empty Job throws std::bad_function_call when called, and the pool lets it reach the
    // caller.
    EXPECT_THROW(plain.parallel({0, 3}, Job{}), std::bad_function_call);
}

}  // namespace
