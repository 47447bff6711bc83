#pragma once
// Thread priority of the calling thread, in Windows' terms: 0 is normal,
// negative values lower, positive values raise it (-15 to 15).

namespace Norwel::Win32 {

// Maps the priority onto the thread's nice value.  Raising it needs a
// privilege Linux rarely grants; the call then changes nothing and answers
// false.
bool SetCurrentThreadPriority(int priority) noexcept;

}  // namespace Norwel::Win32
