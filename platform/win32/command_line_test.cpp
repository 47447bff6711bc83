/*
 * Tests CommandLineToArgvW's splitting rules through a table, its empty-line and null-count
 * behaviour, that JoinCommandLine output splits back unchanged, and that GetCommandLineW holds
 * this test program's own name. The local Split copies each argv entry into a vector, checks the
 * null pointer after the last entry, and frees the block with LocalFree, expecting null back.
 */
#include "platform/win32/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/format_message.h"
#include "platform/win32/hresult.h"
#include "platform/win32/last_error.h"

namespace {

std::vector<std::u16string> Split(const char16_t* line) {
    int count = -1;
    LPWSTR* argv = CommandLineToArgvW(line, &count);
    EXPECT_NE(nullptr, argv);
    std::vector<std::u16string> result;
    if (argv == nullptr) {
        return result;
    }
    for (int i = 0; i < count; ++i) {
        result.emplace_back(argv[i]);
    }
    EXPECT_EQ(nullptr, argv[count]);
    EXPECT_EQ(nullptr, LocalFree(argv));
    return result;
}

struct SplitCase {
    const char* name;
    std::u16string line;
    std::vector<std::u16string> arguments;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class CommandLineSplit : public testing::TestWithParam<SplitCase> {};

// Each case splits its line and must yield exactly its argument list, program name first.
TEST_P(CommandLineSplit, FollowsTheWindowsQuotingRules) {
    EXPECT_EQ(GetParam().arguments, Split(GetParam().line.c_str()));
}

// Traces: a\\"b c" is two backslashes and a quote, giving one backslash and an opened quote, so
// the argument is a\b c. a\\\"b is three backslashes and a quote, giving a\"b. In C:\k\"x y the
// program name stops at the blank and keeps its backslash and quote.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLineSplit,
    testing::Values(
        SplitCase{"PlainWords", u"k.exe a b", {u"k.exe", u"a", u"b"}},
        SplitCase{"BlanksAndTabsCollapse", u"k.exe  a\t\tb  ", {u"k.exe", u"a", u"b"}},
        SplitCase{"QuotedBlank", u"k.exe \"a b\" c", {u"k.exe", u"a b", u"c"}},
        SplitCase{"QuoteInsideWord", u"k.exe a\"b c\"d", {u"k.exe", u"ab cd"}},
        SplitCase{"EscapedQuote", u"k.exe a\\\"b", {u"k.exe", u"a\"b"}},
        SplitCase{"EvenBackslashesBeforeQuote", u"k.exe a\\\\\"b c\"", {u"k.exe", u"a\\b c"}},
        SplitCase{"OddBackslashesBeforeQuote", u"k.exe a\\\\\\\"b", {u"k.exe", u"a\\\"b"}},
        SplitCase{"BackslashesAloneAreLiteral", u"k.exe C:\\dir\\\\x", {u"k.exe", u"C:\\dir\\\\x"}},
        SplitCase{"DoubledQuoteInsideQuotes", u"k.exe \"a\"\"b\"", {u"k.exe", u"a\"b"}},
        SplitCase{"EmptyQuotedArgument", u"k.exe \"\" x", {u"k.exe", u"", u"x"}},
        SplitCase{"UnclosedQuoteRunsToTheEnd", u"k.exe \"a b", {u"k.exe", u"a b"}},
        SplitCase{"ProgramNameQuotedWithBackslashes",
                  u"\"C:\\Program Files\\k.exe\" x",
                  {u"C:\\Program Files\\k.exe", u"x"}},
        SplitCase{"ProgramNameKeepsBackslashBeforeQuote", u"C:\\k\\\"x y", {u"C:\\k\\\"x", u"y"}},
        SplitCase{"LeadingBlankGivesEmptyProgramName", u" a", {u"", u"a"}},
        SplitCase{"NonAsciiText",
                  u"k.exe \u00e9t\u00e9 \U0001F600",
                  {u"k.exe", u"\u00e9t\u00e9", u"\U0001F600"}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// An empty line yields one argument, the executable's absolute path, so it starts with '/'.
TEST(CommandLineToArgvW, EmptyLineGivesTheProgramPath) {
    const std::vector<std::u16string> arguments = Split(u"");
    ASSERT_EQ(1u, arguments.size());
    EXPECT_FALSE(arguments[0].empty());
    EXPECT_EQ(u'/', arguments[0][0]);
}

// A null count pointer must fail with ERROR_INVALID_PARAMETER.
TEST(CommandLineToArgvW, NullCountFails) {
    SetLastError(0);
    EXPECT_EQ(nullptr, CommandLineToArgvW(u"k.exe", nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(JoinCommandLine, SplitsBackIntoTheSameArguments) {
    const std::vector<std::u16string> arguments = {u"/opt/my programs/kestrum",
                                                   u"plain",
                                                   u"",
                                                   u"with blank",
                                                   u"quote\"inside",
                                                   u"trailing\\",
                                                   u"C:\\dir with blank\\",
                                                   u"back\\\\\"slashes\"",
                                                   u"tab\there"};
    const std::u16string line = JoinCommandLine(arguments.data(), arguments.size());
    EXPECT_EQ(arguments, Split(line.c_str()));
}

// The first argument comes from /proc/self/cmdline and must contain the test binary's name.
TEST(GetCommandLineW, HoldsThisProgramsArguments) {
    const std::vector<std::u16string> arguments = Split(GetCommandLineW());
    ASSERT_FALSE(arguments.empty());
    EXPECT_NE(std::u16string::npos, arguments[0].find(u"platform_win32_test"));
}

}  // namespace
