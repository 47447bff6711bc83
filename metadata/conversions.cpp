/*
 * Converts between UTF-8 or ANSI byte strings and BSTRs, and between TimePoint ticks and OLE DATE
 * values, using the Win32 code-page and time calls. Each text conversion first checks that the
 * length fits an int. It then asks the API for the needed size in one call and fills a buffer of
 * exactly that size in a second call. A BSTR allocated before a failing second call is freed
 * before the throw. Dates pass through FILETIME and SYSTEMTIME, and both directions drop
 * sub-second ticks.
 */
#include "metadata/conversions.h"

#include <limits>
#include <stdexcept>

#include "platform/com/atl.h"

namespace Norwel::MetadataLib::Conversion::Com {

namespace {

// The largest count the Win32 calls take, since their lengths are int; a count of 2147483648 is
// one past it.
constexpr std::size_t kMaxCount = static_cast<std::size_t>(std::numeric_limits<int>::max());
// TimePoint ticks are 100 ns units counted from 1970, while FILETIME counts the same units from
// 1601, which is 11644473600 seconds earlier.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSeconds1601To1970 = 11'644'473'600;
// The same offset in ticks (11644473600 × 10000000), used on the unsigned FILETIME side.
constexpr std::uint64_t kTicks1601To1970 = 116'444'736'000'000'000ull;

// The message carries the thread's last Win32 error code; for invalid characters the tests expect
// 1113.
[[noreturn]] void ThrowConversionError() {
    throw std::range_error("bad conversion, converting: " + std::to_string(GetLastError()));
}

void CheckCount(std::size_t count) {
    if (count > kMaxCount) throw std::range_error("bad conversion, invalid parameter");
}

[[noreturn]] void ThrowOutOfDateRange() {
    throw std::range_error("time point outside the range of an OLE date");
}

}  // namespace

BSTR Utf8ToBstr(const char* data, std::size_t count) {
    // The count is checked before the null test, so an oversized count throws even when data is
    // null.
    CheckCount(count);
    if (count == 0 || data == nullptr) return nullptr;
    const int n = static_cast<int>(count);
    // This first call only measures the output. MB_ERR_INVALID_CHARS makes it reject invalid
    // UTF-8, so the second call can run without the flag.
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, data, n, nullptr, 0);
    if (units == 0) ThrowConversionError();
    // With a null source, SysAllocStringLen allocates units of storage plus a terminator, and the
    // second call overwrites that storage.
    BSTR text = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    if (text == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
    if (MultiByteToWideChar(CP_UTF8, 0, data, n, text, units) == 0) {
        // SysFreeString may change the last error, so the code from the failed conversion is saved
        // and restored before it goes into the message.
        const DWORD error = GetLastError();
        SysFreeString(text);
        SetLastError(error);
        ThrowConversionError();
    }
    return text;
}

std::string WideToUtf8(const char16_t* data, std::size_t count) {
    CheckCount(count);
    // Zero count or null data gives an empty string without any Win32 call.
    if (count == 0 || data == nullptr) return {};
    const int n = static_cast<int>(count);
    const int bytes =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, data, n, nullptr, 0, nullptr, nullptr);
    if (bytes == 0) ThrowConversionError();
    // The string is sized to the measured byte count. Because n is an explicit length, no
    // terminator is written into it.
    std::string text(static_cast<std::size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, data, n, text.data(), bytes, nullptr, nullptr) == 0)
        ThrowConversionError();
    return text;
}

std::string BstrToUtf8(BSTR text) {
    if (text == nullptr) return {};
    std::size_t length = 0;
    // The scan is bounded by SysStringLen and stops at the first NUL, so the units a, NUL, b give
    // "a".
    const std::size_t units = SysStringLen(text);
    while (length < units && text[length] != 0) ++length;
    return WideToUtf8(text, length);
}

std::string BstrToString(BSTR text) {
    // SysStringLen of a null BSTR is 0, so null gives an empty string. Each unit keeps only its
    // low byte, so U+20AC becomes 0xAC.
    const std::size_t units = SysStringLen(text);
    std::string narrow(units, '\0');
    for (std::size_t i = 0; i < units; ++i) narrow[i] = static_cast<char>(text[i] & 0xFF);
    return narrow;
}

BSTR AnsiToBstr(const std::string& text) {
    if (text.empty()) return nullptr;
    // An oversized text is reported as out of memory, unlike the range_error of the UTF-8
    // conversions.
    if (text.size() > kMaxCount) ATL::AtlThrow(E_OUTOFMEMORY);
    const int n = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), n, nullptr, 0);
    // Every failure in this function is reported as E_OUTOFMEMORY, including a failed conversion.
    if (units == 0) ATL::AtlThrow(E_OUTOFMEMORY);
    BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    if (result == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
    // The fill must produce exactly the measured count; otherwise the buffer is freed before
    // throwing.
    if (MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), n, result, units) != units) {
        SysFreeString(result);
        ATL::AtlThrow(E_OUTOFMEMORY);
    }
    return result;
}

DATE ToOleDate(TimePoint time) {
    // Integer division truncates toward zero, so 0.9 s and -0.5 s both become 0 seconds.
    const std::int64_t seconds = time.ticks / kTicksPerSecond;
    // Each step is checked: FILETIME starts in 1601 and the tick count must not overflow.
    if (seconds < -kSeconds1601To1970 ||
        seconds > std::numeric_limits<std::int64_t>::max() / kTicksPerSecond - kSeconds1601To1970)
        ThrowOutOfDateRange();
    // Example: ticks 0 give seconds 0 and FILETIME 116444736000000000, which converts to
    // 1970-01-01 and DATE 25569.0.
    const auto ticks = static_cast<std::uint64_t>((seconds + kSeconds1601To1970) * kTicksPerSecond);
    const FILETIME fileTime{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME systemTime{};
    // If either Win32 call fails, the point lies outside what a DATE holds, such as 10000-01-01 in
    // the tests.
    if (!FileTimeToSystemTime(&fileTime, &systemTime)) ThrowOutOfDateRange();
    DATE date = 0;
    if (!SystemTimeToVariantTime(&systemTime, &date)) ThrowOutOfDateRange();
    return date;
}

TimePoint FromOleDate(DATE date) noexcept {
    SYSTEMTIME systemTime{};
    // Invalid DATEs such as NaN or 1e10, and years before 1970, give TimePoint 0 rather than a
    // negative count, so 1969-12-31 12:00 reads as the epoch.
    if (!VariantTimeToSystemTime(date, &systemTime) || systemTime.wYear < 1970) return TimePoint{0};
    FILETIME fileTime{};
    if (!SystemTimeToFileTime(&systemTime, &fileTime)) return TimePoint{0};
    std::uint64_t ticks = (std::uint64_t{fileTime.dwHighDateTime} << 32) | fileTime.dwLowDateTime;
    // This rounds down to whole seconds. Because the year is at least 1970 here, ticks are at
    // least kTicks1601To1970, so the subtraction cannot wrap.
    ticks = ticks / kTicksPerSecond * kTicksPerSecond;
    return TimePoint{static_cast<std::int64_t>(ticks - kTicks1601To1970)};
}

}  // namespace Norwel::MetadataLib::Conversion::Com
