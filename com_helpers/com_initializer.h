#pragma once
// Enters a COM apartment for the lifetime of the object, on the thread that made it.

#include "platform/com/com.h"

namespace Norwel {

class ComInitializer {
public:
    // COINIT_MULTITHREADED or COINIT_APARTMENTTHREADED.  S_FALSE (already in that
    // apartment) is accepted; a failure (another model entered) throws
    // HResultException, and then no CoUninitialize is owed.
    explicit ComInitializer(DWORD model);
    ~ComInitializer();
    ComInitializer(const ComInitializer&) = delete;
    ComInitializer& operator=(const ComInitializer&) = delete;
};

}  // namespace Norwel
