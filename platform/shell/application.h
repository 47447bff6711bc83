#pragma once
// The shell framework's application: a QApplication with the command line,
// theme and style sheet, settings, services, main windows, modules and the
// files the user opened.
//
// Settings the stand-in reads from the application's settings (QSettings):
//   "Installation/Type"       1 customer (default), 2 service, 3 development
//   "Network/CompanyNetwork"  see network_utils.h
// SIGINT, SIGTERM and SIGHUP end the event loop, so the application shuts down
// in order; a request taken before the loop runs ends it as soon as it runs.
//
// Pictures of a run: with OMRIK_SCREENSHOT naming a PNG file, the screen is
// written to it three seconds after the windows are shown (with
// OMRIK_SCREENSHOT_ABOUT=1 the About box is opened first), then the
// application quits.

#include <QApplication>
#include <QSettings>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "platform/omrik_common/broadcasting.h"
#include "platform/omrik_common/logging.h"
#include "platform/omrik_common/ui_messages.h"
#include "platform/shell/command_line_parser.h"
#include "platform/shell/service_container.h"

class QPluginLoader;
class QSocketNotifier;

namespace Norwel::Omrik::ShellLib {

class AboutDialogBase;
class MainWindow;

// The files the application holds, in the order they came.
class Documents {
public:
    // Logs the names and hands them to the listener (the main windows).
    void Add(const QStringList& fileNames);
    const QStringList& GetFileNames() const { return fileNames_; }
    void SetListener(std::function<void(const QStringList&)> listener);

private:
    QStringList fileNames_;
    std::function<void(const QStringList&)> listener_;
};

class Application : public QApplication {
public:
    static constexpr const char* kSettingsServiceId = "Norwel.Omrik.ShellLib.SettingsService";
    static constexpr const char* kExportSettingsServiceId =
        "Norwel.Omrik.ShellLib.ExportSettingsService";
    static constexpr const char* kScreenshotVariable = "OMRIK_SCREENSHOT";
    static constexpr const char* kScreenshotAboutVariable = "OMRIK_SCREENSHOT_ABOUT";
    // For the program tests: "1" opens the About box once the event loop
    // runs, then closes the main windows as a user would.
    static constexpr const char* kCloseWindowsVariable = "OMRIK_CLOSE_WINDOWS";

    Application(int& argc, char** argv, const std::vector<ICommandLineParser::OptionId>& optionIds);
    ~Application() override;

    static void EnableOpenGlContextSharing();
    // "DarkBlue" or "Light"; throws std::invalid_argument for another name.
    void ApplyThemeToApplication(const QString& theme);
    // A style sheet of the framework by name; throws std::invalid_argument.
    void LoadStyleSheet(const QString& name);

    const Common::ApplicationOptions& GetOptions() const;
    int GetCommandLineParseResult() const { return parseResult_; }
    // Prints the help, the version or the command-line error.
    void RunUnhandledCommandLineOption();

    // Takes ownership; replaces the previous settings object.
    void SetSettings(QSettings* settings);
    QSettings* GetSettings() const { return settings_.get(); }

    // Throws Exception::Error when the installation type is not 1, 2 or 3.
    void CreateSettingsService();
    // Throws Exception::Warning for debug options outside a development
    // installation, or for an unknown one.
    void CheckDebugOptions();
    void CreateExportSettingsService();
    ServiceContainer& GetServiceContainer() { return services_; }

    void SetAboutDialog(std::shared_ptr<AboutDialogBase> about) { about_ = std::move(about); }
    std::shared_ptr<AboutDialogBase> GetAboutDialog() const { return about_; }
    // Takes ownership.  Closing the last shown main window ends the event
    // loop and closes the other windows with it (the About box, the consent
    // dialog): the program ends rather than living on in a box that cannot
    // show files.
    void AddMainWindow(MainWindow* window);
    const std::vector<MainWindow*>& GetMainWindows() const { return windows_; }
    // Shows the main windows cascaded: each one a step right of and below the
    // one before, and the windows of the instance with this index (0 for the
    // first one running) that many steps of two windows further, so that a
    // second instance does not cover the first one's windows.
    void ShowWindows();
    void SetInstanceIndex(int index) { instanceIndex_ = index; }
    static constexpr int kCascadeStep = 60;
    static constexpr int kCascadedInstances = 5;

    // Loads each module from the program's folder and adds its page to every
    // main window; throws Exception::Error naming a module that cannot be loaded.
    void LoadModules(const QStringList& names);
    const QStringList& GetLoadedModules() const { return loadedModules_; }

    void AddFileNames(const QStringList& fileNames);
    Documents& GetDocuments() { return documents_; }

    int GetInstallationType() const;
    // A critical message box: the header as its text, the details below.
    void ShowErrorDialog(const QString& header, const QString& details);

    void AppInitTimingEnd();
    const Logger::SinkLogger& GetLogger() const { return logger_; }

    // Whether SIGINT, SIGTERM or SIGHUP came; for waits outside the event loop.
    // Stays true once it is.
    bool IsTerminationRequested() const;
    // The first of them that came, else 0.
    int TerminationSignal() const;
    // exec(), ended at once by a termination requested before it.
    int RunEventLoop();
    // Whether file names that come now are seen: the main loop runs, a main
    // window is shown and no end was asked for.
    bool IsShowingMainWindows() const;
    static constexpr int kTerminationCheckMilliseconds = 200;
    // Logs the request (once) and ends the event loop.
    void EndOnTermination();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void InstallTerminationHandler();
    void EndIfNoMainWindowShown();
    void ScheduleScreenshot();
    void ScheduleClosingOfWindows();

    std::unique_ptr<CommandLineParser> parser_;
    int parseResult_ = 0;
    std::unique_ptr<QSettings> settings_;
    ServiceContainer services_;
    std::shared_ptr<AboutDialogBase> about_;
    std::vector<MainWindow*> windows_;
    std::vector<std::unique_ptr<QPluginLoader>> modules_;
    QStringList loadedModules_;
    Documents documents_;
    Logger::SinkLogger logger_{""};
    QSocketNotifier* termination_ = nullptr;
    bool terminationLogged_ = false;
    // Kept: a close during a local loop of the start-up ends the main loop
    // too; set as well once the main loop has ended.
    bool lastWindowClosed_ = false;
    bool mainLoopRunning_ = false;
    int instanceIndex_ = 0;
    Broadcasting::Transmitter<UiMessages::RequestLoadExperiments>* loadTransmitter_ = nullptr;
    fastsignals::scoped_connection loadSubscription_;
};

}  // namespace Norwel::Omrik::ShellLib
