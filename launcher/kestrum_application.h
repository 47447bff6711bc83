#pragma once
// Kestrum's application: the shell framework's application with the instance
// decision, the hand-off of file names, the initialisation and the shutdown.

#include <QDir>
#include <QElapsedTimer>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/fastsignals/signal.h"
#include "platform/omrik_common/threading.h"
#include "platform/shell/application.h"
#include "platform/shell/data_exchanger.h"
#include "platform/shell/instance_segment.h"
#include "platform/shell/shared_settings.h"

namespace Norwel::Omrik::ShellLib {
class AcquisitionWindow;
class DataAnalyticsPolicyWidget;
class ProcessingWindow;
}  // namespace Norwel::Omrik::ShellLib

namespace Norwel::Kestrum {

struct KestrumApplicationTestAccess;

class KestrumApplication : public Omrik::ShellLib::Application {
public:
    static constexpr int kSegmentSize = Omrik::ShellLib::InstanceSegment::kSize;
    // How long a registered server may take to accept a connection before it
    // counts as gone.
    static constexpr int kServerAnswerMilliseconds = 500;

    KestrumApplication(int& argc, char** argv);
    ~KestrumApplication() override;

    int Run();
    int Initialize();

    // What setting up the record found, numbered as Qt's shared memory has it.
    enum class SharedMemoryError { NoError = 0, AlreadyExists = 4 };
    // Attaches to the user's instance record (platform/shell/instance_segment.h):
    // NoError when this process started it, AlreadyExists when other processes
    // hold it.  Throws std::runtime_error naming the folder or file and the
    // cause when it cannot be used, InstanceSegment::Stopped when a
    // termination came while its lock was waited for.
    SharedMemoryError SetUpSharedMemory();
    Omrik::ShellLib::SharedSettings* GetSharedSettings();
    bool IsOtherInstanceRunning();
    bool IsNoAcquisitionInstanceRunning();
    bool PrefersOwnInstance() const;
    bool IsProcessingOnly() const;
    void ForceProcessingOnly();
    // Removes the ids of registered servers that do not answer, and clears the
    // acquisition-instance flag when the acquisition instance is among them.
    void ForgetUnansweredServers();

    void SetUpServer();
    void SetUpClient();
    // True when the running instance took the file names, each relative one
    // made absolute against this process's working folder.
    bool SendFileNames();
    // To the server of this id.
    bool SendFileNames(std::uint64_t serverId);
    // Hand-offs tried before this process opens the names itself.
    static constexpr int kHandOffAttempts = 2;
    // How long a start waits for a running instance that cannot show file
    // names yet (its start-up checks run, or its start-up error is shown)
    // before it opens them itself; and how often it asks meanwhile.
    static constexpr int kReadyWaitMilliseconds = 60000;
    static constexpr int kReadyPollMilliseconds = 100;
    // Relative names made absolute against the folder, all of them
    // normalised ("." and ".." resolved); URLs ("scheme://...") as they are;
    // empty ones left out.
    static QStringList AbsoluteFileNames(const QStringList& names, const QDir& folder);
    void ReleaseInstance();

    void OnFileNamesReceived(const QStringList& names);
    void OnServerIdReplaced(const std::uint64_t& oldId, const std::uint64_t& newId);

    void CheckGraphics();
    void CheckWmiService();
    void CreateWindows();
    void LoadProductModules();

    Omrik::ShellLib::ProcessingWindow* GetProcessingWindow() const { return processingWindow_; }
    Omrik::ShellLib::AcquisitionWindow* GetAcquisitionWindow() const { return acquisitionWindow_; }
    Omrik::ShellLib::DataAnalyticsPolicyWidget* GetConsentDialog() const { return consentDialog_; }
    // Emitted once when the windows exist.
    fastsignals::signal<void()>& ApplicationSignal() { return *applicationSignal_; }

private:
    friend struct KestrumApplicationTestAccess;

    void Log(int severity, const std::string& text) const;
    // The stop condition of a wait for the segment's lock: a termination
    // during the start (only then: the shutdown releases the instance in
    // any case).  Logs the wait once.
    std::function<bool()> LockWait() const;
    // The stop condition of the other waits of the start (ping, hand-off).
    std::function<bool()> StartStop() const;
    // Hands the names to the server of the id; its answer.
    Omrik::ShellLib::Client::Answer HandOff(std::uint64_t serverId);
    // Waits, asking the server of the id, until it can show file names, does
    // not answer or is gone (true), or until kReadyWaitMilliseconds passed
    // since the wait began (false).  Throws Terminated.
    bool WaitUntilReady(std::uint64_t serverId, const QElapsedTimer& waited);
    // A termination that ended the start.
    class Terminated : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // Runs the operation on the shared settings under the segment's lock.
    template <class Operation>
    auto WithSharedSettings(Operation operation);

    std::string instanceKey_;
    std::shared_ptr<fastsignals::signal<void()>> applicationSignal_;
    std::shared_ptr<Omrik::ShellLib::InstanceSegment> segment_;
    std::unique_ptr<Omrik::Threading::ToMainThreadInitialization> mainThreadDispatch_;
    std::unique_ptr<Omrik::ShellLib::IDataExchanger> exchanger_;
    fastsignals::connection fileNamesConnection_;
    fastsignals::connection idConnection_;
    bool segmentCreated_ = true;
    bool forcedProcessingOnly_ = false;
    bool starting_ = false;
    // Whether this process holds the segment's lock (the instance decision).
    bool lockHeld_ = false;
    Omrik::ShellLib::ProcessingWindow* processingWindow_ = nullptr;
    Omrik::ShellLib::AcquisitionWindow* acquisitionWindow_ = nullptr;
    Omrik::ShellLib::DataAnalyticsPolicyWidget* consentDialog_ = nullptr;
};

}  // namespace Norwel::Kestrum
