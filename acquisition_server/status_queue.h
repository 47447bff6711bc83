#pragma once
// Status events on their way from the threads that deliver them to the
// command worker, which sends them between commands.  The queue is bounded:
// when it is full, the oldest event that a later one of the same status
// supersedes gives way (the newcomer included), so the latest event of each
// status is kept, and the order of those kept too.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/gatan/si_status.h"

namespace Norwel::Dorvane {

class StatusQueue {
public:
    explicit StatusQueue(std::size_t limit);

    // Safe on any thread.  True when the queue was empty, so the worker must be woken.
    bool Push(GATAN::SI_STATUSEnum status);

    struct Batch {
        std::vector<GATAN::SI_STATUSEnum> statuses;  // oldest first
        std::uint64_t dropped = 0;                   // events that gave way since the last take
        GATAN::SI_STATUSEnum lastDropped = GATAN::SI_STATUS_STOPPED;
    };
    // Everything held, and what gave way since the last call; the queue is then empty.
    Batch TakeAll();

private:
    std::mutex mutex_;
    std::size_t limit_;
    std::deque<GATAN::SI_STATUSEnum> held_;
    std::uint64_t dropped_ = 0;
    GATAN::SI_STATUSEnum lastDropped_ = GATAN::SI_STATUS_STOPPED;
};

}  // namespace Norwel::Dorvane
