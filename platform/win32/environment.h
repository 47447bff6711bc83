#pragma once
// Environment variables in UTF-16.
//
// Windows always sets LOCALAPPDATA; where it is unset here the platform
// supplies the user's data folder as Windows would: XDG_DATA_HOME, else
// $HOME/.local/share.  Only without any of these is the variable missing.
// A value that is empty or not an absolute path counts as unset.

#include "platform/win32/command_line.h"
#include "platform/win32/types.h"

// The length without the terminating NUL when it fits into `size` units; else
// the size needed, NUL included; 0 with ERROR_ENVVAR_NOT_FOUND when unset.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) noexcept;

inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
