/*
 * Tests the text and date conversions, and Norwel::checked_cast, against fixed inputs. The text
 * tests check exact outputs for valid UTF-8 and UTF-16. They also check the error text for invalid
 * and oversized input, and that a BSTR allocation failure arrives as ATL::CAtlException. The date
 * tests pin known DATE values, round trips to the second, and the range that throws. BSTRs
 * returned by the conversions are freed through Take.
 */
#include "metadata/conversions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>

#include "com_helpers/checked_cast.h"
#include "platform/com/atl.h"
#include "platform/com/testing/bstr_allocation_failure.h"
#include "platform/com/testing/leak_check.h"

namespace {

using namespace Norwel::MetadataLib;
using namespace Norwel::MetadataLib::Conversion::Com;

// Attaches the BSTR to a CComBSTR, so it is freed on return, then copies its units, embedded NULs
// included.
std::u16string Take(BSTR b) {
    ATL::CComBSTR owner;
    owner.Attach(b);
    return std::u16string(owner.View());
}

// Returns the range_error's message, or "no range_error" when f returns normally; any other
// exception propagates out of the test.
std::string RangeErrorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::range_error& e) {
        return e.what();
    }
    return "no range_error";
}

TEST(Utf8ToBstr, ValidAndInvalidTexts) {
    struct Case {
        std::string utf8;
        std::u16string wide;  // expected
    };
    // The cases need one to four UTF-8 bytes per character. The four-byte one becomes a surrogate
    // pair of two UTF-16 units, and the embedded NUL survives because lengths are explicit.
    const Case valid[] = {
        {"abc", u"abc"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         u"Gr\u00FC\u00DFe"},
        {"\xE2\x82\xAC 5", u"\u20AC 5"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : valid) {
        BSTR b = Utf8ToBstr(c.utf8.data(), c.utf8.size());
        // The length is compared separately, so a truncated or overlong result shows up even if
        // the text compares equal.
        EXPECT_EQ(c.wide.size(), SysStringLen(b));
        EXPECT_EQ(c.wide, Take(b));
    }
    // Both an empty text and null data give null, with nothing allocated.
    EXPECT_EQ(nullptr, Utf8ToBstr("", 0));
    EXPECT_EQ(nullptr, Utf8ToBstr(nullptr, 5));

    // Each of these is malformed UTF-8, so the strict measuring pass fails with error 1113.
    const std::string invalid[] = {"\xC0\xAF",   "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                   "ab\xE2\x82", "\xFF",         "x\x80y"};
    for (const std::string& s : invalid)
        EXPECT_EQ("bad conversion, converting: 1113",
                  RangeErrorText([&] { Utf8ToBstr(s.data(), s.size()); }))
            << s;
    // 2147483648 is one past INT_MAX, so CheckCount throws before the one-byte "x" is read past
    // its end.
    EXPECT_EQ("bad conversion, invalid parameter",
              RangeErrorText([] { Utf8ToBstr("x", 2147483648u); }));
}

TEST(Utf8ToBstr, AllocationFailureIsAtlException) {
    comrt::testing::ScopedBstrAllocationFailure fail;
    // Expects the AtlThrow(E_OUTOFMEMORY) after a failed SysAllocStringLen to surface as
    // ATL::CAtlException.
    EXPECT_THROW(Utf8ToBstr("abc", 3), ATL::CAtlException);
}

TEST(WideToUtf8, ValidAndInvalidTexts) {
    const std::u16string pair = u"\U0001F600";
    // A surrogate pair becomes a single four-byte UTF-8 sequence.
    EXPECT_EQ("\xF0\x9F\x98\x80", WideToUtf8(pair.data(), pair.size()));
    EXPECT_EQ("caf\xC3\xA9", WideToUtf8(u"caf\u00E9", 4));
    // A zero count or null data gives an empty string, even when the pointer is valid or the count
    // is non-zero.
    EXPECT_EQ("", WideToUtf8(u"x", 0));
    EXPECT_EQ("", WideToUtf8(nullptr, 3));
    // A lone high surrogate, a low surrogate after 'a', and a high surrogate followed by a
    // non-surrogate are each rejected.
    const std::u16string invalid[] = {std::u16string{0xD800}, std::u16string{u'a', 0xDFFF},
                                      std::u16string{0xD83D, u'x'}};
    for (const std::u16string& s : invalid)
        EXPECT_EQ("bad conversion, converting: 1113",
                  RangeErrorText([&] { WideToUtf8(s.data(), s.size()); }));
    EXPECT_EQ("bad conversion, invalid parameter",
              RangeErrorText([] { WideToUtf8(u"x", 2147483648u); }));
}

TEST(BstrTexts, Utf8StopsAtNulStringKeepsAllUnits) {
    // A CComBSTR built with an explicit length keeps the embedded NUL, so the two readers differ:
    // one stops at the NUL, the other keeps all three units.
    ATL::CComBSTR embedded(3, u"a\0b");
    EXPECT_EQ("a", BstrToUtf8(embedded));
    EXPECT_EQ(std::string("a\0b", 3), BstrToString(embedded));
    ATL::CComBSTR wide(u"\u00E9\u20AC");
    // U+00E9 and U+20AC encode to two and three UTF-8 bytes.
    EXPECT_EQ("\xC3\xA9\xE2\x82\xAC", BstrToUtf8(wide));
    EXPECT_EQ("\xE9\xAC", BstrToString(wide));  // the low byte of each unit
    // A null BSTR reads as empty in both readers.
    EXPECT_EQ("", BstrToUtf8(nullptr));
    EXPECT_EQ("", BstrToString(nullptr));
}

TEST(AnsiToBstr, ThroughTheAnsiCodePage) {
    EXPECT_EQ(nullptr, AnsiToBstr(""));
    // A pure-ASCII key converts unchanged.
    BSTR key = AnsiToBstr("Detectors[HalvardG1].SpectrumBeginEnergy");
    EXPECT_EQ(u"Detectors[HalvardG1].SpectrumBeginEnergy", Take(key));
    // The two UTF-8 bytes become one unit only because the thread's ANSI code page is UTF-8.
    EXPECT_EQ(u"\u00FC", Take(AnsiToBstr("\xC3\xBC")));
    // From here on, BSTR allocation fails; ADD_FAILURE reports a call that did not throw, and m_hr
    // must be E_OUTOFMEMORY.
    comrt::testing::ScopedBstrAllocationFailure fail;
    try {
        AnsiToBstr("x");
        ADD_FAILURE();
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(E_OUTOFMEMORY, e.m_hr);
    }
}

// TimePoint ticks are 100 ns, so there are ten million per second.
constexpr std::int64_t kSecond = 10'000'000;
constexpr std::int64_t kDay = 86'400 * kSecond;

TEST(OleDates, KnownPoints) {
    struct Case {
        const char* name;
        std::int64_t ticks;
        DATE date;
    };
    // A DATE counts days from 1899-12-30, so 1970-01-01 is day 25569 and the fraction is the time
    // of day.
    const Case cases[] = {
        {"1970-01-01", 0, 25569.0},
        {"1970-01-01 00:00:00.9 drops the fraction", 9 * kSecond / 10, 25569.0},
        {"2040-01-01", 25567 * kDay, 51136.0},
        {"1969-12-31 12:00", -kDay / 2, 25568.5},
        {"1899-12-30 (DATE 0)", -25569 * kDay, 0.0},
        {"1899-12-29 06:00", -25570 * kDay + kDay / 4, -1.25},
        {"9999-12-31 23:59:59", (2958465LL - 25569) * kDay + 86399 * kSecond,
         2958465.0 + 86399.0 / 86400.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_DOUBLE_EQ allows a few ULPs, because a day fraction such as 86399/86400 is not
        // exact in binary.
        EXPECT_DOUBLE_EQ(c.date, ToOleDate(TimePoint{c.ticks}));
    }
}

TEST(OleDates, FromOleDateAndRoundTrips) {
    EXPECT_EQ(0, FromOleDate(25569.0).ticks);
    EXPECT_EQ(25567 * kDay, FromOleDate(51136.0).ticks);
    // 1969 is before the floor, so FromOleDate gives 0.
    EXPECT_EQ(0, FromOleDate(25568.5).ticks);  // 1969: the epoch
    EXPECT_EQ(0, FromOleDate(0.0).ticks);
    // Neither 1e10 nor NaN is a valid date, so both give 0.
    EXPECT_EQ(0, FromOleDate(1e10).ticks);  // no date at all
    EXPECT_EQ(0, FromOleDate(std::numeric_limits<double>::quiet_NaN()).ticks);
    EXPECT_EQ((2958465LL - 25569) * kDay + 86399 * kSecond,
              FromOleDate(2958465.0 + 86399.0 / 86400.0).ticks);

    // Exact to the second from 1970 on, sub-second parts truncated.
    const std::int64_t points[] = {0,
                                   1,
                                   kSecond - 1,
                                   1'234'567'890 * kSecond + 4'999'999,
                                   946'684'799 * kSecond,
                                   2'208'988'800 * kSecond + 7,
                                   (2958465LL - 25569) * kDay + 86399 * kSecond};
    for (std::int64_t t : points)
        EXPECT_EQ(t / kSecond * kSecond, FromOleDate(ToOleDate(TimePoint{t})).ticks) << t;
}

TEST(OleDates, TimesADateCannotHoldAreErrors) {
    // A day past 9999-12-31, one second before 1601, and the int64 extremes, which would overflow
    // the tick arithmetic.
    const std::int64_t outside[] = {(2958466LL - 25569) * kDay,   // 10000-01-01
                                    -11'644'473'601LL * kSecond,  // before 1601
                                    std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min()};
    for (std::int64_t t : outside) EXPECT_THROW(ToOleDate(TimePoint{t}), std::range_error) << t;
    // 1601 has a FILETIME but no DATE before the year 100 exists; 1601 itself is fine.
    EXPECT_NO_THROW(ToOleDate(TimePoint{-11'644'473'600LL * kSecond}));
}

TEST(CheckedCast, Bounds) {
    // checked_cast accepts the exact bounds of the target type and throws range_error with "Value
    // too large" or "Value too small" just past them.
    EXPECT_EQ(2147483647, Norwel::checked_cast<int>(std::int64_t{2147483647}));
    EXPECT_EQ(-2147483647 - 1, Norwel::checked_cast<int>(std::int64_t{-2147483648LL}));
    EXPECT_EQ("Value too large",
              RangeErrorText([] { Norwel::checked_cast<int>(std::int64_t{2147483648LL}); }));
    EXPECT_EQ("Value too small",
              RangeErrorText([] { Norwel::checked_cast<int>(std::int64_t{-2147483649LL}); }));
    EXPECT_EQ(4294967295u, Norwel::checked_cast<unsigned int>(std::uint64_t{4294967295u}));
    EXPECT_EQ("Value too large", RangeErrorText([] {
                  Norwel::checked_cast<unsigned int>(std::uint64_t{4294967296u});
              }));
    EXPECT_EQ(0u, Norwel::checked_cast<unsigned int>(std::uint64_t{0}));
}

}  // namespace
