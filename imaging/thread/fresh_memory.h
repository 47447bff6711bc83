#pragma once
// One job's fresh buffers, sized on the job's pool.  How fresh pages fault in
// fastest is measured once, on the first large buffer: 2 MiB pages cost one
// fault where 4 KiB pages cost 512, which pays on a virtual machine whose
// every fault is expensive; but a huge page may first need the kernel to
// compact memory, which on a machine whose memory lay idle can cost several
// times the 4 KiB faults.  A large buffer's pages are faulted in on the
// pool's workers, each on pages of its own: the kernel's work on fresh pages
// (zeroing them, and on a virtual machine its host's) then runs on every
// core, which takes a fraction of one thread's first touch.

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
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

    // Work cut into parts of their own (the chunks of a stream, compressed
    // or inflated each on its own) runs on every worker from this many
    // parts on.
    static constexpr std::size_t kEveryCoreParts = 4;

    static bool OnEveryCore(std::size_t bytes) { return bytes >= kEveryCoreBytes; }
    static bool PartsOnEveryCore(std::size_t parts) { return parts >= kEveryCoreParts; }
    ThreadPool& Pool() const { return pool_; }

    // Whether 2 MiB pages fault in faster than 4 KiB pages here, measured on
    // the first call that may measure (after that, the answer of then);
    // none before that.
    static std::optional<bool> HugePagesFaultFaster(bool mayMeasure) {
        static std::atomic<int> known{kUnmeasured};
        int now = known.load(std::memory_order_acquire);
        if (now == kUnmeasured && mayMeasure) {
            // Measured once even when several threads ask at the same time.
            static const bool faster = MeasureHugePagesFaster();
            now = faster ? kHuge : kSmall;
            known.store(now, std::memory_order_release);
        }
        if (now == kUnmeasured) return std::nullopt;
        return now == kHuge;
    }

    // Advises the kernel's page size for the whole 2 MiB pages inside
    // [data, data + bytes), by the measurement, before their first touch: a
    // large range measures it; smaller ones before it are left as they are.
    // The kernel may ignore it, and nothing else changes.
    static void AdvisePages(void* data, std::size_t bytes) {
        const auto begin = reinterpret_cast<std::uintptr_t>(data);
        const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
        const std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
        if (last <= first) return;
        const std::optional<bool> huge = HugePagesFaultFaster(OnEveryCore(bytes));
        if (huge)
            ::madvise(reinterpret_cast<void*>(first), last - first,
                      *huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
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

    // An empty vector's capacity for n elements, its pages advised.
    template <class Vector>
    static void Reserve(Vector& v, std::size_t n) {
        v.clear();
        v.shrink_to_fit();
        v.reserve(n);
        AdvisePages(v.data(), n * sizeof(typename Vector::value_type));
    }

    // An empty vector sized to n elements: capacity first, then the advice,
    // and for a large one its pages faulted in on the workers, then the
    // size.  An UninitializedVector is then left for its filler to write
    // once; any other is zeroed on this thread over the pages already there.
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
    static constexpr int kUnmeasured = 0, kHuge = 1, kSmall = 2;

    // Seconds to write one byte of each 4 KiB page of [data, data + bytes).
    static double FaultSeconds(char* data, std::size_t bytes) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t page = 0; page < bytes; page += 4096)
            static_cast<volatile char*>(data)[page] = 1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // A few huge pages against as many bytes of 4 KiB pages, in turns, the
    // fastest of each kind counted (a thread that is preempted meanwhile
    // loses one turn).  4 KiB pages win only when they fault in at least
    // twice as fast: every later pass over the buffer walks 512 times their
    // page-table entries, and where both cost about the same (memory a
    // virtual machine's host took back) a job on 4 KiB pages took twice as
    // long.  Memory that cannot be mapped keeps the kernel's way.
    static bool MeasureHugePagesFaster() {
        constexpr int kTurns = 3;
        const std::size_t bytes = (2 * kTurns + 1) * kHugePageBytes;
        void* map =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return false;
        const auto begin = reinterpret_cast<std::uintptr_t>(map);
        char* at = reinterpret_cast<char*>((begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
        double huge = std::numeric_limits<double>::infinity(), small = huge;
        for (int turn = 0; turn < kTurns; ++turn, at += 2 * kHugePageBytes) {
            ::madvise(at, kHugePageBytes, MADV_HUGEPAGE);
            ::madvise(at + kHugePageBytes, kHugePageBytes, MADV_NOHUGEPAGE);
            huge = std::min(huge, FaultSeconds(at, kHugePageBytes));
            small = std::min(small, FaultSeconds(at + kHugePageBytes, kHugePageBytes));
        }
        ::munmap(map, bytes);
        return huge <= 2 * small;
    }

    ThreadPool& pool_;
};

}  // namespace Norwel::Imaging::Thread
