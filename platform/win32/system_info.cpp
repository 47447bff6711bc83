/*
 * Reports how many threads the hardware can run at once, turning the standard library's unknown
 * answer of 0 into 1.
 */
#include "platform/win32/system_info.h"

#include <thread>

namespace Norwel::Win32 {

std::uint32_t GetActiveProcessorCount() noexcept {
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : std::uint32_t(count);
}

}  // namespace Norwel::Win32
