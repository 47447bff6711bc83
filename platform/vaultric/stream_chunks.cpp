/*
 * Splits a built spectrum-image stream into equal zlib-compressed chunks, and inflates or checks
 * them back. StreamChunkBytes picks the chunk size. DeflateChunks compresses a run of chunks on
 * the pool, each worker reusing one Deflater and zero-padding a short last chunk to full size.
 * InflateChunks writes chunks into a stream buffer, while CheckChunks inflates them into
 * per-worker scratch only to validate them. Both expect each chunk to inflate to exactly the chunk
 * size, and InflateOne turns each failure into a message that names the chunk. MaxStreamBytes
 * bounds a stream's size for a shape.
 */
#include "platform/vaultric/stream_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "imaging/spectrum/zero_run.h"

namespace Norwel::EmdFileStorage {

namespace {

// The stream's envelope (magic, length, header archive) is far smaller.
constexpr std::uint64_t kMaxEnvelopeBytes = std::uint64_t(16) << 20;
// Cells carry 2-byte lengths.
constexpr std::uint64_t kMaxCellBytes = 65535;

// Names a chunk in error text by its index and the total, as in chunk 3 of 10.
std::string ChunkName(std::size_t index, std::size_t count) {
    return "chunk " + std::to_string(index) + " of " + std::to_string(count);
}

// Inflates in into out[0, outSize) and then, for a last chunk, its padding
// into pad; the whole chunk must be exactly outSize + padSize bytes and end
// with the zlib stream.
void InflateOne(const StoredChunk& in, char* out, std::size_t outSize, unsigned char* pad,
                std::size_t padSize, const std::string& name) {
    // The stream must start zeroed, because inflateInit reads next_in, zalloc and zfree from it.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
    z.next_in = const_cast<Bytef*>(in.data);
    z.avail_in = uInt(in.size);
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = uInt(outSize);
    int rc = inflate(&z, Z_FINISH);
    // With Z_FINISH, inflate returns Z_BUF_ERROR when it runs out of output; for a last chunk a
    // full out means the padding comes next, so inflation continues into pad.
    if (padSize != 0 && rc == Z_BUF_ERROR && z.avail_out == 0) {
        z.next_out = pad;
        z.avail_out = uInt(padSize);
        rc = inflate(&z, Z_FINISH);
    }
    // The message, the leftovers and the total are read before inflateEnd releases the state.
    const std::string message = z.msg != nullptr ? z.msg : "";
    const uInt inLeft = z.avail_in;
    const uInt outLeft = z.avail_out;
    const uLong produced = z.total_out;
    inflateEnd(&z);
    const std::size_t expected = outSize + padSize;
    // A clean end must have filled out and pad exactly, producing outSize + padSize bytes, and
    // consumed all of the input.
    if (rc == Z_STREAM_END) {
        // A last chunk whose stream ends before its padding ends short too.
        if (outLeft != 0 || produced != expected)
            throw std::runtime_error(name + " inflates to " + std::to_string(produced) +
                                     " bytes where the chunk size is " + std::to_string(expected));
        // Trailing bytes after the zlib stream are refused, so a chunk's stored size is exact.
        if (inLeft != 0)
            throw std::runtime_error(name + " holds " + std::to_string(inLeft) +
                                     " bytes after its compressed data");
        return;
    }
    // Out of room before the stream ended: the data inflates to more than the chunk size.
    if (rc == Z_BUF_ERROR && outLeft == 0)
        throw std::runtime_error(name + " inflates to more than the chunk size of " +
                                 std::to_string(expected) + " bytes");
    // Z_BUF_ERROR with room left means the input ran out first.
    if (rc == Z_BUF_ERROR)
        throw std::runtime_error(name + " is cut short: its " + std::to_string(in.size) +
                                 " bytes end inside the compressed data");
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    // Any other code, such as a data error, is reported with zlib's own message when it has one.
    throw std::runtime_error(name + " holds damaged compressed data (zlib: " +
                             (message.empty() ? "error " + std::to_string(rc) : message) + ")");
}

// One worker's zlib state, reset for each chunk it compresses rather than
// made anew.
class Deflater {
public:
    // Window bits 15 make a zlib-wrapped stream, which inflateInit in InflateOne expects; memory
    // level 8 is zlib's default.
    explicit Deflater(ChunkDeflate method) {
        const int rc = deflateInit2(&z_, method.level, Z_DEFLATED, 15, 8, method.strategy);
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK)
            throw std::invalid_argument("zlib refuses level " + std::to_string(method.level) +
                                        " with strategy " + std::to_string(method.strategy));
    }
    // The destructor frees the zlib state, so copies are deleted to keep it from being freed
    // twice.
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses in[0, size) into out[0, room) as one zlib stream; room is at
    // least zlib's bound for size.  Returns the compressed size.
    std::size_t Compress(const unsigned char* in, std::size_t size, unsigned char* out,
                         std::size_t room, std::size_t index) {
        // deflateReset keeps the allocated state and zeroes total_out, so the total returned below
        // is this chunk's size alone.
        int rc = deflateReset(&z_);
        if (rc == Z_OK) {
            z_.next_in = const_cast<Bytef*>(in);
            z_.avail_in = uInt(size);
            z_.next_out = out;
            z_.avail_out = uInt(room);
            // With room of at least compressBound, one Z_FINISH call ends the stream; any other
            // result is treated as an error.
            rc = deflate(&z_, Z_FINISH);
        }
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_STREAM_END)
            throw std::runtime_error("zlib could not compress stream chunk " +
                                     std::to_string(index) + " (error " + std::to_string(rc) + ")");
        return std::size_t(z_.total_out);
    }

private:
    z_stream z_{};
};

}  // namespace

