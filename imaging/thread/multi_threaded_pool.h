#pragma once
// A fixed set of worker threads, started on the first run and waiting between
// runs.  One run at a time; a run started from one of the pool's own workers
// runs serially on that worker.

#include <memory>

#include "imaging/thread/thread_pool.h"

namespace Norwel::Imaging::Thread {

// One worker per hardware thread, at least one: the count of a pool made
// with 0 workers.
std::int32_t HardwareWorkerCount();

class MultiThreadedPool final : public ThreadPool {
public:
    // A count of 0 or less means one worker per hardware thread, at least one.
    explicit MultiThreadedPool(std::int32_t threadCount = 0, ProgressReporter* reporter = nullptr);
    ~MultiThreadedPool() override;
    MultiThreadedPool(const MultiThreadedPool&) = delete;
    MultiThreadedPool& operator=(const MultiThreadedPool&) = delete;

    std::int32_t GetThreadCount() const override;
    std::int32_t GetCurrentThreadIndex() const override;
    void parallel(IndexRange range, Job job) override;

    // Windows-style priority (0 normal) applied to every worker before each run.
    void SetWorkerPriority(std::int32_t priority);

private:
    struct Impl;
    struct RunContext;
    ProgressReporter* reporter_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Norwel::Imaging::Thread
