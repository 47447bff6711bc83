/*
 * Decodes a pulse-data item's rows on stage threads while the calling thread walks the item in
 * order. Run copies whole rows with CopyPulseRow into pooled Batch objects and queues them. Each
 * worker pops a batch, replays its rows through a RowSource into its own sink, and returns the
 * batch to the free list, so no more than twice the thread count of batches exist at once. Outcome
 * keeps the failure of the lowest-numbered row, which both stops the reader and makes workers skip
 * later rows. A row over the held limit ends batching: once the workers are joined, that row and
 * every later one are decoded on the calling thread.
 */
#include "bcf/parallel_pulse_decoder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Norwel::Imaging::Spectrum {

namespace {

// Rows firstRow, firstRow + 1, and so on, laid end to end in bytes; row i spans from rowEnds[i -
// 1] (0 for the first row) to rowEnds[i].
struct alignas(64) Batch {
    int firstRow = 0;
    std::vector<unsigned char> bytes;
    // Where each row's bytes end.
    std::vector<std::size_t> rowEnds;
    // The failure the reader met right after the last row's bytes.
    std::exception_ptr cut;
};

// One row's bytes; when they run out, the failure the reader met there, or
// the rest of the row from the item.
class RowSource : public PulseDataSource {
public:
    // With rest null, running short with no cut is a logic error. The bytes from begin to end must
    // outlive this source.
    RowSource(const unsigned char* begin, const unsigned char* end, std::exception_ptr cut,
              PulseDataSource* rest = nullptr)
        : at_(begin), end_(end), cut_(std::move(cut)), rest_(rest) {}

