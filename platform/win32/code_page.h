#pragma once
// Conversions between UTF-16 and multi-byte text.  The ANSI code page of this
// platform is UTF-8, so CP_ACP, CP_THREAD_ACP and CP_UTF8 all mean UTF-8; other
// code pages are refused with ERROR_INVALID_PARAMETER.
//
// Strict mode (MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS) fails with
// ERROR_NO_UNICODE_TRANSLATION (1113) on overlong forms, encoded surrogates, values
// above U+10FFFF, truncated sequences and lone surrogates; without it such input
// becomes U+FFFD.  A count of -1 means a NUL-terminated input, NUL included.
// A null output or an output size of 0 asks for the required size.

#include "platform/win32/types.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_PRECOMPOSED = 0x00000001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

UINT GetACP() noexcept;

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount,
                        char16_t* wide, int wideCount) noexcept;

int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* wide, int wideCount,
                        LPSTR multiByte, int multiByteCount, LPCSTR defaultChar,
                        BOOL* usedDefaultChar) noexcept;
