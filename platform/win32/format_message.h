#pragma once
// FormatMessageA over the table of system message texts, and the local heap it
// allocates from.  Only the system table is known: FORMAT_MESSAGE_FROM_SYSTEM is
// required, and inserts are never expanded (pass FORMAT_MESSAGE_IGNORE_INSERTS).
// Texts end in CR LF, as the system's do.

#include "platform/win32/types.h"

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
constexpr LANGID MAKELANGID(WORD primary, WORD sub) noexcept {
    return static_cast<LANGID>((sub << 10) | primary);
}
inline constexpr DWORD LANG_USER_DEFAULT = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
inline constexpr DWORD LANG_SYSTEM_DEFAULT = MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT);

// With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really a `char**` that receives a
// LocalAlloc'ed text; free it with LocalFree.  Returns the characters written without
// the terminating NUL, or 0 with GetLastError() set (ERROR_MR_MID_NOT_FOUND when the
// code has no text, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER).
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, void* arguments) noexcept;

inline constexpr unsigned LMEM_FIXED = 0x0000;
inline constexpr unsigned LMEM_ZEROINIT = 0x0040;

// Null on failure.  LocalFree returns null on success, the handle on failure.
HLOCAL LocalAlloc(unsigned flags, SIZE_T bytes) noexcept;
HLOCAL LocalFree(HLOCAL memory) noexcept;
