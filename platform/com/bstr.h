#pragma once
// BSTR: UTF-16 text with its byte length in the 4 bytes before the first unit and a
// NUL unit after the last.  Null is a valid, empty BSTR for every function here.
// Every allocated BSTR is counted until freed (comrt::LiveBstrCount) so tests can
// see leaks.

#include "platform/com/types.h"

BSTR SysAllocString(const OLECHAR* text) noexcept;  // up to the first NUL; null for null
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) noexcept;  // text may be null: zero-filled
BSTR SysAllocStringByteLen(const char* bytes, UINT byteLength) noexcept;
INT SysReAllocString(BSTR* target, const OLECHAR* text) noexcept;
INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) noexcept;
void SysFreeString(BSTR text) noexcept;
UINT SysStringLen(BSTR text) noexcept;  // in UTF-16 units (byte length / 2)
UINT SysStringByteLen(BSTR text) noexcept;

namespace comrt {
// BSTRs allocated and not yet freed, over all threads.
long LiveBstrCount() noexcept;

// The BSTR allocations this thread may still make before each further one
// fails (-1: no limit, the default); returns the allowance replaced.  The
// tests' fault hook (platform/com/testing/bstr_allocation_failure.h) sets it.
int ExchangeBstrAllocationAllowance(int allowance) noexcept;
}  // namespace comrt
