/*
 * GetEnvironmentVariableW converts the name to UTF-8 and looks it up with getenv; LOCALAPPDATA
 * falls back to XDG_DATA_HOME, then $HOME/.local/share. It then widens the value with replacement
 * and copies it out under the usual size protocol.
 */
#include "platform/win32/environment.h"

#include <cstdlib>
#include <string>

#include "platform/win32/code_page.h"
#include "platform/win32/last_error.h"

namespace {

std::string Narrow(const char16_t* wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // The -1 input makes n count the NUL, which the resize drops. On failure a one-byte buffer
    // leaves an empty name.
    std::string text(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
    }
    text.resize(text.size() - 1);
    return text;
}

std::u16string Widen(const std::string& text) {
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::u16string wide(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
    }
    return wide;
}

bool IsAbsolute(const char* path) { return path != nullptr && *path == '/'; }

bool Lookup(const std::string& name, std::string& value) {
    const char* set = std::getenv(name.c_str());
    // Names other than LOCALAPPDATA keep any value, an empty one included.
    if (name != "LOCALAPPDATA") {
        if (set == nullptr) {
            return false;
        }
        value = set;
        return true;
    }
    // An empty or relative data folder would put the files under the working
    // folder: it counts as unset.
    if (IsAbsolute(set)) {
        value = set;
        return true;
    }
    if (const char* data = std::getenv("XDG_DATA_HOME"); IsAbsolute(data)) {
        value = data;
        return true;
    }
    if (const char* home = std::getenv("HOME"); IsAbsolute(home)) {
        value = std::string(home) + "/.local/share";
        return true;
    }
    return false;
}

}  // namespace

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) noexcept {
    try {
        std::string value;
        if (name == nullptr || !Lookup(Narrow(name), value)) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
        const std::u16string wide = Widen(value);
        const DWORD length = static_cast<DWORD>(wide.size());
        // The buffer needs room for the NUL. For the value abc, a size of 3 returns 4, while a
        // size of 4 copies it and returns 3.
        if (buffer == nullptr || size <= length) {
            return length + 1;
        }
        wide.copy(buffer, wide.size());
        buffer[length] = u'\0';
        return length;
    } catch (...) {
        // Any exception, such as a failed allocation, is reported as an unset variable.
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
}
