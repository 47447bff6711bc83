#include "bcf/sfs_item_stream.h"

#include "bcf/sfs_reader.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace Norwel::Imaging::Spectrum {

namespace {
// Automatic zlib/gzip header detection (32) with a 32 KiB window (15).
constexpr int kWindowBits = 47;
// zlib counts in 32-bit units; feed larger buffers in parts.
constexpr size_t kMaxStep = std::numeric_limits<uInt>::max();
// Bytes the blocks read ahead may hold, compressed and inflated (each
// counted at its declared block size): with the samples' 512 KiB blocks
// this never binds, with the largest blocks allowed it keeps a few ahead.
constexpr uint64_t kMaxReadAheadBytes = uint64_t(64) << 20;
// Small blocks go to the threads in batches, so that handing them over costs
// little beside inflating them: a batch ends at this many blocks, compressed
// bytes or bytes it may inflate to.  A block of the instruments (hundreds of
// KiB compressed) is a batch of its own.
constexpr size_t kBatchBlocks = 4096;
constexpr size_t kBatchCompressedBytes = 32 << 10;
constexpr uint64_t kBatchCharge = uint64_t(8) << 20;
// Deflate makes at most 1032 bytes of one compressed byte: what a block may
// inflate to is held at that when it is below the declared block size.
constexpr uint64_t kMaxInflateRatio = 1032;

// What a block of `length` compressed bytes may take, inflated and not.
uint64_t BlockCharge(uint64_t blockSize, uint64_t length) {
    return std::min(blockSize, kMaxInflateRatio * length + 1024) + length;
}
}  // namespace

// ----------------------------------------------------------- ZlibInflater

ZlibInflater::ZlibInflater() : stream_(new z_stream{}) {
    if (inflateInit2(stream_, kWindowBits) != Z_OK) {
        delete stream_;
        throw ZlibInflaterException();
    }
}

ZlibInflater::~ZlibInflater() {
    inflateEnd(stream_);
    delete stream_;
}

size_t ZlibInflater::Inflate(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize,
                             bool& full) {
    if (inflateReset(stream_) != Z_OK) {
        throw ZlibInflaterException();
    }
    if (inSize > kMaxStep) {
        throw ZlibInflaterDataException("Zlib: a compressed block of " + std::to_string(inSize) +
                                        " bytes is too large");
    }
    stream_->next_in = const_cast<Bytef*>(in);
    stream_->avail_in = static_cast<uInt>(inSize);
    return Run(out, outSize, full);
}

size_t ZlibInflater::Continue(uint8_t* out, size_t outSize, bool& full) {
    return Run(out, outSize, full);
}

size_t ZlibInflater::Run(uint8_t* out, size_t outSize, bool& full) {
    full = false;
    size_t written = 0;
    for (;;) {
        const size_t step = std::min(outSize - written, kMaxStep);
        stream_->next_out = out + written;
        stream_->avail_out = static_cast<uInt>(step);
        const int ret = inflate(stream_, Z_FINISH);
        written += step - stream_->avail_out;
        if (ret == Z_STREAM_END) {
            return written;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) {
            throw ZlibInflaterDataException(
                std::string("Zlib: compressed block does not inflate (") +
                (stream_->msg ? stream_->msg : zError(ret)) + ")");
        }
        if (written == outSize) {
            full = true;
            return written;
        }
        if (stream_->avail_in == 0) {
            throw ZlibInflaterDataException("Zlib: compressed block is truncated");
        }
        if (ret == Z_BUF_ERROR && stream_->avail_out != 0) {
            throw ZlibInflaterDataException("Zlib: compressed block does not inflate");
        }
    }
}

size_t InflateBlock(unsigned char* out, size_t outSize, const unsigned char* in, size_t inSize) {
    ZlibInflater inflater;
    bool full = false;
    const size_t n = inflater.Inflate(in, inSize, out, outSize, full);
    if (full) {
        unsigned char extra;
        if (inflater.Continue(&extra, 1, full) != 0) {
            throw ZlibInflaterDataException("Zlib: block inflates to more than " +
                                            std::to_string(outSize) + " bytes");
        }
    }
    return n;
}

// ------------------------------------------------------- SfsBlockPrefetch

// Inflates the blocks of a compressed item on stage threads ahead of the
// reader.  Only the reading thread touches the item's file and cursors; it
// hands the blocks' compressed bytes over in order, in batches of small
// blocks, so that the hand-over costs little beside the inflating, and takes
// the inflated blocks back one by one in the same order, with the error of
// each where it had one.  At most 2 batches per thread are ahead, and no
// more than kMaxReadAheadBytes of them (the first always).
class SfsBlockPrefetch {
public:
    SfsBlockPrefetch(SfsItem& item, Thread::StageThreads& stages, unsigned threads)
        : item_(item), depth_(2 * size_t(threads)) {
        workers_ = stages.Start(threads, [this](std::size_t) { Work(); });
    }
    ~SfsBlockPrefetch() { Stop(); }
    SfsBlockPrefetch(const SfsBlockPrefetch&) = delete;
    SfsBlockPrefetch& operator=(const SfsBlockPrefetch&) = delete;

