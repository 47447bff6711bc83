#include "platform/omrik/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Norwel::Omrik::Logger::CreateLogger;

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("omrik_logger_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        path_ = dir_ / "test.log";
        ::setenv("NORWEL_LOG_FILE", path_.c_str(), 1);
        ::unsetenv("NORWEL_LOG_LEVEL");
        ::unsetenv("NORWEL_LOG_STDERR");
    }
    void TearDown() override {
        ::unsetenv("NORWEL_LOG_FILE");
        ::unsetenv("NORWEL_LOG_LEVEL");
        fs::remove_all(dir_);
    }
    std::vector<std::string> Lines() const {
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    fs::path dir_, path_;
};

TEST_F(LoggerTest, WritesOneLinePerRecordWithClampedSeverity) {
    auto logger = CreateLogger("");
    logger->Log(0, "first");
    logger->Log(5, "last");
    logger->Log(9, "too high");
    logger->Log(-2, "too low");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(" [0] first"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" [5] last"), std::string::npos);
    EXPECT_NE(lines[2].find(" [5] too high"), std::string::npos);
    EXPECT_NE(lines[3].find(" [0] too low"), std::string::npos);
}

TEST_F(LoggerTest, LevelSettingDropsLowerSeveritiesAndNameIsShown) {
    ::setenv("NORWEL_LOG_LEVEL", "3", 1);
    auto logger = CreateLogger("Main");
    for (int severity = 0; severity <= 5; ++severity) logger->Log(severity, "line");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" [3] Main: line"), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, ControlCharactersCannotForgeRecords) {
    auto logger = CreateLogger("");
    using namespace std::string_literals;
    logger->Log(0, "Message: a\n2026-01-01 00:00:00.000000 [5] forged\r\0\x7f\tz"s);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(
                  " [0] Message: a\\x0a2026-01-01 00:00:00.000000 [5] forged\\x0d\\x00\\x7f\tz"),
              std::string::npos)
        << lines[0];
}

TEST_F(LoggerTest, ConcurrentWritersKeepLinesWhole) {
    auto logger = CreateLogger("");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                logger->Log(2, "thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& thread : threads) thread.join();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines) EXPECT_NE(line.find(" [2] thread "), std::string::npos) << line;
}

}  // namespace
