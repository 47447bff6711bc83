/*
 * Starts Kestrum as one of possibly several instances that share a record in a shared-memory
 * segment, guarded by a lock. Run decides, under that lock, whether to hand the command-line file
 * names to a running instance through a Client or to start this one with a Server whose id goes
 * into the record. Initialize then runs the start-up checks and the window creation, stopping
 * between steps if termination is asked for. The destructor takes this instance back out of the
 * record. WithSharedSettings reaches the record under the lock, unless Run already holds it
 * (lockHeld_).
 */
#include "launcher/kestrum_application.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>
#include <algorithm>
#include <stdexcept>

#include "com_helpers/com_initializer.h"
#include "launcher/about_kestrum.h"
#include "launcher/product_settings.h"
#include "launcher/settings_keys.h"
#include "platform/omrik_common/broadcasting.h"
#include "platform/omrik_common/exception.h"
#include "platform/omrik_common/file_system.h"
#include "platform/omrik_common/gl.h"
#include "platform/omrik_common/logging.h"
#include "platform/omrik_common/profiling.h"
#include "platform/omrik_common/system_info.h"
#include "platform/omrik_common/ui_messages.h"
#include "platform/shell/data_analytics_policy_widget.h"
#include "platform/shell/main_window.h"
#include "platform/shell/user_scope.h"
#include "platform/zorv/zorv.h"

