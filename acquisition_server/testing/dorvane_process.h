#pragma once
// What the tests and benchmarks of the dorvane program read about a running
// server process: its log, the endpoint it names there, its CPU time.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace Norwel::Dorvane::Testing {

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The endpoint of the first whole "Listening on <endpoint>" line of the log,
// waited for until the limit; empty when the server names none in time.
inline std::string ListeningEndpoint(const std::filesystem::path& log,
                                     std::chrono::milliseconds limit) {
    const std::string marker = "Listening on ";
    for (const auto deadline = std::chrono::steady_clock::now() + limit;;) {
        const std::string text = ReadFile(log);
        if (const auto at = text.find(marker); at != std::string::npos) {
            if (const auto end = text.find('\n', at); end != std::string::npos)
                return text.substr(at + marker.size(), end - at - marker.size());
        }
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// User plus system CPU time of a process so far, in seconds.
inline double CpuSeconds(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) return 0.0;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace Norwel::Dorvane::Testing
