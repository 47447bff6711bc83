#pragma once
// The common library's profiler: named time measurements that are reported to
// the log when profiling is enabled.

#include <chrono>
#include <mutex>
#include <optional>

namespace Norwel::Omrik::Profiling {

class Measurement {
public:
    void Start();
    // Ends the measurement; when profiling is enabled, logs its duration at
    // severity 2 ("Start-up took N ms").  Stopping one that never started does nothing.
    void Stop();
    bool IsRunning() const;
    // The duration of the last finished measurement.
    std::optional<std::chrono::milliseconds> Duration() const;

private:
    friend class Profiler;
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> start_;
    std::optional<std::chrono::milliseconds> duration_;
};

class Profiler {
public:
    static Profiler* GetInstance();

    Measurement& Startup() { return startup_; }
    void Enable(bool enabled);
    bool IsEnabled() const;

private:
    Profiler() = default;
    Measurement startup_;
    mutable std::mutex mutex_;
    bool enabled_ = false;
};

}  // namespace Norwel::Omrik::Profiling
