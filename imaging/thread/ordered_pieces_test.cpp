// Pieces made on worker threads and taken in order by one consumer.

#include "imaging/thread/ordered_pieces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Norwel::Imaging::Thread {
namespace {

// Four workers and three slots: the maker flags any overlap on a slot or a worker, and tracks how
// many pieces were started but not yet released.
TEST(OrderedPieces, ComeInOrderWithNoMoreThanTheSlotsAhead) {
    constexpr std::int64_t kCount = 2000;
    constexpr std::size_t kWorkers = 4, kSlots = 3;
    std::vector<std::int64_t> held(kSlots, -1);
    std::atomic<std::int64_t> started{0}, released{0}, mostAhead{0};
    std::vector<std::atomic<bool>> busySlot(kSlots), busyWorker(kWorkers);
    std::atomic<bool> shared{false};
    StageThreads stages;
    OrderedPieces pieces(stages, kCount, kWorkers, kSlots,
                         [&](std::int64_t piece, std::size_t slot, std::size_t worker) {
                             if (busySlot[slot].exchange(true) || busyWorker[worker].exchange(true))
                                 shared = true;
                             // started counts the piece being made and released lags behind the
                             // consumer's held piece, so the difference can reach kSlots but not
                             // pass it.
                             const std::int64_t ahead = ++started - released;
                             std::int64_t most = mostAhead;
                             while (ahead > most && !mostAhead.compare_exchange_weak(most, ahead)) {
                             }
                             // Yielding on every seventh piece lets later pieces finish first, so
                             // the consumer's in-order wait is exercised.
                             if (piece % 7 == 0) std::this_thread::yield();
                             held[slot] = piece;
                             busyWorker[worker] = false;
                             busySlot[slot] = false;
                         });
    EXPECT_EQ(pieces.WorkerCount(), 3u);  // no more workers than slots
    for (std::int64_t i = 0; i < kCount; ++i) {
        const std::size_t slot = pieces.Next();
        // The slot Next returns must hold exactly piece i, written there by its maker.
        ASSERT_EQ(held[slot], i);
        ++released;
        pieces.Release();
    }
    EXPECT_FALSE(shared) << "two calls at once for one slot or one worker";
    // The piece the consumer holds counts among the slots.
    EXPECT_LE(mostAhead, std::int64_t(kSlots));
    EXPECT_THROW(pieces.Next(), std::logic_error);
}

TEST(OrderedPieces, WhatAMakerThrowsComesAtItsPiece) {
    StageThreads stages;
    OrderedPieces pieces(stages, 20, 4, 8, [](std::int64_t piece, std::size_t, std::size_t) {
        if (piece == 5 || piece == 9) throw std::runtime_error("piece " + std::to_string(piece));
    });
    // Pieces 0 to 4 come normally; piece 5's exception reaches the consumer at its turn, while
    // piece 9's, if made, stays in its slot and goes with the object.
    for (int i = 0; i < 5; ++i) {
        pieces.Next();
        pieces.Release();
    }
    try {
        pieces.Next();
        ADD_FAILURE() << "piece 5 came without its error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "piece 5");
    }
}

TEST(OrderedPieces, AConsumerThatLeavesEarlyStopsTheWorkers) {
    std::atomic<std::int64_t> made{0};
    {
        StageThreads stages;
        OrderedPieces pieces(stages, 1'000'000, 4, 4,
                             [&](std::int64_t, std::size_t, std::size_t) { ++made; });
        for (int i = 0; i < 3; ++i) {
            pieces.Next();
            pieces.Release();
        }
    }
    // After 3 releases, workers may claim only pieces below 3 + 4, so no more than 7 are made
    // before the destructor stops them.
    EXPECT_LE(made, 3 + 4);
}

TEST(OrderedPieces, NothingToMakeStartsNoThread) {
    bool called = false;
    StageThreads stages;
    OrderedPieces pieces(stages, 0, 8, 16,
                         [&](std::int64_t, std::size_t, std::size_t) { called = true; });
    // Count 0 returns from the constructor before any Start, so no stage thread exists and Next
    // finds no piece left.
    EXPECT_EQ(pieces.WorkerCount(), 0u);
    EXPECT_EQ(stages.ThreadCount(), 0u);
    EXPECT_THROW(pieces.Next(), std::logic_error);
    EXPECT_FALSE(called);
}

TEST(OrderedPieces, ReleaseWithoutAPieceAndTwoPiecesAtOnceAreRefused) {
    StageThreads stages;
    OrderedPieces pieces(stages, 3, 2, 2, [](std::int64_t, std::size_t, std::size_t) {});
    // Release before any Next, and a second Next while piece 0 is held, both throw logic_error
    // before changing any state.
    EXPECT_THROW(pieces.Release(), std::logic_error);
    pieces.Next();
    EXPECT_THROW(pieces.Next(), std::logic_error);
    pieces.Release();
}

}  // namespace
}  // namespace Norwel::Imaging::Thread
