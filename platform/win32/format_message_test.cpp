/*
 * Tests FormatMessageA's table and failure paths, and the base helpers: HRESULT packing, GUID
 * parsing, equality and hashing, and the per-thread last error. SystemText wraps the allocating
 * form of the call, frees the result with LocalFree, and returns an empty string when the call
 * fails.
 */
#include "platform/win32/format_message.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/win32/guid.h"
#include "platform/win32/hresult.h"
#include "platform/win32/last_error.h"

namespace {

// The address of `buffer` goes in as the LPSTR because FORMAT_MESSAGE_ALLOCATE_BUFFER makes the
// function store its allocation there. Size 0 asks for no minimum.
std::string SystemText(DWORD id) {
    char* buffer = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, id, LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    if (n == 0) return {};
    std::string text(buffer, n);
    EXPECT_EQ(nullptr, LocalFree(buffer));
    return text;
}

TEST(FormatMessage, SystemTextsOfTheCodesInUse) {
    struct Case {
        DWORD id;
        const char* text;
    };
    const Case cases[] = {
        {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
        {static_cast<DWORD>(E_INVALIDARG), "The parameter is incorrect.\r\n"},
        {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported\r\n"},
        {static_cast<DWORD>(E_NOTIMPL), "Not implemented\r\n"},
        {static_cast<DWORD>(E_POINTER), "Invalid pointer\r\n"},
        {static_cast<DWORD>(REGDB_E_CLASSNOTREG), "Class not registered\r\n"},
        {static_cast<DWORD>(RPC_E_CHANGED_MODE), "Cannot change thread mode after it is set.\r\n"},
        {static_cast<DWORD>(CO_E_NOTINITIALIZED), "CoInitialize has not been called.\r\n"},
        {static_cast<DWORD>(DISP_E_TYPEMISMATCH), "Type mismatch.\r\n"},
        {static_cast<DWORD>(DISP_E_OVERFLOW), "Out of present range.\r\n"},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
        {ERROR_NO_UNICODE_TRANSLATION,
         "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
        {static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)),
         "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, SystemText(c.id)) << std::hex << c.id;
    // E_OUTOFMEMORY maps to Win32 code 14, so the two lookups must agree. The next check makes
    // sure they do not agree by both failing.
    EXPECT_EQ(SystemText(ERROR_OUTOFMEMORY), SystemText(static_cast<DWORD>(E_OUTOFMEMORY)));
    EXPECT_FALSE(SystemText(ERROR_OUTOFMEMORY).empty());
}

TEST(FormatMessage, UnknownCodesAndBadCallsFail) {
    SetLastError(0);
    // 0x80041234 has facility 4, not Win32, and no entry, so the text is empty and the error is
    // ERROR_MR_MID_NOT_FOUND.
    EXPECT_EQ("", SystemText(0x80041234u));
    EXPECT_EQ(ERROR_MR_MID_NOT_FOUND, GetLastError());

    char small[4];
    // The E_FAIL text needs 20 bytes with its NUL, and 4 are given.
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_FAIL), 0,
                                 small, sizeof small, nullptr));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());

    char big[64];
    // 19 is the 17 letters and spaces plus CR LF; language 0 is neutral.
    EXPECT_EQ(19u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_FAIL),
                                  0, big, sizeof big, nullptr));
    EXPECT_STREQ("Unspecified error\r\n", big);

    // FROM_STRING without FROM_SYSTEM is refused before any lookup.
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "x", 1, 0, big, sizeof big, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(Win32Base, HResultHelpers) {
    EXPECT_EQ(S_OK, HRESULT_FROM_WIN32(ERROR_SUCCESS));
    EXPECT_EQ(E_INVALIDARG, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(E_OUTOFMEMORY, HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY));
    // 1113 is 0x459; adding facility 7 and the failure bit gives 0x80070459.
    EXPECT_EQ(MakeHResult(0x80070459u), HRESULT_FROM_WIN32(1113));
    // S_FALSE is 1, and SUCCEEDED only checks for a value of zero or more.
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(FAILED(E_FAIL));
    static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4 &&
                  sizeof(HRESULT) == 4);
}

TEST(Win32Base, GuidsFromTextCompareAndHash) {
    constexpr GUID g = MakeGuid("105B0615-F011-41C2-8E1F-80F9C4AC392C");
    static_assert(g.Data1 == 0x105B0615 && g.Data2 == 0xF011 && g.Data3 == 0x41C2);
    static_assert(g.Data4[0] == 0x8E && g.Data4[1] == 0x1F && g.Data4[7] == 0x2C);
    constexpr GUID lower = MakeGuid("105b0615-f011-41c2-8e1f-80f9c4ac392c");
    static_assert(g == lower && !(g == GUID_NULL));
    GUID other = g;
    // Flipping the lowest bit of the last byte must change both equality and the hash.
    other.Data4[7] ^= 1;
    EXPECT_FALSE(g == other);
    EXPECT_NE(std::hash<GUID>{}(g), std::hash<GUID>{}(other));
    // These calls are not constant-evaluated, so the errors surface as exceptions at run time: '+'
    // where a hyphen belongs, and 'G' as a digit.
    EXPECT_THROW(MakeGuid("105B0615+F011-41C2-8E1F-80F9C4AC392C"), std::invalid_argument);
    EXPECT_THROW(MakeGuid("105B0615-F011-41C2-8E1F-80F9C4AC392G"), std::invalid_argument);
}

TEST(Win32Base, LastErrorIsPerThread) {
    SetLastError(1113);
    // A new thread's error starts at 0, and setting it to 5 there leaves the main thread's 1113 in
    // place.
    std::thread([] {
        EXPECT_EQ(0u, GetLastError());
        SetLastError(5);
    }).join();
    EXPECT_EQ(1113u, GetLastError());
}

}  // namespace
