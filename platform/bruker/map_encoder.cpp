/*
 * Runs a pool of worker threads that encode pixel records in batches while the caller keeps adding
 * pixels, then regroups the finished records by line. Add collects pixels into the batch being
 * filled, and Submit queues a full batch by its index, blocking while maxQueued_ batches are
 * pending. A worker takes an index, encodes that batch into the batch's own byte buffer and frees
 * its inputs. Finish waits until nothing is pending, then builds per-line lists of (batch, record)
 * in column order, which AppendLine hands out as views. mutex_ guards queue_, pending_, stop_,
 * failed_ and batches_; wake_ wakes workers, done_ wakes Submit and Finish.
 */
#include "platform/bruker/map_encoder.h"

#include <algorithm>
#include <system_error>

namespace Norwel::Bruker {

MapEncoder::MapEncoder(std::uint32_t height, unsigned workers)
    : filling_(std::make_unique<Batch>()), lines_(height) {
    // Zero workers still gives one thread. The queue limit scales with the count: 4 workers allow
    // 16 pending batches, and that includes the batches being encoded.
    const unsigned count = std::max(workers, 1u);
    maxQueued_ = 4 * std::size_t(count);
    try {
        workers_.reserve(count);
        // Each thread starts at once and sleeps on wake_ until a batch index is queued or stop_ is
        // set.
        for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error& e) {
        // The threads that did start end before the encoder is given up.
        Stop();
        // Keeps the original error code but gives the message the header documents.
        throw std::system_error(e.code(), "cannot start a thread");
    } catch (...) {
        Stop();
        throw;
    }
}

MapEncoder::~MapEncoder() { Stop(); }

// A worker waiting on wake_ sees stop_ and returns. A worker in the middle of a batch finishes it
// and then returns at its next wait. Queued indices are cleared, so those batches are never
// encoded; batches_ still owns them until destruction. Clearing workers_ leaves nothing to join if
// Stop runs again.
void MapEncoder::Stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
}

void MapEncoder::Add(std::uint32_t x, std::uint32_t y, const std::uint32_t* channels,
                     const std::uint32_t* values, std::uint32_t n) {
    Batch& b = *filling_;
    // Pixels share flat arrays; each pixel records where its run starts. For example, a first
    // pixel with 3 channels gets first 0 and the next pixel starts at 3. No lock is needed because
    // only the calling thread touches filling_ until Submit moves it.
    const std::uint32_t first = std::uint32_t(b.channels.size());
    b.channels.insert(b.channels.end(), channels, channels + n);
    b.values.insert(b.values.end(), values, values + n);
    b.pixels.push_back({x, y, first, n});
    if (b.pixels.size() >= kBatchPixels) Submit();
}

void MapEncoder::Submit() {
    std::unique_lock lock(mutex_);
    // Waiting also ends once a worker has failed, so the caller never blocks on a pool that has
    // given up.
    done_.wait(lock, [this] { return pending_ < maxQueued_ || failed_; });
    // Only the index is queued. A worker keeps a Batch pointer outside the lock, and that pointer
    // survives batches_ regrowing here because each Batch is held by its own unique_ptr.
    batches_.push_back(std::move(filling_));
    queue_.push_back(std::uint32_t(batches_.size() - 1));
    ++pending_;
    lock.unlock();
    wake_.notify_one();
    filling_ = std::make_unique<Batch>();
}

void MapEncoder::Work() {
    // Each worker owns its encoder, since Encode keeps planning state in the encoder between
    // calls.
    PixelEncoder encoder;
    while (true) {
        Batch* batch = nullptr;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // stop_ is tested before the queue, so a stop wins over batches still waiting.
            if (stop_) return;
            batch = batches_[queue_.front()].get();
            queue_.pop_front();
        }
        bool ok = true;
        try {
            // Room for the largest records these pixels can make, so that
            // the bytes never regrow while they are encoded.
            std::size_t bound = 0;
            for (const auto& p : batch->pixels)
                bound += PixelEncoder::SizeBound(batch->channels.data() + p.first,
                                                 batch->values.data() + p.first, p.count);
            batch->bytes.reserve(bound);
            batch->records.reserve(batch->pixels.size());
            for (const auto& p : batch->pixels) {
                // Records keep offsets rather than pointers, so they stay valid wherever bytes
                // ends up.
                const std::size_t at = batch->bytes.size();
                const std::size_t size =
                    encoder.Encode(p.x, batch->channels.data() + p.first,
                                   batch->values.data() + p.first, p.count, batch->bytes);
                batch->records.push_back({p.y, {p.x, std::uint32_t(at), std::uint32_t(size)}});
                batch->largest = std::max(batch->largest, size);
            }
        } catch (...) {
            // One failing batch fails the whole encoder; Finish then returns false.
            ok = false;
        }
        // Swapping with empty vectors releases the inputs' memory, which clear would keep. This is
        // done after a failure as well.
        std::vector<std::uint32_t>().swap(batch->channels);
        std::vector<std::uint32_t>().swap(batch->values);
        {
            std::lock_guard lock(mutex_);
            --pending_;
            failed_ = failed_ || !ok;
        }
        // Both Submit and Finish may be waiting on done_, so every waiter is woken.
        done_.notify_all();
    }
}

bool MapEncoder::Finish() {
    if (!filling_->pixels.empty()) Submit();
    {
        std::unique_lock lock(mutex_);
        // Taking the mutex after pending_ reaches zero makes every worker's writes to its batch
        // visible here.
        done_.wait(lock, [this] { return pending_ == 0; });
        if (failed_) return false;
    }
    // Clearing first lets a repeated Finish rebuild the lines instead of adding duplicates.
    for (auto& line : lines_) line.clear();
    largest_ = 0;
    for (std::uint32_t b = 0; b < batches_.size(); ++b) {
        largest_ = std::max(largest_, batches_[b]->largest);
        for (const auto& [y, record] : batches_[b]->records) lines_[y].push_back({b, record});
    }
    // Lines get records in fill order, so a line whose columns arrived as 2, 1, 0 is sorted to 0,
    // 1, 2. A line that arrived in order skips the sort.
    for (auto& line : lines_)
        if (!std::is_sorted(line.begin(), line.end(),
                            [](const Place& a, const Place& b) { return a.record.x < b.record.x; }))
            std::sort(line.begin(), line.end(),
                      [](const Place& a, const Place& b) { return a.record.x < b.record.x; });
    return true;
}

void MapEncoder::AppendLine(std::uint32_t y, ItemBytes& out) const {
    for (const Place& p : lines_[y]) {
        const auto& bytes = batches_[p.batch]->bytes;
        // Tagging each view with its batch buffer's start lets records that lie one after another
        // in one batch join into a single piece, while records of different batches stay separate
        // pieces.
        out.AppendView(bytes.data() + p.record.offset, p.record.size, bytes.data());
    }
}

}  // namespace Norwel::Bruker
