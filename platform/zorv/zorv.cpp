/*
 * Runs submitted tasks on a pool of worker threads owned by one engine that lives for the whole
 * process. init checks the resource folder and starts the workers at the priority held in the
 * global settings. submit packages each task so that its result or exception reaches the caller's
 * future, and finish lets the queue run out before joining the workers. One mutex guards the
 * queue, the worker list and both flags, and a condition variable wakes the workers for new work
 * or for stopping.
 */
#include "platform/zorv/zorv.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/win32/system_info.h"
#include "platform/win32/thread_priority.h"

namespace zorv {
namespace {

class Engine {
public:
    Engine() = default;
    // An exit() during a run destroys the engine with its workers still there:
    // they are stopped and joined, so no joinable thread is destroyed.
    ~Engine() { Stop(Ending::AtExit); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void Start(int priority) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) {
            throw std::runtime_error("zorv::init: the engine runs already");
        }
        running_ = true;
        stopping_ = false;
        // Caps the pool: 16 processors give 8 workers and 4 give 4; the helper never answers 0, so
        // there is at least one worker.
        const std::size_t count =
            std::min<std::size_t>(Norwel::Win32::GetActiveProcessorCount(), kMaxWorkers);
        for (std::size_t i = 0; i < count; ++i) {
            workers_.emplace_back([this, priority] { Work(priority); });
        }
    }

    enum class Ending { RunQueued, AtExit };

    void Stop(Ending ending = Ending::RunQueued) {
        std::vector<std::thread> workers;
        std::deque<std::packaged_task<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_) {
                return;
            }
            stopping_ = true;
            // The workers are moved out and joined after the lock is released, because they need
            // the mutex to drain the queue and return.
            workers.swap(workers_);
            // At exit the queued work is not waited for: its futures report a broken promise.
            if (ending == Ending::AtExit) {
                dropped.swap(queue_);
            }
            wake_.notify_all();
        }
        // Destroying the dropped tasks after unlocking breaks their promises, so callers waiting
        // on them get an exception instead of hanging.
        dropped.clear();
        for (std::thread& worker : workers) {
            // The worker that called exit() cannot wait for itself; its stack
            // never unwinds, so it never touches the engine again.
            if (worker.get_id() == std::this_thread::get_id()) {
                worker.detach();
            } else {
                worker.join();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared only once every worker is gone: until then init still throws, and submit is
        // refused through stopping_.
        running_ = false;
    }

    std::future<void> Submit(std::function<void()> task) {
        std::packaged_task<void()> packaged(std::move(task));
        std::future<void> result = packaged.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_ || stopping_) {
                throw std::runtime_error("zorv::submit: the engine does not run");
            }
            queue_.push_back(std::move(packaged));
            // Under the lock: a worker that takes the task may call exit() and
            // destroy the engine, which must not find this call still inside.
            wake_.notify_one();
        }
        return result;
    }

    bool IsRunning() {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }

    std::size_t WorkerCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return workers_.size();
    }

private:
    void Work(int priority) {
        // A failed change is ignored, and the worker then keeps the priority it already has.
        Norwel::Win32::SetCurrentThreadPriority(priority);
        for (;;) {
            std::packaged_task<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // With stopping_ set, a non-empty queue is still drained; a worker returns only
                // once nothing is left.
                if (queue_.empty()) {
                    return;
                }
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs outside the lock so other workers can take tasks meanwhile; a thrown exception
            // is stored in the task's future and does not end the thread.
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> queue_;
    std::vector<std::thread> workers_;
    bool running_ = false;
    bool stopping_ = false;
};

Engine& TheEngine() {
    // Constructed on first use and destroyed at exit, where its destructor stops the workers.
    static Engine engine;
    return engine;
}

// One mutex serves every GlobalSettings object, so reads and writes of the priority never race.
std::mutex settingsMutex;

}  // namespace

void GlobalSettings::setThreadPriority(int priority) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    threadPriority_ = priority;
}

int GlobalSettings::threadPriority() const {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return threadPriority_;
}

GlobalSettings& globalSettings() {
    static GlobalSettings settings;
    return settings;
}

void init(const std::string& resourceFolder) {
    std::error_code error;
    // The error_code overload does not throw; a folder that cannot be examined counts as missing,
    // and nothing is started.
    if (!std::filesystem::is_directory(resourceFolder, error)) {
        throw std::runtime_error("zorv::init: no resource folder " + resourceFolder);
    }
    TheEngine().Start(globalSettings().threadPriority());
}

void finish() { TheEngine().Stop(); }

bool isRunning() { return TheEngine().IsRunning(); }

std::size_t workerCount() { return TheEngine().WorkerCount(); }

std::future<void> submit(std::function<void()> task) { return TheEngine().Submit(std::move(task)); }

}  // namespace zorv
