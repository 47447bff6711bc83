/*
 * Tests the settings loader and the service query. Each SettingsFile writes a temporary file and
 * points the environment variable at it for its lifetime, so a test can check results before,
 * during and after it.
 */
#include "platform/omrik_common/system_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/linux/unique_fd.h"

namespace {

using Norwel::Omrik::SystemInfo::IsServiceRunning;
using Norwel::Omrik::SystemInfo::LoadSystemSettings;

// The constructor sets the variable; the destructor removes both the variable and the file, which
// keeps each test's settings out of the others.
class SettingsFile {
public:
    explicit SettingsFile(const std::string& text) {
        // mkstemp replaces the trailing XXXXXX in place, so afterwards pattern holds the unique
        // file name.
        char pattern[] = "/tmp/omrik_system_XXXXXX";
        const Norwel::Linux::UniqueFd made(::mkstemp(pattern));  // only its name is used
        path_ = pattern;
        std::ofstream(path_) << text;
        ::setenv(Norwel::Omrik::SystemInfo::kSettingsVariable, path_.c_str(), 1);
    }
    ~SettingsFile() {
        ::unsetenv(Norwel::Omrik::SystemInfo::kSettingsVariable);
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
};

TEST(SystemInfo, AServiceRunsUnlessTheSettingsSayItStopped) {
    EXPECT_TRUE(IsServiceRunning("winmgmt"));
    // Covers a comment line, spaces around the key and value, and a blank line.
    SettingsFile file("# services\nservice.winmgmt = stopped\n  service.spooler=running \n\n");
    EXPECT_FALSE(IsServiceRunning("winmgmt"));
    EXPECT_TRUE(IsServiceRunning("spooler"));
    EXPECT_TRUE(IsServiceRunning("other"));
}

TEST(SystemInfo, BadSettingsAreErrors) {
    {
        SettingsFile file("service.winmgmt stopped\n");
        EXPECT_THROW(LoadSystemSettings(), std::runtime_error);
    }
    ::setenv(Norwel::Omrik::SystemInfo::kSettingsVariable, "/nonexistent/settings", 1);
    // A file that is named but cannot be read makes the service query throw rather than report the
    // service as running.
    EXPECT_THROW(IsServiceRunning("winmgmt"), std::runtime_error);
    ::unsetenv(Norwel::Omrik::SystemInfo::kSettingsVariable);
}

}  // namespace
