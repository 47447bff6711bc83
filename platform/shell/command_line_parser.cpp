#include "platform/shell/command_line_parser.h"

#include <QCommandLineParser>
#include <stdexcept>

namespace Norwel::Omrik::ShellLib {
namespace {

struct OptionSpec {
    ICommandLineParser::OptionId id;
    const char* shortName;
    const char* name;
    const char* valueName;  // null for a switch
    const char* description;
};

constexpr OptionSpec kOptions[] = {
    {ICommandLineParser::Help, "h", "help", nullptr, "Shows these options."},
    {ICommandLineParser::Version, "v", "version", nullptr, "Shows the version."},
    {ICommandLineParser::ProcessingOnly, nullptr, "processing-only", nullptr,
     "Starts without acquisition."},
    {ICommandLineParser::NewInstance, nullptr, "new-instance", nullptr,
     "Starts an instance of its own instead of handing the files to a running one."},
    {ICommandLineParser::Profiling, nullptr, "profiling", nullptr, "Logs time measurements."},
    {ICommandLineParser::NoCrashHandler, nullptr, "no-crash-handler", nullptr,
     "Installs no crash handler."},
    {ICommandLineParser::FileNames, nullptr, nullptr, nullptr, nullptr},
    {ICommandLineParser::LogLevel, nullptr, "log-level", "level", "Lowest severity logged."},
    {ICommandLineParser::DebugOptions, nullptr, "debug", "names",
     "Developer diagnostics (comma-separated)."},
    {ICommandLineParser::Language, nullptr, "language", "code", "Language of the interface."},
    {ICommandLineParser::StyleSheet, nullptr, "style-sheet", "name", "Style sheet to use."},
    {ICommandLineParser::ResetSettings, nullptr, "reset-settings", nullptr,
     "Starts with default settings."},
    {ICommandLineParser::ResetLayout, nullptr, "reset-layout", nullptr,
     "Starts with the default window layout."},
    {ICommandLineParser::Maximized, nullptr, "maximized", nullptr, "Shows the windows maximized."},
    {ICommandLineParser::Simulation, nullptr, "simulation", nullptr, "Simulates the microscope."},
    {ICommandLineParser::Demo, nullptr, "demo", nullptr, "Starts in demonstration mode."},
    {ICommandLineParser::DisableModule, nullptr, "disable-module", "name", "Leaves a module out."},
    {ICommandLineParser::Workspace, nullptr, "workspace", "file", "Opens a workspace."},
    {ICommandLineParser::Offline, nullptr, "offline", nullptr, "Same as --processing-only."},
    {ICommandLineParser::Experiment, nullptr, "experiment", "name", "Opens an experiment."},
    {ICommandLineParser::ExportFolder, nullptr, "export-folder", "folder",
     "Folder for exported files."},
    {ICommandLineParser::Script, nullptr, "script", "file", "Runs a script after start-up."},
    {ICommandLineParser::RemoteControl, nullptr, "remote-control", nullptr,
     "Accepts remote control."},
    {ICommandLineParser::NoSplash, nullptr, "no-splash", nullptr, "Shows no splash screen."},
    {ICommandLineParser::SafeMode, nullptr, "safe-mode", nullptr, "Starts without plug-ins."},
    {ICommandLineParser::TestMode, nullptr, "test-mode", nullptr, "Starts in test mode."},
    {ICommandLineParser::Record, nullptr, "record", "file", "Records the session."},
    {ICommandLineParser::Replay, nullptr, "replay", "file", "Replays a session."},
    {ICommandLineParser::Verbose, nullptr, "verbose", nullptr, "Logs more detail."},
};

const OptionSpec& Spec(ICommandLineParser::OptionId id) {
    for (const OptionSpec& spec : kOptions) {
        if (spec.id == id) {
            return spec;
        }
    }
    throw std::invalid_argument("Unknown command-line option id " + std::to_string(id));
}

}  // namespace

CommandLineParser::CommandLineParser(const std::vector<OptionId>& ids, QString version)
    : ids_(ids), version_(std::move(version)) {
    for (const OptionId id : ids_) {
        Spec(id);
    }
}

ICommandLineParser::ParseResult CommandLineParser::Parse(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    std::vector<std::pair<OptionId, QCommandLineOption>> offered;
    for (const OptionId id : ids_) {
        const OptionSpec& spec = Spec(id);
        if (id == FileNames) {
            parser.addPositionalArgument("files", "Files to open.", "[files...]");
            continue;
        }
        QStringList names;
        if (spec.shortName != nullptr) {
            names << spec.shortName;
        }
        names << spec.name;
        QCommandLineOption option(names, spec.description);
        if (spec.valueName != nullptr) {
            option.setValueName(spec.valueName);
        }
        parser.addOption(option);
        offered.emplace_back(id, option);
    }

    options_ = {};
    message_.clear();
    if (!parser.parse(arguments)) {
        message_ = parser.errorText() + "\n\n" + parser.helpText();
        return Error;
    }
    const bool takesFiles = std::find(ids_.begin(), ids_.end(), FileNames) != ids_.end();
    if (!takesFiles && !parser.positionalArguments().isEmpty()) {
        message_ = "Unexpected argument: " + parser.positionalArguments().first() + "\n\n" +
                   parser.helpText();
        return Error;
    }
    for (const auto& [id, option] : offered) {
        if (!parser.isSet(option)) {
            continue;
        }
        const OptionSpec& spec = Spec(id);
        const QString value = spec.valueName != nullptr ? parser.value(option) : QString();
        switch (id) {
        case Help:
            message_ = parser.helpText();
            return HelpRequested;
        case Version:
            message_ = version_;
            return VersionRequested;
        case ProcessingOnly:
        case Offline:
            options_.processingOnly = true;
            break;
        case NewInstance:
            options_.newInstance = true;
            break;
        case Profiling:
            options_.profiling = true;
            break;
        case NoCrashHandler:
            options_.noCrashHandler = true;
            break;
        case DebugOptions:
            options_.debugOptions = value.split(',', Qt::SkipEmptyParts);
            break;
        default:
            break;
        }
        options_.values.insert(spec.name, value);
    }
    if (takesFiles) {
        options_.fileNames = parser.positionalArguments();
    }
    return Ok;
}

}  // namespace Norwel::Omrik::ShellLib