    // Appends the next block's inflated bytes to out; false at the end.
    bool AppendNext(SfsBuffer& out) {
        if (!current_ || next_ >= current_->blocks.size()) {
            if (current_) {
                Keep(std::move(current_));
            }
            Submit();
            if (order_.empty()) {
                return false;
            }
            current_ = std::move(order_.front());
            order_.pop_front();
            next_ = 0;
            {
                std::unique_lock lock(mutex_);
                done_.wait(lock, [&] { return current_->done; });
            }
            held_ -= current_->charge;
        }
        if (next_ >= current_->ends.size()) {
            std::rethrow_exception(current_->error);  // this block failed
        }
        const size_t begin = next_ == 0 ? 0 : current_->ends[next_ - 1];
        const size_t end = current_->ends[next_];
        if (end != begin) {
            std::memcpy(out.Extend(end - begin), current_->inflated.Data() + begin, end - begin);
        }
        ++next_;
        return true;
    }

    bool AtEnd() const {
        return (!current_ || next_ >= current_->blocks.size()) && order_.empty() && item_.AtEnd();
    }

    // Reads no block more and ends the inflating; the blocks not handed out
    // yet, inflated or not, fail if they are asked for.
    void StopReadingAhead() {
        Stop();
        ended_ = true;
        const auto fail = [&](Slot& slot, size_t from) {
            if (from >= slot.blocks.size()) {
                return;
            }
            slot.ends.resize(std::min(slot.ends.size(), from));
            slot.error = std::make_exception_ptr(SfsItemStreamException(
                "SfsItemStream: block " + std::to_string(slot.blocks[from].index) +
                " of SFS item '" + item_.GetPath() + "' was not read: reading stopped"));
            slot.done = true;
        };
        if (current_) {
            fail(*current_, next_);
        }
        for (auto& slot : order_) {
            slot->inflated = SfsBuffer();
            fail(*slot, 0);
        }
    }

private:
    struct Block {
        uint32_t index = 0;
        size_t at = 0, length = 0;  // within the batch's compressed bytes
    };
    struct Slot {
        std::vector<uint8_t> compressed;
        std::vector<Block> blocks;
        SfsBuffer inflated;
        // Where each block inflated without error ends in `inflated`.
        std::vector<size_t> ends;
        std::exception_ptr error;
        bool done = false;
        // What it counts against the read-ahead bound while it is ahead.
        uint64_t charge = 0;
    };

    // Keeps a handed-out slot for reuse, without a compressed buffer larger
    // than the blocks' declared size.
    void Keep(std::unique_ptr<Slot> slot) {
        if (slot->compressed.capacity() >
            std::max(2 * size_t(item_.GetBlockSize()), kBatchCompressedBytes) + 4096) {
            std::vector<uint8_t>().swap(slot->compressed);
        }
        free_.push_back(std::move(slot));
    }

    std::unique_ptr<Slot> FreeSlot() {
        std::unique_ptr<Slot> slot;
        if (free_.empty()) {
            slot = std::make_unique<Slot>();
        } else {
            slot = std::move(free_.back());
            free_.pop_back();
        }
        slot->compressed.clear();
        slot->blocks.clear();
        slot->inflated.Clear();
        slot->ends.clear();
        slot->error = nullptr;
        slot->done = false;
        slot->charge = 0;
        return slot;
    }

    // Fills a batch with the next blocks; false when none was left.  A block
    // that cannot be read ends the item there; its error follows the batch.
    bool FillBatch(Slot& slot, std::exception_ptr& error) {
        const uint64_t blockSize = item_.GetBlockSize();
        try {
            do {
                const size_t at = slot.compressed.size();
                uint32_t index = 0, next = 0;
                if (!item_.ReadStoredBlock(slot.compressed, index, next)) {
                    ended_ = true;
                    break;
                }
                item_.PassStoredBlock(next);
                const size_t length = slot.compressed.size() - at;
                slot.blocks.push_back({index, at, length});
                slot.charge += BlockCharge(blockSize, length);
            } while (slot.blocks.size() < kBatchBlocks &&
                     slot.compressed.size() < kBatchCompressedBytes && slot.charge < kBatchCharge);
        } catch (...) {
            error = std::current_exception();
            ended_ = true;
        }
        return !slot.blocks.empty();
    }

