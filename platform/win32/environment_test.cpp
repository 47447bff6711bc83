/*
 * Tests GetEnvironmentVariableW as the program sees it: LOCALAPPDATA falls back to XDG_DATA_HOME
 * and then to HOME plus "/.local/share", and a short buffer gets back the size it needs.
 * ScopedVariable swaps one POSIX variable in and restores it on destruction. Read uses the
 * two-call pattern of asking for the size, then fetching into a buffer of that size.
 */
#include "platform/win32/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/win32/last_error.h"

namespace {

// Sets or unsets one variable for the scope of a test.
class ScopedVariable {
public:
    // The old value is copied into a string before setenv runs, because the pointer getenv returns
    // may not survive a later change to the environment.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// The first call, with no buffer, returns the count including the NUL, or 0 when the variable is
// missing. The second returns the count without the NUL, hence needed - 1.
std::optional<std::u16string> Read(const char16_t* name) {
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) {
        return std::nullopt;
    }
    std::u16string value(needed, u'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
    EXPECT_EQ(needed - 1, length);
    value.resize(length);
    return value;
}

TEST(GetEnvironmentVariableW, LocalAppDataFallsBackToTheUsersDataFolder) {
    struct Case {
        const char* localAppData;
        const char* xdgDataHome;
        const char* home;
        std::optional<std::u16string> expected;
    };
    // Trace of the third case: LOCALAPPDATA is unset and XDG_DATA_HOME is relative, so both are
    // skipped and the value is "/home/u" + "/.local/share".
    const Case cases[] = {
        {"/data/local", "/xdg", "/home/u", u"/data/local"},
        {nullptr, "/xdg", "/home/u", u"/xdg"},
        {nullptr, "relative", "/home/u", u"/home/u/.local/share"},
        {nullptr, nullptr, "/home/u", u"/home/u/.local/share"},
        {nullptr, nullptr, nullptr, std::nullopt},
        // Empty or relative values would mean the working folder: they count as unset.
        {"", "/xdg", "/home/u", u"/xdg"},
        {"data", "", "/home/u", u"/home/u/.local/share"},
        {"./data", "xdg", "", std::nullopt},
        {"", nullptr, "home", std::nullopt},
    };
    for (const Case& c : cases) {
        // The three objects are made and destroyed on each pass, so every case starts from the
        // variables the process had before.
        ScopedVariable a("LOCALAPPDATA", c.localAppData);
        ScopedVariable b("XDG_DATA_HOME", c.xdgDataHome);
        ScopedVariable h("HOME", c.home);
        // Cleared first, so that a code left over from an earlier call cannot satisfy the
        // ERROR_ENVVAR_NOT_FOUND check.
        SetLastError(0);
        EXPECT_EQ(c.expected, Read(u"LOCALAPPDATA"));
        if (!c.expected) {
            EXPECT_EQ(ERROR_ENVVAR_NOT_FOUND, GetLastError());
        }
    }
}

TEST(GetEnvironmentVariableW, ShortBufferAsksForTheSize) {
    // The value is stored as UTF-8 in the POSIX environment and read back as UTF-16.
    ScopedVariable v("NORWEL_TEST_VARIABLE", "\xc3\xa9t\xc3\xa9");
    char16_t small[2] = {u'x', u'x'};
    // The value is three UTF-16 units, so it needs 4 with the NUL. That is more than the 2 given,
    // so the call returns 4 instead of copying.
    EXPECT_EQ(4u, GetEnvironmentVariableW(u"NORWEL_TEST_VARIABLE", small, 2));
    EXPECT_EQ(u"\u00e9t\u00e9", Read(u"NORWEL_TEST_VARIABLE"));
    EXPECT_EQ(std::nullopt, Read(u"NORWEL_UNSET_VARIABLE"));
}

}  // namespace
