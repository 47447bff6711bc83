#pragma once
// The image-processing engine's proxy: global settings, start and end of the
// engine, and its worker pool.  init starts the workers (one per hardware
// thread, at most kMaxWorkers) at the thread priority of the settings; finish
// lets the queued work run out and joins them.

#include <cstddef>
#include <functional>
#include <future>
#include <string>

namespace zorv {

inline constexpr std::size_t kMaxWorkers = 8;

class GlobalSettings {
public:
    // Windows' terms: 0 normal, -1 below normal, ... (see platform/win32/thread_priority.h).
    void setThreadPriority(int priority);
    int threadPriority() const;

private:
    int threadPriority_ = 0;
};

GlobalSettings& globalSettings();

// Starts the engine with the folder of its resources (the program's folder);
// throws std::runtime_error when the folder does not exist or the engine runs already.
void init(const std::string& resourceFolder);
// Ends the engine; does nothing when it does not run.
void finish();
bool isRunning();
std::size_t workerCount();

// Runs the task on a worker; throws std::runtime_error when the engine does not run.
std::future<void> submit(std::function<void()> task);

}  // namespace zorv
