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

ZlibInflater::ZlibInflater() : m_stream(new z_stream{})
{
    if (inflateInit2(m_stream, kWindowBits) != Z_OK) {
        delete m_stream;
        throw ZlibInflaterException();
    }
}

ZlibInflater::~ZlibInflater()
{
    inflateEnd(m_stream);
    delete m_stream;
}

size_t ZlibInflater::Inflate(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize, bool& full)
{
    if (inflateReset(m_stream) != Z_OK) {
        throw ZlibInflaterException();
    }
    if (inSize > kMaxStep) {
        throw ZlibInflaterDataException("Zlib: a compressed block of " + std::to_string(inSize) +
                                        " bytes is too large");
    }
    m_stream->next_in = const_cast<Bytef*>(in);
    m_stream->avail_in = static_cast<uInt>(inSize);
    return Run(out, outSize, full);
}

size_t ZlibInflater::Continue(uint8_t* out, size_t outSize, bool& full) { return Run(out, outSize, full); }

size_t ZlibInflater::Run(uint8_t* out, size_t outSize, bool& full)
{
    full = false;
    size_t written = 0;
    for (;;) {
        const size_t step = std::min(outSize - written, kMaxStep);
        m_stream->next_out = out + written;
        m_stream->avail_out = static_cast<uInt>(step);
        const int ret = inflate(m_stream, Z_FINISH);
        written += step - m_stream->avail_out;
        if (ret == Z_STREAM_END) {
            return written;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) {
            throw ZlibInflaterDataException(std::string("Zlib: compressed block does not inflate (") +
                                            (m_stream->msg ? m_stream->msg : zError(ret)) + ")");
        }
        if (written == outSize) {
            full = true;
            return written;
        }
        if (m_stream->avail_in == 0) {
            throw ZlibInflaterDataException("Zlib: compressed block is truncated");
        }
        if (ret == Z_BUF_ERROR && m_stream->avail_out != 0) {
            throw ZlibInflaterDataException("Zlib: compressed block does not inflate");
        }
    }
}

size_t InflateBlock(unsigned char* out, size_t outSize, const unsigned char* in, size_t inSize)
{
    ZlibInflater inflater;
    bool full = false;
    const size_t n = inflater.Inflate(in, inSize, out, outSize, full);
    if (full) {
        unsigned char extra;
        if (inflater.Continue(&extra, 1, full) != 0) {
            throw ZlibInflaterDataException("Zlib: block inflates to more than " + std::to_string(outSize) +
                                            " bytes");
        }
    }
    return n;
}

// ---------------------------------------------------------- SfsItemStream

SfsItemStream::SfsItemStream(SfsItem& item) : m_item(item)
{
    // Every stream reads its item from the start.
    m_item.Rewind();
    Refill();
}

bool SfsItemStream::AtEnd() const { return Available() == 0 && m_item.AtEnd(); }

bool SfsItemStream::Refill()
{
    m_consumed += m_position;
    m_buffer.EraseFront(m_position);
    m_position = 0;
    return m_item.AppendNext(m_buffer);
}

void SfsItemStream::Fill(size_t n)
{
    while (Available() < n) {
        if (!Refill()) {
            ThrowPastEnd(n);
        }
    }
}

void SfsItemStream::Skip(size_t n)
{
    while (Available() < n) {
        // Drop what is buffered instead of keeping it for a skip.
        n -= Available();
        m_position = m_buffer.Size();
        if (!Refill()) {
            ThrowPastEnd(n);
        }
    }
    m_position += n;
}

void SfsItemStream::ThrowPastEnd(size_t n) const
{
    throw SfsItemStreamException("SfsItemStream: reading " + std::to_string(n) + " bytes at offset " +
                                 std::to_string(m_consumed + m_position) + " runs past the end of SFS item '" +
                                 m_item.GetPath() + "' (" + std::to_string(m_consumed + m_buffer.Size()) +
                                 " bytes)");
}

}  // namespace Norwel::Imaging::Spectrum
