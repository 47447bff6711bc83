#pragma once
// Conversions between the metadata record's texts and times (UTF-8, TimePoint) and
// COM's (BSTR, OLE DATE).  Text failures are std::range_error, "bad conversion,
// invalid parameter" or "bad conversion, converting: " + the Win32 error code; BSTR
// allocation failures are ATL::CAtlException(E_OUTOFMEMORY).  Nothing is left
// allocated when a conversion throws.

#include <cstddef>
#include <string>

#include "metadata/value_types.h"
#include "platform/com/com.h"

namespace Norwel::MetadataLib::Conversion::Com {

// Null for no text; strict UTF-8 (invalid input throws with 1113).  The caller frees the BSTR.
BSTR Utf8ToBstr(const char* data, std::size_t count);
// Strict: an unpaired surrogate throws with 1113.
std::string WideToUtf8(const char16_t* data, std::size_t count);
// Up to the first NUL unit; null gives an empty text.
std::string BstrToUtf8(BSTR text);
// All SysStringLen units, NULs included, each as its low byte (only ASCII survives).
std::string BstrToString(BSTR text);
// Through the thread's ANSI code page (UTF-8 here); an empty text gives null.
// Failures are ATL::CAtlException(E_OUTOFMEMORY).
BSTR AnsiToBstr(const std::string& text);

// Whole seconds (the sub-second part truncated toward zero), no time zone applied.
// A time point outside what a DATE holds (before 0100-01-01 or after 9999-12-31
// 23:59:59) throws std::range_error.
DATE ToOleDate(TimePoint time);
// Whole seconds; a DATE that is no valid date, or lies before 1970, gives TimePoint 0.
TimePoint FromOleDate(DATE date) noexcept;

}  // namespace Norwel::MetadataLib::Conversion::Com
