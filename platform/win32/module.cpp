/*
 * Gives Win32 module loading on top of dlopen, dlsym and dlclose. LoadLibraryW converts the UTF-16
 * name to UTF-8 and turns "X.dll" into "libX.so". A name with a folder part is opened as given. A
 * bare name is tried in the program's folder, then through dlopen's default search, but only when
 * LD_LIBRARY_PATH cannot lead to the working folder. The HMODULE is the dlopen handle, and
 * failures set the thread's last error.
 */
#include "platform/win32/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "platform/win32/code_page.h"
#include "platform/win32/hresult.h"
#include "platform/win32/last_error.h"

namespace Norwel::Win32 {

namespace {

// Only ASCII capitals are folded, so the suffix must be passed in lower case.
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// Two-call conversion: the first call sizes the output, the second fills it. A non-positive size
// or a short second count reports failure, and LoadLibraryW treats that as a bad name.
bool ToUtf8(const std::u16string& wide, std::string& out) {
    out.clear();
    if (wide.empty()) return true;
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), int(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out.resize(size_t(n));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), int(wide.size()),
                               out.data(), n, nullptr, nullptr) == n;
}

// The default search reads LD_LIBRARY_PATH, where an empty or relative entry
// means a folder relative to the working folder.
bool DefaultSearchReachesWorkingFolder() {
    const char* path = std::getenv("LD_LIBRARY_PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    while (true) {
        // Entries are split at ':' or ';'. For "/opt/lib:.:", "/opt/lib" is absolute so the loop
        // goes on, and "." is relative so the result is true. A trailing separator, or a value
        // that is empty, yields an empty entry, which also gives true.
        const size_t end = rest.find_first_of(":;");
        const std::string_view entry = rest.substr(0, end);
        if (entry.empty() || entry.front() != '/') return true;
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end + 1);
    }
}

// RTLD_NOW resolves every symbol while loading, so an unresolved one fails here rather than at
// first use. RTLD_LOCAL keeps the library's symbols out of later loads.
void* Open(const std::string& file) { return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL); }

}  // namespace

std::string SharedLibraryFileName(const std::u16string& name) {
    std::string text;
    if (!ToUtf8(name, text)) return {};
    // Backslashes are turned into slashes first, so the rfind below finds the folder part of
    // Windows-style names.
    for (char& c : text)
        if (c == '\\') c = '/';
    const size_t slash = text.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string_view file = std::string_view(text).substr(start);
    // A bare ".dll" has an empty stem and stays as it is. "dir\sub\Inner.dll" becomes "dir/sub/" +
    // "lib" + "Inner" + ".so".
    if (!EndsWithNoCase(file, ".dll") || file.size() == 4) return text;
    file.remove_suffix(4);
    return text.substr(0, start) + "lib" + std::string(file) + ".so";
}

std::string ProgramFolder() {
    char buffer[PATH_MAX];
    // readlink writes no NUL; the path is built from the returned length instead.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, size_t(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // A program at the root has its slash at 0, and keeps "/" rather than an empty folder.
    return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace Norwel::Win32

HMODULE LoadLibraryW(const char16_t* fileName) noexcept {
    using namespace Norwel::Win32;
    // String building can throw, and the function is noexcept, so any exception becomes
    // ERROR_NOT_ENOUGH_MEMORY.
    try {
        if (fileName == nullptr || *fileName == u'\0') {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const std::string file = SharedLibraryFileName(fileName);
        if (file.empty()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        void* handle = nullptr;
        // Any slash means a path given by the caller, and it is opened without a search.
        if (file.find('/') != std::string::npos) {
            handle = Open(file);
        } else {
            const std::string folder = ProgramFolder();
            if (!folder.empty()) handle = Open(folder + "/" + file);
            // The default search runs only after the program folder failed and only when
            // LD_LIBRARY_PATH cannot name a folder relative to the working folder.
            if (handle == nullptr && !DefaultSearchReachesWorkingFolder()) handle = Open(file);
        }
        if (handle == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        return static_cast<HMODULE>(handle);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) noexcept {
    if (module == nullptr || procName == nullptr) {
        SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Clears any pending dlerror message first. A null result, even for a symbol whose value is
    // null, is reported as ERROR_PROC_NOT_FOUND.
    dlerror();
    void* symbol = dlsym(static_cast<void*>(module), procName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) noexcept {
    // A null handle and a failing dlclose both report ERROR_INVALID_HANDLE.
    if (module == nullptr || dlclose(static_cast<void*>(module)) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
