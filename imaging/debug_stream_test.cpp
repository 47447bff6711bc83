/*
 * Checks that dbgout hands the debugger whole lines. Parameterized cases write through it on a
 * fresh thread and compare the recorded OutputDebugStringA calls. A concurrent test interleaves
 * four threads character by character. Further tests cover nested output sinks and the environment
 * switch to standard error.
 */
#include "imaging/debug_stream.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/testing/debug_output_recorder.h"

namespace {

using Capture = Norwel::Win32::DebugOutputRecorder;

struct LineCase {
    const char* name;
    void (*write)(std::ostream&);
    std::vector<std::string> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// 300 characters overflow the 255-character line: the first 255 go out when the line fills, the
// other 45 go out with the newline.
const std::string k300(300, 'x');

// std::endl writes the newline, which sends the line, then flushes, and sync sends whatever is
// collected even when it is empty; text without a newline is never sent.
const LineCase kLineCases[] = {
    {"line", [](std::ostream& s) { s << "abc\n"; }, {"abc\n"}},
    {"long_text_in_pieces",
     [](std::ostream& s) { s << k300 << '\n'; },
     {std::string(255, 'x'), std::string(45, 'x') + "\n"}},
    {"endl_adds_empty_flush", [](std::ostream& s) { s << "abc" << std::endl; }, {"abc\n", ""}},
    {"flush_without_text", [](std::ostream& s) { s.flush(); }, {""}},
    {"unterminated_text_stays", [](std::ostream& s) { s << "pending"; }, {}},
    {"two_lines", [](std::ostream& s) { s << "a\nb\n"; }, {"a\n", "b\n"}},
};

class DebugStreamLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(DebugStreamLines, ReachDebuggerAsLines) {
    Capture capture;
    // A fresh thread starts with an empty line buffer.
    std::thread([&] { GetParam().write(Norwel::dbgout); }).join();
    EXPECT_EQ(capture.Calls(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(All, DebugStreamLines, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DebugStream, ThreadsKeepTheirOwnLines) {
    Capture capture;
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const std::string word(20, char('a' + t));
            // Character by character, so the threads interleave inside lines.
            for (int i = 0; i < kLines; ++i) {
                for (char c : word) Norwel::dbgout.put(c);
                Norwel::dbgout.put('\n');
            }
        });
    for (auto& t : threads) t.join();
    std::vector<int> per_thread(kThreads);
    for (const auto& line : capture.Calls()) {
        // A line that mixed characters of two threads would break either this length or the single
        // letter checked below.
        ASSERT_EQ(line.size(), 21u);
        const int t = line[0] - 'a';
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(line, std::string(20, char('a' + t)) + "\n");
        ++per_thread[t];
    }
    // Each thread's 200 lines must all arrive, none lost or split.
    for (int n : per_thread) EXPECT_EQ(n, kLines);
}

TEST(DebugOutput, SinkGetsExactTextAndIsRestored) {
    std::vector<std::string> outer_calls;
    {
        Norwel::Win32::ScopedDebugOutputSink outer(
            [&](std::string_view t) { outer_calls.emplace_back(t); });
        {
            // While the recorder lives it replaces the outer sink, which sees neither of these
            // calls.
            Capture inner;
            OutputDebugStringA("inner");
            OutputDebugStringA("");
            EXPECT_EQ(inner.Calls(), (std::vector<std::string>{"inner", ""}));
        }
        // Once the recorder is gone the outer sink receives again, and a null pointer arrives as
        // an empty string.
        OutputDebugStringA("outer");
        OutputDebugStringA(nullptr);
    }
    EXPECT_EQ(outer_calls, (std::vector<std::string>{"outer", ""}));
}

}  // namespace

namespace {

// The environment is read once per process: each case runs in a fresh one.
TEST(DebugOutputDeathTest, EnvironmentChoosesStandardError) {
    // The threadsafe style re-runs the test binary for each statement, so each setenv meets a
    // process that has not yet read the variable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("NORWEL_DEBUG_OUTPUT", "1", 1);
            OutputDebugStringA("to the console\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "to the console");
    // With the variable set to 0 the line is dropped, so standard error holds only "end".
    EXPECT_EXIT(
        {
            setenv("NORWEL_DEBUG_OUTPUT", "0", 1);
            OutputDebugStringA("dropped line\n");
            std::fputs("end", stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^end$");
}

}  // namespace
