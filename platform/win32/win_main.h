#pragma once
// The entry point of a Windows GUI program.  On this platform the process
// starts in main; a program may still define WinMain and call it as a function.

#include "platform/win32/command_line.h"
#include "platform/win32/types.h"

using HINSTANCE = void*;

int WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);
