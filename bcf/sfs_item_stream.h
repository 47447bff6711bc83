#pragma once
// Sequential reads over one item of an SFS container, in either storage mode,
// and the zlib inflater of its compressed blocks.

#include "bcf/bcf_exceptions.h"
#include "bcf/sfs_buffer.h"
#include "imaging/thread/stage_threads.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

struct z_stream_s;

namespace Norwel::Imaging::Spectrum {

class SfsItem;

// One zlib stream, reused from block to block (window bits 47: zlib or gzip
// header detected, 32 KiB window).
class ZlibInflater {
public:
    ZlibInflater();  // ZlibInflaterException "Zlib: could not initialize inflate"
    ~ZlibInflater();
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;

    // Inflates one complete stream into out[0, outSize); returns the bytes
    // written.  Sets full when out filled up before the stream ended.
    // Throws ZlibInflaterDataException for corrupt or truncated data.
    size_t Inflate(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize, bool& full);
    // Continues the stream begun by Inflate into more output space.
    size_t Continue(uint8_t* out, size_t outSize, bool& full);

private:
    size_t Run(uint8_t* out, size_t outSize, bool& full);

    z_stream_s* stream_;
};

// Inflates one block in a single call: the bytes written; throws
// ZlibInflaterDataException when the data is corrupt, truncated or needs more
// than outSize bytes.
size_t InflateBlock(unsigned char* out, size_t outSize, const unsigned char* in, size_t inSize);

class SfsBlockPrefetch;

// Buffered sequential reader of one item (plain chunks or inflated blocks).
// Starts at the item's beginning; a read past the item's end throws
// SfsItemStreamException.  Given stage threads, the blocks of a compressed
// item are inflated on as many of them ahead of the reads; the bytes and
// errors are the same, in the same order.
class SfsItemStream {
public:
    explicit SfsItemStream(SfsItem& item, Thread::StageLoan stages = {});
    ~SfsItemStream();
    SfsItemStream(const SfsItemStream&) = delete;
    SfsItemStream& operator=(const SfsItemStream&) = delete;

    uint16_t ReadU16() {
        uint16_t v;
        std::memcpy(&v, ReadBytes(2), 2);
        return v;
    }
    uint32_t ReadU32() {
        uint32_t v;
        std::memcpy(&v, ReadBytes(4), 4);
        return v;
    }
    // n contiguous bytes, valid until the next call on the stream.
    const uint8_t* ReadBytes(size_t n) {
        if (buffer_.Size() - position_ < n) {
            Fill(n);
        }
        const uint8_t* p = buffer_.Data() + position_;
        position_ += n;
        return p;
    }
    void Skip(size_t n);

    // Once the caller needs nothing past what it has read: no block more is
    // read ahead and inflations under way end (a later read past the bytes
    // already buffered fails).  Without read-ahead, nothing to do.
    void StopReadingAhead();

    // Bytes buffered and not yet consumed.
    size_t Available() const { return buffer_.Size() - position_; }
    // True when every byte of the item has been consumed.
    bool AtEnd() const;

private:
    // Refills until n bytes are available after the position.
    void Fill(size_t n);
    // Appends the item's next piece after dropping the consumed bytes; false at the end.
    bool Refill();
    [[noreturn]] void ThrowPastEnd(size_t n) const;

    SfsItem& item_;
    std::unique_ptr<SfsBlockPrefetch> prefetch_;
    SfsBuffer buffer_;
    size_t position_ = 0;
    // Bytes dropped from the front of the buffer so far.
    uint64_t consumed_ = 0;
};

}  // namespace Norwel::Imaging::Spectrum
