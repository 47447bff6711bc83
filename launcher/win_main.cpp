/*
 * Windows entry point: converts the wide command line into strings in the ANSI code page, passes
 * them to Kestrum's Main with argv[argc] null, and returns Main's result.
 */
#include "platform/win32/win_main.h"

#include <vector>

#include "launcher/main.h"
#include "platform/win32/code_page.h"
#include "platform/win32/format_message.h"

int WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    int argc = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (wide == nullptr) {
        return -1;
    }
    std::vector<char*> argv(static_cast<std::size_t>(argc) + 1, nullptr);
    for (int i = 0; i < argc; ++i) {
        // With no output buffer this call returns the byte count needed; the length -1 makes that
        // count include the terminating null.
        const int size = WideCharToMultiByte(CP_ACP, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        // A text that does not convert becomes an empty argument.
        argv[i] = new char[size > 0 ? size : 1]();
        if (size > 0) {
            WideCharToMultiByte(CP_ACP, 0, wide[i], -1, argv[i], size, nullptr, nullptr);
        }
    }
    // The wide array is no longer needed, because argv holds its own converted copies.
    LocalFree(wide);

    const int result = Norwel::Kestrum::Main(argc, argv.data());
    // The final null entry is deleted too, which delete[] allows as a no-op.
    for (char* argument : argv) {
        delete[] argument;
    }
    return result;
}
