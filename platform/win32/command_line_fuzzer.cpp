// Any UTF-16 command line splits without fault, and every split joins back
// into a line that splits into the same arguments.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/command_line.h"
#include "platform/win32/format_message.h"

namespace {

std::vector<std::u16string> Split(const char16_t* line) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line, &count);
    if (argv == nullptr) {
        std::abort();
    }
    std::vector<std::u16string> arguments(argv, argv + count);
    if (argv[count] != nullptr) {
        std::abort();
    }
    LocalFree(argv);
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) {
        return 0;
    }
    std::u16string line(size / 2, u'\0');
    std::memcpy(line.data(), data, line.size() * 2);
    line = line.substr(0, line.find(u'\0'));
    if (line.empty()) {
        return 0;  // the program's path
    }
    const std::vector<std::u16string> arguments = Split(line.c_str());
    if (arguments.empty()) {
        std::abort();
    }
    const std::u16string joined = JoinCommandLine(arguments.data(), arguments.size());
    if (Split(joined.c_str()) != arguments) {
        std::abort();
    }
    return 0;
}
