/*
 * Derives the application's name from the running program's path, keeping its file name without
 * folder or extension.
 */
#include "platform/omrik_common/file_system.h"

#include <unistd.h>

#include <filesystem>

namespace Norwel::Omrik::FileSystem {

std::string ApplicationNameOf(const std::string& programPath) {
    return std::filesystem::path(programPath).stem().string();
}

std::string GetApplicationName() {
    char path[4096];
    // readlink adds no terminating zero, so the string is built from the n bytes it returned.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0) {
        return {};
    }
    return ApplicationNameOf(std::string(path, static_cast<std::size_t>(n)));
}

}  // namespace Norwel::Omrik::FileSystem
