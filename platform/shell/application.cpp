/*
 * Runs the shell's QApplication. The constructor parses the command line, wires the load-request
 * broadcast and the document listener, and installs the termination signals. Callers then create
 * the settings and services, add the main windows, load the modules, show the windows and call
 * RunEventLoop. A termination signal goes from the handler through a global atomic and a socket
 * pair to a notifier, with a polling timer as backup, and ends in quit(). An event filter on each
 * main window ends the run once none is visible. Environment variables can schedule a close
 * sequence or a screenshot that also end the run.
 */
#include "platform/shell/application.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QPalette>
#include <QPluginLoader>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/omrik_common/exception.h"
#include "platform/omrik_common/file_system.h"
#include "platform/shell/about_dialog_base.h"
#include "platform/shell/dialog_recorder.h"
#include "platform/shell/main_window.h"
#include "platform/shell/module.h"

namespace Norwel::Omrik::ShellLib {
namespace {

// A socket pair made once per process: the signal handler writes to end 1 and the notifier reads
// end 0. Later Application objects reuse it.
int terminationPipe[2] = {-1, -1};
// The first termination signal taken; kept, never consumed, so that no phase
// of the start or the run can miss it, whichever thread the signal hit and
// whether or not the pipe's wake-up was read already.
std::atomic<int> terminationSignal{0};
// The signal handler touches this atomic, and that is only allowed in a handler when the atomic is
// lock-free.
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// compare_exchange stores the number only while the value is still 0, so after SIGTERM and then
// SIGINT it still holds SIGTERM. errno is saved and restored because write may change it under the
// interrupted code.
void OnTerminationSignal(int number) {
    const int savedErrno = errno;
    int none = 0;
    terminationSignal.compare_exchange_strong(none, number);
    const char byte = 1;
    // Non-blocking: a full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &byte, 1);
    errno = savedErrno;
}

// Names used in the termination log; any other number gives "a signal".
const char* SignalName(int number) {
    switch (number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

// Upper-cases only the first character, so a program named "viewer" gives "Viewer"; an empty name
// stays empty.
QString CapitalisedProgramName() {
    QString name = QString::fromStdString(FileSystem::GetApplicationName());
    if (!name.isEmpty()) {
        name[0] = name[0].toUpper();
    }
    return name;
}

// nullptr marks an unknown name, while "Plain" gives an empty sheet, which clears any sheet set
// before.
const char* StyleSheetText(const QString& name) {
    if (name == "KestrumNewStyle") {
        return "QMainWindow, QDialog { background-color: #12233d; }\n"
               "QWidget { color: #e8eef7; }\n"
               "QMenuBar, QMenu, QStatusBar { background-color: #0d1a2e; }\n"
               "QMenu::item:selected, QMenuBar::item:selected { background-color: #2a4f85; }\n"
               "QTabWidget::pane { border: 1px solid #2a4f85; }\n"
               "QTabBar::tab { background: #1a3154; padding: 6px 14px; }\n"
               "QTabBar::tab:selected { background: #2a4f85; }\n"
               "QListWidget, QLineEdit { background-color: #0d1a2e; border: 1px solid #2a4f85; }\n"
               "QPushButton { background-color: #1f3d68; border: 1px solid #3c6cb0;"
               " padding: 4px 12px; }\n"
               "QPushButton:hover { background-color: #2a4f85; }\n"
               // The platform's indicator is dark on dark: drawn here, seen
               // in both states.
               "QCheckBox::indicator { width: 14px; height: 14px; border: 2px solid #c8d6ea;"
               " border-radius: 2px; background-color: #0d1a2e; }\n"
               "QCheckBox::indicator:checked { background-color: #6fa8ff;"
               " border-color: #ffffff; }\n"
               "QCheckBox::indicator:disabled { border-color: #5a6b85; }\n";
    }
    if (name == "Plain") {
        return "";
    }
    return nullptr;
}

}  // namespace

// An empty list changes nothing and logs nothing; a name given twice is kept twice.
void Documents::Add(const QStringList& fileNames) {
    if (fileNames.isEmpty()) {
        return;
    }
    fileNames_ << fileNames;
    Logger::Logging::Write("", 2, "Files added: " + fileNames.join(", ").toStdString());
    if (listener_) {
        listener_(fileNames);
    }
}

void Documents::SetListener(std::function<void(const QStringList&)> listener) {
    listener_ = std::move(listener);
}

// The organization and application names are set first because the default QSettings read for the
// installation type and the version text both depend on them.
Application::Application(int& argc, char** argv,
                         const std::vector<ICommandLineParser::OptionId>& optionIds)
    : QApplication(argc, argv) {
    setOrganizationName("Norwel");
    setApplicationName(CapitalisedProgramName());

    // The parse result is only stored here; the caller reads it and may print it through
    // RunUnhandledCommandLineOption.
    parser_ = std::make_unique<CommandLineParser>(optionIds, QString());
    parseResult_ = parser_->Parse(arguments());
    logger_.Log(1, "Command line: " + arguments().join(' ').toStdString());

    // Both transmitters are children of the application and die with it; only the load transmitter
    // is kept, for the subscription below.
    loadTransmitter_ = new Broadcasting::Transmitter<UiMessages::RequestLoadExperiments>(this);
    new Broadcasting::Transmitter<UiMessages::LoggingOptions>(this);
    loadSubscription_ =
        loadTransmitter_->Subscribe([this](const UiMessages::RequestLoadExperiments& m) {
            logger_.Log(2, "Request to load experiments: " + m.fileNames.join(", ").toStdString());
        });
    // Every main window is shown the new names, but only the first one is raised, and only when it
    // is visible.
    documents_.SetListener([this](const QStringList& fileNames) {
        for (MainWindow* window : windows_) {
            window->ShowFileNames(fileNames);
        }
        // Names handed over from another start land where the user sees
        // them; a window manager that refuses the activation is asked for
        // attention instead.
        if (!windows_.empty() && windows_.front()->isVisible()) {
            MainWindow* window = windows_.front();
            window->raise();
            window->activateWindow();
            alert(window);
            logger_.Log(1, "Raised for the files: " + window->windowTitle().toStdString());
        }
    });

    DialogRecorder::InstallIfRequested(this);
    InstallTerminationHandler();
}

// The subscription is cut first so that no broadcast reaches a half-destroyed object. Setting
// lastWindowClosed_ makes EndIfNoMainWindowShown return at once, and removing the filter keeps the
// deleted windows' events away from eventFilter.
Application::~Application() {
    loadSubscription_.disconnect();
    lastWindowClosed_ = true;
    for (MainWindow* window : windows_) {
        window->removeEventFilter(this);
        delete window;
    }
    windows_.clear();
    // The About dialog and the plugin loaders are released only after the windows, whose pages
    // came from the modules.
    about_.reset();
    modules_.clear();
    // The default signal actions are restored only when this object installed the handler; the
    // socket pair stays open for a later Application.
    if (termination_ != nullptr) {
        for (const int number : kTerminationSignals) {
            ::signal(number, SIG_DFL);
        }
    }
}

// Non-blocking mode keeps the handler's write and the drain loop from waiting; close-on-exec keeps
// the pair out of child programs. If the pair cannot be made, nothing is installed and
// termination_ stays null, so IsTerminationRequested stays false.
void Application::InstallTerminationHandler() {
    if (terminationPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                               0, terminationPipe) != 0) {
        return;
    }
    termination_ = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, this);
    connect(termination_, &QSocketNotifier::activated, this, [this] {
        // Reads until the socket is empty, 64 bytes at a time, so several signals end in one call.
        char bytes[64];
        while (::read(terminationPipe[0], bytes, sizeof bytes) > 0) {
        }
        EndOnTermination();
    });
    // The wake-up may be taken by a local loop before the main loop runs, or
    // be lost: the main loop looks at the request itself as well, often
    // enough to end within a second.
    auto* watch = new QTimer(this);
    connect(watch, &QTimer::timeout, this, [this] {
        if (IsTerminationRequested()) {
            EndOnTermination();
        }
    });
    watch->start(kTerminationCheckMilliseconds);

