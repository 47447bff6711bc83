#pragma once
// Run-time loading of shared libraries, Win32 style, over dlopen.  A name
// ending in ".dll" stands for the shared library "lib<name>.so".  A bare name
// is looked for in the folder of the running program, then on the system's
// default library path; never in the working folder, so a folder of input
// files cannot plant code.  A name with a folder part is loaded from there.
// Failures return null (FALSE) and set the thread's last error.

#include <string>

#include "platform/win32/types.h"

struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using FARPROC = void (*)();

HMODULE LoadLibraryW(const char16_t* fileName) noexcept;
FARPROC GetProcAddress(HMODULE module, LPCSTR procName) noexcept;
BOOL FreeLibrary(HMODULE module) noexcept;

namespace Norwel::Win32 {

// The shared library's file name for a library name ("Foo.dll" -> "libFoo.so");
// other names stay as they are.  Backslashes become slashes.
std::string SharedLibraryFileName(const std::u16string& name);

// The folder of the running program, without a trailing slash; empty when it
// cannot be found.
std::string ProgramFolder();

}  // namespace Norwel::Win32
