#include "platform/zorv/zorv.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/win32/thread_priority.h"

namespace zorv {
namespace {

class Engine {
public:
    void Start(int priority) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) {
            throw std::runtime_error("zorv::init: the engine runs already");
        }
        running_ = true;
        stopping_ = false;
        const std::size_t count =
            std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
        for (std::size_t i = 0; i < count; ++i) {
            workers_.emplace_back([this, priority] { Work(priority); });
        }
    }

    void Stop() {
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_) {
                return;
            }
            stopping_ = true;
            workers.swap(workers_);
        }
        wake_.notify_all();
        for (std::thread& worker : workers) {
            worker.join();
        }
        std::lock_guard<std::mutex> lock(mutex_);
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
        }
        wake_.notify_one();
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
        Norwel::Win32::SetCurrentThreadPriority(priority);
        for (;;) {
            std::packaged_task<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) {
                    return;
                }
                task = std::move(queue_.front());
                queue_.pop_front();
            }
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
    static Engine engine;
    return engine;
}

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
