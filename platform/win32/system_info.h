#pragma once
// What the system offers every program: the processors it runs threads on.

#include <cstdint>

namespace Norwel::Win32 {

// The processors threads may run on, at least one (a system that cannot say
// counts as one): what every worker count of the programs is sized by.
std::uint32_t GetActiveProcessorCount() noexcept;

}  // namespace Norwel::Win32
