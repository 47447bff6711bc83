/*
 * Tests the rotating sink on files in a fresh temporary folder, and the Logging object's routing
 * of records by severity and channel. The Logging tests need one object to be active at a time;
 * each test's Logging is destroyed when the test ends, before the next test initialises another.
 */
#include "platform/omrik_common/logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Norwel::Omrik::Logger::LogDefinition;
using Norwel::Omrik::Logger::Logging;
using Norwel::Omrik::Logger::RotatingFileSink;
using Norwel::Omrik::Logger::SeverityLevel;

class TemporaryFolder {
public:
    TemporaryFolder() {
        char pattern[] = "/tmp/omrik_logging_XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TemporaryFolder() { fs::remove_all(path_); }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

std::string Read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(RotatingFileSink, StartsANewFileAtTheLimitAndKeepsTheNewestOldOnes) {
    TemporaryFolder folder;
    const fs::path path = folder.Path() / "app.log";
    const std::string line(99, 'x');
    {
        // With 100-byte lines, a limit of 250 and two kept files, writes 1 and 2 fill the file to
        // 200 bytes, and write 3 would reach 300, so it rotates. Writes 3, 5, 7 and 9 each start a
        // new file. Write 9 stands alone, writes 7 and 8 end in app.1.log, writes 5 and 6 in
        // app.2.log, and the older ones are removed.
        RotatingFileSink sink(path, 250, 2);
        for (int i = 0; i < 9; ++i) {
            sink.Write(line + "\n");  // two lines of 100 bytes fit into 250
        }
    }
    EXPECT_EQ(1, Lines(Read(path)));
    EXPECT_EQ(2, Lines(Read(folder.Path() / "app.1.log")));
    EXPECT_EQ(2, Lines(Read(folder.Path() / "app.2.log")));
    EXPECT_FALSE(fs::exists(folder.Path() / "app.3.log"));
    for (const auto& entry : fs::directory_iterator(folder.Path())) {
        EXPECT_LE(fs::file_size(entry.path()), 250u) << entry.path();
    }
}

TEST(RotatingFileSink, ALineLargerThanTheLimitStillGetsWritten) {
    TemporaryFolder folder;
    RotatingFileSink sink(folder.Path() / "big.log", 10, 1);
    // The first line goes into the empty file despite the limit of 10; the second finds 41 bytes
    // there and rotates them to big.1.log.
    sink.Write(std::string(40, 'y') + "\n");
    sink.Write(std::string(40, 'z') + "\n");
    EXPECT_EQ(std::string(40, 'z') + "\n", Read(folder.Path() / "big.log"));
    EXPECT_EQ(std::string(40, 'y') + "\n", Read(folder.Path() / "big.1.log"));
}

TEST(RotatingFileSink, AWriterWhoseFileWasRotatedElsewhereFollowsTheNewFile) {
    TemporaryFolder folder;
    const fs::path path = folder.Path() / "shared.log";
    RotatingFileSink first(path, 150, 3);
    RotatingFileSink second(path, 150, 3);
    const std::string line(99, 'a');
    first.Write(line + "\n");
    second.Write(line + "\n");  // rotates: the file of `first` is now shared.1.log
    // first still holds the descriptor of what is now shared.1.log; its Write sees that the name
    // leads to another file, reopens shared.log and appends there.
    first.Write("after\n");
    EXPECT_EQ(line + "\nafter\n", Read(path));
    EXPECT_EQ(line + "\n", Read(folder.Path() / "shared.1.log"));
}

TEST(RotatingFileSink, UnwritableFolderIsAnError) {
    EXPECT_THROW(RotatingFileSink("/nonexistent/folder/x.log", 100), std::runtime_error);
}

TEST(Logging, RecordsGoToTheSinksOfTheirSeveritiesAndChannels) {
    TemporaryFolder folder;
    const fs::path logFolder = folder.Path() / "Norwel" / "app";
    Logging logging(logFolder.u16string(), u"app");
    logging.Initialize();
    // Each definition lists its file name, size limit, channels and severities, in that order; an
    // empty channel list takes every channel.
    logging.AddSinks({
        {u"app", 4096, {}, {SeverityLevel::Info, SeverityLevel::Warning}},
        {u"app_Dev", 4096, {}, {SeverityLevel::Trace, SeverityLevel::Debug}},
        {u"main_only", 4096, {"Main"}, {SeverityLevel::Info}},
    });
    EXPECT_EQ(logFolder, Logging::ActiveFolder());
    // The expectations rely on severity 1 matching Debug and 2 matching Info; the error record at
    // 4 matches none of the three sinks.
    Logging::Write("", 1, "debug record");
    Logging::Write("Main", 2, "info record");
    Logging::Write("", 4, "error record");

    const std::string main = Read(logFolder / "app.log");
    const std::string dev = Read(logFolder / "app_Dev.log");
    const std::string channel = Read(logFolder / "main_only.log");
    EXPECT_NE(std::string::npos, main.find("[2] Main: info record"));
    EXPECT_EQ(std::string::npos, main.find("debug record"));
    EXPECT_EQ(std::string::npos, main.find("error record"));
    EXPECT_NE(std::string::npos, dev.find("[1] debug record"));
    // Only the debug record reaches app_Dev, and main_only takes only the info record of the Main
    // channel.
    EXPECT_EQ(1, Lines(dev));
    EXPECT_EQ(1, Lines(channel));
}

TEST(Logging, OnlyOneLoggingIsActiveAndNoneAfterItEnds) {
    TemporaryFolder folder;
    {
        Logging first((folder.Path() / "a").u16string(), u"a");
        first.Initialize();
        Logging second((folder.Path() / "b").u16string(), u"b");
        EXPECT_THROW(second.Initialize(), std::runtime_error);
    }
    // The first object's destructor unregistered it, and the second was never registered, so no
    // folder is active.
    EXPECT_TRUE(Logging::ActiveFolder().empty());
    Logging::Write("", 2, "dropped");  // no sink, no crash
}

TEST(Logging, BadDefinitionsAndFoldersAreErrors) {
    TemporaryFolder folder;
    std::ofstream(folder.Path() / "file") << "x";
    // A folder "sub" cannot be made under a plain file, so Initialize throws.
    Logging blocked((folder.Path() / "file" / "sub").u16string(), u"x");
    EXPECT_THROW(blocked.Initialize(), std::runtime_error);

    Logging logging(folder.Path().u16string(), u"x");
    logging.Initialize();
    EXPECT_THROW(logging.AddSinks({{u"", 100, {}, {SeverityLevel::Info}}}), std::runtime_error);
    EXPECT_THROW(logging.AddSinks({{u"x", 0, {}, {SeverityLevel::Info}}}), std::runtime_error);
}

}  // namespace
