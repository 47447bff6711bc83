#pragma once
// Sole owner of a POSIX file descriptor: closed when the owner goes, handed
// on by move, never copied.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Norwel::Linux {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    // Takes fd, which may be -1 (a failed open) and then owns nothing.
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up unclosed; the owner then holds none.
    [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held and takes fd.  errno stays as it was, so a
    // failure's errno read after the owner goes is the failure's own.
    void Reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd) {
            const int saved = errno;
            ::close(old);
            errno = saved;
        }
    }
    // Closes now, for a writer that must know whether the close failed:
    // 0, or -1 with errno.  Linux frees the descriptor even when close
    // fails, so it is never closed twice.
    int Close() noexcept {
        const int old = std::exchange(fd_, -1);
        return old >= 0 ? ::close(old) : 0;
    }

    friend void swap(UniqueFd& a, UniqueFd& b) noexcept { std::swap(a.fd_, b.fd_); }

private:
    int fd_ = -1;
};

}  // namespace Norwel::Linux
