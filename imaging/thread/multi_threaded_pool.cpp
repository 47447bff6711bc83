#include "imaging/thread/multi_threaded_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "imaging/debug_stream.h"
#include "platform/win32/system_info.h"
#include "platform/win32/thread_priority.h"

namespace Norwel::Imaging::Thread {

namespace {
// Which pool the calling thread works for, and as which worker, while it runs
// one of the pool's runs, so the question needs no shared map.
thread_local const void* t_pool = nullptr;
thread_local std::int32_t t_index = -1;
}  // namespace

struct MultiThreadedPool::RunContext {
    double scale = 0;
    std::int32_t begin = 0;
    std::int32_t end = 0;
    Job job;
    std::atomic<bool> cancelled{false};
    // 64 bits, so that workers running past the end never wrap around.
    std::atomic<std::int64_t> next{0};
    std::mutex mutex;
    std::exception_ptr error;
    ProgressReporter* reporter = nullptr;
    std::int32_t highest = 0;
};

// The pool's workers are the job's stage threads, taken for one run at a time.
struct MultiThreadedPool::Impl {
    std::int32_t threadCount = 1;
    std::atomic<std::int32_t> workerPriority{0};
    std::mutex runMutex;
    StageThreads threads;

    static void JobLoop(RunContext& ctx, std::int32_t index);
    static void Fail(RunContext& ctx, const char* report, const char* what);
};

namespace {
// Marks the calling thread as the pool's worker `index` for one run.
class WorkerMark {
public:
    WorkerMark(const void* pool, std::int32_t index) {
        t_pool = pool;
        t_index = index;
    }
    ~WorkerMark() {
        t_pool = nullptr;
        t_index = -1;
    }
    WorkerMark(const WorkerMark&) = delete;
    WorkerMark& operator=(const WorkerMark&) = delete;
};
}  // namespace

// Reports a failed job on the debug stream and keeps its exception for the
// caller, replacing one kept earlier in the run.  Called inside the catch.
void MultiThreadedPool::Impl::Fail(RunContext& ctx, const char* report, const char* what) {
    std::lock_guard lock(ctx.mutex);
    dbgout << report << what << std::endl;
    ctx.error = std::current_exception();
    ctx.cancelled.exchange(true);
}

void MultiThreadedPool::Impl::JobLoop(RunContext& ctx, std::int32_t index) {
    const ThreadInformation info{index};
    for (;;) {
        const std::int64_t i = ctx.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= ctx.end) return;
        try {
            ctx.job(int(i), info);
        } catch (const std::exception& e) {
            Fail(ctx, "MultiThreadedPool::parallel -> catch( std::exception& ) : ", e.what());
            return;
        } catch (...) {
            Fail(ctx, "MultiThreadedPool::parallel -> catch( ... )", "");
            return;
        }
        if (!ctx.reporter) continue;
        if (ctx.cancelled.load()) return;
        std::lock_guard lock(ctx.mutex);
        if (i > ctx.highest) {
            ctx.highest = std::int32_t(i);
            ctx.reporter->ReportProgress(double(i - ctx.begin + 1) * ctx.scale);
            if (ctx.reporter->IsCancelled()) {
                ctx.cancelled.exchange(true);
                return;
            }
        }
    }
}

std::int32_t HardwareWorkerCount() {
    // A pool without workers could never run.
    return std::int32_t(std::min<std::uint32_t>(Win32::GetActiveProcessorCount(), 1024));
}

MultiThreadedPool::MultiThreadedPool(std::int32_t threadCount, ProgressReporter* reporter)
    : reporter_(reporter), impl_(std::make_unique<Impl>()) {
    impl_->threadCount = threadCount <= 0 ? HardwareWorkerCount() : threadCount;
}

MultiThreadedPool::~MultiThreadedPool() = default;

std::int32_t MultiThreadedPool::GetThreadCount() const { return impl_->threadCount; }

StageThreads& MultiThreadedPool::Stages() { return impl_->threads; }

std::int32_t MultiThreadedPool::GetCurrentThreadIndex() const {
    return t_pool == this ? t_index : -1;
}

void MultiThreadedPool::SetWorkerPriority(std::int32_t priority) {
    impl_->workerPriority.store(priority, std::memory_order_relaxed);
}

void MultiThreadedPool::parallel(IndexRange range, Job job) {
    if (t_pool == this) {
        // A nested run: serially on this worker, without progress.
        const ThreadInformation info{t_index};
        for (std::int64_t i = range.begin; i < range.end; ++i) job(int(i), info);
        return;
    }

    RunContext ctx;
    ctx.job = std::move(job);
    ctx.begin = range.begin;
    ctx.end = range.end;
    ctx.scale = range.end > range.begin ? 1.0 / (double(range.end) - double(range.begin)) : 0.0;
    ctx.next.store(range.begin);
    ctx.highest = range.begin;
    ctx.reporter = reporter_;
    ctx.cancelled.store(reporter_ != nullptr && reporter_->IsCancelled());

    Impl& p = *impl_;
    std::lock_guard runLock(p.runMutex);
    const std::int32_t priority = p.workerPriority.load(std::memory_order_relaxed);
    p.threads
        .Start(std::size_t(p.threadCount),
               [this, &ctx, priority](std::size_t index) {
                   const WorkerMark mark(this, std::int32_t(index));
                   Win32::SetCurrentThreadPriority(priority);
                   Impl::JobLoop(ctx, std::int32_t(index));
                   // The thread may next serve a pipeline's stage.
                   if (priority != 0) Win32::SetCurrentThreadPriority(0);
               })
        .Wait();

    if (ctx.error) std::rethrow_exception(ctx.error);
    if (reporter_ && !ctx.cancelled.load()) reporter_->ReportProgress(1.0);
}

}  // namespace Norwel::Imaging::Thread