    const unsigned char* Take(std::size_t n) override {
        // Too few held bytes: a cut batch rethrows what the reader met at that point, so the
        // worker reports the same exception the sequential decoder would have met at this Take.
        if (std::size_t(end_ - at_) < n) {
            if (cut_) std::rethrow_exception(cut_);
            if (!rest_) throw std::logic_error("a pulse row ends before its records");
            // With nothing held left, reads go straight to the item; DecodeHere relies on this for
            // the remainder of a long row.
            if (at_ == end_) return rest_->Take(n);
            // A span across the held bytes and the item (the copy stops
            // between spans, so this is only for safety).
            joined_.assign(at_, end_);
            // Example: 5 bytes held and n = 22 takes 17 more from rest; joined_ holds all 22 until
            // the next joining Take.
            const std::size_t held = joined_.size();
            const unsigned char* more = rest_->Take(n - held);
            joined_.insert(joined_.end(), more, more + (n - held));
            at_ = end_;
            return joined_.data();
        }
        const unsigned char* p = at_;
        at_ += n;
        return p;
    }

private:
    const unsigned char* at_;
    const unsigned char* end_;
    std::exception_ptr cut_;
    PulseDataSource* rest_;
    std::vector<unsigned char> joined_;
};

// The earliest row that went wrong, and how.
class Outcome {
public:
    // `error` null: a count did not fit.
    void Fail(int row, std::exception_ptr error) {
        // An equal or later row never replaces the earliest one. A null error for an earlier row
        // overwrites a stored exception, so Result then returns false, just as the sequential
        // decoder stops at that row's overflow.
        std::lock_guard lock(mutex_);
        if (row >= firstFailed_.load(std::memory_order_relaxed)) return;
        error_ = std::move(error);
        firstFailed_.store(row, std::memory_order_relaxed);
    }
    // Relaxed is enough because this only gates skipping and reading; the value is written under
    // the mutex in Fail and read under it in Result.
    int FirstFailedRow() const { return firstFailed_.load(std::memory_order_relaxed); }
    // What the sequential decoder would have given.
    bool Result() const {
        std::lock_guard lock(mutex_);
        if (error_) std::rethrow_exception(error_);
        // True only when no row failed; int max stands for none.
        return firstFailed_.load(std::memory_order_relaxed) == std::numeric_limits<int>::max();
    }

private:
    mutable std::mutex mutex_;
    std::atomic<int> firstFailed_{std::numeric_limits<int>::max()};
    std::exception_ptr error_;
};

template <typename T>
class Pipeline {
public:
    // Example: 4 threads allow 8 batches, each about batchBytes plus one row, which bounds the
    // memory in flight.
    Pipeline(const PulseRowShape& shape, unsigned threads, std::size_t batchBytes,
             std::size_t maxHeldRowBytes)
        : shape_(shape), batchBytes_(batchBytes), maxHeldRowBytes_(maxHeldRowBytes),
          maxBatches_(2 * std::size_t(threads)) {
        free_.reserve(maxBatches_);
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline() { Stop(); }

    // Starts one worker per sink, then reads rows in order. Returns true or false, or rethrows, as
    // Outcome::Result decides.
    bool Run(Thread::StageThreads& stages, PulseDataSource& source,
             std::vector<std::unique_ptr<SpectrumRowSink<T>>>& sinks) {
        workers_ = stages.Start(sinks.size(), [this, &sinks](std::size_t i) { Work(*sinks[i]); });
        int row = 0;
        const int lines = int(shape_.lines);
        std::vector<unsigned char> longRow;  // the start of a row too long to hold
        bool tooLong = false;
        // Reading stops at the last row, at a row at or after a failure already reported, or after
        // a too-long row.
        while (row < lines && row < outcome_.FirstFailedRow() && !tooLong) {
            std::unique_ptr<Batch> batch = NextFree();
            batch->firstRow = row;
            batch->bytes.clear();
            batch->rowEnds.clear();
            batch->cut = nullptr;
            // A batch takes rows while it is under batchBytes, so it can pass that size by one
            // row; a cut row ends the batch as its last row.
            while (row < lines && batch->bytes.size() < batchBytes_ && !batch->cut) {
                const std::size_t start = batch->bytes.size();
                try {
                    // The limit counts from this row's start, so a row longer than maxHeldRowBytes
                    // stops at a record boundary and returns false.
                    tooLong = !CopyPulseRow(source, batch->bytes, start + maxHeldRowBytes_);
                } catch (...) {
                    // CopyPulseRow has already appended the bytes it took, so the row still goes
                    // to a worker, which meets any corrupt record inside those bytes before the
                    // cut.
                    batch->cut = std::current_exception();
                }
                if (tooLong) {
                    // The partial row leaves the batch; row is not advanced, so the batch holds
                    // only the rows before it.
                    longRow.assign(batch->bytes.begin() + std::ptrdiff_t(start),
                                   batch->bytes.end());
                    batch->bytes.resize(start);
                    break;
                }
                // Also reached after a cut, so the cut row counts as read.
                batch->rowEnds.push_back(batch->bytes.size());
                ++row;
            }
            const bool cut = batch->cut != nullptr;
            // A batch with no rows, as when its first row was too long, goes back to the pool
            // instead of to a worker.
            if (batch->rowEnds.empty())
                Recycle(std::move(batch));
            else
                Push(std::move(batch));
            if (cut) break;
        }
        // EndOfData only when every row was copied.
        if (row == lines) source.EndOfData();
        // Joins the workers before the long row is decoded, so sinks[0] is no longer in use by its
        // worker.
        Stop();
        // Skipped when a worker already failed at an earlier row, since the sequential decoder
        // would have stopped there.
        if (tooLong && row < outcome_.FirstFailedRow()) DecodeHere(source, row, longRow, *sinks[0]);
        return outcome_.Result();
    }

private:
    // Blocks the reader while every permitted batch is in flight, and reuses a free batch before
    // making a new one.
    std::unique_ptr<Batch> NextFree() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return !free_.empty() || made_ < maxBatches_; });
        if (!free_.empty()) {
            std::unique_ptr<Batch> batch = std::move(free_.back());
            free_.pop_back();
            return batch;
        }
        ++made_;
        lock.unlock();
        auto batch = std::make_unique<Batch>();
        // A quarter over batchBytes leaves room for the row that carries a batch past its size;
        // for example, 256 KiB reserves 320 KiB.
        batch->bytes.reserve(batchBytes_ + (batchBytes_ >> 2));
        return batch;
    }

    void Push(std::unique_ptr<Batch> batch) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(batch));
        }
        ready_.notify_one();
    }

    // The next batch, or null once the queue is closed and empty.
    std::unique_ptr<Batch> Pop() {
        std::unique_lock lock(mutex_);
        // closed_ is set only by Stop, and null comes only from an empty queue, so batches queued
        // before closing are still decoded.
        ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return nullptr;
        std::unique_ptr<Batch> batch = std::move(queue_.front());
        queue_.pop_front();
        return batch;
    }

    void Recycle(std::unique_ptr<Batch> batch) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(std::move(batch));  // reserved for every batch made
        }
        room_.notify_one();
    }

    void Work(SpectrumRowSink<T>& sink) {
        while (std::unique_ptr<Batch> batch = Pop()) {
            std::size_t begin = 0;
            for (std::size_t i = 0; i < batch->rowEnds.size(); ++i) {
                // Rows in a batch are consecutive, so each row's number is firstRow plus its
                // index.
                const int row = batch->firstRow + int(i);
                const std::size_t end = batch->rowEnds[i];
                // Rows after one that went wrong do not count; a sink that
                // failed is never used again, as every later row is after.
                if (row < outcome_.FirstFailedRow()) {
                    const bool last = i + 1 == batch->rowEnds.size();
                    // Only a batch's last row can be cut, so only that row carries the exception.
                    RowSource rowBytes(batch->bytes.data() + begin, batch->bytes.data() + end,
                                       last ? batch->cut : nullptr);
                    try {
                        if (!DecodePulseRow(rowBytes, row, shape_, sink))
                            outcome_.Fail(row, nullptr);
                    } catch (...) {
                        outcome_.Fail(row, std::current_exception());
                    }
                }
                begin = end;
            }
            // Recycled even when its rows were skipped, which frees room for the reader.
            Recycle(std::move(batch));
        }
    }

    // Row `row`, begun in `held`, and every row after it, on this thread
    // once the workers are done (the sink's thread among them).
    void DecodeHere(PulseDataSource& source, int row, const std::vector<unsigned char>& held,
                    SpectrumRowSink<T>& sink) {
        const int lines = int(shape_.lines);
        try {
            // Reads the held bytes, then the item from exactly where CopyPulseRow stopped.
            RowSource first(held.data(), held.data() + held.size(), nullptr, &source);
            if (!DecodePulseRow(first, row, shape_, sink)) return outcome_.Fail(row, nullptr);
            // Later rows come straight from the item on the same sink.
            for (++row; row < lines; ++row)
                if (!DecodePulseRow(source, row, shape_, sink)) return outcome_.Fail(row, nullptr);
            source.EndOfData();
        } catch (...) {
            // row is the one that threw, since the loop advances it before each decode.
            outcome_.Fail(row, std::current_exception());
        }
    }

    // Also called from the destructor, so the workers are joined even when Run leaves by an
    // exception.
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        // Work keeps what a row throws for the outcome, so the loops end without one.
        workers_.Wait();
    }

    const PulseRowShape shape_;
    const std::size_t batchBytes_;
    const std::size_t maxHeldRowBytes_;
    const std::size_t maxBatches_;
    Outcome outcome_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::unique_ptr<Batch>> queue_;
    std::vector<std::unique_ptr<Batch>> free_;
    // Batches created so far; never above maxBatches_. Guarded by mutex_, like closed_, queue_ and
    // free_.
    std::size_t made_ = 0;
    bool closed_ = false;
    Thread::StageThreads::Run workers_;
};

}  // namespace

