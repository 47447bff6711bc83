/*
 * Builds and splits Windows-style command lines on Linux. GetCommandLineW reads the process
 * arguments once from /proc/self/cmdline, decodes each to UTF-16 with Widen, and joins them with
 * JoinCommandLine. JoinCommandLine writes the first argument by the program-name rule and passes
 * the rest through AppendQuoted. CommandLineToArgvW parses a line with Split, or takes the
 * executable's path from /proc/self/exe for a null or empty line, and packs pointers and texts
 * into one LocalAlloc block.
 */
#include "platform/win32/command_line.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/win32/code_page.h"
#include "platform/win32/format_message.h"
#include "platform/win32/hresult.h"
#include "platform/win32/last_error.h"

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Flags of 0 make the decoding replace invalid bytes with U+FFFD instead of failing. A failed size
// query gives an empty string. Empty text returns early because a count of 0 is refused.
std::u16string Widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::u16string wide(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
    }
    return wide;
}

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// readlink writes no NUL, so the returned length bounds the text. On an error (-1) or 0 the path
// is empty.
std::u16string ProgramPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    return n > 0 ? Widen(std::string(path, static_cast<std::size_t>(n))) : std::u16string();
}

void AppendQuoted(std::u16string& line, const std::u16string& argument) {
    const bool needsQuotes =
        argument.empty() || argument.find_first_of(u" \t\"") != std::u16string::npos;
    if (!needsQuotes) {
        line += argument;
        return;
    }
    line += u'"';
    std::size_t backslashes = 0;
    // Backslashes are only counted until the next character decides whether they are doubled.
    for (const char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            // Backslashes before a quote are doubled, and the quote escaped.
            line.append(backslashes * 2 + 1, u'\\');
        } else {
            line.append(backslashes, u'\\');
        }
        backslashes = 0;
        line += c;
    }
    // Before the closing quote, backslashes are doubled too.
    line.append(backslashes * 2, u'\\');
    line += u'"';
}

// Reads a NUL-terminated line. The program name follows the simple rule and the rest follow the
// backslash and quote rules. A leading blank gives an empty program name.
std::vector<std::u16string> Split(const char16_t* line) {
    std::vector<std::u16string> arguments;
    const char16_t* p = line;
    // The program name: no escapes.
    std::u16string program;
    if (*p == u'"') {
        ++p;
        while (*p != u'\0' && *p != u'"') {
            program += *p++;
        }
        // Without a closing quote the program name runs to the end of the line.
        if (*p == u'"') {
            ++p;
        }
    } else {
        while (*p != u'\0' && !IsBlank(*p)) {
            program += *p++;
        }
    }
    arguments.push_back(std::move(program));

    // Runs of blanks and tabs collapse, and trailing blanks produce no empty argument.
    for (;;) {
        while (IsBlank(*p)) {
            ++p;
        }
        if (*p == u'\0') {
            break;
        }
        std::u16string argument;
        // Quoted parts toggle inside one argument, so a"b c"d gives ab cd.
        bool quoted = false;
        while (*p != u'\0' && (quoted || !IsBlank(*p))) {
            if (*p == u'\\') {
                std::size_t backslashes = 0;
                while (*p == u'\\') {
                    ++backslashes;
                    ++p;
                }
                // Three backslashes before a quote give one backslash and a consumed literal
                // quote. Two give one backslash and leave the quote for the toggle branch.
                if (*p == u'"') {
                    argument.append(backslashes / 2, u'\\');
                    if (backslashes % 2 == 1) {
                        argument += u'"';
                        ++p;
                    }
                } else {
                    argument.append(backslashes, u'\\');
                }
                // The loop continues without passing an even-count quote, so the next pass sees it
                // at *p and toggles.
                continue;
            }
            if (*p == u'"') {
                // Inside quotes a doubled quote gives one literal quote and keeps the quoted part
                // open.
                if (quoted && p[1] == u'"') {
                    argument += u'"';
                    p += 2;
                    continue;
                }
                quoted = !quoted;
                ++p;
                continue;
            }
            argument += *p++;
        }
        // The argument is pushed even when empty, so "" gives an empty argument.
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

}  // namespace

// The program name is written without escapes because Split reads it literally up to a quote or
// blank. An empty name gets quotes, so a one-argument line is "" rather than an empty line, which
// would split into the program's path.
std::u16string JoinCommandLine(const std::u16string* arguments, std::size_t count) {
    std::u16string line;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            line += u' ';
        }
        if (i == 0) {
            // The program name cannot carry escapes: quoted only when it has blanks.
            const bool blanks = arguments[0].find_first_of(u" \t") != std::u16string::npos;
            if (blanks || arguments[0].empty()) {
                line += u'"';
                line += arguments[0];
                line += u'"';
            } else {
                line += arguments[0];
            }
            continue;
        }
        AppendQuoted(line, arguments[i]);
    }
    return line;
}

// call_once builds the static line at most once across threads, and every later call returns the
// same buffer. If the build throws, call_once leaves the flag unset, so a later call tries again.
LPWSTR GetCommandLineW() noexcept {
    static std::u16string line;
    static std::once_flag built;
    try {
        std::call_once(built, [] {
            const std::string raw = ReadFile("/proc/self/cmdline");
            std::vector<std::u16string> arguments;
            std::size_t start = 0;
            // Arguments in cmdline end with NUL. After the last one, start passes raw.size() and
            // the loop stops.
            while (start < raw.size()) {
                std::size_t end = raw.find('\0', start);
                if (end == std::string::npos) {
                    end = raw.size();
                }
                arguments.push_back(Widen(raw.substr(start, end - start)));
                start = end + 1;
            }
            line = JoinCommandLine(arguments.data(), arguments.size());
        });
    } catch (...) {
        // Out of memory: an empty line still splits into the program's path.
    }
    // data() of an empty string still points at a NUL.
    return line.data();
}

// The block holds argc+1 pointers followed by the texts, each counted with its NUL. For k and ab,
// textUnits is 2+3 = 5 and pointerBytes is three pointers. The text region starts on a
// pointer-size boundary, which is also suitably aligned for char16_t.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs) noexcept {
    if (numArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        std::vector<std::u16string> arguments;
        if (commandLine == nullptr || *commandLine == u'\0') {
            arguments.push_back(ProgramPath());
        } else {
            arguments = Split(commandLine);
        }
        std::size_t textUnits = 0;
        for (const auto& argument : arguments) {
            textUnits += argument.size() + 1;
        }
        const std::size_t pointerBytes = (arguments.size() + 1) * sizeof(LPWSTR);
        auto* block = static_cast<unsigned char*>(
            LocalAlloc(LMEM_FIXED, pointerBytes + textUnits * sizeof(char16_t)));
        if (block == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        auto* pointers = reinterpret_cast<LPWSTR*>(block);
        auto* text = reinterpret_cast<char16_t*>(block + pointerBytes);
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            pointers[i] = text;
            std::memcpy(text, arguments[i].data(), arguments[i].size() * sizeof(char16_t));
            text += arguments[i].size();
            *text++ = u'\0';
        }
        // The terminating null pointer after the last argument pointer.
        pointers[arguments.size()] = nullptr;
        *numArgs = static_cast<int>(arguments.size());
        return pointers;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}
