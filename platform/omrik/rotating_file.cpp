#include "platform/omrik/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace Norwel::Omrik::Logger {
namespace {

void WriteAll(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string RotatedPath(const std::string& path, int index) {
    return path + "." + std::to_string(index);
}

RotatingFile::RotatingFile(std::string path, RotationLimits limits)
    : path_(std::move(path)), limits_(limits) {
    std::lock_guard lock(mutex_);
    OpenLocked();
}

RotatingFile::~RotatingFile() = default;

void RotatingFile::OpenLocked() noexcept {
    if (path_.empty()) return;
    fd_.Reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    size_ = 0;
    struct stat info {};
    if (fd_ && ::fstat(fd_.Get(), &info) == 0) size_ = static_cast<std::uint64_t>(info.st_size);
}

void RotatingFile::RotateLocked() noexcept {
    fd_.Reset();
    bool moved = false;
    if (limits_.keptFiles > 0) {
        // Oldest first: "<path>.<kept>" is replaced by the one below it.
        for (int index = limits_.keptFiles - 1; index >= 1; --index)
            (void)std::rename(RotatedPath(path_, index).c_str(),
                              RotatedPath(path_, index + 1).c_str());
        moved = std::rename(path_.c_str(), RotatedPath(path_, 1).c_str()) == 0;
    }
    if (!moved) {
        // Nowhere to move it (no old files kept, or the rename was refused):
        // the bound holds by starting the file again.
        const Norwel::Linux::UniqueFd emptied(
            ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    }
    OpenLocked();
}

void RotatingFile::Write(std::string_view record) noexcept {
    if (path_.empty()) return;
    std::lock_guard lock(mutex_);
    const bool full = size_ > 0 && size_ + record.size() > limits_.maxBytes;
    if (!fd_) {
        // A file that could not be opened is tried again as often as it
        // would have been rotated, not at every record.
        size_ += record.size();
        if (full) OpenLocked();
        if (!fd_) return;
        if (size_ > 0 && size_ + record.size() > limits_.maxBytes) RotateLocked();
    } else if (full) {
        RotateLocked();
    }
    if (!fd_) return;
    WriteAll(fd_.Get(), record.data(), record.size());
    size_ += record.size();
}

}  // namespace Norwel::Omrik::Logger
