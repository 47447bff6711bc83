/*
 * Converts between FILETIME ticks, SYSTEMTIME fields and DATE day counts by passing through a
 * signed count of days since 1970-01-01. DaysFromCivil and CivilFromDays map calendar dates to
 * that count, and the epoch constants shift it to 1601 or 1899 bases. Fill writes the fields,
 * including the weekday, from a day count and a second of the day. Each public function checks its
 * range first, so no conversion is attempted on bad input.
 */
#include "platform/com/dates.h"

#include <cmath>

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// 864,000,000,000 ticks per day.
constexpr std::int64_t kTicksPerDay = kTicksPerSecond * kSecondsPerDay;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Counts years from March, so the leap day falls at the end of the year. January and February
    // belong to the previous year.
    y -= m <= 2;
    // Floor division for negative years, so that yoe below lies in 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year from March 1. For March 1 it is (0+2)/5+0 = 0, and for January 1 it is
    // (1530+2)/5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 Gregorian years, and 719468 shifts the count so
    // 1970-01-01 is 0. For 1970-01-01, y=1969, era=4, yoe=369, doy=306 and doe=135080, so
    // 584388+135080-719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr Civil CivilFromDays(std::int64_t z) noexcept {
    z += 719468;
    // Same floor-division trick for negative day counts; doe is the day within the 400-year cycle,
    // 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Removes the extra day of each 4-, 100- and 400-year cycle before dividing by 365, giving the
    // year within the cycle.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // The March-based year is moved back to the calendar year for January and February.
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr bool IsLeap(std::int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr unsigned DaysInMonth(std::int64_t y, unsigned m) noexcept {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Negative day counts before 1970: kEpoch1601 is -134774 and kEpoch1899 is -25569, so adding one
// turns days since that epoch into days since 1970.
constexpr std::int64_t kEpoch1601 = DaysFromCivil(1601, 1, 1);
constexpr std::int64_t kEpoch1899 = DaysFromCivil(1899, 12, 30);
// DATE day numbers for 0100-01-01 and 9999-12-31, which are -657434 and 2958465.
constexpr std::int64_t kFirstDateDay = DaysFromCivil(100, 1, 1) - kEpoch1899;
constexpr std::int64_t kLastDateDay = DaysFromCivil(9999, 12, 31) - kEpoch1899;

// 0 = Sunday; 1970-01-01 was a Thursday.
constexpr WORD DayOfWeek(std::int64_t daysSince1970) noexcept {
    // The +7 undoes the negative remainder of C++ %. Day 0 gives 4 (Thursday), and day -1 gives
    // (-1+7+4)%7 = 3.
    return static_cast<WORD>(((daysSince1970 % 7) + 7 + 4) % 7);
}

// wDayOfWeek is never checked. Milliseconds are checked only when the conversion uses them.
bool FieldsValid(const SYSTEMTIME& st, int firstYear, int lastYear,
                 bool checkMilliseconds) noexcept {
    return st.wYear >= firstYear && st.wYear <= lastYear && st.wMonth >= 1 && st.wMonth <= 12 &&
           st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 &&
           st.wMinute < 60 && st.wSecond < 60 && (!checkMilliseconds || st.wMilliseconds < 1000);
}

void Fill(SYSTEMTIME& st, std::int64_t daysSince1970, std::int64_t secondsOfDay,
          WORD milliseconds) noexcept {
    const Civil c = CivilFromDays(daysSince1970);
    st.wYear = static_cast<WORD>(c.year);
    st.wMonth = static_cast<WORD>(c.month);
    st.wDay = static_cast<WORD>(c.day);
    st.wDayOfWeek = DayOfWeek(daysSince1970);
    st.wHour = static_cast<WORD>(secondsOfDay / 3600);
    st.wMinute = static_cast<WORD>(secondsOfDay / 60 % 60);
    st.wSecond = static_cast<WORD>(secondsOfDay % 60);
    st.wMilliseconds = milliseconds;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) noexcept {
    if (fileTime == nullptr || systemTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::uint64_t ticks =
        (std::uint64_t{fileTime->dwHighDateTime} << 32) | fileTime->dwLowDateTime;
    // Ticks above 2^63-1 would turn negative in the signed arithmetic below; the largest value
    // accepted lands in 30828.
    if (ticks > static_cast<std::uint64_t>(INT64_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto t = static_cast<std::int64_t>(ticks);
    const std::int64_t days = t / kTicksPerDay;
    const std::int64_t rest = t % kTicksPerDay;
    Fill(*systemTime, days + kEpoch1601, rest / kTicksPerSecond,
         static_cast<WORD>(rest % kTicksPerSecond / 10'000));
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) noexcept {
    if (systemTime == nullptr || fileTime == nullptr ||
        !FieldsValid(*systemTime, 1601, 30827, true)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& st = *systemTime;
    const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kEpoch1601;
    const std::int64_t seconds =
        days * kSecondsPerDay + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
    const auto ticks = static_cast<std::uint64_t>(seconds * kTicksPerSecond +
                                                  st.wMilliseconds * std::int64_t{10'000});
    fileTime->dwLowDateTime = static_cast<DWORD>(ticks);
    fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return TRUE;
}

INT SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* date) noexcept {
    if (systemTime == nullptr || date == nullptr || !FieldsValid(*systemTime, 100, 9999, false))
        return FALSE;
    const SYSTEMTIME& st = *systemTime;
    const double days =
        static_cast<double>(DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kEpoch1899);
    // Milliseconds are not included, so they are dropped from the DATE.
    const double fraction = (st.wHour * 3600.0 + st.wMinute * 60.0 + st.wSecond) / kSecondsPerDay;
    // Before 1899-12-30 the day counts down but the time of day still counts up.
    *date = days >= 0 ? days + fraction : days - fraction;
    return TRUE;
}

INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* systemTime) noexcept {
    if (systemTime == nullptr || !std::isfinite(date)) return FALSE;
    // Checked before the integer cast so huge values such as 1e300 never reach it. -657435 is
    // refused, while -657434.5 passes and truncates to the first day.
    if (date <= static_cast<double>(kFirstDateDay - 1) ||
        date >= static_cast<double>(kLastDateDay + 1))
        return FALSE;
    const double whole = std::trunc(date);
    auto day = static_cast<std::int64_t>(whole);
    // trunc moves toward zero and the fraction is taken as a magnitude. -1.25 gives day -1 and
    // 21600 seconds, which is 06:00.
    auto seconds = static_cast<std::int64_t>(std::round(std::fabs(date - whole) * kSecondsPerDay));
    if (seconds >= kSecondsPerDay) {  // rounded up to the next midnight
        seconds -= kSecondsPerDay;
        ++day;
    }
    // Rounding can carry past the last day. 2958465 + 86399.6/86400 rounds to the next midnight
    // and is refused here.
    if (day < kFirstDateDay || day > kLastDateDay) return FALSE;
    Fill(*systemTime, day + kEpoch1899, seconds, 0);
    return TRUE;
}
