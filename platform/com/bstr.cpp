/*
 * Implements BSTR allocation on the C heap. Each string is one calloc block holding a 32-bit
 * byte-length prefix, the zeroed payload and a NUL unit, and the BSTR points just past the prefix.
 * Every allocating function goes through Allocate, which applies the size cap, consumes this
 * thread's fault-injection allowance and bumps the live counter that SysFreeString decrements.
 * Reallocation builds the replacement first and frees the old string only after that succeeds, so
 * a failed call leaves *target as it was.
 */
#include "platform/com/bstr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Only a tally read by tests, so relaxed ordering suffices.
std::atomic<long> g_liveBstrs{0};
// Allocations still allowed on this thread before they fail; -1 = no limit.
thread_local int t_allocationsLeft = -1;

constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// Capping the byte length keeps it within the 32-bit prefix and keeps the rounding and additions
// in Allocate from overflowing.
constexpr std::size_t kMaxBytes = 0x7FFFFFF0u;  // keeps the prefix and the sums in range

// Steps back over the prefix to the stored byte length; valid only for pointers returned by
// Allocate.
std::uint32_t& Prefix(BSTR text) noexcept {
    return *reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(text) - kPrefix);
}

// A BSTR of `byteLength` bytes plus a NUL unit; the payload is zeroed.
BSTR Allocate(std::size_t byteLength) noexcept {
    if (byteLength > kMaxBytes) return nullptr;
    if (t_allocationsLeft == 0) return nullptr;
    // A positive allowance counts down and 0 fails every call, while -1 is never changed. With
    // allowance 1, the first call succeeds and leaves 0, so the next returns null.
    if (t_allocationsLeft > 0) --t_allocationsLeft;
    // The prefix, the payload, a NUL unit, rounded to whole units.
    const std::size_t total = kPrefix + ((byteLength + 1) & ~std::size_t{1}) + sizeof(OLECHAR);
    char* block = static_cast<char*>(std::calloc(1, total));
    if (block == nullptr) return nullptr;
    *reinterpret_cast<std::uint32_t*>(block) = static_cast<std::uint32_t>(byteLength);
    // Counted only after calloc succeeds, so failed allocations never unbalance the tally.
    g_liveBstrs.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<BSTR>(block + kPrefix);
}

std::size_t Length(const OLECHAR* text) noexcept {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) noexcept {
    if (text == nullptr) return nullptr;
    const std::size_t n = Length(text);
    // The unit count is checked before multiplying, so the byte count stays within kMaxBytes.
    if (n > kMaxBytes / sizeof(OLECHAR)) return nullptr;
    BSTR result = Allocate(n * sizeof(OLECHAR));
    if (result != nullptr) std::memcpy(result, text, n * sizeof(OLECHAR));
    return result;
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) noexcept {
    if (length > kMaxBytes / sizeof(OLECHAR)) return nullptr;
    BSTR result = Allocate(std::size_t{length} * sizeof(OLECHAR));
    // With null text the calloc'd payload stays all zeros.
    if (result != nullptr && text != nullptr)
        std::memcpy(result, text, std::size_t{length} * sizeof(OLECHAR));
    return result;
}

BSTR SysAllocStringByteLen(const char* bytes, UINT byteLength) noexcept {
    BSTR result = Allocate(byteLength);
    if (result != nullptr && bytes != nullptr) std::memcpy(result, bytes, byteLength);
    return result;
}

INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) noexcept {
    if (target == nullptr) return FALSE;
    BSTR replacement = SysAllocStringLen(text, length);
    if (replacement == nullptr) return FALSE;
    SysFreeString(*target);
    *target = replacement;
    return TRUE;
}

INT SysReAllocString(BSTR* target, const OLECHAR* text) noexcept {
    if (target == nullptr) return FALSE;
    if (text == nullptr) {
        // Null text frees the target, sets it to null and counts as success.
        SysFreeString(*target);
        *target = nullptr;
        return TRUE;
    }
    const std::size_t n = Length(text);
    if (n > kMaxBytes / sizeof(OLECHAR)) return FALSE;
    return SysReAllocStringLen(target, text, static_cast<UINT>(n));
}

void SysFreeString(BSTR text) noexcept {
    if (text == nullptr) return;
    // Null is a no-op and is not counted, matching Allocate never counting a null.
    g_liveBstrs.fetch_sub(1, std::memory_order_relaxed);
    std::free(reinterpret_cast<char*>(text) - kPrefix);
}

UINT SysStringByteLen(BSTR text) noexcept { return text == nullptr ? 0 : Prefix(text); }
// Odd byte lengths truncate: 3 bytes report 1 unit.
UINT SysStringLen(BSTR text) noexcept { return SysStringByteLen(text) / sizeof(OLECHAR); }

namespace comrt {

long LiveBstrCount() noexcept { return g_liveBstrs.load(std::memory_order_relaxed); }

int ExchangeBstrAllocationAllowance(int allowance) noexcept {
    // Returns the previous allowance so a scope can restore it afterwards.
    return std::exchange(t_allocationsLeft, allowance);
}

}  // namespace comrt
