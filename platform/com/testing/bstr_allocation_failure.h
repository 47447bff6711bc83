#pragma once
// Fault hook of the tests: on this thread, lets `succeedFirst` more BSTR
// allocations succeed, then makes every further one fail (return null) until
// the object is destroyed.

#include "platform/com/bstr.h"

namespace comrt::testing {

class ScopedBstrAllocationFailure {
public:
    explicit ScopedBstrAllocationFailure(int succeedFirst = 0) noexcept
        : previous_(ExchangeBstrAllocationAllowance(succeedFirst < 0 ? 0 : succeedFirst)) {}
    ~ScopedBstrAllocationFailure() { ExchangeBstrAllocationAllowance(previous_); }
    ScopedBstrAllocationFailure(const ScopedBstrAllocationFailure&) = delete;
    ScopedBstrAllocationFailure& operator=(const ScopedBstrAllocationFailure&) = delete;

private:
    int previous_;
};

}  // namespace comrt::testing