// The header is read and BeginImage is called on the calling thread before any worker starts, in
// the same order as DecodePulseData.
template <typename T>
bool DecodePulseDataInParallel(PulseDataSource& source, const BcfSpectrumSizes& sizes,
                               SpectrumRowSinks<T>& sinks, Thread::StageLoan stages,
                               std::size_t batchBytes, std::size_t maxHeldRowBytes) {
    const PulseRowShape shape = ReadPulseDataHeader(source, sizes);
    sinks.BeginImage();
    SkipPulseDataHeader(source);
    stages = stages.AtMost(shape.lines);
    // With no stages, or with a sink that takes rows in order, decoding is the sequential loop on
    // one sink.
    if (stages.None() || !sinks.RowsInParallel()) {
        const std::unique_ptr<SpectrumRowSink<T>> sink = sinks.NewSink();
        for (int row = 0; row < int(shape.lines); ++row)
            if (!DecodePulseRow(source, row, shape, *sink)) return false;
        source.EndOfData();
        return true;
    }
    const unsigned threads = unsigned(stages.Count());
    std::vector<std::unique_ptr<SpectrumRowSink<T>>> threadSinks;
    for (unsigned i = 0; i < threads; ++i) threadSinks.push_back(sinks.NewSink());
    // Declared after the sinks: its workers are joined before the sinks go.
    Pipeline<T> pipeline(shape, threads, std::max<std::size_t>(batchBytes, 1), maxHeldRowBytes);
    return pipeline.Run(stages.Threads(), source, threadSinks);
}

// Instantiated here for 8-, 16- and 32-bit elements.
#define NORWEL_PARALLEL_PULSE_DECODER(T)                                                           \
    template bool DecodePulseDataInParallel<T>(PulseDataSource&, const BcfSpectrumSizes&,          \
                                               SpectrumRowSinks<T>&, Thread::StageLoan,            \
                                               std::size_t, std::size_t);
NORWEL_PARALLEL_PULSE_DECODER(unsigned char)
NORWEL_PARALLEL_PULSE_DECODER(unsigned short)
NORWEL_PARALLEL_PULSE_DECODER(unsigned int)
#undef NORWEL_PARALLEL_PULSE_DECODER

}  // namespace Norwel::Imaging::Spectrum
