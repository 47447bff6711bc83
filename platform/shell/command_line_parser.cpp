/*
 * Turns a program's arguments into ApplicationOptions through QCommandLineParser, offering only
 * the options whose ids the caller gave and that have a row in kOptions. The constructor checks
 * every id once, so Parse can look rows up without throwing. Each Parse builds a fresh
 * QCommandLineParser, registers the offered options, parses, and then walks the offered options in
 * the caller's id order. Help and Version end the walk with their message; the switches set their
 * flags, and every set option is also recorded in values by its long name.
 */
#include "platform/shell/command_line_parser.h"

#include <QCommandLineParser>
#include <stdexcept>

namespace Norwel::Omrik::ShellLib {
namespace {

// One row of the options table; shortName and valueName are null when the option has none, and the
// FileNames row has no names at all because it stands for the positional arguments.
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
    {ICommandLineParser::DebugOptions, nullptr, "debug", "names",
     "Developer diagnostics (comma-separated)."},
    {ICommandLineParser::Maximized, nullptr, "maximized", nullptr, "Shows the windows maximized."},
    {ICommandLineParser::Offline, nullptr, "offline", nullptr, "Same as --processing-only."},
};

// Null for an id of the framework that this parser does not offer: an option
// that would do nothing is neither shown in the help nor accepted.
const OptionSpec* Spec(ICommandLineParser::OptionId id) {
    // Only ids from Help to Verbose (0 to 28) are known, so an id such as 99 throws. An id inside
    // the range without a row, such as LogLevel, yields null.
    if (id < ICommandLineParser::Help || id > ICommandLineParser::Verbose) {
        throw std::invalid_argument("Unknown command-line option id " + std::to_string(id));
    }
    for (const OptionSpec& spec : kOptions) {
        if (spec.id == id) {
            return &spec;
        }
    }
    return nullptr;
}

}  // namespace

CommandLineParser::CommandLineParser(const std::vector<OptionId>& ids, QString version)
    : ids_(ids), version_(std::move(version)) {
    // Each id is looked up here only for the exception; the row found is not kept.
    for (const OptionId id : ids_) {
        Spec(id);
    }
}

ICommandLineParser::ParseResult CommandLineParser::Parse(const QStringList& arguments) {
    QCommandLineParser parser;
    // In this mode a single dash before a word is read as a long option, so -help means --help.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    std::vector<std::pair<OptionId, QCommandLineOption>> offered;
    for (const OptionId id : ids_) {
        const OptionSpec* found = Spec(id);
        if (found == nullptr) {
            continue;
        }
        const OptionSpec& spec = *found;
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

    // Reset first, so a second Parse on the same object starts from defaults and an empty message.
    options_ = {};
    message_.clear();
    if (!parser.parse(arguments)) {
        message_ = parser.errorText() + "\n\n" + parser.helpText();
        return Error;
    }
    // Without FileNames no positional argument is declared, so the first one found is reported:
    // {"k", "file"} gives Error.
    const bool takesFiles = std::find(ids_.begin(), ids_.end(), FileNames) != ids_.end();
    if (!takesFiles && !parser.positionalArguments().isEmpty()) {
        message_ = "Unexpected argument: " + parser.positionalArguments().first() + "\n\n" +
                   parser.helpText();
        return Error;
    }
    // The walk follows the order of ids_, so with Help before Version in it, --version --help
    // gives HelpRequested.
    for (const auto& [id, option] : offered) {
        if (!parser.isSet(option)) {
            continue;
        }
        // Never null, because offered holds only ids whose row was found.
        const OptionSpec& spec = *Spec(id);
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
            // Empty parts are dropped: "gl,,modules" gives {"gl", "modules"}.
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
