#pragma once
// The process's command line as one UTF-16 text, and its split into arguments
// by the Windows quoting rules.
//
// GetCommandLineW builds the text once from the arguments the process was
// started with (/proc/self/cmdline, each argument UTF-8 decoded, invalid bytes
// becoming U+FFFD), quoted so that CommandLineToArgvW gives them back.
//
// CommandLineToArgvW splits a command line:
//   - the first argument is the program name: up to the next quote when it
//     starts with one, else up to the first blank or tab; backslashes are
//     plain characters in it;
//   - blanks and tabs outside quotes separate the other arguments;
//   - 2n backslashes before a quote give n backslashes, and the quote opens or
//     closes a quoted part; 2n+1 backslashes before a quote give n backslashes
//     and a literal quote; backslashes before anything else are literal;
//   - inside a quoted part, two quotes give one literal quote;
//   - an empty command line gives one argument, the path of the program.
// The result is one block from LocalAlloc: argc pointers, a null pointer, then
// the texts.  Free it with LocalFree.  A null count fails with
// ERROR_INVALID_PARAMETER.

#include <cstddef>
#include <string>

#include "platform/win32/types.h"

using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;

LPWSTR GetCommandLineW() noexcept;

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs) noexcept;

// The text that CommandLineToArgvW splits back into `arguments` (the first one
// taken as the program name).  Exposed for the tests.
std::u16string JoinCommandLine(const std::u16string* arguments, std::size_t count);
