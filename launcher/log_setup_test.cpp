/*
 * Checks LogSetup's static helpers on fixed inputs. It then runs LogSetup end to end with
 * LOCALAPPDATA pointed at a temporary folder and reads back the files it wrote. The environment
 * tests change process-wide variables and undo those changes at the end.
 */
#include "launcher/log_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using Norwel::Kestrum::LogSetup;
using Norwel::Omrik::Logger::SeverityLevel;

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    // A file that cannot be opened gives an empty string, so every find on it returns npos.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LogSetup, FolderJoinsLocalAppDataNorwelAndTheApplication) {
    EXPECT_EQ(u"/home/u/.local/share/Norwel/Kestrum",
              LogSetup::LogFolder(u"/home/u/.local/share", u"Kestrum"));
    // The base's trailing slash serves as the only separator.
    EXPECT_EQ(u"/data/Norwel/Kestrum", LogSetup::LogFolder(u"/data/", u"Kestrum"));
}

TEST(LogSetup, TwoSinksWithTheirSizesAndSeverities) {
    const auto definitions = LogSetup::Definitions(u"Kestrum");
    ASSERT_EQ(2u, definitions.size());
    EXPECT_EQ(u"Kestrum", definitions[0].fileName);
    EXPECT_EQ(4194304u, definitions[0].maxSize);
    EXPECT_TRUE(definitions[0].channels.empty());
    EXPECT_EQ((std::set<SeverityLevel>{SeverityLevel::Info, SeverityLevel::Warning,
                                       SeverityLevel::Error, SeverityLevel::Fatal}),
              definitions[0].severities);
    EXPECT_EQ(u"Kestrum_Dev", definitions[1].fileName);
    EXPECT_EQ(67108864u, definitions[1].maxSize);
    EXPECT_EQ((std::set<SeverityLevel>{SeverityLevel::Trace, SeverityLevel::Debug}),
              definitions[1].severities);
}

TEST(LogSetup, RecordsReachTheLogOfTheirSeverity) {
    QTemporaryDir folder;
    ::setenv("LOCALAPPDATA", folder.path().toUtf8().constData(), 1);
    {
        // The inner block ends setup's lifetime before the files are read below.
        LogSetup setup;
        EXPECT_EQ(u"launcher_test", setup.GetApplicationName());
        setup.Initialize();
        // Severity 1 is Debug and 2 is Info in the header's numbering: the _Dev log takes 0 and 1,
        // and the main log takes 2 to 5. Each record should therefore land in exactly one file.
        Norwel::Omrik::Logger::Logging::Write("", 1, "a debug record");
        Norwel::Omrik::Logger::Logging::Write("Main", 2, "an info record");
    }
    const std::filesystem::path logs =
        std::filesystem::path(folder.path().toStdString()) / "Norwel" / "launcher_test";
    const std::string main = ReadAll(logs / "launcher_test.log");
    const std::string dev = ReadAll(logs / "launcher_test_Dev.log");
    EXPECT_NE(std::string::npos, main.find("an info record"));
    EXPECT_EQ(std::string::npos, main.find("a debug record"));
    EXPECT_NE(std::string::npos, dev.find("a debug record"));
    EXPECT_EQ(std::string::npos, dev.find("an info record"));
    ::unsetenv("LOCALAPPDATA");
}

TEST(LogSetup, NoDataFolderAtAllIsAFailure) {
    // HOME is saved so it can be restored afterwards; if it was absent or empty, it stays unset.
    const std::string home = ::getenv("HOME") != nullptr ? ::getenv("HOME") : "";
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    EXPECT_THROW(LogSetup(), std::runtime_error);
    if (!home.empty()) {
        ::setenv("HOME", home.c_str(), 1);
    }
}

}  // namespace
