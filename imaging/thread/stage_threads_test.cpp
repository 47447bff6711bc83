// Threads lent to the stages of a pipeline.

#include "imaging/thread/stage_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Norwel::Imaging::Thread {
namespace {

// Every loop waits until all of the run's loops have come (bounded), so a run
// whose loops took turns would fail instead of hanging.
TEST(StageThreads, TheLoopsOfARunRunAtOnce) {
    constexpr std::size_t kLoops = 24;  // more than the cores of most machines
    StageThreads stages;
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t present = 0;
    std::atomic<std::size_t> met{0};
    StageThreads::Run run = stages.Start(kLoops, [&](std::size_t) {
        std::unique_lock lock(mutex);
        ++present;
        arrived.notify_all();
        if (arrived.wait_for(lock, std::chrono::seconds(20), [&] { return present == kLoops; }))
            ++met;
    });
    EXPECT_EQ(run.Size(), kLoops);
    run.Wait();
    EXPECT_EQ(met, kLoops);
}

TEST(StageThreads, ThreadsAreKeptForTheNextRunAndOverlappingRunsTakeTheirOwn) {
    StageThreads stages;
    std::atomic<int> calls{0};
    stages.Start(4, [&](std::size_t) { ++calls; }).Wait();
    stages.Start(3, [&](std::size_t) { ++calls; }).Wait();
    EXPECT_EQ(stages.ThreadCount(), 4u);

    // A run whose loop starts a second run and waits for it, as a pipeline
    // stage reading through a pipeline of its own does; the other loops
    // stay busy until then, so the second run cannot take their threads.
    std::atomic<bool> inner{false};
    stages
        .Start(4,
               [&](std::size_t index) {
                   if (index == 0) {
                       stages.Start(2, [&](std::size_t) { ++calls; }).Wait();
                       inner = true;
                   }
                   const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                   while (!inner && std::chrono::steady_clock::now() < until)
                       std::this_thread::yield();
                   ++calls;
               })
        .Wait();
    EXPECT_TRUE(inner);
    EXPECT_EQ(stages.ThreadCount(), 6u);
    EXPECT_EQ(calls, 4 + 3 + 2 + 4);
}

TEST(StageThreads, EndIdleEndsOnlyTheThreadsNoRunUses) {
    StageThreads stages;
    stages.Start(5, [](std::size_t) {}).Wait();
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    StageThreads::Run busy = stages.Start(2, [&](std::size_t) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!release && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ++ran;
    });
    stages.EndIdle();
    EXPECT_EQ(stages.ThreadCount(), 2u);
    release = true;
    busy.Wait();
    EXPECT_EQ(ran, 2);
    stages.EndIdle();
    EXPECT_EQ(stages.ThreadCount(), 0u);
    stages.Start(3, [&](std::size_t) { ++ran; }).Wait();
    EXPECT_EQ(ran, 5);
}

TEST(StageThreads, WaitThrowsWhatALoopThrewAfterTheOthersEnded) {
    StageThreads stages;
    std::atomic<int> finished{0};
    StageThreads::Run run = stages.Start(6, [&](std::size_t index) {
        if (index == 2) throw std::runtime_error("loop 2");
        ++finished;
    });
    try {
        run.Wait();
        ADD_FAILURE() << "the loop's error was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "loop 2");
    }
    EXPECT_EQ(finished, 5);
    run.Wait();  // the error is given once
}

TEST(StageThreads, ARunThatGoesWaitsForItsLoops) {
    StageThreads stages;
    std::atomic<int> done{0};
    {
        StageThreads::Run run = stages.Start(3, [&](std::size_t) {
            for (int i = 0; i < 2000; ++i) std::this_thread::yield();
            ++done;
        });
    }
    EXPECT_EQ(done, 3);
    EXPECT_EQ(stages.Start(0, [](std::size_t) {}).Size(), 0u);
}

}  // namespace
}  // namespace Norwel::Imaging::Thread
