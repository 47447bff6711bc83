#pragma once
// One job's fresh buffers, sized on the job's pool.  Transparent huge pages
// are asked for before the first touch, so the kernel maps 2 MiB at a fault
// instead of 4 KiB (with the machine's setting "madvise" it does so only when
// asked).  A large buffer's pages are faulted in on the pool's workers, each
// on pages of its own: the kernel's work on fresh pages (zeroing them, and on
// a virtual machine its host's) then runs on every core, which takes a
// fraction of one thread's first touch.

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "imaging/thread/thread_pool.h"

namespace Norwel::Imaging::Thread {

class FreshBuffers {
public:
    static constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;
    // Work on buffers from this size on runs on every worker, on smaller
    // ones on the calling thread: below it the workers cost more than they
    // save.
    static constexpr std::size_t kEveryCoreBytes = std::size_t(64) << 20;

    explicit FreshBuffers(ThreadPool& pool) : pool_(pool) {}

    static bool OnEveryCore(std::size_t bytes) { return bytes >= kEveryCoreBytes; }
    ThreadPool& Pool() const { return pool_; }

    // Advises huge pages for the whole 2 MiB pages inside [data, data + bytes);
    // the kernel may ignore it, and nothing else changes.
    static void AdviseHugePages(void* data, std::size_t bytes) {
        const auto begin = reinterpret_cast<std::uintptr_t>(data);
        const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
        const std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }

    // Writes one byte of each 4 KiB page of [data, data + bytes), a large
    // range one 2 MiB stretch per job on the workers.
    void Touch(void* data, std::size_t bytes) const {
        char* const at = static_cast<char*>(data);
        if (!OnEveryCore(bytes)) {
            for (std::size_t page = 0; page < bytes; page += 4096) at[page] = 0;
            return;
        }
        const std::size_t parts = bytes / kHugePageBytes;
        const std::size_t step = (bytes + parts - 1) / parts;
        pool_.parallel({0, std::int32_t(std::min<std::size_t>(parts, 1 << 30))},
                       [&](int part, const ThreadInformation&) {
                           const std::size_t begin = std::size_t(part) * step;
                           Touch(at + begin, std::min(bytes - begin, step));
                       });
    }

    // An empty vector's capacity for n elements, advised as huge pages.
    template <class Vector>
    static void Reserve(Vector& v, std::size_t n) {
        v.clear();
        v.shrink_to_fit();
        v.reserve(n);
        AdviseHugePages(v.data(), n * sizeof(typename Vector::value_type));
    }

    // An empty vector sized to n elements: capacity first, then the advice,
    // and for a large one its pages faulted in on the workers, then the
    // size, whose value-initialisation then writes to pages already there.
    template <class Vector>
    void Size(Vector& v, std::size_t n) const {
        Reserve(v, n);
        const std::size_t bytes = n * sizeof(typename Vector::value_type);
        if (OnEveryCore(bytes)) Touch(v.data(), bytes);
        v.resize(n);
    }

    // An empty byte vector sized to n bytes as Size does, then filled job by
    // job, a large one on the workers: fill(j, at) writes the bytes
    // [j x jobBytes, (j + 1) x jobBytes) (the last job fewer) at at.  A pool
    // that stops before every job has run leaves the bytes unfilled: that
    // throws.
    template <class Vector, class Fill>
    void SizeAndFill(Vector& bytes, std::size_t n, std::size_t jobBytes, Fill fill) const {
        Size(bytes, n);
        char* const data = reinterpret_cast<char*>(bytes.data());
        const std::size_t jobs = jobBytes == 0 ? 0 : (n + jobBytes - 1) / jobBytes;
        std::atomic<std::size_t> filled{0};
        const auto job = [&](int j, const ThreadInformation&) {
            fill(std::size_t(j), data + std::size_t(j) * jobBytes);
            filled.fetch_add(1, std::memory_order_relaxed);
        };
        if (OnEveryCore(n))
            pool_.parallel({0, std::int32_t(jobs)}, job);
        else
            for (std::size_t j = 0; j < jobs; ++j) job(int(j), ThreadInformation{0});
        if (filled.load() != jobs)
            throw std::runtime_error("the fill stopped after " + std::to_string(filled) +
                                     " of its " + std::to_string(jobs) + " parts");
    }

private:
    ThreadPool& pool_;
};

}  // namespace Norwel::Imaging::Thread
