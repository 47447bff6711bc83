/*
 * Runs a bounded producer pool for one ordered consumer. The constructor starts Work loops on
 * stage threads; each loop claims the next piece number under mutex_, makes it into slot piece %
 * slots, then records the piece in that slot. Next waits until the consumer's next number shows in
 * its slot, and Release frees that slot so one more piece may be claimed. claimed_ and consumed_,
 * shared under mutex_, keep workers at most slots pieces ahead. Stop, run by the destructor, wakes
 * every worker and waits for them.
 */
#include "imaging/thread/ordered_pieces.h"

#include <algorithm>
#include <stdexcept>

namespace Norwel::Imaging::Thread {

OrderedPieces::OrderedPieces(StageThreads& threads, std::int64_t count, std::size_t workers,
                             std::size_t slots, Maker make)
    : count_(std::max<std::int64_t>(count, 0)), make_(std::move(make)),
      slots_(std::max<std::size_t>(slots, 1)) {
    if (count_ == 0) return;
    // With workers 4, slots 3 and count 2000 this starts 3 makers; workers 0 still starts one, and
    // count 2 caps it at 2.
    const std::size_t makers = std::size_t(std::clamp<std::int64_t>(
        std::int64_t(std::min<std::size_t>(workers, slots_.size())), 1, count_));
    workers_ = threads.Start(makers, [this](std::size_t w) { Work(w); });
}

OrderedPieces::~OrderedPieces() { Stop(); }

void OrderedPieces::Stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        // stop_ is set under the lock so that a worker between its check and its wait cannot miss
        // the wakeup.
        stop_ = true;
    }
    released_.notify_all();
    // Work catches what a maker throws, so the loops end without an error.
    workers_.Wait();
}

void OrderedPieces::Work(std::size_t worker) {
    const auto slotCount = std::int64_t(slots_.size());
    for (;;) {
        std::int64_t piece = 0;
        {
            std::unique_lock lock(mutex_);
            released_.wait(lock, [&] {
                // The third test lets a worker claim a piece only while fewer than slots pieces
                // are claimed but unreleased: with 3 slots and 5 consumed, pieces up to 7.
                return stop_ || claimed_ >= count_ || claimed_ < consumed_ + slotCount;
            });
            if (stop_ || claimed_ >= count_) return;
            piece = claimed_++;
        }
        // The slot is this worker's alone: the consumer released its last
        // piece and no other claimed piece maps to it.
        const auto slot = std::size_t(piece % slotCount);
        std::exception_ptr error;
        try {
            make_(piece, slot, worker);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            slots_[slot].error = std::move(error);
            slots_[slot].piece = piece;
        }
        made_.notify_one();  // only the consumer waits for it
    }
}

std::size_t OrderedPieces::Next() {
    std::unique_lock lock(mutex_);
    if (taken_) throw std::logic_error("OrderedPieces: the previous piece was not released");
    if (consumed_ >= count_) throw std::logic_error("OrderedPieces: no piece left");
    const std::int64_t piece = consumed_;
    const auto slot = std::size_t(piece % std::int64_t(slots_.size()));
    made_.wait(lock, [&] { return slots_[slot].piece == piece; });
    // taken_ is set before an error is rethrown, so the consumer must Release a failed piece too
    // before calling Next again.
    taken_ = true;
    if (std::exception_ptr error = std::move(slots_[slot].error)) {
        slots_[slot].error = nullptr;
        std::rethrow_exception(error);
    }
    return slot;
}

void OrderedPieces::Release() {
    {
        std::lock_guard lock(mutex_);
        if (!taken_) throw std::logic_error("OrderedPieces: no piece taken");
        taken_ = false;
        ++consumed_;
    }
    released_.notify_one();  // one slot for one worker
}

}  // namespace Norwel::Imaging::Thread
