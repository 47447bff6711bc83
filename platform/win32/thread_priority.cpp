#include "platform/win32/thread_priority.h"

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Norwel::Win32 {

bool SetCurrentThreadPriority(int priority) noexcept {
    // Windows' -15..15 spread over nice 19..-20; each step is about 5 nice
    // levels near normal, as the Windows classes are.
    const int nice_value = std::clamp(-priority * 5, -20, 19);
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    if (::getpriority(PRIO_PROCESS, tid) == nice_value && errno == 0) return true;
    return ::setpriority(PRIO_PROCESS, tid, nice_value) == 0;
}

}  // namespace Norwel::Win32
