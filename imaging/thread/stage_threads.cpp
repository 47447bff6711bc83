/*
 * Lends kept threads to runs so that every loop of one Start has a thread of its own and all of
 * them run at once. Start makes the free list hold count workers, then gives each one the run's
 * shared State and an index and wakes it alone. A worker runs its loop unlocked, returns itself to
 * the free list, lowers busy, and only then calls Finish, which counts the loop done and keeps the
 * first exception. Serve never holds the pool's mutex and a State's mutex together.
 */
#include "imaging/thread/stage_threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Norwel::Imaging::Thread {

struct StageThreads::Run::State {
    Loop loop;
    std::mutex mutex;
    std::condition_variable finished;
    // Loops not yet finished; set to count before any worker can see the State, so Wait cannot
    // return early.
    std::size_t running = 0;
    // First exception any loop threw; later ones are dropped, and Run::Wait takes it out so it is
    // rethrown once.
    std::exception_ptr error;

    // Catches here so no exception leaves a worker's thread function, which would end the program
    // through std::terminate.
    std::exception_ptr RunLoop(std::size_t index) {
        try {
            loop(index);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    void Finish(std::exception_ptr failed) {
        std::lock_guard lock(mutex);
        if (failed && !error) error = std::move(failed);
        // Notified under the lock: the waiter may destroy the state once it sees 0.
        if (--running == 0) finished.notify_all();
    }

    void Wait() {
        std::unique_lock lock(mutex);
        finished.wait(lock, [this] { return running == 0; });
    }
};

StageThreads::Run& StageThreads::Run::operator=(Run&& other) noexcept {
    if (this != &other) {
        if (state_) state_->Wait();
        state_ = std::move(other.state_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

StageThreads::Run::~Run() {
    if (state_) state_->Wait();
}

void StageThreads::Run::Wait() {
    if (!state_) return;
    state_->Wait();
    std::exception_ptr error;
    {
        std::lock_guard lock(state_->mutex);
        error = std::exchange(state_->error, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

struct StageThreads::Impl {
    struct Worker {
        std::thread thread;
        // Its own, so that handing out a loop wakes only the thread that runs it.
        std::condition_variable assigned;
        // Non-null means a loop has been handed out and not yet taken; Serve moves it out before
        // running it.
        std::shared_ptr<Run::State> run;
        std::size_t index = 0;
        bool leave = false;
    };

    mutable std::mutex mutex;
    std::condition_variable idle;
    std::vector<std::unique_ptr<Worker>> workers;
    // Workers with no loop; Start takes from its back, and EndIdle ends only these.
    std::vector<Worker*> free;
    std::size_t busy = 0;
    bool stop = false;

    void Serve(Worker& self) {
        std::unique_lock lock(mutex);
        for (;;) {
            self.assigned.wait(lock, [&] { return stop || self.leave || self.run; });
            // Returns only when no loop is pending, so a loop handed out before stop or leave
            // still runs.
            if (!self.run) return;
            std::shared_ptr<Run::State> run = std::move(self.run);
            lock.unlock();
            std::exception_ptr failed = run->RunLoop(self.index);
            lock.lock();
            // Free again before the run counts as done, so that the next run
            // finds every thread of this one.
            free.push_back(&self);
            if (--busy == 0) idle.notify_all();
            lock.unlock();
            run->Finish(std::move(failed));
            run.reset();
            lock.lock();
        }
    }
};

StageThreads::StageThreads() : impl_(std::make_unique<Impl>()) {}

StageThreads::~StageThreads() {
    Impl& p = *impl_;
    {
        std::unique_lock lock(p.mutex);
        p.idle.wait(lock, [&] { return p.busy == 0; });
        p.stop = true;
        for (auto& worker : p.workers) worker->assigned.notify_one();
    }
    // Joined after the lock is released, since each worker needs the mutex to wake and return.
    for (auto& worker : p.workers) worker->thread.join();
}

StageThreads::Run StageThreads::Start(std::size_t count, Loop loop) {
    Run run;
    if (count == 0) return run;
    auto state = std::make_shared<Run::State>();
    state->loop = std::move(loop);
    state->running = count;
    Impl& p = *impl_;
    {
        std::lock_guard lock(p.mutex);
        // For example, with 4 free and count 6, two threads start; no loop is handed out until all
        // of them exist.
        while (p.free.size() < count) {
            auto worker = std::make_unique<Impl::Worker>();
            Impl::Worker* self = worker.get();
            // Listed first, so that a thread that cannot start leaves nothing behind.
            p.workers.push_back(std::move(worker));
            try {
                self->thread = std::thread([&p, self] { p.Serve(*self); });
            } catch (const std::system_error& e) {
                p.workers.pop_back();
                throw std::system_error(e.code(), "cannot start a thread");
            } catch (...) {
                p.workers.pop_back();
                throw;
            }
            p.free.push_back(self);
        }
        p.busy += count;
        for (std::size_t i = 0; i < count; ++i) {
            Impl::Worker* worker = p.free.back();
            p.free.pop_back();
            worker->run = state;
            worker->index = i;
            worker->assigned.notify_one();
        }
    }
    run.state_ = std::move(state);
    run.size_ = count;
    return run;
}

void StageThreads::EndIdle() {
    Impl& p = *impl_;
    std::vector<std::unique_ptr<Impl::Worker>> leaving;
    {
        std::lock_guard lock(p.mutex);
        for (Impl::Worker* worker : p.free) {
            worker->leave = true;
            worker->assigned.notify_one();
            const auto at = std::find_if(p.workers.begin(), p.workers.end(),
                                         [&](const auto& w) { return w.get() == worker; });
            // Moved out so it can be joined after the lock is released; its thread needs the mutex
            // to see leave.
            leaving.push_back(std::move(*at));
            p.workers.erase(at);
        }
        p.free.clear();
    }
    for (auto& worker : leaving) worker->thread.join();
}

std::size_t StageThreads::ThreadCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->workers.size();
}

}  // namespace Norwel::Imaging::Thread
