/*
 * Reports crashes and escaping exceptions. Initialize builds the report path in the active log
 * folder and loads backtrace support early. It sets an alternate signal stack and installs a
 * handler for each fatal signal whose flag is set. On such a signal the handler writes signal,
 * process id and optionally a stack trace to the report, or to standard error, using only
 * write-based helpers, then raises the signal again. Execute runs a function and logs any
 * exception it lets out at severity 5. If flagged, it also appends it to the report. SetFlags must
 * come before Initialize to choose which signals are handled.
 */
#include "platform/omrik_common/exception.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/linux/unique_fd.h"
#include "platform/omrik_common/file_system.h"
#include "platform/omrik_common/logging.h"

namespace Norwel::Omrik::Exception {
namespace {

// Read by the signal handler and by Execute when they run, so later SetFlags calls still change
// the stack-trace and exception reporting.
std::atomic<std::uint64_t> flags{0};
std::atomic<bool> initialized{false};

// Prepared before any crash: a signal handler may not allocate.
char reportPath[4096];
// The handlers run on this 64 KiB stack (SA_ONSTACK), so they can still run when the thread's own
// stack is exhausted.
alignas(16) char alternateStack[1 << 16];

struct FatalSignal {
    int number;
    const char* name;
    std::uint64_t flag;
};

// Initialize installs a handler only for entries whose flag is set in flags.
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV", kHandleSegmentationFault},
    {SIGABRT, "SIGABRT", kHandleAbort},
    {SIGFPE, "SIGFPE", kHandleFloatingPoint},
    {SIGILL, "SIGILL", kHandleIllegalInstruction},
    {SIGBUS, "SIGBUS", kHandleBusError},
};

// Stops at the first failed or empty write, leaving the rest unwritten.
void Put(int fd, const char* text) {
    std::size_t size = std::strlen(text);
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n <= 0) {
            return;
        }
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Fills digits from the end. For example -42: rest is 42, giving '4','2', then '-', and "-42" is
// written. Negating in unsigned arithmetic gives the magnitude even for the most negative long.
void PutNumber(int fd, long value) {
    char digits[24];
    int i = sizeof digits - 1;
    digits[i] = '\0';
    const bool negative = value < 0;
    unsigned long rest = negative ? 0ul - static_cast<unsigned long>(value) : value;
    do {
        digits[--i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0 && i > 1);
    if (negative) {
        digits[--i] = '-';
    }
    Put(fd, digits + i);
}

// No prepared path, or a failed open, falls back to standard error.
int OpenReport() {
    if (reportPath[0] == '\0') {
        return STDERR_FILENO;
    }
    const int fd = ::open(reportPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd >= 0 ? fd : STDERR_FILENO;
}

void OnFatalSignal(int number) {
    const char* name = "signal";
    // An unlisted number keeps the name "signal".
    for (const FatalSignal& fatal : kFatalSignals) {
        if (fatal.number == number) {
            name = fatal.name;
        }
    }
    {
        const int fd = OpenReport();
        // The guard closes an opened report at the end of the block but is given -1 for standard
        // error, leaving it open.
        const Norwel::Linux::UniqueFd report(fd != STDERR_FILENO ? fd : -1);
        Put(fd, "Crash report\nSignal: ");
        PutNumber(fd, number);
        Put(fd, " (");
        Put(fd, name);
        Put(fd, ")\nProcess: ");
        PutNumber(fd, ::getpid());
        Put(fd, "\n");
        if ((flags.load() & kReportStackTrace) != 0) {
            Put(fd, "Stack:\n");
            void* frames[64];
            const int count = ::backtrace(frames, 64);
            ::backtrace_symbols_fd(frames, count, fd);
        }
    }
    // SA_RESETHAND has restored the default action: end with the signal itself.
    ::raise(number);
}

// Builds "<folder>/<application>_crash_<YYYYmmdd-HHMMSS>_<pid>.txt" at Initialize, so the time is
// when reporting was set up, not of the crash. With no folder or an over-long path, reportPath
// stays empty and reports go to standard error.
void PrepareReportPath() {
    const std::filesystem::path folder = Logger::Logging::ActiveFolder();
    if (folder.empty()) {
        reportPath[0] = '\0';
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string path = (folder / (FileSystem::GetApplicationName() + "_crash_" + stamp + "_" +
                                        std::to_string(::getpid()) + ".txt"))
                                 .string();
    if (path.size() >= sizeof reportPath) {
        reportPath[0] = '\0';
        return;
    }
    // The size plus one copies the terminating NUL.
    std::memcpy(reportPath, path.c_str(), path.size() + 1);
}

}  // namespace

void Handler::SetFlags(std::uint64_t value) { flags = value; }

std::uint64_t Handler::GetFlags() { return flags; }

void Handler::Initialize() {
    PrepareReportPath();
    // The first backtrace loads libgcc: do it now, not inside a handler.
    void* frames[4];
    ::backtrace(frames, 4);

    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);

    for (const FatalSignal& fatal : kFatalSignals) {
        if ((flags.load() & fatal.flag) == 0) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = OnFatalSignal;
        // SA_RESETHAND restores the default action, so the final raise ends the process.
        // SA_NODEFER leaves the signal unblocked inside the handler, so that raise is delivered.
        action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(fatal.number, &action, nullptr);
    }
    // Execute writes reports only after this, once reportPath has been prepared.
    initialized = true;
}

bool Handler::IsInitialized() { return initialized; }

bool Handler::Execute(const std::function<void()>& function) {
    std::string text;
    try {
        function();
        return true;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "an exception of unknown type";
    }
    // The exception is always logged, whatever the flags.
    Logger::Logging::Write("", 5, "Unhandled exception: " + text);
    if ((flags.load() & kReportEscapingExceptions) != 0 && initialized) {
        const int fd = OpenReport();
        const Norwel::Linux::UniqueFd report(fd != STDERR_FILENO ? fd : -1);
        Put(fd, "Unhandled exception\nProcess: ");
        PutNumber(fd, ::getpid());
        Put(fd, "\nText: ");
        Put(fd, text.c_str());
        Put(fd, "\n");
    }
    return false;
}

namespace ErrorDialog {

void ShowStartupError(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    // Without an application object, or with one that is not a QApplication, the text goes only to
    // standard error.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return;
    }
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName() + " - Startup error",
                    QString::fromStdString(text), QMessageBox::Ok);
    box.setObjectName("startupErrorDialog");
    box.exec();
}

}  // namespace ErrorDialog

}  // namespace Norwel::Omrik::Exception
