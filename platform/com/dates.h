#pragma once
// FILETIME (100-ns ticks since 1601-01-01), SYSTEMTIME (calendar fields) and DATE
// (days since 1899-12-30) and the conversions between them.  Every conversion checks
// its input and fails (FALSE) rather than producing a value from bad fields.

#include "platform/com/types.h"

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// Years 1601 to 30827; FALSE (ERROR_INVALID_PARAMETER) for a FILETIME above 2^63-1.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) noexcept;
// FALSE for fields out of range (day of week ignored).
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) noexcept;
// Years 100 to 9999; milliseconds are ignored.  FALSE for fields out of range.
INT SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* date) noexcept;
// Rounds to the nearest second (milliseconds 0).  FALSE outside 0100-01-01 to
// 9999-12-31 23:59:59 or for a value that is no number.
INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* systemTime) noexcept;
