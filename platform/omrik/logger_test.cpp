/*
 * Checks single-threaded logger behaviour and RotatingFile on its own: severity clamping, level
 * filtering and the name prefix, escaping of control characters, rotation with a limited number of
 * kept files, rotation edge cases, and sinks chosen by the caller. The fixture gives each test a
 * directory named after the process and the test. It points NORWEL_LOG_FILE at test.log inside
 * that directory. Lines reads that file.
 */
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
        // The test name in the path keeps each test's files apart within one process.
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
    // A missing file reads as no lines.
    std::vector<std::string> Lines() const {
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    fs::path dir_, path_;
};

// 9 clamps to 5 and -2 clamps to 0; the four lines appear in call order.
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

// Level 3 keeps severities 3, 4 and 5, so three lines remain. The first carries the "Main: "
// prefix of a named logger.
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
    // The s suffix makes a std::string, so the embedded \0 and the text after it reach Log. The
    // \n, \r, \0 and 0x7f must come out as \x0a, \x0d, \x00 and \x7f, and the tab unchanged. The
    // forged timestamp therefore stays inside one line.
    logger->Log(0, "Message: a\n2026-01-01 00:00:00.000000 [5] forged\r\0\x7f\tz"s);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(
                  " [0] Message: a\\x0a2026-01-01 00:00:00.000000 [5] forged\\x0d\\x00\\x7f\tz"),
              std::string::npos)
        << lines[0];
}

TEST_F(LoggerTest, FileRotatesAtItsLimitKeepingTheNewestFiles) {
    ::setenv("NORWEL_LOG_MAX_BYTES", "1000", 1);
    ::setenv("NORWEL_LOG_KEEP", "2", 1);
    auto logger = CreateLogger("");
    // The settings are unset afterwards; they have already been read at the first line.
    for (int i = 0; i < 200; ++i) logger->Log(2, "record " + std::to_string(i));
    ::unsetenv("NORWEL_LOG_MAX_BYTES");
    ::unsetenv("NORWEL_LOG_KEEP");
    std::vector<std::string> kept;
    // Reading oldest first (.2, .1, current) puts the kept records in written order.
    for (const std::string& file : {path_.string() + ".2", path_.string() + ".1", path_.string()}) {
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_LE(fs::file_size(file), 1000u) << file;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) kept.push_back(line);
    }
    EXPECT_FALSE(fs::exists(path_.string() + ".3"));
    // The newest records, in order, without a gap.
    ASSERT_FALSE(kept.empty());
    EXPECT_NE(kept.back().find(" [2] record 199"), std::string::npos) << kept.back();
    // For example, 60 kept lines give first = 140, and kept[0] must be record 140; first > 0 shows
    // that older records were dropped.
    const int first = 200 - static_cast<int>(kept.size());
    EXPECT_GT(first, 0);
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_NE(kept[i].find(" [2] record " + std::to_string(first + static_cast<int>(i))),
                  std::string::npos)
            << kept[i];
}

// Uses RotatingFile directly with a 10-byte limit. In case one, 5 + 5 = 10 is not over the limit,
// but the third record makes 15, so the file is emptied because nothing is kept. In case two, the
// 9 bytes already there count: 9 + 5 > 10 moves them to .1. In case three, the 31-byte record
// rotates "aaaa" away and fills a file alone. Then "bb" rotates it to .1, replacing the old .1.
TEST_F(LoggerTest, RotationCases) {
    using Norwel::Omrik::Logger::RotatingFile;
    const struct {
        const char* name;
        int kept;
        std::string existing;  // in the file before it is opened
        std::vector<std::string> records;
        std::vector<std::string> current,
            first;  // records in the file and in "<file>.1" afterwards
    } cases[] = {
        {"no old files: emptied", 0, "", {"aaaa\n", "bbbb\n", "cccc\n"}, {"cccc"}, {}},
        {"existing file counts", 1, "xxxxxxxx\n", {"aaaa\n"}, {"aaaa"}, {"xxxxxxxx"}},
        {"record larger than the limit",
         1,
         "",
         {"aaaa\n", std::string(30, 'z') + "\n", "bb\n"},
         {"bb"},
         {std::string(30, 'z')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The existing content is written before RotatingFile opens, so its size is taken from the
        // file.
        if (!c.existing.empty()) std::ofstream(path_) << c.existing;
        {
            // The block ends the RotatingFile before its files are read.
            RotatingFile file(path_.string(), {10, c.kept});
            for (const std::string& record : c.records) file.Write(record);
        }
        EXPECT_EQ(Lines(), c.current);
        std::vector<std::string> first;
        // A missing .1 reads as no lines, matching an empty expected list.
        std::ifstream in(path_.string() + ".1");
        for (std::string line; std::getline(in, line);) first.push_back(line);
        EXPECT_EQ(first, c.first);
    }
}

// Sinks chosen by the caller: each file takes its own severities, and two
// loggers may write one file.
TEST_F(LoggerTest, SinksWithSeverityRangesAndASharedFile) {
    using Norwel::Omrik::Logger::LogSink;
    using Norwel::Omrik::Logger::RotatingFile;
    const fs::path developer = dir_ / "dev.log";
    // Default limits (16 MiB, 3 kept) mean no rotation here.
    auto main =
        std::make_shared<RotatingFile>(path_.string(), Norwel::Omrik::Logger::RotationLimits{});
    auto dev =
        std::make_shared<RotatingFile>(developer.string(), Norwel::Omrik::Logger::RotationLimits{});
    // Severities 2 to 5 of this unnamed logger go to main, and 0 to 1 go to dev.
    auto application = CreateLogger("", {{main, 2, 5}, {dev, 0, 1}});
    auto start = CreateLogger("Main", {{main, 2, 5}});
    for (int severity = 0; severity <= 5; ++severity)
        application->Log(severity, 's' + std::to_string(severity));
    start->Log(2, "started");
    const auto lines = Lines();
    // main gets s2 to s5 from application plus start's line: 5 lines. start's line is last and
    // carries its name.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find(" [2] s2"), std::string::npos) << lines[0];
    EXPECT_NE(lines[4].find(" [2] Main: started"), std::string::npos) << lines[4];
    std::ifstream in(developer);
    std::vector<std::string> devLines;
    for (std::string line; std::getline(in, line);) devLines.push_back(line);
    // dev gets only s0 and s1.
    ASSERT_EQ(devLines.size(), 2u);
    EXPECT_NE(devLines[1].find(" [1] s1"), std::string::npos) << devLines[1];
}

}  // namespace