// An upper bound on a stream's bytes for the shape: 16 MiB for the envelope plus the larger
// payload the writer may choose.
std::uint64_t MaxStreamBytes(const SpectrumShape& shape) {
    const std::uint64_t sample = std::uint64_t(SpectrumEncodingSize(shape.encoding));
    const std::uint64_t pixels = std::uint64_t(shape.width) * std::uint64_t(shape.height);
    const std::uint64_t rowCell =
        Imaging::Spectrum::ZreCompressBound(std::size_t(shape.width), std::size_t(sample));
    // One cell per row and bin, each at most rowCell bytes plus its 2-byte length, capped at 65535
    // because a longer cell cannot be stored.
    const std::uint64_t cells = std::uint64_t(shape.height) * std::uint64_t(shape.binCount);
    const std::uint64_t cellForm = cells * (2 + std::min(rowCell, kMaxCellBytes));
    // Sparse bound: 8 bytes, 4 per pixel, and 4 plus one sample per value; for UInt8 3 x 2 x 5
    // that is 8 + 24 + 30 x 5 = 182.
    const std::uint64_t sparseForm = 8 + 4 * pixels + shape.ValueCount() * (4 + sample);
    // The sparse form is written only when it is smaller than the cells, or
    // when a row's cell may not fit its 2-byte length.
    const std::uint64_t payload =
        rowCell <= kMaxCellBytes ? cellForm : std::max(cellForm, sparseForm);
    return kMaxEnvelopeBytes + payload;
}

// The room DeflateChunks gives each chunk before trimming it to the compressed size.
std::size_t DeflatedChunkBound(std::size_t chunkBytes) { return compressBound(uLong(chunkBytes)); }

std::size_t StreamChunkBytes(std::uint64_t size) {
    // 1 MiB chunks are tried first and the 4 MiB pieces second; the first size whose rounded-up
    // count fits kMaxStreamChunks wins, and a smaller stream becomes a single chunk of its own
    // size.
    for (const std::size_t chunk : {kStreamChunkBytes, ByteChunks::kChunkSize})
        if ((size + chunk - 1) / chunk <= kMaxStreamChunks)
            return std::size_t(std::min<std::uint64_t>(size, chunk));
    throw std::runtime_error("a spectrum-image stream of " + std::to_string(size) +
                             " bytes needs more than " + std::to_string(kMaxStreamChunks) +
                             " chunks of " + std::to_string(ByteChunks::kChunkSize) + " bytes");
}

void DeflateChunks(const ByteChunks& stream, std::size_t chunkBytes, ChunkDeflate method,
                   std::size_t first, std::size_t count,
                   std::vector<std::vector<unsigned char>>& out,
                   Imaging::Thread::ThreadPool& pool) {
    // At returns bytes from one piece only, so the chunk size must divide the 4 MiB piece, unless
    // the whole stream fits in a single chunk.
    if (chunkBytes == 0 || (ByteChunks::kChunkSize % chunkBytes != 0 && stream.Size() > chunkBytes))
        throw std::invalid_argument("a stream chunk of " + std::to_string(chunkBytes) +
                                    " bytes does not divide the stream's pieces");
    out.resize(count);
    // Per-worker buffers are indexed by threadIndex modulo the thread count, with at least one
    // slot for a pool that reports zero threads.
    const std::size_t threads = std::size_t(std::max(pool.GetThreadCount(), 1));
    std::vector<std::vector<unsigned char>> padded(threads);
    std::vector<std::unique_ptr<Deflater>> deflaters(threads);
    pool.parallel({0, std::int32_t(count)}, [&](int i,
                                                const Imaging::Thread::ThreadInformation& t) {
        const std::size_t worker = std::size_t(t.threadIndex) % threads;
        // out[i] holds stream chunk first + i, which starts at byte (first + i) x chunkBytes.
        const std::uint64_t at = std::uint64_t(first + std::size_t(i)) * chunkBytes;
        const std::size_t have =
            std::size_t(std::min<std::uint64_t>(chunkBytes, stream.Size() - at));
        const char* source = stream.At(at, have);
        // A short last chunk is zero-padded to full size, so every chunk inflates to chunkBytes,
        // which is what InflateOne expects.
        if (have < chunkBytes) {
            std::vector<unsigned char>& whole = padded[worker];
            whole.assign(chunkBytes, 0);
            std::memcpy(whole.data(), source, have);
            source = reinterpret_cast<const char*>(whole.data());
        }
        // The zlib state is made lazily, once for each worker that gets a chunk, and then reused
        // through deflateReset.
        if (!deflaters[worker]) deflaters[worker] = std::make_unique<Deflater>(method);
        std::vector<unsigned char>& chunk = out[std::size_t(i)];
        // Room for the worst case, trimmed to the compressed size and released, so out keeps only
        // the data.
        chunk.resize(DeflatedChunkBound(chunkBytes));
        const std::size_t size =
            deflaters[worker]->Compress(reinterpret_cast<const unsigned char*>(source), chunkBytes,
                                        chunk.data(), chunk.size(), first + std::size_t(i));
        chunk.resize(size);
        chunk.shrink_to_fit();
    });
}

