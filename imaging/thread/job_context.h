#pragma once
// What one conversion job runs on: its pool of the workers it is given
// (started on the first run that needs them), the threads it lends to the
// stages of its pipelines, and the fresh-buffer helper on that pool.  The
// converter makes one per job and hands it down; every pipeline below takes
// it, and none starts threads, sizes them or faults pages in of its own.

#include <cstddef>

#include "imaging/thread/fresh_memory.h"
#include "imaging/thread/multi_threaded_pool.h"

namespace Norwel::Imaging::Thread {

class JobContext {
public:
    // A count of 0 or less means one worker per hardware thread.
    explicit JobContext(std::int32_t threadCount) : pool_(threadCount), fresh_(pool_) {}
    JobContext(const JobContext&) = delete;
    JobContext& operator=(const JobContext&) = delete;

    ThreadPool& Pool() { return pool_; }
    // The job's worker count: what the layers below size their pipelines'
    // stages by.
    std::size_t Workers() const { return std::size_t(pool_.GetThreadCount()); }
    StageThreads& Stages() { return pool_.Stages(); }
    const FreshBuffers& Fresh() const { return fresh_; }

private:
    MultiThreadedPool pool_;
    FreshBuffers fresh_;
};

}  // namespace Norwel::Imaging::Thread
