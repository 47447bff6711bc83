/*
 * Runs a range's indices in order on the caller as worker 0, checking progress and cancellation
 * after each job.
 */
#include "imaging/thread/thread_pool.h"

namespace Norwel::Imaging::Thread {

void SingleThreadedPool::parallel(IndexRange range, Job job) {
    const ThreadInformation info{0};
    if (range.begin >= range.end) return;
    // Counted in double, so end minus begin cannot overflow int32.
    const double count = double(range.end) - double(range.begin);
    for (std::int64_t i = range.begin; i < range.end; ++i) {
        job(int(i), info);
        if (reporter_) {
            reporter_->ReportProgress(double(i - range.begin + 1) / count);
            if (reporter_->IsCancelled()) return;
        }
    }
}

}  // namespace Norwel::Imaging::Thread
