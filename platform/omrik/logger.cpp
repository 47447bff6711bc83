/*
 * Writes timestamped log lines to a list of sinks, each taking only severities inside its own
 * range. A Logger built from a name alone fills its sink list from NORWEL_LOG_* environment
 * variables on its first Log call, inside a call_once. A Logger given sinks keeps them, with their
 * bounds clamped. FormatLine builds one UTC-stamped record and escapes control characters. Log
 * writes that record to every sink that takes it, and copies it to standard error at most once
 * when NORWEL_LOG_STDERR is "1". Exceptions during setup or logging are swallowed.
 */
#include "platform/omrik/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// The program's short name, used as the log file base when the logger's name is empty.
extern char* program_invocation_short_name;  // glibc

namespace Norwel::Omrik::Logger {
namespace {

// Retries after short writes and after EINTR; any other error drops the rest of the data without
// reporting it.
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

// A whole decimal number from the environment within [low, high], else the fallback.
unsigned long long Setting(const char* variable, unsigned long long fallback,
                           unsigned long long low, unsigned long long high) {
    const char* text = std::getenv(variable);
    // Requiring a leading digit rejects the signs and whitespace that strtoull would accept, so
    // "-1" cannot wrap to a huge value.
    if (text == nullptr || *text < '0' || *text > '9') return fallback;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // errno catches out-of-range numbers and *end catches trailing text, so "12k" or a value past
    // high both give the fallback.
    if (errno != 0 || *end != '\0' || value < low || value > high) return fallback;
    return value;
}

}  // namespace

Logger::Logger(std::string name) : name_(std::move(name)), fromEnvironment_(true) {}

// The severities passed to Log are clamped to 0..5, so a minimum of 6 means the sink takes
// nothing.
Logger::Logger(std::string name, std::vector<LogSink> sinks)
    : name_(std::move(name)), fromEnvironment_(false), sinks_(std::move(sinks)) {
    for (LogSink& sink : sinks_) {
        sink.minimumSeverity = std::clamp(sink.minimumSeverity, 0, 6);
        sink.maximumSeverity = std::clamp(sink.maximumSeverity, 0, 5);
    }
}

Logger::~Logger() = default;

void Logger::ConfigureOnce() noexcept {
    // call_once makes configuration happen exactly once even when several threads log first at the
    // same moment, and Log reads sinks_ only after it returns.
    std::call_once(configured_, [this] {
        try {
            if (const char* err = std::getenv("NORWEL_LOG_STDERR"))
                toStderr_ = std::string_view(err) == "1";
            if (!fromEnvironment_) return;
            LogSink sink;
            // The default level 0 takes every severity, and 6 silences the file sink.
            sink.minimumSeverity = static_cast<int>(Setting("NORWEL_LOG_LEVEL", 0, 0, 6));
            RotationLimits limits;
            limits.maxBytes = Setting("NORWEL_LOG_MAX_BYTES", limits.maxBytes, 1, ~0ull);
            limits.keptFiles =
                static_cast<int>(Setting("NORWEL_LOG_KEEP", limits.keptFiles, 0, 100));
            std::string path;
            if (const char* file = std::getenv("NORWEL_LOG_FILE")) {
                path = file;
            } else {
                // For a logger named "scanner" the path is "scanner.log". An empty name falls back
                // to the program name, and if that is empty too, to "norwel.log".
                const char* base = name_.empty() ? program_invocation_short_name : name_.c_str();
                path = std::string(base && *base ? base : "norwel") + ".log";
            }
            // The path is empty only when NORWEL_LOG_FILE is set to an empty string. The sink is
            // then kept without a file, purely to gate the copy to standard error.
            if (!path.empty()) {
                sink.file = std::make_shared<RotatingFile>(path, limits);
                sinks_.push_back(std::move(sink));
            } else if (toStderr_) {
                // Standard error alone still honours the level.
                sinks_.push_back(std::move(sink));
            }
        } catch (...) {
            // Anything thrown during setup leaves the logger with no sinks, so it writes nothing,
            // not even to standard error.
            sinks_.clear();
        }
    });
}

std::string FormatLine(const std::string& name, int severity, std::string_view text) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Microseconds within the current second, taken from the same time point as the seconds, so
    // the stamp is consistent.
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
        // A line feed becomes the four characters \x0a. Tab is kept, and bytes from 0x80 upward
        // pass through unchanged.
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
        ConfigureOnce();
        severity = std::clamp(severity, 0, 5);
        const auto takes = [severity](const LogSink& sink) {
            return severity >= sink.minimumSeverity && severity <= sink.maximumSeverity;
        };
        // Returns before formatting when no sink takes this severity, so standard error is only
        // written when at least one sink takes the line.
        if (std::none_of(sinks_.begin(), sinks_.end(), takes)) return;
        std::string line = FormatLine(name_, severity, text);
        line.push_back('\n');
        bool copied = false;
        for (const LogSink& sink : sinks_) {
            if (!takes(sink)) continue;
            if (sink.file) sink.file->Write(line);
            // The copy flag keeps a line taken by several sinks from appearing more than once on
            // standard error.
            if (toStderr_ && !copied) {
                WriteAll(STDERR_FILENO, line.data(), line.size());
                copied = true;
            }
        }
    } catch (...) {
        // A logger must never take its caller down (out of memory while formatting).
    }
}

std::shared_ptr<Logger> CreateLogger(const std::string& name) {
    return std::make_shared<Logger>(name);
}

std::shared_ptr<Logger> CreateLogger(const std::string& name, std::vector<LogSink> sinks) {
    return std::make_shared<Logger>(name, std::move(sinks));
}

}  // namespace Norwel::Omrik::Logger
