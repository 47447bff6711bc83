#include "acquisition_server/status_queue.h"

#include <algorithm>

namespace Norwel::Dorvane {

StatusQueue::StatusQueue(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

bool StatusQueue::Push(GATAN::SI_STATUSEnum status) {
    std::lock_guard lock(mutex_);
    const bool wasEmpty = held_.empty();
    if (held_.size() >= limit_) {
        // The oldest event that a later one of the same status supersedes; the
        // oldest of all when each status is held once.
        auto giving = held_.begin();
        for (auto at = held_.begin(); at != held_.end(); ++at) {
            if (*at == status || std::find(at + 1, held_.end(), *at) != held_.end()) {
                giving = at;
                break;
            }
        }
        lastDropped_ = *giving;
        held_.erase(giving);
        ++dropped_;
    }
    held_.push_back(status);
    return wasEmpty;
}

StatusQueue::Batch StatusQueue::TakeAll() {
    std::lock_guard lock(mutex_);
    Batch batch;
    batch.statuses.assign(held_.begin(), held_.end());
    batch.dropped = dropped_;
    batch.lastDropped = lastDropped_;
    held_.clear();
    dropped_ = 0;
    return batch;
}

}  // namespace Norwel::Dorvane
