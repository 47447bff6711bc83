#pragma once
// Large buffers that are filled once: transparent huge pages are asked for
// before the first touch, so the kernel maps 2 MiB at a fault instead of
// 4 KiB (with the machine's setting "madvise" it does so only when asked).

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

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
// Writes one byte of each 4 KiB page of [data + begin, data + end).
inline void TouchRange(char* data, std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end; at += 4096) data[at] = 0;
}

inline void TouchPages(char* data, std::size_t bytes, ThreadPool& pool) {
    const std::size_t parts = std::max<std::size_t>(1, bytes / kHugePageBytes);
    const std::size_t step = (bytes + parts - 1) / parts;
    pool.parallel({0, std::int32_t(std::min<std::size_t>(parts, 1 << 30))},
                  [&](int part, const ThreadInformation&) {
                      const std::size_t begin = std::size_t(part) * step;
                      TouchRange(data, begin, std::min(bytes, begin + step));
                  });
}

// Buffers from this size on are faulted in on every core.
inline constexpr std::size_t kTouchOnEveryCoreBytes = std::size_t(64) << 20;

// Sizes an empty byte vector to n bytes: capacity first, then the advice and
// (for a large one) its pages faulted in on the pool's workers, then the
// size, whose value-initialisation then writes to pages that are already
// there.
// An empty vector's capacity for n bytes, advised as huge pages.
template <class Vector>
void ReserveFresh(Vector& bytes, std::size_t n) {
    bytes.clear();
    bytes.shrink_to_fit();
    bytes.reserve(n);
    if (n >= kHugePageBytes) AdviseHugePages(bytes.data(), n);
}

template <class Vector>
void SizeFresh(Vector& bytes, std::size_t n, ThreadPool& pool) {
    ReserveFresh(bytes, n);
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

// Sizes an empty byte vector to n bytes and fills it job by job: fill(j, at)
// writes the bytes [j x jobBytes, (j + 1) x jobBytes) (the last job fewer) at
// at.  For a large vector three things run at once: the pool's workers fault
// its pages in, a thread of its own value-initialises it behind them (the
// vector's resize, which a std::vector cannot skip), and the workers fill
// each job's bytes as soon as that thread has passed them.
template <class Vector, class Fill>
void SizeAndFill(Vector& bytes, std::size_t n, std::size_t jobBytes, ThreadPool& pool, Fill fill) {
    const std::size_t jobs = jobBytes == 0 ? 0 : (n + jobBytes - 1) / jobBytes;
    if (n < kTouchOnEveryCoreBytes) {
        SizeFresh(bytes, n, pool);
        char* const data = reinterpret_cast<char*>(bytes.data());
        pool.parallel({0, std::int32_t(jobs)}, [&](int j, const ThreadInformation&) {
            fill(std::size_t(j), data + std::size_t(j) * jobBytes);
        });
        return;
    }
    ReserveFresh(bytes, n);
    char* const data = reinterpret_cast<char*>(bytes.data());
    constexpr std::size_t kPiece = std::size_t(16) << 20;
    const std::size_t pieces = (n + kPiece - 1) / kPiece;
    // A piece is faulted in by whoever claims it first: a worker, or the
    // zeroing thread when it gets there before any worker.  So the zeroing
    // thread waits only for pieces a running job is faulting in, and the
    // fills only for it, whatever order the pool runs its jobs in, and even
    // when it stops early or never starts.
    enum : int { kFree, kClaimed, kTouched };
    std::vector<std::atomic<int>> pieceState(pieces);
    auto claim = [&](std::size_t piece) {
        int expected = kFree;
        return pieceState[piece].compare_exchange_strong(expected, kClaimed,
                                                         std::memory_order_acquire);
    };
    auto touch = [&](std::size_t piece) {
        TouchRange(data, piece * kPiece, std::min(n, (piece + 1) * kPiece));
    };
    std::atomic<std::size_t> sized{0};
    std::thread zeroing([&] {
        for (std::size_t p = 0; p < pieces; ++p) {
            if (claim(p)) {
                touch(p);
            } else {
                for (int state = pieceState[p].load(std::memory_order_acquire); state != kTouched;
                     state = pieceState[p].load(std::memory_order_acquire))
                    pieceState[p].wait(state, std::memory_order_acquire);
            }
            const std::size_t end = std::min(n, (p + 1) * kPiece);
            bytes.resize(end);
            sized.store(end, std::memory_order_release);
            sized.notify_all();
        }
    });
    struct Join {
        std::thread& thread;
        ~Join() { thread.join(); }
    } join{zeroing};
    pool.parallel({0, std::int32_t(pieces + jobs)}, [&](int i, const ThreadInformation&) {
        const std::size_t index = std::size_t(i);
        if (index < pieces) {
            if (!claim(index)) return;
            touch(index);
            pieceState[index].store(kTouched, std::memory_order_release);
            pieceState[index].notify_all();
            return;
        }
        const std::size_t job = index - pieces;
        const std::size_t end = std::min(n, (job + 1) * jobBytes);
        for (std::size_t now = sized.load(std::memory_order_acquire); now < end;
             now = sized.load(std::memory_order_acquire))
            sized.wait(now, std::memory_order_acquire);
        fill(job, data + job * jobBytes);
    });
}

}  // namespace Norwel::Imaging::Thread
