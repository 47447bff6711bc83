/*
 * Table-driven tests of the UTF-8 and UTF-16 conversions. The Decode and Encode helpers call each
 * conversion twice: first with a null output to get the size, then into a buffer of exactly that
 * size. They report the last error from the size query. Each parameterized case pairs an input
 * with its expected strict and replacing results, and an empty strict column means failure with
 * ERROR_NO_UNICODE_TRANSLATION. Plain tests cover the code page aliases, refused arguments and
 * short buffers, and how a -1 count includes the NUL.
 */
#include "platform/win32/code_page.h"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <string>

#include "platform/win32/hresult.h"
#include "platform/win32/last_error.h"

namespace {

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string strict;  // expected result with MB_ERR_INVALID_CHARS; empty = fails with 1113
    std::u16string lax;     // expected result without the flag
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

// Clearing the error first makes a successful size query report 0 rather than a stale code. The
// error is read right after the size call, before the second call can change it.
std::u16string Decode(const std::string& in, DWORD flags, DWORD& error) {
    SetLastError(0);
    const int n =
        MultiByteToWideChar(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
    error = GetLastError();
    // A failed size query skips the fill, and the empty result stands for the failure.
    if (n == 0) return {};
    std::u16string out(static_cast<std::size_t>(n), u'\0');
    // The filling call must return the same count as the size query.
    EXPECT_EQ(n, MultiByteToWideChar(CP_UTF8, flags, in.data(), static_cast<int>(in.size()),
                                     out.data(), n));
    return out;
}

class Utf8Decoding : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decoding, StrictAndReplacingForms) {
    const Utf8Case& c = GetParam();
    DWORD error = 0;
    // The strict decode's error is the one checked; the lax decode below overwrites it unchecked.
    const std::u16string strict = Decode(c.utf8, MB_ERR_INVALID_CHARS, error);
    // An empty expected strict result selects the failure branch, so a case cannot expect an empty
    // successful decode.
    if (c.strict.empty()) {
        EXPECT_TRUE(strict.empty());
        EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, error);
    } else {
        EXPECT_EQ(c.strict, strict);
    }
    EXPECT_EQ(c.lax, Decode(c.utf8, 0, error));
}

// The strict column for every case whose strict conversion fails.
const std::u16string kBad;  // strict conversion fails

