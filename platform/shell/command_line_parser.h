#pragma once
// The shell framework's command line: the application names the options it
// offers by id; the parser turns the arguments into ApplicationOptions.

#include <QMap>
#include <QString>
#include <QStringList>
#include <vector>

namespace Norwel::Omrik::Common {

struct ApplicationOptions {
    bool processingOnly = false;
    bool profiling = false;
    bool newInstance = false;
    bool noCrashHandler = false;
    QStringList fileNames;
    QStringList debugOptions;
    // Values of the other options, by option name ("" for a plain switch).
    QMap<QString, QString> values;
};

}  // namespace Norwel::Omrik::Common

namespace Norwel::Omrik::ShellLib {

class ICommandLineParser {
public:
    enum OptionId : int {
        Help = 0,            // "help", -h: shows the options (an unhandled action)
        Version = 1,         // "version", -v: shows the version (an unhandled action)
        ProcessingOnly = 2,  // "processing-only": no acquisition
        NewInstance = 3,     // "new-instance": never hand the files to a running instance
        Profiling = 4,       // "profiling": log time measurements
        NoCrashHandler = 5,  // "no-crash-handler"
        FileNames = 6,       // the positional arguments: files to open
        LogLevel = 7,        // "log-level <0..5>"
        DebugOptions = 8,    // "debug <name,...>": developer diagnostics
        Language = 9,        // "language <code>"
        StyleSheet = 10,     // "style-sheet <name>"
        ResetSettings = 11,  // "reset-settings"
        ResetLayout = 12,    // "reset-layout"
        Maximized = 13,      // "maximized"
        Simulation = 14,     // "simulation"
        Demo = 15,           // "demo"
        DisableModule = 16,  // "disable-module <name>"
        Workspace = 17,      // "workspace <file>"
        Offline = 18,        // "offline": as processing-only
        Experiment = 19,     // "experiment <name>"
        ExportFolder = 20,   // "export-folder <folder>"
        Script = 21,         // "script <file>"
        RemoteControl = 22,  // "remote-control"
        NoSplash = 23,       // "no-splash"
        SafeMode = 24,       // "safe-mode"
        TestMode = 25,       // "test-mode"
        Record = 26,         // "record <file>"
        Replay = 27,         // "replay <file>"
        Verbose = 28,        // "verbose"
    };

    enum ParseResult { Ok = 0, HelpRequested = 1, VersionRequested = 2, Error = 3 };

    virtual ~ICommandLineParser() = default;
    virtual ParseResult Parse(const QStringList& arguments) = 0;
    virtual const Common::ApplicationOptions& GetOptions() const = 0;
    // What an unhandled action shows: the help, the version or the error.
    virtual QString GetMessage() const = 0;
};

// The parser over QCommandLineParser with the options of the given ids; an
// unknown id is refused with std::invalid_argument.  Ids of options that have
// no effect in this framework are taken but not offered: they are left out of
// the help and refused on the command line like any unknown option.
class CommandLineParser : public ICommandLineParser {
public:
    CommandLineParser(const std::vector<OptionId>& ids, QString version);

    ParseResult Parse(const QStringList& arguments) override;
    const Common::ApplicationOptions& GetOptions() const override { return options_; }
    QString GetMessage() const override { return message_; }

private:
    std::vector<OptionId> ids_;
    QString version_;
    Common::ApplicationOptions options_;
    QString message_;
};

}  // namespace Norwel::Omrik::ShellLib