    // While the handler runs, the other termination signals are blocked, so runs of the handler
    // never overlap; SA_RESTART resumes the system calls it interrupts.
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    for (const int number : kTerminationSignals) {
        sigaddset(&action.sa_mask, number);
    }
    action.sa_flags = SA_RESTART;
    for (const int number : kTerminationSignals) {
        ::sigaction(number, &action, nullptr);
    }
}

// The notifier, the timer and the start-up check may all call this; only the first call logs, but
// every call calls quit().
void Application::EndOnTermination() {
    if (!terminationLogged_) {
        terminationLogged_ = true;
        logger_.Log(2, std::string("Termination requested (") +
                           SignalName(terminationSignal.load()) + ")");
    }
    quit();
}

// True only when this object installed the handler; once set, the global value is never cleared.
bool Application::IsTerminationRequested() const {
    return termination_ != nullptr && terminationSignal.load() != 0;
}

int Application::TerminationSignal() const { return terminationSignal.load(); }

int Application::RunEventLoop() {
    // A request taken before the loop runs ends it at once: quit() outside
    // the main loop is forgotten when the loop starts.
    QTimer::singleShot(0, this, [this] {
        if (IsTerminationRequested()) {
            EndOnTermination();
        } else if (lastWindowClosed_) {
            quit();
        }
    });
    // Scheduled before exec so that its timers fire inside the main loop.
    ScheduleClosingOfWindows();
    mainLoopRunning_ = true;
    const int result = exec();
    mainLoopRunning_ = false;
    // The windows hidden by the shutdown end nothing more.
    lastWindowClosed_ = true;
    return result;
}

bool Application::IsShowingMainWindows() const {
    return mainLoopRunning_ && !lastWindowClosed_ && !IsTerminationRequested() &&
           std::any_of(windows_.begin(), windows_.end(),
                       [](const MainWindow* window) { return window->isVisible(); });
}

// Qt takes this attribute into account only when it is set before the application object exists,
// so it is static and must be called before the constructor.
void Application::EnableOpenGlContextSharing() {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

// "Light" keeps the current style and applies a default-constructed palette; "DarkBlue" switches
// to the Fusion style with its own colours. Any other name throws before the palette changes.
void Application::ApplyThemeToApplication(const QString& theme) {
    QPalette palette;
    if (theme == "DarkBlue") {
        setStyle(QStyleFactory::create("Fusion"));
        palette.setColor(QPalette::Window, QColor(0x12, 0x23, 0x3d));
        palette.setColor(QPalette::WindowText, QColor(0xe8, 0xee, 0xf7));
        palette.setColor(QPalette::Base, QColor(0x0d, 0x1a, 0x2e));
        palette.setColor(QPalette::AlternateBase, QColor(0x1a, 0x31, 0x54));
        palette.setColor(QPalette::Text, QColor(0xe8, 0xee, 0xf7));
        palette.setColor(QPalette::Button, QColor(0x1f, 0x3d, 0x68));
        palette.setColor(QPalette::ButtonText, QColor(0xe8, 0xee, 0xf7));
        palette.setColor(QPalette::Highlight, QColor(0x3c, 0x6c, 0xb0));
        palette.setColor(QPalette::HighlightedText, Qt::white);
        palette.setColor(QPalette::Link, QColor(0x6f, 0xa8, 0xff));
        palette.setColor(QPalette::ToolTipBase, QColor(0x1a, 0x31, 0x54));
        palette.setColor(QPalette::ToolTipText, Qt::white);
    } else if (theme != "Light") {
        throw std::invalid_argument("Unknown theme: " + theme.toStdString());
    }
    setPalette(palette);
}

void Application::LoadStyleSheet(const QString& name) {
    const char* text = StyleSheetText(name);
    if (text == nullptr) {
        throw std::invalid_argument("Unknown style sheet: " + name.toStdString());
    }
    setStyleSheet(text);
}

const Common::ApplicationOptions& Application::GetOptions() const { return parser_->GetOptions(); }

void Application::RunUnhandledCommandLineOption() {
    QString message = parser_->GetMessage();
    // An Error result is printed to stderr, and help and version to stdout; for the version, the
    // parser's message is replaced by the name and the version.
    FILE* stream = parseResult_ == ICommandLineParser::Error ? stderr : stdout;
    if (parseResult_ == ICommandLineParser::VersionRequested) {
        message = applicationName() + " " + applicationVersion();
    }
    std::fprintf(stream, "%s\n", message.toLocal8Bit().constData());
    std::fflush(stream);
}

void Application::SetSettings(QSettings* settings) { settings_.reset(settings); }

// A missing key reads as 1; a value that is not a number gives 0, which CreateSettingsService
// rejects. Without a settings object, a default QSettings built from the organization and
// application names is read.
int Application::GetInstallationType() const {
    const QVariant value = settings_ ? settings_->value("Installation/Type", 1)
                                     : QSettings().value("Installation/Type", 1);
    bool ok = false;
    const int type = value.toInt(&ok);
    return ok ? type : 0;
}

void Application::CreateSettingsService() {
    const int type = GetInstallationType();
    // For example, a value of 4, or "abc" read as 0, throws an error naming the settings file.
    if (type < 1 || type > 3) {
        const QString file = settings_ ? settings_->fileName() : QSettings().fileName();
        throw Exception::Error("The installation type in " + file.toStdString() +
                               " is not valid: it must be 1, 2 or 3.");
    }
    // The service is given the settings file's name, or an empty name when no settings object was
    // set.
    services_.Register(kSettingsServiceId, std::make_shared<NamedService>(
                                               settings_ ? settings_->fileName() : QString()));
}

void Application::CheckDebugOptions() {
    const QStringList& options = GetOptions().debugOptions;
    if (options.isEmpty()) {
        return;
    }
    // Any debug option outside type 3 stops here, before the names are checked.
    if (GetInstallationType() != 3) {
        throw Exception::Warning("Debug options are available in a development installation only.");
    }
    for (const QString& option : options) {
        // The first unknown name throws; nothing is logged in that case.
        if (option != "gl" && option != "modules" && option != "services") {
            throw Exception::Warning("Unknown debug option: " + option.toStdString());
        }
    }
    logger_.Log(1, "Debug options: " + options.join(", ").toStdString());
}

void Application::CreateExportSettingsService() {
    services_.Register(kExportSettingsServiceId, std::make_shared<NamedService>("Export settings"));
}

void Application::AddMainWindow(MainWindow* window) {
    windows_.push_back(window);
    // The filter lets eventFilter see each window's Hide event.
    window->installEventFilter(this);
}

bool Application::eventFilter(QObject* watched, QEvent* event) {
    // Hidden, not minimized: looked at before the framework's own
    // last-window check, which the About box alone would pass.
    if (event->type() == QEvent::Hide &&
        std::find(windows_.begin(), windows_.end(), watched) != windows_.end()) {
        EndIfNoMainWindowShown();
    }
    // The event is always passed on and never consumed.
    return QApplication::eventFilter(watched, event);
}

// Returns while any main window is still visible. The flag is set before the closing so that the
// Hide events those closes raise return at once, and so that a later RunEventLoop quits at its
// start.
void Application::EndIfNoMainWindowShown() {
    if (lastWindowClosed_) {
        return;
    }
    for (const MainWindow* window : windows_) {
        if (window->isVisible()) {
            return;
        }
    }
    lastWindowClosed_ = true;
    QStringList closed;
    // Every visible top-level widget is closed, dialogs included, and its title is collected for
    // the log.
    for (QWidget* widget : topLevelWidgets()) {
        if (widget->isVisible()) {
            closed << widget->windowTitle();
            widget->close();
        }
    }
    logger_.Log(2, "The last main window was closed; closed with it: " +
                       (closed.isEmpty() ? QString("nothing") : closed.join(", ")).toStdString());
    quit();
}

void Application::ShowWindows() {
    const bool maximized = GetOptions().values.contains("maximized");
    QStringList titles;
    // Cascaded, so that each one can be seen; an instance has at most two windows.
    int offset = (instanceIndex_ % kCascadedInstances) * 2 * kCascadeStep;
    for (MainWindow* window : windows_) {
        window->move(40 + offset, 40 + offset);
        offset += kCascadeStep;
        if (maximized) {
            window->showMaximized();
        } else {
            window->show();
        }
        titles << window->windowTitle();
    }
    logger_.Log(2, (maximized ? "Windows shown maximized: " : "Windows shown: ") +
                       titles.join(", ").toStdString());
    ScheduleScreenshot();
}

void Application::ScheduleClosingOfWindows() {
    // Runs only when the variable is exactly "1" and at least one main window exists.
    if (qEnvironmentVariable(kCloseWindowsVariable) != "1" || windows_.empty()) {
        return;
    }
    QTimer::singleShot(200, this, [this] {
        if (about_) {
            about_->setProperty(DialogRecorder::kKeepOpenProperty, true);
        }
        windows_.front()->ShowAboutDialog();
        logger_.Log(1, "About box shown before the main windows close");
        // Closing the main windows hides them, and the event filter then closes the About box
        // through EndIfNoMainWindowShown and quits.
        QTimer::singleShot(200, this, [this] {
            for (MainWindow* window : windows_) {
                window->close();
            }
        });
    });
}

void Application::ScheduleScreenshot() {
    const QString file = qEnvironmentVariable(kScreenshotVariable);
    if (file.isEmpty()) {
        return;
    }
    const bool about = qEnvironmentVariable(kScreenshotAboutVariable) == "1";
    // When asked, the About box is opened at 1.5 s, so it is on screen when the picture is taken
    // at 3 s.
    QTimer::singleShot(1500, this, [this, about] {
        if (about && !windows_.empty()) {
            if (about_) {
                about_->setProperty(DialogRecorder::kKeepOpenProperty, true);
            }
            windows_.front()->ShowAboutDialog();
        }
    });
    QTimer::singleShot(3000, this, [this, file] {
        QScreen* screen = primaryScreen();
        // Window id 0 grabs the whole screen, not only the application's windows; a missing screen
        // or a failed save counts as a failure.
        const bool saved = screen != nullptr && screen->grabWindow(0).save(file, "PNG");
        logger_.Log(saved ? 2 : 4,
                    (saved ? "Screenshot written: " : "Screenshot failed: ") + file.toStdString());
        // The run ends whether or not the picture was saved.
        quit();
    });
}

void Application::LoadModules(const QStringList& names) {
    // Module names are resolved relative to the program's folder.
    const QDir folder(applicationDirPath());
    for (const QString& name : names) {
        auto loader = std::make_unique<QPluginLoader>(folder.filePath(name));
        QObject* instance = loader->instance();
        // A load fails in two ways: with no instance, reported with the loader's error text, or
        // with an instance that is not an IModule, reported as "not a module". Modules loaded
        // before the failing one stay loaded.
        auto* module = instance != nullptr ? qobject_cast<IModule*>(instance) : nullptr;
        if (module == nullptr) {
            const QString why = instance == nullptr ? loader->errorString() : "not a module";
            throw Exception::Error("The module " + name.toStdString() +
                                   " cannot be loaded: " + why.toStdString());
        }
        for (MainWindow* window : windows_) {
            // A module may return no page for a window; that window then gets no page from it.
            if (QWidget* page = module->CreatePage(window->IsAcquisitionWindow())) {
                window->AddPage(module->GetTitle(), page);
            }
        }
        loadedModules_ << name;
        // The loader is kept in modules_ until the destructor clears that list, after the windows
        // are gone.
        modules_.push_back(std::move(loader));
        logger_.Log(2, "Module loaded: " + name.toStdString());
    }
}

void Application::AddFileNames(const QStringList& fileNames) { documents_.Add(fileNames); }

void Application::ShowErrorDialog(const QString& header, const QString& details) {
    // The message is logged at severity 4 before the modal box blocks.
    logger_.Log(4, (header + " " + details).toStdString());
    QMessageBox box(QMessageBox::Critical, applicationName(), header, QMessageBox::Ok);
    box.setObjectName("shellErrorDialog");
    box.setInformativeText(details);
    box.exec();
}

void Application::AppInitTimingEnd() { logger_.Log(1, "Application initialisation finished"); }

}  // namespace Norwel::Omrik::ShellLib
