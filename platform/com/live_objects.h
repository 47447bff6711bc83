#pragma once
// Counters of everything the COM runtime hands out, for leak checks in tests.

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"

namespace comrt {
// COM objects built on the ATL object base and not yet destroyed (the module lock count).
long LiveObjectCount() noexcept;
}  // namespace comrt
