/*
 * Keeps one process-wide Logging object, registered by Initialize and removed by its destructor,
 * and sends each record to those of its rotating file sinks whose severities and channels match.
 * The registered object and its sinks are reached only under one mutex, so lines from several
 * threads do not interleave. Formatting and the copy to standard error happen before that mutex is
 * taken. Each sink appends through its own descriptor and checks the file's identity, so several
 * processes can share and rotate one file.
 */
#include "platform/omrik_common/logging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace Norwel::Omrik::Logger {
namespace {

std::mutex& CoreMutex() {
    static std::mutex mutex;
    return mutex;
}

// The initialised Logging object, under CoreMutex.
Logging*& Active() {
    static Logging* active = nullptr;
    return active;
}

bool CopyToStderr() {
    // Read once, on first use; changing NORWEL_LOG_STDERR afterwards has no effect.
    static const bool copy = [] {
        const char* value = std::getenv("NORWEL_LOG_STDERR");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return copy;
}

void WriteAll(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // A partial write continues from where it stopped; an interrupted write is retried, and
        // any other error drops the rest of the line.
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::filesystem::path Numbered(const std::filesystem::path& path, int number) {
    std::filesystem::path numbered = path;
    // "app.log" with 2 becomes "app.2.log": the number goes in front of the old extension.
    numbered.replace_extension(std::to_string(number) + path.extension().string());
    return numbered;
}

}  // namespace

std::filesystem::path ToPath(const std::u16string& text) {
    return std::filesystem::path(
        QString::fromUtf16(text.data(), static_cast<int>(text.size())).toStdString());
}

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::uint64_t maxSize, int keptFiles)
    : path_(std::move(path)), maxSize_(maxSize), keptFiles_(std::max(keptFiles, 1)) {
    Open();
    if (!fd_) {
        throw std::runtime_error("Cannot open the log file " + path_.string() + ": " +
                                 std::strerror(errno));
    }
}

RotatingFileSink::~RotatingFileSink() = default;

void RotatingFileSink::Open() {
    // O_APPEND places every write at the file's current end, even while other processes write the
    // same file.
    fd_.Reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

void RotatingFileSink::Rotate() noexcept {
    std::error_code ignored;
    // The oldest file goes first and the others move up from the highest number down, so no rename
    // overwrites a file not yet moved; errors are ignored because numbers may be missing.
    std::filesystem::remove(Numbered(path_, keptFiles_), ignored);
    for (int number = keptFiles_ - 1; number >= 1; --number) {
        std::filesystem::rename(Numbered(path_, number), Numbered(path_, number + 1), ignored);
    }
    std::filesystem::rename(path_, Numbered(path_, 1), ignored);
}

void RotatingFileSink::Write(std::string_view line) noexcept {
    if (!fd_) {
        Open();
        if (!fd_) {
            return;
        }
    }
    struct stat own {};
    struct stat named {};
    // Another process may have rotated the file: then ours is the renamed one.
    if (::stat(path_.c_str(), &named) != 0 || ::fstat(fd_.Get(), &own) != 0 ||
        own.st_ino != named.st_ino || own.st_dev != named.st_dev) {
        Open();
        if (!fd_ || ::fstat(fd_.Get(), &own) != 0) {
            return;
        }
    }
    // An empty file is never rotated, so a line larger than the limit still gets written, alone in
    // its file. For example, with a limit of 250, a file of 200 bytes and a 100-byte line give 300
    // > 250, so the file rotates first.
    if (own.st_size > 0 && static_cast<std::uint64_t>(own.st_size) + line.size() > maxSize_) {
        ::flock(fd_.Get(), LOCK_EX);
        // Whoever held the lock before may have rotated already.
        if (::stat(path_.c_str(), &named) == 0 && own.st_ino == named.st_ino &&
            own.st_dev == named.st_dev) {
            Rotate();
        }
        ::flock(fd_.Get(), LOCK_UN);
        // After the rotation our descriptor belongs to the renamed file, so the new file at path_
        // is opened.
        Open();
        if (!fd_) {
            return;
        }
    }
    WriteAll(fd_.Get(), line.data(), line.size());
}

Logging::Logging(std::u16string folder, std::u16string applicationName)
    : folder_(ToPath(folder)), applicationName_(std::move(applicationName)) {}

// Only this object is unregistered, under the mutex, so a concurrent Write cannot reach the sinks
// of a destroyed object.
Logging::~Logging() {
    std::lock_guard<std::mutex> lock(CoreMutex());
    if (Active() == this) {
        Active() = nullptr;
    }
}

void Logging::Initialize() {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error || !std::filesystem::is_directory(folder_)) {
        throw std::runtime_error("Cannot create the log folder " + folder_.string() +
                                 (error ? ": " + error.message() : std::string()));
    }
    std::lock_guard<std::mutex> lock(CoreMutex());
    if (Active() != nullptr && Active() != this) {
        throw std::runtime_error("The logging of this process is initialised already");
    }
    Active() = this;
    initialized_ = true;
}

void Logging::AddSinks(const std::vector<LogDefinition>& definitions) {
    for (const LogDefinition& definition : definitions) {
        if (definition.fileName.empty() || definition.maxSize == 0) {
            throw std::runtime_error("A log definition needs a file name and a size limit");
        }
        std::filesystem::path path = folder_ / ToPath(definition.fileName);
        path += ".log";
        auto file = std::make_unique<RotatingFileSink>(std::move(path), definition.maxSize);
        std::lock_guard<std::mutex> lock(CoreMutex());
        sinks_.push_back(Sink{definition, std::move(file)});
    }
}

void Logging::Write(const std::string& channel, int severity, std::string_view text) noexcept {
    try {
        // Severities outside 0..5 are clamped: -1 is written as 0, and 9 as 5.
        severity = std::clamp(severity, 0, 5);
        std::string line = FormatLine(channel, severity, text);
        line.push_back('\n');
        // The copy goes out before the active object is looked up, so it appears even when no
        // Logging is initialised.
        if (CopyToStderr()) {
            WriteAll(STDERR_FILENO, line.data(), line.size());
        }
        std::lock_guard<std::mutex> lock(CoreMutex());
        Logging* logging = Active();
        if (logging == nullptr) {
            return;
        }
        const auto level = static_cast<SeverityLevel>(severity);
        for (Sink& sink : logging->sinks_) {
            const auto& channels = sink.definition.channels;
            // A sink takes a record only when its severities contain the level and its channel
            // list is empty or names the channel.
            if (sink.definition.severities.count(level) == 0 ||
                (!channels.empty() &&
                 std::find(channels.begin(), channels.end(), channel) == channels.end())) {
                continue;
            }
            sink.file->Write(line);
        }
    } catch (...) {
        // Logging never takes its caller down.
    }
}

std::filesystem::path Logging::ActiveFolder() {
    std::lock_guard<std::mutex> lock(CoreMutex());
    return Active() != nullptr ? Active()->folder_ : std::filesystem::path();
}

std::shared_ptr<SinkLogger> CreateSinkLogger(const std::string& name) {
    return std::make_shared<SinkLogger>(name);
}

}  // namespace Norwel::Omrik::Logger
