#pragma once
// Parallel-for over an index range.  The job learns which worker runs it so
// that it can use per-worker scratch space.

#include <cstdint>
#include <functional>

namespace Norwel::Imaging::Thread {

struct IndexRange {
    std::int32_t begin = 0;
    std::int32_t end = 0;  // exclusive
};

struct ThreadInformation {
    std::int32_t threadIndex = 0;
};

// Optional progress and cancel callback, owned by the caller.
class ProgressReporter {
public:
    virtual ~ProgressReporter() = default;
    virtual bool IsCancelled() = 0;
    virtual void ReportProgress(double fraction) = 0;
};

using Job = std::function<void(int, const ThreadInformation&)>;

class ThreadPool {
public:
    virtual ~ThreadPool() = default;
    virtual std::int32_t GetThreadCount() const = 0;
    // Index of the calling worker, -1 when the caller is none of this pool's.
    virtual std::int32_t GetCurrentThreadIndex() const = 0;
    virtual void parallel(IndexRange range, Job job) = 0;
};

// Runs every job on the calling thread.
class SingleThreadedPool final : public ThreadPool {
public:
    explicit SingleThreadedPool(ProgressReporter* reporter = nullptr) : reporter_(reporter) {}

    std::int32_t GetThreadCount() const override { return 1; }
    std::int32_t GetCurrentThreadIndex() const override { return 0; }
    void parallel(IndexRange range, Job job) override;

private:
    ProgressReporter* reporter_;
};

}  // namespace Norwel::Imaging::Thread
