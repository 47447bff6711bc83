#include "platform/win32/win_main.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "launcher/testing/recording_main.h"

namespace {

// /proc/self/cmdline ends each argument with a null byte, so splitting at each null gives the
// list: "a\0bc\0" yields "a" (0 to 1) and "bc" (2 to 4), then start 5 ends the loop.
std::vector<std::string> OwnArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < raw.size()) {
        const std::size_t end = raw.find('\0', start);
        arguments.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

TEST(WinMain, HandsTheProcessArgumentsToMainAndReturnsItsResult) {
    auto& recorded = Norwel::Kestrum::Testing::Recorded();
    // Recorded is a process-wide static, so it is cleared before the call.
    recorded = {};
    EXPECT_EQ(42, WinMain(nullptr, nullptr, nullptr, 1));
    EXPECT_EQ(1, recorded.calls);
    EXPECT_TRUE(recorded.terminated);
    EXPECT_EQ(OwnArguments(), recorded.arguments);
}

}  // namespace
