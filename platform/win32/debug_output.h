#pragma once
// Debugger output.  Every call hands its exact text, an empty one included, to
// one process-wide sink.  Without a sink of its own the text is dropped, or
// written to standard error when NORWEL_DEBUG_OUTPUT is set to a value other
// than "0".

#include <functional>
#include <string>
#include <string_view>

void OutputDebugStringA(const char* text);

namespace Norwel::Win32 {

using DebugOutputSink = std::function<void(std::string_view)>;

// Installs a sink (an empty one restores the default) and returns the one it
// replaces.  Calls of the sink are serialised.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

// Installs a sink for the lifetime of the object.
class ScopedDebugOutputSink {
public:
    explicit ScopedDebugOutputSink(DebugOutputSink sink)
        : previous_(SetDebugOutputSink(std::move(sink))) {}
    ~ScopedDebugOutputSink() { SetDebugOutputSink(std::move(previous_)); }
    ScopedDebugOutputSink(const ScopedDebugOutputSink&) = delete;
    ScopedDebugOutputSink& operator=(const ScopedDebugOutputSink&) = delete;

private:
    DebugOutputSink previous_;
};

}  // namespace Norwel::Win32
