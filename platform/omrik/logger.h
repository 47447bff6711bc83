#pragma once
// The common library's logger: numbered severities 0 (most verbose) to 5
// (fatal), one line per record, written to rotating log files (each with its
// own range of severities) and, when the setting asks for it, to standard
// error.
//
// A logger made by CreateLogger(name) takes its settings from the environment
// when the first line is written:
//   NORWEL_LOG_FILE       path of the log file (default: "<name>.log", or
//                         "<program>.log" for an unnamed logger, in the working
//                         directory); an empty value writes no file
//   NORWEL_LOG_MAX_BYTES  size at which the file is rotated (default 16 MiB)
//   NORWEL_LOG_KEEP       old files kept beside it, "<file>.1" newest (default 3)
//   NORWEL_LOG_STDERR     "1" also copies every line to standard error
//   NORWEL_LOG_LEVEL      lowest severity written (default 0)
// A logger made with its own sinks reads only NORWEL_LOG_STDERR.
//
// Creating a logger touches neither the environment nor the file system, so a
// logger may be created by a static initialiser before main runs.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/omrik/rotating_file.h"

namespace Norwel::Omrik::Logger {

enum class SeverityLevel : int {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Fatal = 5
};

// One destination: a file (which loggers may share) and the severities it takes.
struct LogSink {
    std::shared_ptr<RotatingFile> file;
    int minimumSeverity = 0;
    int maximumSeverity = 5;
};

class Logger {
public:
    // Settings from the environment (above), read at the first line.
    explicit Logger(std::string name);
    Logger(std::string name, std::vector<LogSink> sinks);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Severities outside 0..5 are clamped.  Never throws.
    void Log(int severity, std::string_view text) noexcept;
    void Log(SeverityLevel severity, std::string_view text) noexcept {
        Log(static_cast<int>(severity), text);
    }

    const std::string& Name() const noexcept { return name_; }

private:
    void ConfigureOnce() noexcept;

    std::string name_;
    bool fromEnvironment_;
    std::once_flag configured_;
    std::vector<LogSink> sinks_;
    bool toStderr_ = false;
};

// Loggers are independent unless they share a file through their sinks.
std::shared_ptr<Logger> CreateLogger(const std::string& name);
std::shared_ptr<Logger> CreateLogger(const std::string& name, std::vector<LogSink> sinks);

// The record line without its end of line: "YYYY-MM-DD HH:MM:SS.ffffff [N] <name>: text"
// (the "<name>: " part only for a named logger).  Control characters of the
// text other than tab are written as \xNN, so a record stays one line.
// Exposed for the tests.
std::string FormatLine(const std::string& name, int severity, std::string_view text);

}  // namespace Norwel::Omrik::Logger
