#pragma once
// Runs kestrum processes in a sandbox of their own: temporary folder, runtime
// folder (instance record and sockets), settings, data folder, the offscreen platform and a
// dialog log, so that parallel tests never meet and no dialog waits for a click.

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <utility>

#include "platform/shell/instance_segment.h"
#include "platform/shell/shared_settings.h"

namespace Norwel::Kestrum::Testing {

class KestrumSandbox {
public:
    // Generous: a start under the sanitizers on a loaded machine takes seconds.
    static constexpr int kStartMilliseconds = 60000;

    KestrumSandbox();
    ~KestrumSandbox();

    void Set(const QString& name, const QString& value);
    void Unset(const QString& name);
    QString Path(const QString& sub) const { return root_.filePath(sub); }

    // A running process (bounded wait until it started); its standard error
    // goes to the test's own unless the mode says otherwise.
    std::unique_ptr<QProcess>
    Start(const QStringList& arguments,
          QProcess::ProcessChannelMode mode = QProcess::ForwardedErrorChannel);
    // Runs to the end; the exit code, or -1 when it did not end in time.
    int Run(const QStringList& arguments, QString* output = nullptr,
            int timeoutMilliseconds = kStartMilliseconds);
    // SIGTERM and wait; the exit code, or -1.
    static int Terminate(QProcess& process, int timeoutMilliseconds = kStartMilliseconds);
    static void Kill(QProcess& process);

    QString MainLog() const;
    QString DevLog() const;
    QString LogFolder() const;
    std::vector<QJsonObject> Dialogs() const;
    // The application's settings file: the text, then the company-network
    // probe's group: the one given, else targets on loopback that refuse.
    void WriteSettings(const QString& text, const QString& network = kUnreachableNetwork);
    static constexpr const char* kUnreachableNetwork =
        "ProbeHosts=127.0.0.1, 127.0.0.2, 127.0.0.3\n"
        "ProbeDomains=a.invalid, b.invalid, c.invalid\nProbePort=1\n";
    // The system settings file (see platform/omrik_common/system_info.h).
    void WriteSystemSettings(const QString& text);
    // A copy of the program with only these modules beside it; returns its path.
    QString CopyProgram(const QStringList& modules);
    // Later starts run this program instead of the built one.
    void UseProgram(const QString& program) { program_ = program; }
    // Later starts run in this folder (the sandbox's home by default).
    void UseWorkingFolder(const QString& folder) { workingFolder_ = folder; }
    // Later starts run as this user (through setpriv; the test must run as
    // root), who is given the sandbox's folders.
    void RunAs(uid_t user, gid_t group);
    // Later starts skip the sanitizer's leak check at exit, for tests that
    // time how soon a process ends: the check stops every thread and scans
    // the heap with slow unwinding, seconds of CPU on a loaded machine.
    void WithoutLeakCheckAtExit();

    // A copy of the instance record; keeps this process attached, so that
    // the record counts as held by a process after the kestrum processes
    // ended.  Empty when there is none.
    std::optional<Omrik::ShellLib::SharedSettings> ReadSegment();
    // Writes the record (creating it when needed) under its lock.
    void WriteSegment(const Omrik::ShellLib::SharedSettings& settings);
    // The record's files, made when needed; attached, not locked.
    Omrik::ShellLib::InstanceSegment& Segment();

    // Polls until the condition holds; false when the bound passed.
    static bool WaitFor(const std::function<bool()>& condition,
                        int timeoutMilliseconds = kStartMilliseconds);

private:
    QTemporaryDir root_;
    QProcessEnvironment environment_;
    QString program_;
    QString workingFolder_;
    std::optional<std::pair<uid_t, gid_t>> user_;
    std::unique_ptr<Omrik::ShellLib::InstanceSegment> segment_;
};

}  // namespace Norwel::Kestrum::Testing
