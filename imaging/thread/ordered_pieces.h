#pragma once
// Numbered pieces of work made on worker threads ahead of one consumer, which
// takes them in their order.  Each piece is made into one of a fixed number of
// slots, the slot count bounding what is held ahead; the caller owns what the
// slots and workers hold and indexes it by the numbers it is given.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "imaging/thread/stage_threads.h"

namespace Norwel::Imaging::Thread {

class OrderedPieces {
public:
    // Makes piece `piece` into slot `slot` on worker `worker` (both from 0).
    // Calls run concurrently, never two for the same slot or the same worker.
    using Maker = std::function<void(std::int64_t piece, std::size_t slot, std::size_t worker)>;

    // Runs min(workers, slots, count) makers (at least one when count > 0)
    // on the job's stage threads and lets them make pieces 0 to count - 1, at
    // most `slots` of them ahead of the consumer.
    OrderedPieces(StageThreads& threads, std::int64_t count, std::size_t workers, std::size_t slots,
                  Maker make);
    // Stops the workers and waits for them; pieces not taken are dropped.
    ~OrderedPieces();
    OrderedPieces(const OrderedPieces&) = delete;
    OrderedPieces& operator=(const OrderedPieces&) = delete;

    // Waits for the next piece in order and returns its slot; what its maker
    // threw is thrown here instead.  Throws std::logic_error past the last
    // piece or while the previous piece has not been released.
    std::size_t Next();
    // The consumer is done with the slot Next returned; it may be made again.
    void Release();

    std::size_t WorkerCount() const { return workers_.Size(); }

private:
    struct Slot {
        std::int64_t piece = -1;  // the piece it holds once made
        std::exception_ptr error;
    };

    void Work(std::size_t worker);
    void Stop() noexcept;

    const std::int64_t count_;
    const Maker make_;
    std::mutex mutex_;
    std::condition_variable made_;      // a slot was made
    std::condition_variable released_;  // a slot was released, or stop
    std::vector<Slot> slots_;
    std::int64_t claimed_ = 0;   // pieces handed to workers
    std::int64_t consumed_ = 0;  // pieces released by the consumer
    bool taken_ = false;         // Next returned a piece not yet released
    bool stop_ = false;
    StageThreads::Run workers_;  // last: its loops end before the rest goes
};

}  // namespace Norwel::Imaging::Thread