    // Reads batches ahead until `depth_` are in flight.
    void Submit() {
        const uint64_t blockSize = item_.GetBlockSize();
        while (!ended_ && order_.size() < depth_ &&
               (order_.empty() || held_ + blockSize <= kMaxReadAheadBytes)) {
            std::unique_ptr<Slot> slot = FreeSlot();
            std::exception_ptr error;
            if (FillBatch(*slot, error)) {
                held_ += slot->charge;
                {
                    std::lock_guard lock(mutex_);
                    queue_.push_back(slot.get());
                }
                ready_.notify_one();
                order_.push_back(std::move(slot));
                slot = FreeSlot();
            }
            if (error) {
                slot->blocks.push_back({});
                slot->error = error;
                slot->done = true;
                order_.push_back(std::move(slot));
                return;
            }
            free_.push_back(std::move(slot));
        }
    }

    void Work() {
        std::unique_ptr<ZlibInflater> inflater;
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) {
                    return;
                }
                slot = queue_.front();
                queue_.pop_front();
            }
            size_t before = 0;
            try {
                if (!inflater) {
                    inflater = std::make_unique<ZlibInflater>();
                }
                for (const Block& block : slot->blocks) {
                    before = slot->inflated.Size();
                    if (stop_.load(std::memory_order_relaxed)) {
                        throw SfsItemStreamException(
                            "SfsItemStream: block " + std::to_string(block.index) +
                            " of SFS item '" + item_.GetPath() + "' was not read: reading stopped");
                    }
                    item_.InflateStoredBlock(*inflater, slot->compressed.data() + block.at,
                                             block.length, block.index, slot->inflated, &stop_);
                    slot->ends.push_back(slot->inflated.Size());
                }
            } catch (...) {
                // The blocks before the failing one keep their bytes.
                slot->inflated.Resize(before);
                slot->error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                slot->done = true;
            }
            done_.notify_all();
        }
    }

    void Stop() {
        stop_.store(true, std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        // Work keeps each block's error in its slot, so the loops end without one.
        workers_.Wait();
    }

    SfsItem& item_;
    const size_t depth_;
    // The reading thread's own: batches in item order, and slots to reuse.
    std::deque<std::unique_ptr<Slot>> order_;
    std::vector<std::unique_ptr<Slot>> free_;
    bool ended_ = false;
    // The batch being handed out, and its next block.
    std::unique_ptr<Slot> current_;
    size_t next_ = 0;
    // Charges of the batches in order_.
    uint64_t held_ = 0;
    // Set once no inflated block will be wanted: ends inflations under way.
    std::atomic<bool> stop_{false};
    // Shared with the workers.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable done_;
    std::deque<Slot*> queue_;
    bool stopping_ = false;
    Thread::StageThreads::Run workers_;
};

// ---------------------------------------------------------- SfsItemStream

SfsItemStream::SfsItemStream(SfsItem& item, Thread::StageLoan stages) : item_(item) {
    // Every stream reads its item from the start.
    item_.Rewind();
    if (!stages.None() && item_.IsCompressed() && item_.GetBlockCount() > 1) {
        prefetch_ = std::make_unique<SfsBlockPrefetch>(
            item_, stages.Threads(),
            unsigned(std::min<std::size_t>(stages.Count(), item_.GetBlockCount())));
    }
    Refill();
}

SfsItemStream::~SfsItemStream() = default;

void SfsItemStream::StopReadingAhead() {
    if (prefetch_) {
        prefetch_->StopReadingAhead();
    }
}

bool SfsItemStream::AtEnd() const {
    return Available() == 0 && (prefetch_ ? prefetch_->AtEnd() : item_.AtEnd());
}

bool SfsItemStream::Refill() {
    consumed_ += position_;
    buffer_.EraseFront(position_);
    position_ = 0;
    return prefetch_ ? prefetch_->AppendNext(buffer_) : item_.AppendNext(buffer_);
}

void SfsItemStream::Fill(size_t n) {
    while (Available() < n) {
        if (!Refill()) {
            ThrowPastEnd(n);
        }
    }
}

void SfsItemStream::Skip(size_t n) {
    while (Available() < n) {
        // Drop what is buffered instead of keeping it for a skip.
        n -= Available();
        position_ = buffer_.Size();
        if (!Refill()) {
            ThrowPastEnd(n);
        }
    }
    position_ += n;
}

void SfsItemStream::ThrowPastEnd(size_t n) const {
    std::string size = std::to_string(consumed_ + buffer_.Size()) + " bytes";
    if (item_.IsCompressed() && item_.GetBlockCount() == 0 && item_.GetSize() != 0) {
        // A compressed file reads only the items stored as compressed blocks.
        size += ": its " + std::to_string(item_.GetSize()) +
                " bytes are stored plain in a compressed file";
    }
    throw SfsItemStreamException("SfsItemStream: reading " + std::to_string(n) +
                                 " bytes at offset " + std::to_string(consumed_ + position_) +
                                 " runs past the end of SFS item '" + item_.GetPath() + "' (" +
                                 size + ")");
}

}  // namespace Norwel::Imaging::Spectrum
