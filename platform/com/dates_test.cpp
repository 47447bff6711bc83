/*
 * Tests the date conversions with table cases: SYSTEMTIME to DATE and back with weekdays, rounding
 * of DATE to whole seconds, refusal of out-of-range values, and FILETIME round trips to the
 * millisecond.
 */
#include "platform/com/dates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// wDayOfWeek stays 0 because the conversions ignore it on input; ExpectFields does not compare it
// either.
SYSTEMTIME Make(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

void ExpectFields(const SYSTEMTIME& expected, const SYSTEMTIME& actual) {
    EXPECT_EQ(expected.wYear, actual.wYear);
    EXPECT_EQ(expected.wMonth, actual.wMonth);
    EXPECT_EQ(expected.wDay, actual.wDay);
    EXPECT_EQ(expected.wHour, actual.wHour);
    EXPECT_EQ(expected.wMinute, actual.wMinute);
    EXPECT_EQ(expected.wSecond, actual.wSecond);
    EXPECT_EQ(expected.wMilliseconds, actual.wMilliseconds);
}

struct DateCase {
    const char* name;
    SYSTEMTIME time;
    DATE date;
    WORD dayOfWeek;
};

TEST(Dates, SystemTimeAndDateBothWays) {
    // Cases cover day zero, a negative DATE whose time still counts up (-1.25 is 06:00 on the day
    // before), a leap day, and both ends of the DATE range.
    const DateCase cases[] = {
        {"date zero", Make(1899, 12, 30), 0.0, 6},
        {"noon of day zero", Make(1899, 12, 30, 12), 0.5, 6},
        {"day before zero, 06:00", Make(1899, 12, 29, 6), -1.25, 5},
        {"unix epoch", Make(1970, 1, 1), 25569.0, 4},
        {"before 1970", Make(1969, 7, 20, 20, 17, 40),
         25404.0 + (20 * 3600 + 17 * 60 + 40) / 86400.0, 0},
        {"leap day", Make(2000, 2, 29), 36585.0, 2},
        {"2040", Make(2040, 1, 1), 51136.0, 0},
        {"first date", Make(100, 1, 1), -657434.0, 5},
        {"last second", Make(9999, 12, 31, 23, 59, 59), 2958465.0 + 86399.0 / 86400.0, 5},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A value no case expects, so the assertions show that the conversion wrote the result.
        DATE d = -1;
        ASSERT_TRUE(SystemTimeToVariantTime(&c.time, &d));
        EXPECT_DOUBLE_EQ(c.date, d);
        SYSTEMTIME back{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back));
        ExpectFields(c.time, back);
        EXPECT_EQ(c.dayOfWeek, back.wDayOfWeek);
    }
}

TEST(Dates, VariantTimeRoundsToNearestSecond) {
    const double second = 1.0 / 86400.0;
    struct Case {
        DATE date;
        SYSTEMTIME expected;
    };
    const Case cases[] = {
        {25569.0 + 0.4 * second, Make(1970, 1, 1, 0, 0, 0)},
        {25569.0 + 0.6 * second, Make(1970, 1, 1, 0, 0, 1)},
        {25569.0 - 0.4 * second, Make(1970, 1, 1, 0, 0, 0)},
        {25569.0 - 0.6 * second, Make(1969, 12, 31, 23, 59, 59)},
        {1.0 - 0.2 * second, Make(1899, 12, 31, 0, 0, 0)},  // rounds up across midnight
    };
    for (const Case& c : cases) {
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st)) << c.date;
        ExpectFields(c.expected, st);
    }
}

TEST(Dates, OutOfRangeValuesAreRefused) {
    SYSTEMTIME st{};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The third value is inside the last day but rounds up past 9999-12-31 23:59:59, so it is
    // refused after the carry.
    for (DATE d : {-657435.0, 2958466.0, 2958465.0 + 86399.6 / 86400.0, 1e300, -1e300, nan,
                   std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(VariantTimeToSystemTime(d, &st)) << d;

    DATE d = 0;
    // Each entry breaks one rule: year bounds, a non-leap February 29, month or day zero or too
    // large, and hour, minute or second at their limit.
    const SYSTEMTIME badTimes[] = {
        Make(99, 12, 31),     Make(10000, 1, 1),       Make(2001, 2, 29),
        Make(2000, 13, 1),    Make(2000, 0, 1),        Make(2000, 1, 0),
        Make(2000, 1, 1, 24), Make(2000, 1, 1, 0, 60), Make(2000, 1, 1, 0, 0, 60)};
    for (const SYSTEMTIME& bad : badTimes) {
        EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d))
            << bad.wYear << "-" << bad.wMonth << "-" << bad.wDay;
    }
}

TEST(Dates, FileTimeAndSystemTime) {
    struct Case {
        std::uint64_t ticks;
        SYSTEMTIME time;
    };
    const Case cases[] = {
        {0, Make(1601, 1, 1)},
        {116444736000000000ull, Make(1970, 1, 1)},
        {116444736000000000ull - 10'000'000ull, Make(1969, 12, 31, 23, 59, 59)},
        {116444736000000000ull + 12'345'678ull, Make(1970, 1, 1, 0, 0, 1, 234)},
        {0x7FFFFFFFFFFFFFFFull, Make(30828, 9, 14, 2, 48, 5, 477)},
    };
    for (const Case& c : cases) {
        const FILETIME ft{static_cast<DWORD>(c.ticks), static_cast<DWORD>(c.ticks >> 32)};
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.ticks;
        ExpectFields(c.time, st);
        // SystemTimeToFileTime accepts years only up to 30827, so the year-30828 case is not
        // converted back.
        if (c.time.wYear <= 30827) {
            FILETIME back{};
            ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
            const std::uint64_t t = (std::uint64_t{back.dwHighDateTime} << 32) | back.dwLowDateTime;
            EXPECT_EQ(c.ticks / 10'000 * 10'000, t);  // to the millisecond
        }
    }
    // High word 0x80000000 makes the tick count 2^63, one above the largest accepted.
    const FILETIME tooLarge{0, 0x80000000u};
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &st));
    const SYSTEMTIME badMs = Make(2000, 1, 1, 0, 0, 0, 1000);
    FILETIME ft{};
    EXPECT_FALSE(SystemTimeToFileTime(&badMs, &ft));
    const SYSTEMTIME before1601 = Make(1600, 12, 31);
    EXPECT_FALSE(SystemTimeToFileTime(&before1601, &ft));
}

}  // namespace
