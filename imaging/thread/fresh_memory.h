#pragma once
// Large buffers that are filled once: transparent huge pages are asked for
// before the first touch, so the kernel maps 2 MiB at a fault instead of
// 4 KiB (with the machine's setting "madvise" it does so only when asked).

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "imaging/thread/multi_threaded_pool.h"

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

// Faults the pages of [data, data + bytes) in on the pool's workers, each
// on pages of its own: the kernel's work on fresh pages (zeroing them, and on
// a virtual machine its host's) then runs on every core, which for a large
// buffer takes a fraction of one thread's first touch.
inline void TouchPages(char* data, std::size_t bytes, ThreadPool& pool) {
    constexpr std::size_t kPage = 4096;
    const std::size_t parts = std::max<std::size_t>(1, bytes / kHugePageBytes);
    const std::size_t step = (bytes + parts - 1) / parts;
    pool.parallel({0, std::int32_t(std::min<std::size_t>(parts, 1 << 30))},
                  [&](int part, const ThreadInformation&) {
                      const std::size_t begin = std::size_t(part) * step;
                      const std::size_t end = std::min(bytes, begin + step);
                      for (std::size_t at = begin; at < end; at += kPage) data[at] = 0;
                  });
}

// Buffers from this size on are faulted in on every core.
inline constexpr std::size_t kTouchOnEveryCoreBytes = std::size_t(64) << 20;

// Sizes an empty byte vector to n bytes: capacity first, then the advice and
// (for a large one) its pages faulted in on the pool's workers, then the
// size, whose value-initialisation then writes to pages that are already
// there.
template <class Vector>
void SizeFresh(Vector& bytes, std::size_t n, ThreadPool& pool) {
    bytes.clear();
    bytes.shrink_to_fit();
    bytes.reserve(n);
    if (n >= kHugePageBytes) AdviseHugePages(bytes.data(), n);
    if (n >= kTouchOnEveryCoreBytes) TouchPages(reinterpret_cast<char*>(bytes.data()), n, pool);
    bytes.resize(n);
}

// The same with a pool of every core started for a large one.
template <class Vector>
void SizeFresh(Vector& bytes, std::size_t n) {
    if (n >= kTouchOnEveryCoreBytes) {
        MultiThreadedPool pool(0);
        SizeFresh(bytes, n, pool);
    } else {
        SingleThreadedPool pool;
        SizeFresh(bytes, n, pool);
    }
}

}  // namespace Norwel::Imaging::Thread
