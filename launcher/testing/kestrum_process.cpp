/*
 * Runs the program as a child process inside a sandbox under a temporary root. Environment
 * variables point the temporary, config, runtime, data and home folders into that root, and
 * settings are written there as an ini file. Tests then read back the logs, a journal of dialogs
 * and the shared instance record. Start builds each QProcess from environment_, so Set, Unset,
 * RunAs and WriteSystemSettings only affect processes started after them. Terminate escalates from
 * SIGTERM to SIGKILL when the process does not exit in time.
 */
#include "launcher/testing/kestrum_process.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>
#include <cstring>

namespace Norwel::Kestrum::Testing {
namespace {

// The foreign-instance helper uses the same key text, so both reach the same record in a given
// folder.
constexpr const char* kInstanceKey = "Norwel.Kestrum.Kestrum.ApplicationInstance";

// A missing or unreadable file gives an empty string, so a log that has not been written yet reads
// as "".
QString ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

// argc and argv are static because QCoreApplication keeps references to them for its whole life.
// The static application then lasts until the test process exits.
void EnsureCoreApplication() {
    if (QCoreApplication::instance() != nullptr) {
        return;
    }
    static int argc = 1;
    static char name[] = "launcher_program_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
}

}  // namespace

// environment_ starts as a copy of the test's own environment, so variables such as XAUTHORITY
// pass through unless they are overridden below.
KestrumSandbox::KestrumSandbox() : environment_(QProcessEnvironment::systemEnvironment()) {
    EnsureCoreApplication();
    for (const char* sub : {"tmp", "config", "run", "data", "home"}) {
        QDir().mkpath(root_.filePath(sub));
    }
    // The runtime folder is made owner-only because Qt expects an XDG runtime directory with mode
    // 0700.
    QFile::setPermissions(root_.filePath("run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    Set("TMPDIR", Path("tmp"));
    Set("XDG_CONFIG_HOME", Path("config"));
    Set("XDG_RUNTIME_DIR", Path("run"));
    Set("LOCALAPPDATA", Path("data"));
    Set("HOME", Path("home"));
    Set("QT_QPA_PLATFORM", "offscreen");
    Set("OMRIK_DIALOG_LOG", Path("dialogs.jsonl"));
    // fast_unwind_on_malloc=0 gives fuller allocation stacks in leak reports.
    Set("LSAN_OPTIONS", QString("suppressions=%1:fast_unwind_on_malloc=0:print_suppressions=0")
                            .arg(KESTRUM_LSAN_SUPPRESSIONS));
    // These are removed so that settings from the test runner's environment cannot change how the
    // child behaves.
    Unset("NORWEL_LOG_STDERR");
    Unset("OMRIK_SYSTEM_SETTINGS");
    Unset("OMRIK_SCREENSHOT");
    // Writes an ini that holds only an empty [Network] group, so the child starts from known
    // settings.
    WriteSettings({});
}

KestrumSandbox::~KestrumSandbox() = default;

void KestrumSandbox::Set(const QString& name, const QString& value) {
    environment_.insert(name, value);
}

void KestrumSandbox::Unset(const QString& name) { environment_.remove(name); }

void KestrumSandbox::WithoutLeakCheckAtExit() {
    const QString given = environment_.value("ASAN_OPTIONS");
    // Appends to any existing ASAN_OPTIONS, so "abort_on_error=1" becomes
    // "abort_on_error=1:detect_leaks=0". LSAN_OPTIONS, by contrast, is replaced as a whole.
    Set("ASAN_OPTIONS", given.isEmpty() ? "detect_leaks=0" : given + ":detect_leaks=0");
    Set("LSAN_OPTIONS", "leak_check_at_exit=0");
}

std::unique_ptr<QProcess> KestrumSandbox::Start(const QStringList& arguments,
                                                QProcess::ProcessChannelMode mode) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment_);
    // When they are set, program_ and workingFolder_ take the place of the built-in program and
    // the home folder.
    process->setWorkingDirectory(workingFolder_.isEmpty() ? Path("home") : workingFolder_);
    process->setProcessChannelMode(mode);
    const QString program = program_.isEmpty() ? QString(KESTRUM_PROGRAM) : program_;
    // setpriv sets the real and effective uid and gid and clears the supplementary groups before
    // it execs the program.
    if (user_) {
        // setpriv execs the program: the process id stays the program's.
        process->start("setpriv", QStringList{QString("--reuid=%1").arg(user_->first),
                                              QString("--regid=%1").arg(user_->second),
                                              "--clear-groups", "--", program} +
                                      arguments);
    } else {
        process->start(program, arguments);
    }
    // Returns the process whether or not it started within kStartMilliseconds, so callers check
    // its state.
    process->waitForStarted(kStartMilliseconds);
    return process;
}

void KestrumSandbox::RunAs(uid_t user, gid_t group) {
    user_ = std::pair{user, group};
    // Opening in append mode creates the journal if it is missing, so that the chown below finds
    // it.
    QFile(Path("dialogs.jsonl")).open(QIODevice::WriteOnly | QIODevice::Append);
    // The virtual display's cookie, in a file the user may read.
    const QString cookie = environment_.value("XAUTHORITY");
    if (!cookie.isEmpty() && QFile::copy(cookie, Path("Xauthority"))) {
        Set("XAUTHORITY", Path("Xauthority"));
    }
    // The empty entry is the root itself, which the other user has to be able to enter. Changing
    // the owner to another user needs privilege. A failed chown, or a missing path such as
    // Xauthority when there is no cookie, is ignored.
    for (const char* sub : {"", "tmp", "config", "config/Norwel", "config/Norwel/Kestrum.ini",
                            "run", "data", "home", "dialogs.jsonl", "Xauthority"}) {
        [[maybe_unused]] const int changed = ::chown(Path(sub).toUtf8().constData(), user, group);
    }
}

int KestrumSandbox::Run(const QStringList& arguments, QString* output, int timeoutMilliseconds) {
    auto process = Start(arguments);
    if (!process->waitForFinished(timeoutMilliseconds)) {
        Kill(*process);
        return -1;
    }
    if (output != nullptr) {
        *output = QString::fromUtf8(process->readAllStandardOutput());
    }
    // Returns -1 after a timeout (once the process has been killed) or after a crash. Otherwise it
    // returns the exit code.
    return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
}

int KestrumSandbox::Terminate(QProcess& process, int timeoutMilliseconds) {
    // A process that has already ended is not signalled again; its code is just reported.
    if (process.state() == QProcess::NotRunning) {
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    if (!process.waitForFinished(timeoutMilliseconds)) {
        Kill(process);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void KestrumSandbox::Kill(QProcess& process) {
    if (process.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
        // Waits so the killed process is reaped before the QProcess is used or destroyed.
        process.waitForFinished(kStartMilliseconds);
    }
}

QString KestrumSandbox::LogFolder() const { return root_.filePath("data/Norwel/kestrum"); }

QString KestrumSandbox::MainLog() const { return ReadFile(LogFolder() + "/kestrum.log"); }

QString KestrumSandbox::DevLog() const { return ReadFile(LogFolder() + "/kestrum_Dev.log"); }

std::vector<QJsonObject> KestrumSandbox::Dialogs() const {
    std::vector<QJsonObject> dialogs;
    // Each non-empty line holds one JSON object. A line that does not parse gives an empty object,
    // which keeps the count of dialogs.
    for (const QString& line : ReadFile(Path("dialogs.jsonl")).split('\n', Qt::SkipEmptyParts)) {
        dialogs.push_back(QJsonDocument::fromJson(line.toUtf8()).object());
    }
    return dialogs;
}

// Truncates the file, then writes text followed by a [Network] group. For example, network
// "ProbePort=8080" ends up as "[Network]\nProbePort=8080".
void KestrumSandbox::WriteSettings(const QString& text, const QString& network) {
    QDir().mkpath(Path("config/Norwel"));
    QFile file(Path("config/Norwel/Kestrum.ini"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text.toUtf8());
    file.write("\n[Network]\n" + network.toUtf8());
}

void KestrumSandbox::WriteSystemSettings(const QString& text) {
    QFile file(Path("system.txt"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text.toUtf8());
    // Later Start calls pass this file to the child; the constructor removed any inherited value.
    Set("OMRIK_SYSTEM_SETTINGS", Path("system.txt"));
}

// Copies the program and each named module's .so file into bin, then returns the path of the
// copied program.
QString KestrumSandbox::CopyProgram(const QStringList& modules) {
    const QString folder = Path("bin");
    QDir().mkpath(folder);
    const QString program = folder + "/kestrum";
    QFile::copy(KESTRUM_PROGRAM, program);
    const QString source = QFileInfo(KESTRUM_PROGRAM).absolutePath();
    for (const QString& module : modules) {
        QFile::copy(source + "/" + module + ".so", folder + "/" + module + ".so");
    }
    return program;
}

namespace {

// Creates the segment object once and attaches only if it is not attached already. ReadSegment
// checks IsAttached afterwards, for the case where attaching without creating leaves the segment
// detached.
Omrik::ShellLib::InstanceSegment&
Attached(std::unique_ptr<Omrik::ShellLib::InstanceSegment>& segment, const QString& folder,
         bool create) {
    if (!segment) {
        segment = std::make_unique<Omrik::ShellLib::InstanceSegment>(folder, kInstanceKey);
    }
    if (!segment->IsAttached()) {
        segment->Attach(create);
    }
    return *segment;
}

}  // namespace

Omrik::ShellLib::InstanceSegment& KestrumSandbox::Segment() {
    return Attached(segment_, Path("run"), true);
}

// Copies the record under its lock so the test sees one consistent snapshot. The lock is released
// at the end of the block.
std::optional<Omrik::ShellLib::SharedSettings> KestrumSandbox::ReadSegment() {
    Omrik::ShellLib::InstanceSegment& segment = Attached(segment_, Path("run"), false);
    if (!segment.IsAttached()) {
        return std::nullopt;
    }
    Omrik::ShellLib::SharedSettings copy;
    {
        const auto locked = segment.Lock();
        std::memcpy(static_cast<void*>(&copy), segment.Data(), sizeof copy);
    }
    return copy;
}

void KestrumSandbox::WriteSegment(const Omrik::ShellLib::SharedSettings& settings) {
    Omrik::ShellLib::InstanceSegment& segment = Segment();
    const auto locked = segment.Lock();
    std::memcpy(segment.Data(), &settings, sizeof settings);
}

// Polls every 25 ms and checks the timeout only after a failed check. With a 100 ms limit that
// comes to about six checks, and it can run about 25 ms past the limit.
bool KestrumSandbox::WaitFor(const std::function<bool()>& condition, int timeoutMilliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMilliseconds) {
            return false;
        }
        QThread::msleep(25);
    }
    return true;
}

}  // namespace Norwel::Kestrum::Testing
