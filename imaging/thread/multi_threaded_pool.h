#pragma once
// A fixed number of workers, started on the first run and waiting between
// runs.  One run at a time; a run started from one of the pool's own workers
// runs serially on that worker.  The workers are stage threads, which the
// pool also lends to pipelines, so that a job keeps one set of threads.

#include <memory>

#include "imaging/thread/stage_threads.h"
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

    // The threads the workers are taken from, for loops that must run at once.
    StageThreads& Stages();

private:
    struct Impl;
    struct RunContext;
    ProgressReporter* reporter_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Norwel::Imaging::Thread
