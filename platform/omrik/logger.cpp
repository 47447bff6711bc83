#include "platform/omrik/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern char* program_invocation_short_name;  // glibc

namespace Norwel::Omrik::Logger {
namespace {

// Writes the whole buffer; one write() per line keeps lines of concurrent
// writers (threads or processes, O_APPEND) from interleaving.
void WriteAll(int fd, const char* data, size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

Logger::Logger(std::string name) : name_(std::move(name)) {}

Logger::~Logger() {
    if (fd_ >= 0) ::close(fd_);
}

void Logger::OpenOnce() noexcept {
    std::call_once(opened_, [this] {
        try {
            if (const char* level = std::getenv("NORWEL_LOG_LEVEL"); level && *level)
                minimumSeverity_ = std::clamp(std::atoi(level), 0, 6);
            if (const char* err = std::getenv("NORWEL_LOG_STDERR"))
                toStderr_ = std::string_view(err) == "1";
            std::string path;
            if (const char* file = std::getenv("NORWEL_LOG_FILE")) {
                path = file;
            } else {
                const char* base = name_.empty() ? program_invocation_short_name : name_.c_str();
                path = std::string(base && *base ? base : "norwel") + ".log";
            }
            if (!path.empty())
                fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        } catch (...) {
            fd_ = -1;
        }
    });
}

std::string FormatLine(const std::string& name, int severity, std::string_view text) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%06lld [%d] ",
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec, static_cast<long long>(micros), std::clamp(severity, 0, 5));
    std::string line(stamp);
    if (!name.empty()) line.append(name).append(": ");
    // Texts may carry outside input: a line break in it must not start a line of
    // its own that looks like a record.
    line.reserve(line.size() + text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            line.append(escaped);
        } else {
            line.push_back(c);
        }
    }
    return line;
}

void Logger::Log(int severity, std::string_view text) noexcept {
    try {
        OpenOnce();
        severity = std::clamp(severity, 0, 5);
        if (severity < minimumSeverity_) return;
        std::string line = FormatLine(name_, severity, text);
        line.push_back('\n');
        if (fd_ >= 0) WriteAll(fd_, line.data(), line.size());
        if (toStderr_) WriteAll(STDERR_FILENO, line.data(), line.size());
    } catch (...) {
        // A logger must never take its caller down (out of memory while formatting).
    }
}

std::shared_ptr<Logger> CreateLogger(const std::string& name) {
    return std::make_shared<Logger>(name);
}

}  // namespace Norwel::Omrik::Logger
