#include "imaging/thread/fresh_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "imaging/thread/job_context.h"
#include "imaging/thread/multi_threaded_pool.h"
#include "platform/win32/testing/debug_output_recorder.h"

namespace {

using namespace Norwel::Imaging::Thread;

// Each job writes its own byte value over its range; the vector must come
// back at the full size with every job's bytes where they belong, whether
// the vector is faulted in and filled on the workers (large) or here.
TEST(SizeAndFill, EveryJobFillsItsOwnBytesOnce) {
    struct Case {
        std::size_t size;
        std::size_t jobBytes;
        bool threads;
    };
    const std::size_t large = FreshBuffers::kEveryCoreBytes + 12345;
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
        FreshBuffers(*pool).SizeAndFill(bytes, c.size, c.jobBytes, [&](std::size_t job, char* at) {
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

// However the pool runs the jobs, fails or stops, SizeAndFill returns only
// with every byte filled, or throws.
TEST(SizeAndFill, FillsEveryByteOrThrowsHoweverThePoolRunsOrFails) {
    Norwel::Win32::DebugOutputRecorder quiet;
    const std::size_t size = FreshBuffers::kEveryCoreBytes + 1;
    const std::size_t jobBytes = std::size_t(1) << 20;
    const std::size_t jobs = (size + jobBytes - 1) / jobBytes;
    // Each job's bytes hold 1 + its number % 251.
    const auto fill = [&](std::size_t job, char* at) {
        std::fill(at, at + std::min(jobBytes, size - job * jobBytes), char(1 + job % 251));
    };
    const auto filled = [&](const std::vector<char>& bytes) {
        if (bytes.size() != size) return false;
        for (std::size_t j = 0; j < jobs; ++j)
            if (bytes[j * jobBytes] != char(1 + j % 251) ||
                bytes[std::min(size, (j + 1) * jobBytes) - 1] != char(1 + j % 251))
                return false;
        return true;
    };
    {
        MultiThreadedPool pool(4);
        std::vector<char> bytes;
        EXPECT_THROW(FreshBuffers(pool).SizeAndFill(bytes, size, jobBytes,
                                                    [](std::size_t job, char*) {
                                                        if (job == 3)
                                                            throw std::runtime_error("unreadable");
                                                    }),
                     std::runtime_error);
    }
    {
        PoolWithoutWorkers pool;
        std::vector<char> bytes;
        EXPECT_THROW(FreshBuffers(pool).SizeAndFill(bytes, size, jobBytes, fill),
                     std::system_error);
    }
    {
        BackwardsPool pool;
        std::vector<char> bytes;
        FreshBuffers(pool).SizeAndFill(bytes, size, jobBytes, fill);
        EXPECT_TRUE(filled(bytes));
    }
    {
        CancelAtOnce cancel;
        SingleThreadedPool pool(&cancel);
        std::vector<char> bytes;
        try {
            FreshBuffers(pool).SizeAndFill(bytes, size, jobBytes, fill);
            ADD_FAILURE() << "a stopped fill came back";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(),
                      "the fill stopped after 1 of its " + std::to_string(jobs) + " parts");
        }
    }
    {
        JobContext job(3);
        std::vector<char> bytes;
        job.Fresh().SizeAndFill(bytes, size, jobBytes, fill);
        EXPECT_TRUE(filled(bytes));
    }
}

// A fresh vector comes back zeroed at its size, a large one faulted in on
// the workers.
TEST(FreshBuffers, SizeComesBackZeroedAtEverySize) {
    MultiThreadedPool pool(3);
    const FreshBuffers fresh(pool);
    for (const std::size_t n : {std::size_t(0), std::size_t(4097), FreshBuffers::kEveryCoreBytes}) {
        std::vector<char> bytes(7, 'x');
        fresh.Size(bytes, n);
        ASSERT_EQ(bytes.size(), n);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), std::ptrdiff_t(n)) << n;
    }
}

// The page size is measured once, by the first large range advised, and
// kept: every later range, large or small, gets that answer; the advice
// changes no byte.
TEST(FreshBuffers, PageSizeIsMeasuredOnceAndKeepsTheBytes) {
    const std::size_t n = FreshBuffers::kEveryCoreBytes + FreshBuffers::kHugePageBytes;
    std::vector<char> bytes(n);
    for (std::size_t i = 0; i < n; i += 4096) bytes[i] = char(i / 4096);
    FreshBuffers::AdvisePages(bytes.data(), n);
    const std::optional<bool> measured = FreshBuffers::HugePagesFaultFaster(false);
    ASSERT_TRUE(measured.has_value());
    EXPECT_EQ(FreshBuffers::HugePagesFaultFaster(true), measured);
    FreshBuffers::AdvisePages(bytes.data(), 3 * FreshBuffers::kHugePageBytes);
    EXPECT_EQ(FreshBuffers::HugePagesFaultFaster(false), measured);
    for (std::size_t i = 0; i < n; i += 4096) ASSERT_EQ(bytes[i], char(i / 4096)) << i;
}

}  // namespace