// Worked cases: C0 AF gives two U+FFFD because each invalid byte is replaced alone. The truncated
// E2 82 at the end gives a single U+FFFD. In E2 82 z the z survives. F0 9F 98 80 decodes to a
// surrogate pair, two units. EF BB BF stays as U+FEFF and is not stripped.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Decoding,
    testing::Values(Utf8Case{"Ascii", "abc", u"abc", u"abc"},
                    Utf8Case{"TwoBytes", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9", u"\u00E9t\u00E9"},
                    Utf8Case{"ThreeBytes", "\xE2\x82\xAC", u"\u20AC", u"\u20AC"},
                    Utf8Case{"FourBytesBecomePair", "\xF0\x9F\x98\x80", u"\U0001F600",
                             u"\U0001F600"},
                    Utf8Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", u"\U0010FFFF"},
                    Utf8Case{"ByteOrderMarkKept", "\xEF\xBB\xBFx", u"\uFEFFx", u"\uFEFFx"},
                    Utf8Case{"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3),
                             std::u16string(u"a\0b", 3)},
                    Utf8Case{"OverlongTwo", "\xC0\xAF", kBad, u"\uFFFD\uFFFD"},
                    Utf8Case{"OverlongThree", "\xE0\x80\xAF", kBad, u"\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"OverlongFour", "\xF0\x8F\xBF\xBF", kBad, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", kBad, u"\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", kBad, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"LeadF5", "\xF5\x80", kBad, u"\uFFFD\uFFFD"},
                    Utf8Case{"TruncatedAtEnd", "ab\xE2\x82", kBad, u"ab\uFFFD"},
                    Utf8Case{"TruncatedBeforeAscii", "\xE2\x82z", kBad, u"\uFFFDz"},
                    Utf8Case{"LoneContinuation", "\x80", kBad, u"\uFFFD"},
                    Utf8Case{"ByteFF",
                             "a\xFF"
                             "b",
                             kBad, u"a\uFFFDb"}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

struct Utf16Case {
    const char* name;
    std::u16string utf16;
    std::string strict;  // empty = fails with 1113
    std::string lax;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }

// The same two-call pattern as Decode for the other direction, with no default character and no
// used-default flag.
std::string Encode(const std::u16string& in, DWORD flags, DWORD& error) {
    SetLastError(0);
    const int n = WideCharToMultiByte(CP_UTF8, flags, in.data(), static_cast<int>(in.size()),
                                      nullptr, 0, nullptr, nullptr);
    error = GetLastError();
    if (n == 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    EXPECT_EQ(n, WideCharToMultiByte(CP_UTF8, flags, in.data(), static_cast<int>(in.size()),
                                     out.data(), n, nullptr, nullptr));
    return out;
}

class Utf16Encoding : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16Encoding, StrictAndReplacingForms) {
    const Utf16Case& c = GetParam();
    DWORD error = 0;
    const std::string strict = Encode(c.utf16, WC_ERR_INVALID_CHARS, error);
    // An empty expected strict result again means failure with ERROR_NO_UNICODE_TRANSLATION.
    if (c.strict.empty()) {
        EXPECT_TRUE(strict.empty());
        EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, error);
    } else {
        EXPECT_EQ(c.strict, strict);
    }
    EXPECT_EQ(c.lax, Encode(c.utf16, 0, error));
}

// In replacing mode each lone surrogate becomes the three bytes EF BF BD (U+FFFD). ReversedPair
// gives two replacements because a low unit followed by a high unit is not a pair.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf16Encoding,
    testing::Values(Utf16Case{"Ascii", u"abc", "abc", "abc"},
                    Utf16Case{"Latin", u"\u00E9", "\xC3\xA9", "\xC3\xA9"},
                    Utf16Case{"Bmp", u"\u20AC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
                    Utf16Case{"Pair", u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                    Utf16Case{"LoneHigh", std::u16string{0xD800}, "", "\xEF\xBF\xBD"},
                    Utf16Case{"LoneLow", std::u16string{u'a', 0xDC00}, "", "a\xEF\xBF\xBD"},
                    Utf16Case{"HighBeforeAscii", std::u16string{0xD83D, u'x'}, "", "\xEF\xBF\xBDx"},
                    Utf16Case{"ReversedPair", std::u16string{0xDC00, 0xD800}, "",
                              "\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const testing::TestParamInfo<Utf16Case>& info) { return info.param.name; });

// Each of the three UTF-8 aliases must decode C3 A9 to the one unit U+00E9, and code page 1252
// must be refused.
TEST(CodePage, AnsiCodePageIsUtf8) {
    EXPECT_EQ(CP_UTF8, GetACP());
    char16_t out[4] = {};
    for (UINT cp : {CP_ACP, CP_THREAD_ACP, CP_UTF8}) {
        // The streamed cp names the failing alias in the test output.
        EXPECT_EQ(1, MultiByteToWideChar(cp, 0, "\xC3\xA9", 2, out, 4)) << cp;
        EXPECT_EQ(u'\u00E9', out[0]);
    }
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(1252, 0, "a", 1, out, 4));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// Every entry must return 0 and set its listed error. Two examples: U+1F600 needs two units but
// one is given, and U+20AC needs three bytes but two are given. A default character is refused for
// UTF-8.
TEST(CodePage, RefusedArgumentsAndShortBuffers) {
    char16_t wide[2] = {};
    char narrow[2] = {};
    struct Call {
        const char* name;
        std::function<int()> call;
        DWORD error;
    };
    const Call calls[] = {
        {"empty input", [&] { return MultiByteToWideChar(CP_UTF8, 0, "x", 0, wide, 2); },
         ERROR_INVALID_PARAMETER},
        {"null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 2); },
         ERROR_INVALID_PARAMETER},
        {"unknown flag",
         [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "x", 1, wide, 2); },
         ERROR_INVALID_FLAGS},
        {"short wide buffer", [&] { return MultiByteToWideChar(CP_UTF8, 0, "xyz", 3, wide, 2); },
         ERROR_INSUFFICIENT_BUFFER},
        {"pair does not fit",
         [&] { return MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide, 1); },
         ERROR_INSUFFICIENT_BUFFER},
        {"short narrow buffer",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, narrow, 2, nullptr, nullptr); },
         ERROR_INSUFFICIENT_BUFFER},
        {"default char with UTF-8",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"x", 1, narrow, 2, "?", nullptr); },
         ERROR_INVALID_PARAMETER},
        {"unknown wide flag",
         [&] { return WideCharToMultiByte(CP_UTF8, 0x400, u"x", 1, narrow, 2, nullptr, nullptr); },
         ERROR_INVALID_FLAGS},
    };
    for (const Call& c : calls) {
        // Tags any failing expectation with the entry's name.
        SCOPED_TRACE(c.name);
        // Cleared so that a matching error can only come from this call.
        SetLastError(0);
        EXPECT_EQ(0, c.call());
        EXPECT_EQ(c.error, GetLastError());
    }
}

TEST(CodePage, NulTerminatedInputCountsTheNul) {
    char16_t wide[8] = {};
    // "ab" with -1 converts three units, the NUL included, and wide[2] is that copied NUL.
    EXPECT_EQ(3, MultiByteToWideChar(CP_UTF8, 0, "ab", -1, wide, 8));
    EXPECT_EQ(u'\0', wide[2]);
    // The x bytes show that the conversion writes the NUL itself: U+00E9 gives C3 A9 plus NUL, a
    // count of 3, and EXPECT_STREQ stops at that NUL.
    char narrow[8] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(3, WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, narrow, 8, nullptr, nullptr));
    EXPECT_STREQ("\xC3\xA9", narrow);
}

}  // namespace
