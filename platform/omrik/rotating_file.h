#pragma once
// A log file that cannot grow without bound: before a record would take it
// beyond its size limit, the file becomes "<path>.1" (older files move up to
// "<path>.<keptFiles>", the oldest is removed) and a new, empty file begins.
// With no old files kept, the file is emptied instead.
//
// Several loggers (and threads) may share one file; each record is written
// whole with one write(), under the file's own lock.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/linux/unique_fd.h"

namespace Norwel::Omrik::Logger {

struct RotationLimits {
    std::uint64_t maxBytes =
        16u << 20;      // of one file; a single larger record gets a file of its own
    int keptFiles = 3;  // old files beside the current one
};

class RotatingFile {
public:
    // Opens (creates, appends to) the file at once; a file that cannot be
    // opened is tried again at the next rotation, records meanwhile are lost.
    RotatingFile(std::string path, RotationLimits limits);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Appends one record (its line end included).  Never throws.
    void Write(std::string_view record) noexcept;

    const std::string& Path() const noexcept { return path_; }
    const RotationLimits& Limits() const noexcept { return limits_; }

private:
    void OpenLocked() noexcept;
    void RotateLocked() noexcept;

    const std::string path_;
    const RotationLimits limits_;
    std::mutex mutex_;
    Norwel::Linux::UniqueFd fd_;
    std::uint64_t size_ = 0;
};

// "<path>.<index>": the name of an old file.
std::string RotatedPath(const std::string& path, int index);

}  // namespace Norwel::Omrik::Logger
