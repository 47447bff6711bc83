/*
 * Checks that one logger written by several threads at once keeps every record whole in its file,
 * including while the file rotates. SetUp points NORWEL_LOG_FILE at a fresh per-process directory
 * and clears the level and stderr settings. TearDown clears the rotation settings and removes the
 * directory. Each test sets its own variables before the first Log call, because the logger reads
 * them at its first line.
 */
#include "platform/omrik/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Norwel::Omrik::Logger::CreateLogger;

// A missing file gives an empty vector; getline strips each line end.
std::vector<std::string> ReadLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LoggerConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart, and remove_all clears leftovers from
        // an earlier run with the same id.
        dir_ =
            fs::temp_directory_path() / ("omrik_logger_concurrency_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "test.log";
        ::setenv("NORWEL_LOG_FILE", path_.c_str(), 1);
        ::unsetenv("NORWEL_LOG_LEVEL");
        ::unsetenv("NORWEL_LOG_STDERR");
    }
    void TearDown() override {
        ::unsetenv("NORWEL_LOG_FILE");
        ::unsetenv("NORWEL_LOG_MAX_BYTES");
        ::unsetenv("NORWEL_LOG_KEEP");
        fs::remove_all(dir_);
    }
    fs::path dir_, path_;
};

// With 4 threads of 200 records, 800 lines are expected; records that interleaved inside a line
// would change the count or break the " [2] thread " marker.
TEST_F(LoggerConcurrency, ConcurrentWritersKeepLinesWhole) {
    auto logger = CreateLogger("");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                logger->Log(2, "thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& thread : threads) thread.join();
    const auto lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines) EXPECT_NE(line.find(" [2] thread "), std::string::npos) << line;
}

// Rotations while several threads write: every file holds whole records and
// stays within its limit, and no record is lost across the files kept.
TEST_F(LoggerConcurrency, RotationWhileThreadsWrite) {
    ::setenv("NORWEL_LOG_MAX_BYTES", "4000", 1);
    ::setenv("NORWEL_LOG_KEEP", "50", 1);
    auto logger = CreateLogger("");
    // A line here is about 50 bytes, so 600 records make roughly 8 files of 4000 bytes, far below
    // 50 kept: nothing is removed, and all 600 must be found.
    constexpr int kThreads = 4, kRecords = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i)
                logger->Log(2, "thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& thread : threads) thread.join();
    std::size_t records = 0;
    // Index 0 is the current file; 1 to 51 covers every rotated name, and absent ones are skipped.
    for (int index = 0; index <= 51; ++index) {
        const fs::path file =
            index == 0 ? path_ : fs::path(path_.string() + "." + std::to_string(index));
        if (!fs::exists(file)) continue;
        EXPECT_LE(fs::file_size(file), 4000u) << file;
        for (const auto& line : ReadLines(file)) {
            EXPECT_NE(line.find(" [2] thread "), std::string::npos) << line;
            ++records;
        }
    }
    // ".1" existing proves at least one rotation happened during the run.
    EXPECT_TRUE(fs::exists(path_.string() + ".1"));
    EXPECT_EQ(records, static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
