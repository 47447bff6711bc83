/*
 * Keeps each thread's last error in a thread_local that starts at 0 in every thread.
 */
#include "platform/win32/last_error.h"

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() noexcept { return t_lastError; }
void SetLastError(DWORD error) noexcept { t_lastError = error; }
