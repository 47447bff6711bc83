#include "imaging/thread/fresh_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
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

TEST(SizeAndFill, AFillThatThrowsReachesTheCallerOnceTheVectorIsWhole) {
    Norwel::Win32::DebugOutputRecorder quiet;
    MultiThreadedPool pool(4);
    std::vector<char> bytes;
    const std::size_t size = kTouchOnEveryCoreBytes + 1;
    EXPECT_THROW(SizeAndFill(bytes, size, std::size_t(1) << 20, pool,
                             [](std::size_t job, char*) {
                                 if (job == 3) throw std::runtime_error("row unreadable");
                             }),
                 std::runtime_error);
    EXPECT_EQ(bytes.size(), size);
}

}  // namespace
