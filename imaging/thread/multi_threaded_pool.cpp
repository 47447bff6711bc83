#include "imaging/thread/multi_threaded_pool.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "imaging/debug_stream.h"
#include "platform/win32/thread_priority.h"

namespace Norwel::Imaging::Thread {

namespace {
// Which pool the calling thread works for, and as which worker.  Set once by
// each worker for itself, so the question needs no shared map.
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

struct MultiThreadedPool::Impl {
    std::int32_t threadCount = 1;
    bool stop = false;  // guarded by startMutex

    std::mutex startMutex;
    std::condition_variable startCv;
    std::int32_t startArrived = 0;
    bool go = false;

    std::mutex finishMutex;
    std::condition_variable finishCv;
    std::int32_t finishArrived = 0;
    bool done = false;

    std::atomic<RunContext*> run{nullptr};
    std::atomic<std::int32_t> workerPriority{0};
    std::vector<std::thread> threads;
    std::mutex runMutex;

    void Start(const void* owner);
    void Stop();
    void Worker(const void* owner, std::int32_t index);
    static void JobLoop(RunContext& ctx, std::int32_t index);
    static void Fail(RunContext& ctx, const char* report, const char* what);
};

void MultiThreadedPool::Impl::Start(const void* owner) {
    {
        std::lock_guard lock(startMutex);
        startArrived = 0;
        go = false;
        stop = false;
    }
    {
        std::lock_guard lock(finishMutex);
        finishArrived = 0;
        done = false;
    }
    run.store(nullptr);
    threads.reserve(std::size_t(threadCount));
    try {
        for (std::int32_t i = 0; i < threadCount; ++i)
            threads.emplace_back([this, owner, i] { Worker(owner, i); });
    } catch (...) {
        // Wait for the ones that started, then let them go.
        {
            std::unique_lock lock(startMutex);
            startCv.wait(lock, [&] { return startArrived == std::int32_t(threads.size()); });
        }
        Stop();
        throw;
    }
    std::unique_lock lock(startMutex);
    startCv.wait(lock, [&] { return startArrived == threadCount; });
}

void MultiThreadedPool::Impl::Stop() {
    if (threads.empty()) return;
    {
        std::lock_guard lock(startMutex);
        stop = true;
        go = true;
    }
    startCv.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
}

void MultiThreadedPool::Impl::Worker(const void* owner, std::int32_t index) {
    t_pool = owner;
    t_index = index;
    for (;;) {
        {
            std::unique_lock lock(startMutex);
            ++startArrived;
            startCv.notify_all();
            startCv.wait(lock, [&] { return go; });
            if (stop) return;
        }
        Win32::SetCurrentThreadPriority(workerPriority.load(std::memory_order_relaxed));
        if (RunContext* ctx = run.load(std::memory_order_acquire)) JobLoop(*ctx, index);
        {
            std::unique_lock lock(finishMutex);
            ++finishArrived;
            finishCv.notify_all();
            finishCv.wait(lock, [&] { return done; });
        }
    }
}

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
    // hardware_concurrency may not know; a pool without workers could never run.
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : std::int32_t(std::min(hw, 1024u));
}

MultiThreadedPool::MultiThreadedPool(std::int32_t threadCount, ProgressReporter* reporter)
    : reporter_(reporter), impl_(std::make_unique<Impl>()) {
    impl_->threadCount = threadCount <= 0 ? HardwareWorkerCount() : threadCount;
}

MultiThreadedPool::~MultiThreadedPool() { impl_->Stop(); }

std::int32_t MultiThreadedPool::GetThreadCount() const { return impl_->threadCount; }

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
    if (p.threads.empty()) p.Start(this);

    p.run.store(&ctx, std::memory_order_release);
    {
        std::lock_guard lock(p.finishMutex);
        p.finishArrived = 0;
        p.done = false;
    }
    {
        std::lock_guard lock(p.startMutex);
        p.go = true;
    }
    p.startCv.notify_all();
    {
        std::unique_lock lock(p.finishMutex);
        p.finishCv.wait(lock, [&] { return p.finishArrived == p.threadCount; });
    }
    {
        std::lock_guard lock(p.startMutex);
        p.startArrived = 0;
        p.go = false;
    }
    {
        std::lock_guard lock(p.finishMutex);
        p.done = true;
    }
    p.finishCv.notify_all();
    {
        std::unique_lock lock(p.startMutex);
        p.startCv.wait(lock, [&] { return p.startArrived == p.threadCount; });
    }
    p.run.store(nullptr, std::memory_order_relaxed);

    if (ctx.error) std::rethrow_exception(ctx.error);
    if (reporter_ && !ctx.cancelled.load()) reporter_->ReportProgress(1.0);
}

}  // namespace Norwel::Imaging::Thread
