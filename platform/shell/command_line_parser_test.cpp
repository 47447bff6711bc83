/*
 * Checks CommandLineParser against a table of argument lists and a few standalone cases. Every
 * table case uses the WithFiles id set and puts a program name first. A case expecting Ok compares
 * the four switches and the file names, while any other result only needs a non-empty message. The
 * standalone tests cover ids that are not given, an id outside the enum's range, ids with no row
 * in the options table, and the splitting of --debug.
 */
#include "platform/shell/command_line_parser.h"

#include <gtest/gtest.h>

#include "platform/shell/testing/core_application.h"

namespace {

using Norwel::Omrik::ShellLib::CommandLineParser;
using Norwel::Omrik::ShellLib::ICommandLineParser;

std::vector<ICommandLineParser::OptionId> AllButFiles() {
    std::vector<ICommandLineParser::OptionId> ids;
    // Offline (18) comes right after ProcessingOnly, and LogLevel (7) is in range but has no row,
    // so it is accepted yet not offered.
    for (int id : {0, 1, 2, 18, 3, 4, 5, 7, 8}) {
        ids.push_back(static_cast<ICommandLineParser::OptionId>(id));
    }
    return ids;
}

std::vector<ICommandLineParser::OptionId> WithFiles() {
    auto ids = AllButFiles();
    ids.push_back(ICommandLineParser::FileNames);
    return ids;
}

// Cases expecting Help, Version or Error give only the first three fields; the defaults are never
// compared for them.
struct ParseCase {
    const char* name;
    QStringList arguments;
    ICommandLineParser::ParseResult result;
    bool processingOnly = false;
    bool newInstance = false;
    bool profiling = false;
    bool noCrashHandler = false;
    QStringList fileNames = {};

    void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class Parsing : public testing::TestWithParam<ParseCase> {
protected:
    void SetUp() override { Norwel::Omrik::ShellLib::Testing::EnsureCoreApplication(); }
};

TEST_P(Parsing, GivesTheSwitchesAndFiles) {
    const ParseCase& c = GetParam();
    CommandLineParser parser(WithFiles(), "1.0");
    // The program name goes first because the parser skips the first argument.
    QStringList arguments = {"kestrum"};
    arguments << c.arguments;
    // ASSERT ends the case on a wrong result, so the options of a failed parse are not compared.
    ASSERT_EQ(c.result, parser.Parse(arguments));
    if (c.result != ICommandLineParser::Ok) {
        EXPECT_FALSE(parser.GetMessage().isEmpty());
        return;
    }
    const auto& options = parser.GetOptions();
    EXPECT_EQ(c.processingOnly, options.processingOnly);
    EXPECT_EQ(c.newInstance, options.newInstance);
    EXPECT_EQ(c.profiling, options.profiling);
    EXPECT_EQ(c.noCrashHandler, options.noCrashHandler);
    EXPECT_EQ(c.fileNames, options.fileNames);
}

// The case name becomes the test name. FileAfterDoubleDash shows that everything after -- is a
// file even when it looks like an option. Help with a file still gives HelpRequested. MissingValue
// fails because --debug needs a value.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Parsing,
    testing::Values(
        ParseCase{"Nothing", {}, ICommandLineParser::Ok, false, false, false, false, {}},
        ParseCase{"Files",
                  {"a.emd", "b c.emd"},
                  ICommandLineParser::Ok,
                  false,
                  false,
                  false,
                  false,
                  {"a.emd", "b c.emd"}},
        ParseCase{"Switches",
                  {"--processing-only", "--new-instance", "--profiling", "--no-crash-handler", "x"},
                  ICommandLineParser::Ok,
                  true,
                  true,
                  true,
                  true,
                  {"x"}},
        ParseCase{"OfflineIsProcessingOnly",
                  {"--offline"},
                  ICommandLineParser::Ok,
                  true,
                  false,
                  false,
                  false,
                  {}},
        ParseCase{"FileAfterDoubleDash",
                  {"--", "--help"},
                  ICommandLineParser::Ok,
                  false,
                  false,
                  false,
                  false,
                  {"--help"}},
        ParseCase{"Help", {"--help", "a"}, ICommandLineParser::HelpRequested},
        ParseCase{"ShortHelp", {"-h"}, ICommandLineParser::HelpRequested},
        ParseCase{"Version", {"--version"}, ICommandLineParser::VersionRequested},
        ParseCase{"Unknown", {"--bogus"}, ICommandLineParser::Error},
        ParseCase{"MissingValue", {"--debug"}, ICommandLineParser::Error}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(CommandLineParser, OnlyTheGivenIdsAreOffered) {
    Norwel::Omrik::ShellLib::Testing::EnsureCoreApplication();
    CommandLineParser parser({ICommandLineParser::Help}, "");
    // Only Help is offered, so --processing-only is an unknown option, and a positional argument
    // has no FileNames to go to.
    EXPECT_EQ(ICommandLineParser::Error, parser.Parse({"k", "--processing-only"}));
    EXPECT_EQ(ICommandLineParser::Error, parser.Parse({"k", "file"}));
    // 99 lies outside Help..Verbose, so the constructor throws before any parse.
    EXPECT_THROW(CommandLineParser({static_cast<ICommandLineParser::OptionId>(99)}, ""),
                 std::invalid_argument);
}

// Options without an effect are neither listed nor accepted, though their ids
// may be given.
TEST(CommandLineParser, OptionsWithoutEffectAreNotOffered) {
    Norwel::Omrik::ShellLib::Testing::EnsureCoreApplication();
    const auto verbose = ICommandLineParser::Verbose;
    // LogLevel and Verbose are in range, so construction succeeds, but neither has a row in the
    // options table.
    CommandLineParser parser({ICommandLineParser::Help, ICommandLineParser::LogLevel, verbose}, "");
    ASSERT_EQ(ICommandLineParser::HelpRequested, parser.Parse({"k", "--help"}));
    EXPECT_FALSE(parser.GetMessage().contains("--log-level")) << parser.GetMessage().toStdString();
    EXPECT_FALSE(parser.GetMessage().contains("--verbose")) << parser.GetMessage().toStdString();
    // The same object reports Error for both, as for any unknown option.
    EXPECT_EQ(ICommandLineParser::Error, parser.Parse({"k", "--log-level", "5"}));
    EXPECT_EQ(ICommandLineParser::Error, parser.Parse({"k", "--verbose"}));
}

TEST(CommandLineParser, DebugOptionsAreSplit) {
    Norwel::Omrik::ShellLib::Testing::EnsureCoreApplication();
    CommandLineParser parser(WithFiles(), "");
    // Both parts of the comma list arrive, in their order.
    ASSERT_EQ(ICommandLineParser::Ok, parser.Parse({"k", "--debug", "gl,modules"}));
    EXPECT_EQ(QStringList({"gl", "modules"}), parser.GetOptions().debugOptions);
}

}  // namespace
