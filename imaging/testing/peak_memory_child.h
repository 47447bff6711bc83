#pragma once
// Runs a callable in a forked child process and reports how it ended, the
// memory it took at its peak and the text of the exception it threw, so a
// test can hold a reader to a memory bound without the test process's own
// allocations (or a bomb's) getting in the way.
//
// Fork only from a process without other threads (a test body is one). The
// child ends with _exit: no destructors of statics, no test framework output.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/linux/unique_fd.h"

namespace Norwel::Imaging::Testing {

struct ChildPeak {
    int exitStatus = -1;   // 0: returned, 1: threw; -1: ended by a signal
    int signal = 0;        // the signal that ended it, if any
    long startRssKiB = 0;  // resident memory it inherited at the fork
    long peakRssKiB = 0;   // ru_maxrss of the child
    double seconds = 0;    // wall time from fork to end
    std::string error;     // what() of the exception it threw, empty if none

    bool Returned() const { return exitStatus == 0; }
    // Memory the callable added at its peak, over what the child inherited.
    std::uint64_t AddedBytes() const {
        return peakRssKiB > startRssKiB ? std::uint64_t(peakRssKiB - startRssKiB) * 1024 : 0;
    }
};

// Runs body in a child; a child that runs past limitSeconds is ended by
// SIGALRM. Throws std::runtime_error only when the child cannot be started.
inline ChildPeak RunWithPeakMemory(const std::function<void()>& body, unsigned limitSeconds = 60) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    Linux::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        readEnd.Reset();
        ::alarm(limitSeconds);
        rusage self{};
        ::getrusage(RUSAGE_SELF, &self);
        const long startKiB = self.ru_maxrss;
        std::string error;
        int code = 0;
        try {
            body();
        } catch (const std::exception& e) {
            error = e.what();
            code = 1;
        } catch (...) {
            error = "(an exception that is not a std::exception)";
            code = 1;
        }
        // The start size first, then the text up to the end of the pipe.
        bool written =
            ::write(writeEnd.Get(), &startKiB, sizeof startKiB) == ssize_t(sizeof startKiB);
        for (std::size_t done = 0; written && done < error.size();) {
            const ssize_t n = ::write(writeEnd.Get(), error.data() + done, error.size() - done);
            written = n > 0;
            done += written ? std::size_t(n) : 0;
        }
        ::_exit(written ? code : 2);
    }
    writeEnd.Reset();
    ChildPeak r;
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, std::size_t(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    readEnd.Reset();
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakRssKiB = usage.ru_maxrss;
    if (received.size() >= sizeof r.startRssKiB) {
        received.copy(reinterpret_cast<char*>(&r.startRssKiB), sizeof r.startRssKiB);
        r.error = received.substr(sizeof r.startRssKiB);
    }
    if (WIFEXITED(status)) {
        r.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

}  // namespace Norwel::Imaging::Testing