namespace Norwel::Kestrum {
namespace {

using Omrik::ShellLib::ICommandLineParser;
using Omrik::ShellLib::SharedSettings;

const std::vector<ICommandLineParser::OptionId>& OptionIds() {
    // Built once, on the first call, and passed to the Application base constructor; the order of
    // the ids is kept as listed.
    static const std::vector<ICommandLineParser::OptionId> ids = [] {
        std::vector<ICommandLineParser::OptionId> result;
        for (const int id :
             {0, 1, 2, 18, 3, 4, 5, 6, 7, 8, 9, 10, 13, 11, 12, 16, 17, 19, 20, 21, 23, 24, 28}) {
            result.push_back(static_cast<ICommandLineParser::OptionId>(id));
        }
        return result;
    }();
    return ids;
}

// Marks the lock as held by the caller while it lives.
struct HeldLock {
    // Lets WithSharedSettings see that Run already holds the segment lock, so that it does not
    // take the lock a second time. The flag is cleared on every exit from Run's scope.
    explicit HeldLock(bool& held) : held_(held) { held_ = true; }
    ~HeldLock() { held_ = false; }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    // A reference, so the bool it points to must outlive this object.
    bool& held_;
};

}  // namespace

template <class Operation>
auto KestrumApplication::WithSharedSettings(Operation operation) {
    SharedSettings* settings = GetSharedSettings();
    if (lockHeld_) {
        return operation(*settings);
    }
    const auto lock = segment_->Lock(LockWait());
    return operation(*settings);
}

KestrumApplication::KestrumApplication(int& argc, char** argv)
    : Application(argc, argv, OptionIds()),
      instanceKey_("Norwel.Kestrum.Kestrum.ApplicationInstance"),
      applicationSignal_(std::make_shared<fastsignals::signal<void()>>()),
      mainThreadDispatch_(std::make_unique<Omrik::Threading::ToMainThreadInitialization>()) {
    ApplyThemeToApplication("DarkBlue");
    LoadStyleSheet("KestrumNewStyle");
}

// ReleaseInstance still needs segment_ and exchanger_, so it runs before segment_ is reset. Each
// step catches its own exception, so one failure does not stop the rest of the cleanup.
KestrumApplication::~KestrumApplication() {
    // Each window forgets its services even when the other one fails to.
    const auto forget = [this](Omrik::ShellLib::MainWindow* window) {
        if (window == nullptr) {
            return;
        }
        try {
            window->ForgetServices();
        } catch (const std::exception& e) {
            Log(2, "Exception occurred in the desctructor of the KestrumApplication when calling "
                   "ForgetServices of main windows.");
            Log(1, std::string("ForgetServices: ") + e.what());
        }
    };
    forget(acquisitionWindow_);
    forget(processingWindow_);
    try {
        ReleaseInstance();
    } catch (const std::exception& e) {
        Log(4, std::string("Releasing the application instance failed: ") + e.what());
    }
    mainThreadDispatch_.reset();
    segment_.reset();
    applicationSignal_.reset();
}

void KestrumApplication::Log(int severity, const std::string& text) const {
    GetLogger().Log(severity, text);
}

bool KestrumApplication::IsProcessingOnly() const {
    // Never true after a failed or print-only command-line parse (any result other than 0),
    // whatever the option or the forced flag says.
    return GetCommandLineParseResult() == 0 &&
           (GetOptions().processingOnly || forcedProcessingOnly_);
}

void KestrumApplication::ForceProcessingOnly() { forcedProcessingOnly_ = true; }

bool KestrumApplication::PrefersOwnInstance() const {
    // This instance starts its own when asked for a new instance, or when it has no file names to
    // hand over.
    return GetOptions().newInstance || GetOptions().fileNames.isEmpty();
}

std::function<bool()> KestrumApplication::LockWait() const {
    // Polled while the lock is being waited for; returning true ends the wait. The mutable capture
    // logs only on the first poll of each callable that LockWait returns. A stop is asked for only
    // during Run's start phase (starting_), never later.
    return [this, logged = false]() mutable {
        if (!logged) {
            logged = true;
            Log(3, "The instance lock " + segment_->LockPath().toStdString() +
                       " is taken by another process; waiting up to " +
                       std::to_string(Omrik::ShellLib::InstanceSegment::kLockMilliseconds / 1000) +
                       " s.");
        }
        return starting_ && IsTerminationRequested();
    };
}

std::function<bool()> KestrumApplication::StartStop() const {
    // The same stop condition as LockWait, without the log line.
    return [this] { return starting_ && IsTerminationRequested(); };
}

KestrumApplication::SharedMemoryError KestrumApplication::SetUpSharedMemory() {
    // Does nothing more once a segment exists, so it can be called repeatedly.
    if (segment_) {
        return SharedMemoryError::NoError;
    }
    // In a folder only this user can reach: no other user's record, lock or
    // server is ever taken for this user's own.
    auto segment = std::make_shared<Omrik::ShellLib::InstanceSegment>(
        Omrik::ShellLib::RendezvousFolder(), QString::fromStdString(instanceKey_));
    segment_ = segment;
    try {
        // Attach reports whether this process created the record. On an exception, segment_ is
        // cleared again so that a later call starts over instead of using a half-set-up segment.
        segmentCreated_ = segment->Attach(true, LockWait());
    } catch (...) {
        segment_.reset();
        throw;
    }
    if (segmentCreated_) {
        // Every running instance holds the record: the sockets left in the
        // folder are those of instances that were killed or crashed.  One
        // that still answers is kept all the same.
        const QString prefix = "Norwel.Omrik.ShellLib.Server.";
        const QDir folder(QFileInfo(segment->Path()).absolutePath());
        for (const QString& name : folder.entryList({prefix + "*"}, QDir::System | QDir::Files)) {
            bool number = false;
            // The server id follows the prefix, as in "Norwel.Omrik.ShellLib.Server.42", which
            // gives 42. Names that are not numbers are removed without asking.
            const std::uint64_t id = name.mid(prefix.size()).toULongLong(&number);
            if (!number || !Omrik::ShellLib::Client::IsServerAnswering(
                               id, kServerAnswerMilliseconds, StartStop())) {
                QFile::remove(folder.filePath(name));
            }
        }
    }
    // AlreadyExists means this process attached to a record that another instance created.
    return segmentCreated_ ? SharedMemoryError::NoError : SharedMemoryError::AlreadyExists;
}

SharedSettings* KestrumApplication::GetSharedSettings() {
    // The returned error is ignored here: a segment exists either way once this returns normally.
    SetUpSharedMemory();
    return static_cast<SharedSettings*>(segment_->Data());
}

bool KestrumApplication::IsOtherInstanceRunning() {
    // The answer is fixed by the first set-up: the record's creator is the only instance that sees
    // no other.
    if (segment_) {
        return !segmentCreated_;
    }
    try {
        SetUpSharedMemory();
    } catch (const Omrik::ShellLib::InstanceSegment::Stopped&) {
        throw;
    } catch (const std::exception& e) {
        Log(4, std::string(e.what()) + ". Exiting application.");
        throw;
    }
    if (segmentCreated_) {
        return false;
    }
    Log(4, "Application instance already running. Exiting application.");
    return true;
}

bool KestrumApplication::IsNoAcquisitionInstanceRunning() {
    return WithSharedSettings(
        [](SharedSettings& settings) { return settings.acquisitionInstance == 0; });
}

// Reads the record under the lock, asks each server without the lock, and edits the record under a
// second hold. When no acquisition id is stored, the acquisition counts as gone only if no server
// answers. For example, an empty id list with the flag set gives an empty gone list but
// noneAnswers true, so the flag is cleared.
void KestrumApplication::ForgetUnansweredServers() {
    struct Snapshot {
        std::vector<std::uint64_t> ids;
        std::uint64_t acquisitionId;
        bool flag;
    };
    const Snapshot before = WithSharedSettings([](SharedSettings& settings) {
        return Snapshot{settings.GetIds(), settings.GetAcquisitionId(),
                        settings.acquisitionInstance != 0};
    });
    // Probed without the lock: a probe may take its whole bound.
    std::vector<std::uint64_t> gone;
    const std::function<bool()> stop = StartStop();
    for (const std::uint64_t id : before.ids) {
        if (!Omrik::ShellLib::Client::IsServerAnswering(id, kServerAnswerMilliseconds, stop)) {
            // A server may fail to answer only because the stop cut the question short; throwing
            // here keeps a live instance from being removed.
            if (stop()) {
                throw Terminated("Termination requested while asking the running instances");
            }
            gone.push_back(id);
        }
    }
    const bool noneAnswers = gone.size() == before.ids.size();
    const bool acquisitionGone =
        before.acquisitionId != 0
            ? std::find(gone.begin(), gone.end(), before.acquisitionId) != gone.end()
            : noneAnswers;
    // Returns without a second lock when nothing is to be removed and the acquisition flag can
    // stay.
    if (gone.empty() && !(before.flag && acquisitionGone)) {
        return;
    }
    WithSharedSettings([&](SharedSettings& settings) {
        // Another process may have registered an acquisition instance meanwhile.
        const bool sameAcquisition = settings.GetAcquisitionId() == before.acquisitionId;
        for (const std::uint64_t id : gone) {
            settings.RemoveId(id);
            // Its socket stays behind when the instance was killed or crashed.
            QFile::remove(Omrik::ShellLib::Server::ServerName(id));
            Log(3, "Removed the server id " + std::to_string(id) +
                       " of an instance that does not answer.");
        }
        // The flag is cleared only if the acquisition id is still the one from the snapshot and
        // the flag is still set, so an acquisition instance registered in the meantime is kept.
        if (before.flag && acquisitionGone && sameAcquisition &&
            settings.acquisitionInstance != 0) {
            settings.acquisitionInstance = 0;
            settings.SetAcquisitionId(0);
            Log(3, "The acquisition instance does not answer: it no longer counts as running.");
        }
    });
}

void KestrumApplication::SetUpServer() {
    // An existing server is reused; a client, or nothing at all, is replaced by a new server.
    auto* server = dynamic_cast<Omrik::ShellLib::Server*>(exchanger_.get());
    if (server == nullptr) {
        exchanger_.reset();
        auto created = std::make_unique<Omrik::ShellLib::Server>(nullptr);
        server = created.get();
        exchanger_ = std::move(created);
    }
    // Names that come while the start-up checks run, or once the last main
    // window closed, would not be seen (and are lost when the start fails):
    // the client is told to wait.
    server->SetAccepting([this] { return IsShowingMainWindows(); });
    fileNamesConnection_ = server->FileNamesReceived().connect(
        [this](const QStringList& names) { OnFileNamesReceived(names); });
    idConnection_ = server->IdReplaced().connect(
        [this](const std::uint64_t& oldId, const std::uint64_t& newId) {
            OnServerIdReplaced(oldId, newId);
        });
    const std::uint64_t id = server->GetId();
    const bool acquisition = !IsProcessingOnly();
    // Registering the id, claiming the acquisition role and reading the ids back happen under one
    // hold of the lock.
    const std::vector<std::uint64_t> ids = WithSharedSettings([&](SharedSettings& settings) {
        settings.AddId(id);
        if (acquisition) {
            settings.acquisitionInstance = 1;
            settings.SetAcquisitionId(id);
        }
        return settings.GetIds();
    });
    // The windows of a later instance are placed beside those of the earlier ones.
    const auto position = std::find(ids.begin(), ids.end(), id);
    // The index is the id's position in the record: with ids {3, 9, 12} and id 12 it is 2. An id
    // that is not found gives 0.
    SetInstanceIndex(position != ids.end() ? static_cast<int>(position - ids.begin()) : 0);
}

void KestrumApplication::OnServerIdReplaced(const std::uint64_t& oldId,
                                            const std::uint64_t& newId) {
    // Called from the event loop, which must not see an exception.
    try {
        WithSharedSettings([&](SharedSettings& settings) { settings.ReplaceId(oldId, newId); });
    } catch (const std::exception& e) {
        Log(4, std::string("The new server id cannot be registered: ") + e.what());
    }
}

void KestrumApplication::OnFileNamesReceived(const QStringList& names) {
    // An empty delivery is ignored: nothing is broadcast and no documents are added.
    if (names.isEmpty()) {
        return;
    }
    Omrik::Broadcasting::Broadcast(Omrik::UiMessages::RequestLoadExperiments{names});
    AddFileNames(names);
}

void KestrumApplication::SetUpClient() {
    // A server, if present, is replaced by a client; an existing client is kept.
    if (dynamic_cast<Omrik::ShellLib::Client*>(exchanger_.get()) == nullptr) {
        exchanger_ = std::make_unique<Omrik::ShellLib::Client>();
    }
}

bool KestrumApplication::SendFileNames() {
    // The target is the server id stored in the record. The result is true only when that instance
    // answers Taken.
    return SendFileNames(
        WithSharedSettings([](SharedSettings& settings) { return settings.GetId(); }));
}

bool KestrumApplication::SendFileNames(std::uint64_t serverId) {
    return HandOff(serverId) == Omrik::ShellLib::Client::Answer::Taken;
}

Omrik::ShellLib::Client::Answer KestrumApplication::HandOff(std::uint64_t serverId) {
    SetUpClient();
    auto* client = static_cast<Omrik::ShellLib::Client*>(exchanger_.get());
    client->SetStop(StartStop());
    // The target is set on every call, because the same client can be reused for another server on
    // a later attempt.
    client->SetServerId(serverId);
    // The running instance has a working folder of its own.
    return client->Deliver(AbsoluteFileNames(GetOptions().fileNames, QDir::current()));
}

// waited is started by the caller and bounds all calls together. Each question is bounded by the
// time left, and at most by twice the answer bound. NotNow leads to a sleep of
// kReadyPollMilliseconds in 50 ms steps, checking for a stop after each step, and then another
// question. Any other answer returns true so that Run decides again; a spent budget returns false.
bool KestrumApplication::WaitUntilReady(std::uint64_t serverId, const QElapsedTimer& waited) {
    using Answer = Omrik::ShellLib::Client::Answer;
    const std::function<bool()> stop = StartStop();
    for (;;) {
        const qint64 left = kReadyWaitMilliseconds - waited.elapsed();
        if (left <= 0) {
            return false;
        }
        const Answer answer = Omrik::ShellLib::Client::AskReady(
            serverId, static_cast<int>(std::min<qint64>(left, kServerAnswerMilliseconds * 2)),
            stop);
        if (stop()) {
            throw Terminated("Termination requested while waiting for the running instance");
        }
        // Ready, ended, or too busy to answer: decided again.
        if (answer != Answer::NotNow) {
            return true;
        }
        for (int slept = 0; slept < kReadyPollMilliseconds; slept += 50) {
            QThread::msleep(50);
            if (stop()) {
                throw Terminated("Termination requested while waiting for the running instance");
            }
        }
    }
}

QStringList KestrumApplication::AbsoluteFileNames(const QStringList& names, const QDir& folder) {
    // At least two letters before "://": "C:" is a drive, not a scheme.
    static const QRegularExpression url(R"(^[A-Za-z][A-Za-z0-9+.\-]+://)");
    QStringList absolute;
    for (const QString& name : names) {
        if (name.isEmpty()) {
            continue;
        }
        if (url.match(name).hasMatch()) {
            absolute << name;
        } else {
            absolute << QDir::cleanPath(folder.absoluteFilePath(name));
        }
    }
    return absolute;
}

void KestrumApplication::ReleaseInstance() {
    // Only an instance that registered a server has an id to remove from the record. A client
    // instance only detaches from the segment.
    if (segment_) {
        if (auto* server = dynamic_cast<Omrik::ShellLib::Server*>(exchanger_.get())) {
            const std::uint64_t id = server->GetId();
            const bool acquisition = !IsProcessingOnly();
            WithSharedSettings([&](SharedSettings& settings) {
                // The flag is ours only while no other acquisition instance took it over.
                const bool ours =
                    settings.GetAcquisitionId() == id || settings.GetAcquisitionId() == 0;
                settings.RemoveId(id);
                // A processing-only instance never clears the flag, since it never claimed the
                // acquisition role.
                if (acquisition && ours) {
                    settings.acquisitionInstance = 0;
                    settings.SetAcquisitionId(0);
                }
            });
        }
        segment_->Detach();
    }
    // Runs even without a segment, so the connections and the exchanger are always dropped.
    idConnection_.disconnect();
    fileNamesConnection_.disconnect();
    exchanger_.reset();
}

int KestrumApplication::Run() {
    const std::string applicationName = Omrik::FileSystem::GetApplicationName();
    // An option that only prints (help, version, a command-line error) neither
    // hands off nor registers: Initialize runs it.
    if (GetCommandLineParseResult() == 0) {
        // starting_ enables the stop checks of LockWait and StartStop, and EndOfStart clears it on
        // every exit from this block, including by exception.
        starting_ = true;
        const struct EndOfStart {
            bool& starting;
            ~EndOfStart() { starting = false; }
        } endOfStart{starting_};
        try {
            using Answer = Omrik::ShellLib::Client::Answer;
            // A hand-off that the running instance did not answer is tried
            // once more (a server that no longer answers is then forgotten);
            // after that this process opens the names itself.  One that
            // cannot show them yet (its start-up checks still run) is waited
            // for, bounded, and asked again once it can or has ended.
            QElapsedTimer waited;
            bool waitedInVain = false;
            for (int attempt = 0;;) {
                // The first pass attaches to, or creates, the segment; later passes reuse the
                // cached answer.
                const bool other = IsOtherInstanceRunning();
                if (other) {
                    // Probed without the lock: a probe may take its whole bound.
                    ForgetUnansweredServers();
                }
                // Deciding and registering under one hold of the lock: a start
                // that comes meanwhile finds this instance's server already,
                // and hands over to it.
                auto lock = segment_->Lock(LockWait());
                // Declared after the lock, so the flag is cleared before the lock is released when
                // the loop body is left by break or by an exception.
                const HeldLock held{lockHeld_};
                // Started, not only attached: the record holds its server.
                const bool running = !GetSharedSettings()->GetIds().empty();
                const bool noAcquisition = IsNoAcquisitionInstanceRunning();
                const bool own =
                    PrefersOwnInstance() || attempt >= kHandOffAttempts || waitedInVain;
                bool handOff = false;
                // Decision order: no registered server means start here; names to hand off on an
                // early attempt mean hand off. Otherwise this instance starts: as processing-only
                // when asked to, or when an acquisition instance already runs. Forcing
                // processing-only makes IsProcessingOnly true here, because the parse result is 0
                // in this block, so handOff is always false after it.
                if (!running) {
                    handOff = false;
                } else if (!own) {
                    handOff = true;
                } else if (IsProcessingOnly()) {
                    handOff = false;
                } else if (noAcquisition) {
                    handOff = false;
                } else {
                    ForceProcessingOnly();
                    handOff = !IsProcessingOnly();
                }
                if (!handOff) {
                    Norwel::ComInitializer com(COINIT_APARTMENTTHREADED);
                    auto logger = Omrik::Logger::CreateSinkLogger("Main");
                    Omrik::Profiling::Profiler::GetInstance()->Startup().Start();
                    logger->Log(2, "Start application " + Product::FullVersion().toStdString() +
                                       " - " + Product::BuildDate().toStdString());
                    // Still under the lock, so a start that comes meanwhile finds this server
                    // already registered; break releases the lock.
                    SetUpServer();
                    break;
                }
                // The target is read while the lock is held. The lock is then released before the
                // hand-off, which may take its whole answer bound.
                const std::uint64_t target = GetSharedSettings()->GetId();
                lockHeld_ = false;
                lock.Release();
                const Answer answer = HandOff(target);
                if (answer == Answer::Taken) {
                    return 0;
                }
                // A hand-off cut short by a stop is reported as a termination, not retried.
                if (StartStop()()) {
                    throw Terminated("Termination requested during the hand-off");
                }
                // The client is dropped, so the next pass builds a fresh client, or a server if it
                // decides to start here.
                exchanger_.reset();
                // NotNow does not use up an attempt: this waits for the running instance, then
                // loops to decide again. waited is started only once, so all these waits share one
                // budget.
                if (answer == Answer::NotNow) {
                    if (!waited.isValid()) {
                        waited.start();
                        Log(2, "The running instance cannot show file names yet; waiting up to " +
                                   std::to_string(kReadyWaitMilliseconds / 1000) +
                                   " s until it can or has ended.");
                    }
                    if (!WaitUntilReady(target, waited)) {
                        waitedInVain = true;
                        Log(3, "The running instance could not show file names for " +
                                   std::to_string(kReadyWaitMilliseconds / 1000) +
                                   " s; starting an instance of its own with them.");
                    }
                    continue;
                }
                // The names must not be lost: asked again, or opened here.
                Log(3, attempt + 1 < kHandOffAttempts
                           ? "The running instance did not take the file names; deciding again."
                           : "The running instance did not take the file names; starting an "
                             "instance of its own with them.");
                // Once attempt reaches kHandOffAttempts, own becomes true and this process opens
                // the names itself.
                ++attempt;
            }
        } catch (const Omrik::ShellLib::InstanceSegment::Stopped&) {
            // Asked to end while waiting: nothing started, nothing to report.
            Log(2, "Termination requested while waiting for the instance lock");
            return 0;
        } catch (const Terminated& terminated) {
            Log(2, terminated.what());
            return 0;
        } catch (const std::exception& e) {
            const QString name = QString::fromStdString(applicationName);
            QMessageBox::critical(nullptr, name + " - Startup",
                                  QString("%1%2%3 .\n\n")
                                      .arg("Failure while starting ",
                                           name + ".\nDetails: ", QString::fromStdString(e.what())),
                                  QMessageBox::Ok, QMessageBox::NoButton);
            return 1;
        }
    }

    // A run whose initialisation did not complete is a failure.
    int result = 1;
    // result stays 1 when Initialize does not return normally inside the handler.
    Omrik::Exception::Handler::Execute([&] { result = Initialize(); });
    return result;
}

void KestrumApplication::CheckGraphics() {
    // The surface takes the context's format before it is created.
    auto context = std::make_unique<QOpenGLContext>();
    auto surface = std::make_unique<QOffscreenSurface>();
    surface->setFormat(context->format());
    surface->create();
    // Released in every case, the context first.
    struct Release {
        std::unique_ptr<QOpenGLContext>& context;
        std::unique_ptr<QOffscreenSurface>& surface;
        ~Release() {
            context->doneCurrent();
            context.reset();
            surface.reset();
        }
    } release{context, surface};

    Omrik::GL::GLContextInitialization(context.get(), surface.get(), 3);
    try {
        Log(2, "Graphics Configuration: " + Omrik::GL::CheckSystem());
    } catch (const Omrik::GL::InvalidConfigurationException& e) {
        // This one error code ends the check without a log line or a failure; every other
        // configuration error is logged and rethrown.
        if (e.GetErrorCode() == 4) {
            return;
        }
        Log(4, std::string("Graphics configuration error: ") + e.what());
        throw;
    }
}

void KestrumApplication::CheckWmiService() {
    if (Omrik::SystemInfo::IsServiceRunning("winmgmt")) {
        return;
    }
    Log(4, "The Windows Management Instrumentation Service is not running and is required to start "
           "Kestrum. Exiting application.");
    // Initialize catches this as a std::exception and shows it in the start-up error dialog.
    throw std::runtime_error(
        "The Windows Management Instrumentation Service is not running and is required to start "
        "Kestrum.\nPlease contact your local IT department to enable this service.");
}

void KestrumApplication::CreateWindows() {
    auto processing = std::make_unique<Omrik::ShellLib::ProcessingWindow>(GetServiceContainer());
    processing->RegisterServices();

    // A single About box is shared by every main window, and its usage-log part is shown.
    auto about = std::make_shared<AboutKestrum>();
    SetAboutDialog(about);
    ShowUsageLogPart(about.get(), true);

    processing->SetAboutDialog(about);
    processingWindow_ = processing.get();
    AddMainWindow(processing.release());

    // The acquisition window is made only when this instance is not processing-only.
    if (!IsProcessingOnly()) {
        auto acquisition =
            std::make_unique<Omrik::ShellLib::AcquisitionWindow>(GetServiceContainer());
        acquisition->RegisterServices();
        acquisition->SetAboutDialog(about);
        acquisitionWindow_ = acquisition.get();
        AddMainWindow(acquisition.release());
    }

    ShowWindows();

    // The probe takes up to a second: not for a program that is ending, and
    // cut short by a termination.
    const auto terminated = [this] { return IsTerminationRequested(); };
    if (terminated()) {
        throw Terminated("Termination requested while the windows were made");
    }
    // The probe runs only after the windows are shown. The termination check is passed as its
    // stop, and is checked again afterwards, because a cut-short probe answers 0.
    const int companyNetwork = ProbeCompanyNetwork(ProductProbeTargets(), terminated);
    if (terminated()) {
        throw Terminated("Termination requested during the company-network probe");
    }
    const int installationType = GetInstallationType();
    // An unset setting counts as true, so the dialog may open on a first run.
    const bool policyShow =
        QSettings().value(SettingsKeys::kDataAnalyticsPolicyShow, true).toBool();
    // The consent dialog opens only when the installation type is 1, the machine is off the
    // company network and the setting allows it.
    if (installationType == 1 && companyNetwork == 0 && policyShow) {
        consentDialog_ =
            new Omrik::ShellLib::DataAnalyticsPolicyWidget(processingWindow_->GetWindow());
        consentDialog_->open();
    }

    (*applicationSignal_)();
}

void KestrumApplication::LoadProductModules() {
    QStringList modules = Product::ModuleNames();
    if (IsProcessingOnly()) {
        // A processing-only instance drops the first name of the list before loading.
        modules.removeFirst();
    }
    LoadModules(modules);
}

// started turns true only after the WMI check, and only a started run without failure reaches the
// event loop. A termination calls EndOnTermination and returns 0; a failure returns 1. The
// command-line-option branch leaves started false, so it also returns 1. zorv::finish runs on both
// exits.
int KestrumApplication::Initialize() {
    bool started = false;
    bool failed = false;
    bool terminated = false;
    // A termination ends the initialisation between its steps: each may take
    // a while, all of them together far more than a second.
    const auto unlessTerminated = [this] {
        if (IsTerminationRequested()) {
            throw Terminated("Termination requested during the initialisation");
        }
    };
    try {
        QSettings::setDefaultFormat(QSettings::IniFormat);
        // The default format is set first, so this QSettings, and every later default-constructed
        // one, uses the INI format.
        SetSettings(new QSettings());
        CreateSettingsService();
        if (GetCommandLineParseResult() != 0) {
            RunUnhandledCommandLineOption();
        } else {
            CheckDebugOptions();
            zorv::globalSettings().setThreadPriority(-1);
            Log(2, "ZORV thread priority set to BELOW_NORMAL");
            Omrik::Profiling::Profiler::GetInstance()->Enable(GetOptions().profiling);
            unlessTerminated();
            CheckGraphics();
            unlessTerminated();
            CheckWmiService();
            started = true;
            CreateExportSettingsService();
            zorv::init(QCoreApplication::applicationDirPath().toStdString());
            unlessTerminated();
            CreateWindows();
            unlessTerminated();
            LoadProductModules();
            unlessTerminated();
            AppInitTimingEnd();
            // Named as handed-over names are: absolute, normalised.
            GetDocuments().Add(AbsoluteFileNames(GetOptions().fileNames, QDir::current()));
            LoadStyleSheet("KestrumNewStyle");
        }
    } catch (const Terminated& termination) {
        terminated = true;
        Log(1, termination.what());
        EndOnTermination();
    } catch (const Omrik::Exception::Warning& warning) {
        failed = true;
        // Warnings are shown in a fixed-size, always-on-top box named errorDialog. Errors and
        // other exceptions use ShowErrorDialog instead.
        QMessageBox box(QMessageBox::Warning, "Kestrum", QString::fromStdString(warning.what()),
                        QMessageBox::Close, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        box.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint |
                           Qt::CustomizeWindowHint);
        box.setObjectName("errorDialog");
        box.exec();
    } catch (const Omrik::Exception::Error& error) {
        failed = true;
        ShowErrorDialog("Cannot start Kestrum,", QString::fromStdString(error.what()));
    } catch (const std::exception& error) {
        failed = true;
        ShowErrorDialog("Cannot start Kestrum,", QString::fromStdString(error.what()));
    }

    // A failure after the start counts too: a half-initialised application
    // does not run.
    if (started && !failed) {
        Omrik::Profiling::Profiler::GetInstance()->Startup().Stop();
        const int result = RunEventLoop();
        zorv::finish();
        return result;
    }
    zorv::finish();
    // Ended as asked, in order.
    return terminated ? 0 : 1;
}

}  // namespace Norwel::Kestrum
