/*
 * Keeps one zero-initialized line per thread and hands each finished line to OutputDebugStringA;
 * dbgout writes through them.
 */
#include "imaging/debug_stream.h"

#include "platform/win32/debug_output.h"

namespace Norwel {

namespace detail {

DebugLine& ThreadDebugLine() noexcept {
    thread_local DebugLine line{};
    return line;
}

void SendDebugLine(const char* text) { OutputDebugStringA(text); }

}  // namespace detail

basic_dbgstream<char> dbgout;

}  // namespace Norwel
