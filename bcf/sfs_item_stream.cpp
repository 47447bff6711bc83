#include "bcf/sfs_item_stream.h"

#include "bcf/sfs_reader.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

namespace Norwel::Imaging::Spectrum {

namespace {
// Automatic zlib/gzip header detection (32) with a 32 KiB window (15).
constexpr int kWindowBits = 47;
// zlib counts in 32-bit units; feed larger buffers in parts.
constexpr size_t kMaxStep = std::numeric_limits<uInt>::max();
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

// ---------------------------------------------------------- SfsItemStream

SfsItemStream::SfsItemStream(SfsItem& item) : item_(item) {
    // Every stream reads its item from the start.
    item_.Rewind();
    Refill();
}

bool SfsItemStream::AtEnd() const { return Available() == 0 && item_.AtEnd(); }

bool SfsItemStream::Refill() {
    consumed_ += position_;
    buffer_.EraseFront(position_);
    position_ = 0;
    return item_.AppendNext(buffer_);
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
    throw SfsItemStreamException("SfsItemStream: reading " + std::to_string(n) +
                                 " bytes at offset " + std::to_string(consumed_ + position_) +
                                 " runs past the end of SFS item '" + item_.GetPath() + "' (" +
                                 std::to_string(consumed_ + buffer_.Size()) + " bytes)");
}

}  // namespace Norwel::Imaging::Spectrum
