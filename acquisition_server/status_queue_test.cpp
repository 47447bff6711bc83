/*
 * Checks the bounded status queue through tables of pushes written as digit strings, comparing
 * what TakeAll returns with the statuses kept, the number dropped and the last dropped, and then
 * that taking empties the queue and resets the count.
 */
#include "acquisition_server/status_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Norwel::Dorvane::StatusQueue;

// Statuses as digits: "0" stopped, "1" paused, "2" acquiring.
std::vector<GATAN::SI_STATUSEnum> Statuses(const std::string& digits) {
    // Each digit is cast straight to the enum, so "2120" gives four statuses with the values 2, 1,
    // 2 and 0.
    std::vector<GATAN::SI_STATUSEnum> statuses;
    for (const char digit : digits)
        statuses.push_back(static_cast<GATAN::SI_STATUSEnum>(digit - '0'));
    return statuses;
}

// head, then `times` x repeated, then tail.
std::string Burst(const char* head, char repeated, std::size_t times, const char* tail) {
    // Burst("2", '1', 3, "12") gives "211112".
    std::string digits(head);
    digits.append(times, repeated);
    return digits.append(tail);
}

// Trace of the alternating burst with a limit of 4: the ten 1s leave 0,1,1,1 with 7 dropped, and
// each of the ten later pushes drops one more, ending at 0,1,2,1 with 17 dropped and the last drop
// a 2.
TEST(StatusQueue, FullQueueDropsTheOldestSupersededEvent) {
    const struct {
        const char* name;
        std::size_t limit;
        std::string pushed;
        std::string held;
        std::uint64_t dropped;
        int lastDropped;
    } cases[] = {
        {"below the limit", 4, "2120", "2120", 0, 0},
        {"the oldest superseded by the newcomer", 4, "21212", "1212", 1, 2},
        {"the oldest superseded by a held one", 4, "21211", "1211", 1, 2},
        {"a status held once stays", 3, "2110", "210", 1, 1},
        {"a long burst keeps the latest of each", 3, Burst("2", '1', 5000, "12"), "112", 5000, 2},
        {"the stop before an alternating burst stays", 4, Burst("0", '1', 10, "2121212121"), "0121",
         17, 2},
        {"a limit of one holds the latest", 1, "2120", "0", 3, 2},
        {"a limit of 0 holds one", 0, "21", "1", 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusQueue queue(c.limit);
        std::size_t wakeUps = 0;
        // Only the first push meets an empty queue; after that the queue always holds at least one
        // event, so each case expects exactly one wake-up.
        for (const auto status : Statuses(c.pushed)) wakeUps += queue.Push(status) ? 1 : 0;
        EXPECT_EQ(wakeUps, 1u) << "only the first event into an empty queue wakes the worker";
        const StatusQueue::Batch batch = queue.TakeAll();
        EXPECT_EQ(batch.statuses, Statuses(c.held));
        EXPECT_EQ(batch.dropped, c.dropped);
        // lastDropped means something only once an event has given way.
        if (c.dropped > 0) {
            EXPECT_EQ(batch.lastDropped, c.lastDropped);
        }
        // Taken: empty, the count starts again, and the next event wakes the worker.
        EXPECT_TRUE(queue.TakeAll().statuses.empty());
        // The TakeAll just before left the queue empty, so this push must ask to wake the worker
        // again.
        EXPECT_TRUE(queue.Push(GATAN::SI_STATUS_ACQUIRING));
        EXPECT_EQ(queue.TakeAll().dropped, 0u);
    }
}

}  // namespace
