/*
 * OutputDebugStringA and SetDebugOutputSink share one lazily built DebugOutput, whose mutex guards
 * the sink and serialises every write. NORWEL_DEBUG_OUTPUT is read once, when State() first builds
 * it.
 */
#include "platform/win32/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Norwel::Win32 {
namespace {

struct DebugOutput {
    std::mutex mutex;
    DebugOutputSink sink;
    bool to_stderr = false;

    DebugOutput() {
        const char* v = std::getenv("NORWEL_DEBUG_OUTPUT");
        to_stderr = v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
    }
};

DebugOutput& State() {
    static DebugOutput state;
    return state;
}

}  // namespace

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink) {
    DebugOutput& s = State();
    std::lock_guard lock(s.mutex);
    std::swap(s.sink, sink);
    return sink;
}

}  // namespace Norwel::Win32

void OutputDebugStringA(const char* text) {
    using namespace Norwel::Win32;
    // A null text is passed on as an empty view.
    std::string_view view = text ? std::string_view(text) : std::string_view();
    DebugOutput& s = State();
    std::lock_guard lock(s.mutex);
    if (s.sink) {
        s.sink(view);
    } else if (s.to_stderr) {
        std::fwrite(view.data(), 1, view.size(), stderr);
        std::fflush(stderr);
    }
}
