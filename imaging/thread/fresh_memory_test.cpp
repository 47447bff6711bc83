#include "imaging/thread/fresh_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "imaging/thread/multi_threaded_pool.h"
#include "platform/win32/debug_output.h"

namespace {

using namespace Norwel::Imaging::Thread;

// Each job writes its own byte value over its range; the vector must come
// back at the full size with every job's bytes where they belong, whether
// the vector is faulted in, zeroed and filled at once (large) or in turn.
TEST(SizeAndFill, EveryJobFillsItsOwnBytesOnce) {
    struct Case {
        std::size_t size;
        std::size_t jobBytes;
        bool threads;
    };
    const std::size_t large = kTouchOnEveryCoreBytes + 12345;
    for (const Case& c : {Case{large, (std::size_t(3) << 20) + 7, true},
                          Case{large, (std::size_t(3) << 20) + 7, false}, Case{large, large, true},
                          Case{100000, 999, true}, Case{0, 999, true}}) {
        std::unique_ptr<ThreadPool> pool;
        if (c.threads)
            pool = std::make_unique<MultiThreadedPool>(4);
        else
            pool = std::make_unique<SingleThreadedPool>();
        std::vector<char> bytes(5, 'x');
        const std::size_t jobs = (c.size + c.jobBytes - 1) / c.jobBytes;
        std::vector<std::atomic<int>> calls(jobs);
        SizeAndFill(bytes, c.size, c.jobBytes, *pool, [&](std::size_t job, char* at) {
            ++calls[job];
            const std::size_t count = std::min(c.jobBytes, c.size - job * c.jobBytes);
            std::fill(at, at + count, char(1 + job % 251));
        });
        ASSERT_EQ(bytes.size(), c.size);
        for (std::size_t j = 0; j < jobs; ++j) EXPECT_EQ(calls[j], 1) << "job " << j;
        for (std::size_t j = 0; j < jobs; ++j) {
            const std::size_t count = std::min(c.jobBytes, c.size - j * c.jobBytes);
            const std::vector<char> expected(count, char(1 + j % 251));
            ASSERT_EQ(std::memcmp(bytes.data() + j * c.jobBytes, expected.data(), count), 0)
                << "job " << j << " of " << c.size << " bytes in jobs of " << c.jobBytes;
        }
    }
}

// A pool that cannot start its workers.
class PoolWithoutWorkers final : public ThreadPool {
public:
    std::int32_t GetThreadCount() const override { return 4; }
    std::int32_t GetCurrentThreadIndex() const override { return -1; }
    void parallel(IndexRange, Job) override {
        throw std::system_error(EAGAIN, std::generic_category());
    }
};

// A pool that runs the jobs from the last one back, on the calling thread.
class BackwardsPool final : public ThreadPool {
public:
    std::int32_t GetThreadCount() const override { return 1; }
    std::int32_t GetCurrentThreadIndex() const override { return 0; }
    void parallel(IndexRange range, Job job) override {
        for (std::int32_t i = range.end; i-- > range.begin;) job(int(i), ThreadInformation{0});
    }
};

// Stops a run after its first job.
class CancelAtOnce final : public ProgressReporter {
public:
    bool IsCancelled() override { return reported_; }
    void ReportProgress(double) override { reported_ = true; }

private:
    bool reported_ = false;
};

// However the pool runs the jobs, fails or stops, SizeAndFill comes back
// with the vector whole instead of leaving its zeroing thread waiting.
TEST(SizeAndFill, ReturnsWithTheVectorWholeHoweverThePoolRunsOrFails) {
    Norwel::Win32::DebugOutputRecorder quiet;
    const std::size_t size = kTouchOnEveryCoreBytes + 1;
    const std::size_t jobBytes = std::size_t(1) << 20;
    {
        MultiThreadedPool pool(4);
        std::vector<char> bytes;
        EXPECT_THROW(SizeAndFill(bytes, size, jobBytes, pool,
                                 [](std::size_t job, char*) {
                                     if (job == 3) throw std::runtime_error("row unreadable");
                                 }),
                     std::runtime_error);
        EXPECT_EQ(bytes.size(), size);
    }
    {
        PoolWithoutWorkers pool;
        std::vector<char> bytes;
        EXPECT_THROW(SizeAndFill(bytes, size, jobBytes, pool, [](std::size_t, char*) {}),
                     std::system_error);
        EXPECT_EQ(bytes.size(), size);
    }
    {
        BackwardsPool pool;
        std::vector<char> bytes;
        std::atomic<std::size_t> filled{0};
        SizeAndFill(bytes, size, jobBytes, pool, [&](std::size_t, char*) { ++filled; });
        EXPECT_EQ(bytes.size(), size);
        EXPECT_EQ(filled, (size + jobBytes - 1) / jobBytes);
    }
    {
        CancelAtOnce cancel;
        SingleThreadedPool pool(&cancel);
        std::vector<char> bytes;
        SizeAndFill(bytes, size, jobBytes, pool, [](std::size_t, char*) {});
        EXPECT_EQ(bytes.size(), size);
    }
}

}  // namespace
