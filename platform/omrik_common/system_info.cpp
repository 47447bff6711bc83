/*
 * Reads the settings file named by the environment variable into a key-to-value map and answers
 * service queries from it. IsServiceRunning reloads the file on each call, so any error the loader
 * throws reaches its caller.
 */
#include "platform/omrik_common/system_info.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace Norwel::Omrik::SystemInfo {
namespace {

// Strips spaces, tabs and carriage returns at both ends; a line of only those gives an empty
// string. For "  a=b \r", begin is 2 and end is 4, so the 3 characters "a=b" are kept.
std::string Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

std::map<std::string, std::string> LoadSystemSettings() {
    std::map<std::string, std::string> settings;
    const char* file = std::getenv(kSettingsVariable);
    if (file == nullptr || *file == '\0') {
        return settings;
    }
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error(std::string("Cannot read the system settings file ") + file);
    }
    std::string line;
    int number = 0;
    // At most 10000 lines are read; any after that are ignored without an error.
    while (std::getline(in, line) && number < 10000) {
        ++number;
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#') {
            continue;
        }
        const auto equals = trimmed.find('=');
        if (equals == std::string::npos) {
            throw std::runtime_error("System settings line " + std::to_string(number) +
                                     " has no '='");
        }
        // Only the first '=' splits, so "a = b=c" gives key "a" and value "b=c"; a repeated key
        // keeps its last value.
        settings[Trim(trimmed.substr(0, equals))] = Trim(trimmed.substr(equals + 1));
    }
    return settings;
}

bool IsServiceRunning(const std::string& name) {
    const auto settings = LoadSystemSettings();
    const auto found = settings.find("service." + name);
    // A service is stopped only when its key is present with exactly "stopped"; a missing key or a
    // value such as "Stopped" counts as running.
    return found == settings.end() || found->second != "stopped";
}

}  // namespace Norwel::Omrik::SystemInfo
