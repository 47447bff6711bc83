#pragma once
// Records the debugger output of the code under test.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/debug_output.h"

namespace Norwel::Win32 {

// Keeps every call's text while it lives.
class DebugOutputRecorder {
public:
    DebugOutputRecorder()
        : sink_([this](std::string_view text) {
              std::lock_guard lock(mutex_);
              calls_.emplace_back(text);
          }) {}

    std::vector<std::string> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    ScopedDebugOutputSink sink_;  // last: installed once the rest exists
};

}  // namespace Norwel::Win32