namespace {

// Inflates the chunks [first, end) into out, or with out null into scratch
// space of the pool's workers.
void InflateRange(const std::vector<StoredChunk>& chunks, std::size_t first, std::size_t end,
                  std::size_t chunkBytes, char* out, std::uint64_t outSize,
                  Imaging::Thread::ThreadPool& pool) {
    // The chunks must cover outSize exactly: 2.5 MiB in 1 MiB chunks needs exactly 3; a zero chunk
    // size is refused before the division.
    const std::size_t count = chunks.size();
    if (chunkBytes == 0 || (outSize + chunkBytes - 1) / chunkBytes != count)
        throw std::runtime_error(std::to_string(count) + " chunks of " +
                                 std::to_string(chunkBytes) + " bytes cannot hold a stream of " +
                                 std::to_string(outSize) + " bytes");
    // Only [first, end) is inflated, but count is the whole list, so the check above covers the
    // full stream.
    if (first > end || end > count)
        throw std::invalid_argument("the chunks " + std::to_string(first) + " to " +
                                    std::to_string(end) + " are not among the " +
                                    std::to_string(count));
    const std::size_t threads = std::size_t(std::max(pool.GetThreadCount(), 1));
    std::vector<std::vector<unsigned char>> pads(threads);
    // Scratch exists only for checking, one chunk-sized buffer per worker, so validation never
    // needs outSize bytes.
    std::vector<std::vector<char>> scratch(out == nullptr ? threads : 0);
    pool.parallel({std::int32_t(first), std::int32_t(end)},
                  [&](int i, const Imaging::Thread::ThreadInformation& t) {
                      const std::size_t worker = std::size_t(t.threadIndex) % threads;
                      const std::uint64_t at = std::uint64_t(i) * chunkBytes;
                      // keep is the chunk's real stream bytes: in the 2.5 MiB example, chunk 2
                      // starts at 2 MiB, keeps 0.5 MiB and has 0.5 MiB of padding.
                      const std::size_t keep =
                          std::size_t(std::min<std::uint64_t>(chunkBytes, outSize - at));
                      std::vector<unsigned char>& pad = pads[worker];
                      // pad only grows; a larger one left by an earlier chunk works, since
                      // InflateOne writes only padSize bytes into it.
                      if (keep < chunkBytes) pad.resize(chunkBytes - keep);
                      char* to = out + at;
                      if (out == nullptr) {
                          scratch[worker].resize(chunkBytes);
                          to = scratch[worker].data();
                      }
                      InflateOne(chunks[std::size_t(i)], to, keep, pad.data(), chunkBytes - keep,
                                 ChunkName(std::size_t(i), count));
                  });
}

}  // namespace

void InflateChunks(const std::vector<StoredChunk>& chunks, std::size_t first, std::size_t end,
                   std::size_t chunkBytes, char* out, std::uint64_t outSize,
                   Imaging::Thread::ThreadPool& pool) {
    // A null out is how CheckChunks asks for scratch, so writing refuses it.
    if (out == nullptr) throw std::invalid_argument("no stream to inflate the chunks into");
    InflateRange(chunks, first, end, chunkBytes, out, outSize, pool);
}

void CheckChunks(const std::vector<StoredChunk>& chunks, std::size_t first, std::size_t end,
                 std::size_t chunkBytes, std::uint64_t outSize, Imaging::Thread::ThreadPool& pool) {
    // Inflates every chunk in the range and throws as InflateOne does, but keeps none of the
    // bytes.
    InflateRange(chunks, first, end, chunkBytes, nullptr, outSize, pool);
}

}  // namespace Norwel::EmdFileStorage
