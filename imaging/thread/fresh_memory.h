#pragma once
// Large buffers that are filled once: transparent huge pages are asked for
// before the first touch, so the kernel maps 2 MiB at a fault instead of
// 4 KiB (with the machine's setting "madvise" it does so only when asked).

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace Norwel::Imaging::Thread {

inline constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

// Advises huge pages for the whole 2 MiB pages inside [data, data + bytes);
// the kernel may ignore it, and nothing else changes.
inline void AdviseHugePages(void* data, std::size_t bytes) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Sizes an empty byte vector to n bytes: capacity first, then the advice,
// then the size, so its pages are faulted in as huge pages.
template <class Vector>
void SizeFresh(Vector& bytes, std::size_t n) {
    bytes.clear();
    bytes.shrink_to_fit();
    bytes.reserve(n);
    if (n >= kHugePageBytes) AdviseHugePages(bytes.data(), n);
    bytes.resize(n);
}

}  // namespace Norwel::Imaging::Thread
