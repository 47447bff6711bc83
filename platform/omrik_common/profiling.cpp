/*
 * Times a start-up with Measurement, keeping the last duration. When the shared Profiler is
 * enabled, the duration is also logged on the "Profiler" channel at severity 2. Each object guards
 * its state with its own mutex.
 */
#include "platform/omrik_common/profiling.h"

#include <string>

#include "platform/omrik_common/logging.h"

namespace Norwel::Omrik::Profiling {

void Measurement::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    start_ = std::chrono::steady_clock::now();
}

void Measurement::Stop() {
    std::chrono::milliseconds duration{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stop without a Start, or a second Stop, changes nothing and logs nothing.
        if (!start_) {
            return;
        }
        duration = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - *start_);
        duration_ = duration;
        start_.reset();
    }
    // The record is written after the measurement's mutex is released, so Logging's mutex is never
    // taken while that one is held.
    if (Profiler::GetInstance()->IsEnabled()) {
        Logger::Logging::Write("Profiler", 2,
                               "Start-up took " + std::to_string(duration.count()) + " ms");
    }
}

bool Measurement::IsRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return start_.has_value();
}

std::optional<std::chrono::milliseconds> Measurement::Duration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return duration_;
}

Profiler* Profiler::GetInstance() {
    static Profiler profiler;
    return &profiler;
}

void Profiler::Enable(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
}

bool Profiler::IsEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

}  // namespace Norwel::Omrik::Profiling
