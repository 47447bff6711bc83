#pragma once
// The common library's logging facility: sinks that write rotating log files,
// each taking a set of severities, and named loggers whose records go to the
// sinks of the process's initialised Logging object.
//
// A sink writes "<folder>/<file name>.log" in the record format of
// platform/omrik/logger.h.  When a record would take the file past the sink's
// size limit, the file is renamed to "<file name>.1.log" (older ones move up to
// ".2.log", ...; only kKeptFiles old files are kept) and a new file begins.
// Several processes may write one file: the rotation is done under an advisory
// lock of the file, and a writer whose file was rotated by another process
// reopens the new one.
//
// Records written while no Logging object is initialised are dropped.  With
// NORWEL_LOG_STDERR=1 every record is also copied to standard error.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "platform/omrik/logger.h"

namespace Norwel::Omrik::Logger {

struct LogDefinition {
    std::u16string fileName;
    std::uint64_t maxSize = 0;
    // Logger names the sink takes; the empty list takes every logger.
    std::vector<std::string> channels;
    std::set<SeverityLevel> severities;
};

class RotatingFileSink {
public:
    static constexpr int kKeptFiles = 5;

    // Opens (appending) or creates the file; throws std::runtime_error when it cannot.
    RotatingFileSink(std::filesystem::path path, std::uint64_t maxSize, int keptFiles = kKeptFiles);
    ~RotatingFileSink();
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    // One whole line, end of line included.  Never throws; a failed write is lost.
    void Write(std::string_view line) noexcept;

    const std::filesystem::path& Path() const { return path_; }

private:
    void Open();
    void Rotate() noexcept;

    std::filesystem::path path_;
    std::uint64_t maxSize_;
    int keptFiles_;
    Norwel::Linux::UniqueFd fd_;
};

class Logging {
public:
    // The folder is made by Initialize, not here.
    Logging(std::u16string folder, std::u16string applicationName);
    ~Logging();
    Logging(const Logging&) = delete;
    Logging& operator=(const Logging&) = delete;

    // Creates the folder and makes this the process's logging; throws
    // std::runtime_error when the folder cannot be made or another Logging
    // object is initialised.
    void Initialize();
    // Throws std::runtime_error for a definition without a file name, a size
    // limit of 0, or a file that cannot be opened; definitions before it stay.
    void AddSinks(const std::vector<LogDefinition>& definitions);

    const std::filesystem::path& Folder() const { return folder_; }
    const std::u16string& ApplicationName() const { return applicationName_; }

    // Writes one record to the sinks of the initialised Logging object.
    static void Write(const std::string& channel, int severity, std::string_view text) noexcept;
    // The folder of the initialised Logging object; empty when there is none.
    static std::filesystem::path ActiveFolder();

private:
    struct Sink {
        LogDefinition definition;
        std::unique_ptr<RotatingFileSink> file;
    };

    std::filesystem::path folder_;
    std::u16string applicationName_;
    std::vector<Sink> sinks_;
    bool initialized_ = false;
};

// A named logger that writes to the sinks of the process's Logging object (the
// loggers of platform/omrik/logger.h write files of their own instead).
class SinkLogger {
public:
    explicit SinkLogger(std::string name) : name_(std::move(name)) {}

    void Log(int severity, std::string_view text) const noexcept {
        Logging::Write(name_, severity, text);
    }
    void Log(SeverityLevel severity, std::string_view text) const noexcept {
        Log(static_cast<int>(severity), text);
    }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
};

std::shared_ptr<SinkLogger> CreateSinkLogger(const std::string& name);

// UTF-16 to a file-system path (UTF-8).
std::filesystem::path ToPath(const std::u16string& text);

}  // namespace Norwel::Omrik::Logger
