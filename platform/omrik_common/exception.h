#pragma once
// The common library's exceptions, crash handler and start-up error dialog.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace Norwel::Omrik::Exception {

// A condition the user can mend (shown as a warning).
class Warning : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A condition that stops the application (shown as an error).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Flags of the crash handler, bit by bit:
inline constexpr std::uint64_t kHandleSegmentationFault = 1ull << 0;   // SIGSEGV
inline constexpr std::uint64_t kHandleAbort = 1ull << 1;               // SIGABRT, std::terminate
inline constexpr std::uint64_t kWriteMemoryDump = 1ull << 2;           // not available on Linux
inline constexpr std::uint64_t kHandleFloatingPoint = 1ull << 3;       // SIGFPE
inline constexpr std::uint64_t kHandleIllegalInstruction = 1ull << 4;  // SIGILL
inline constexpr std::uint64_t kHandleBusError = 1ull << 5;            // SIGBUS
inline constexpr std::uint64_t kReportStackTrace = 1ull << 6;          // stack trace in the report
inline constexpr std::uint64_t kReportEscapingExceptions = 1ull << 7;  // reports from Execute
inline constexpr std::uint64_t kLogReports = 1ull << 8;                // a log line per report
inline constexpr std::uint64_t kAskUser = 1ull << 9;                   // a dialog before ending

class Handler {
public:
    static void SetFlags(std::uint64_t flags);
    static std::uint64_t GetFlags();
    // Installs handlers for the fatal signals the flags select.  Each writes a
    // short report (signal, process, stack trace) to "<app>_crash_<time>_<pid>.txt"
    // in the folder of the initialised logging (standard error without one),
    // then ends the process with the signal.
    static void Initialize();
    static bool IsInitialized();
    // Runs the function; an exception escaping it is logged at severity 5 and,
    // with kReportEscapingExceptions, written as a report.  True when the
    // function returned normally.
    static bool Execute(const std::function<void()>& function);
};

namespace ErrorDialog {

// A critical message box titled "<application> - Startup error" (and the text
// on standard error); returns when it is closed.
void ShowStartupError(const std::string& text);

}  // namespace ErrorDialog

}  // namespace Norwel::Omrik::Exception
