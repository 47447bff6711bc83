#pragma once
// The calling thread's last Win32 error code.

#include "platform/win32/types.h"

DWORD GetLastError() noexcept;
void SetLastError(DWORD error) noexcept;
