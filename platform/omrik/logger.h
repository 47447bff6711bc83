#pragma once
// The common library's logger: numbered severities 0 (most verbose) to 5
// (fatal), one line per record, written to a log file and, when the setting
// asks for it, to standard error.
//
// Settings, read from the environment when the first line is written:
//   NORWEL_LOG_FILE    path of the log file (default: "<name>.log", or
//                      "<program>.log" for an unnamed logger, in the working
//                      directory); an empty value writes no file
//   NORWEL_LOG_STDERR  "1" also copies every line to standard error
//   NORWEL_LOG_LEVEL   lowest severity written (default 0)
//
// Creating a logger touches neither the environment nor the file system, so a
// logger may be created by a static initialiser before main runs.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace Norwel::Omrik::Logger {

enum class SeverityLevel : int {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Fatal = 5
};

class Logger {
public:
    explicit Logger(std::string name);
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
    void OpenOnce() noexcept;

    std::string name_;
    std::once_flag opened_;
    int fd_ = -1;
    bool toStderr_ = false;
    int minimumSeverity_ = 0;
};

// Loggers are independent: each opens its own file (appending) on first use.
std::shared_ptr<Logger> CreateLogger(const std::string& name);

// The record line without its end of line: "YYYY-MM-DD HH:MM:SS.ffffff [N] <name>: text"
// (the "<name>: " part only for a named logger).  Control characters of the
// text other than tab are written as \xNN, so a record stays one line.
// Exposed for the tests.
std::string FormatLine(const std::string& name, int severity, std::string_view text);

}  // namespace Norwel::Omrik::Logger
