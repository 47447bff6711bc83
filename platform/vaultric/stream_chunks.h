#pragma once

// The spectrum-image stream as an EMD file stores it: cut into chunks of a
// fixed size, each compressed by zlib on its own (HDF5's deflate filter reads
// them, so every HDF5 tool does), compressed and inflated on every core.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/thread/thread_pool.h"
#include "platform/vaultric/spectrum_streams.h"

namespace Norwel::EmdFileStorage {

// How zlib compresses a chunk: its level and strategy, as deflateInit2 takes
// them.  The level is also what the dataset's deflate filter records.
struct ChunkDeflate {
    int level = Z_DEFAULT_COMPRESSION;
    int strategy = Z_DEFAULT_STRATEGY;
};

// Chosen by measurement (README.md, layout): 1 MiB chunks, Huffman codes
// alone.  The cells have no zero runs left, so zlib's string matching finds
// little; coding the bytes alone stores as much in well under half the time.
inline constexpr std::size_t kStreamChunkBytes = std::size_t(1) << 20;
inline constexpr ChunkDeflate kStreamDeflate{1, Z_HUFFMAN_ONLY};
// What a file may claim: chunks of any size up to this are read, and at most
// this many of them (HDF5 finds a chunk's place by walking the index from its
// start, so the count is kept to what a second or so walks).
inline constexpr std::size_t kMaxStreamChunkBytes = std::size_t(64) << 20;
inline constexpr std::uint64_t kMaxStreamChunks = 8192;
// zlib makes no less than a byte of 1032 (a longest match in two bits), so a
// chunk stored in fewer bytes than its size over this cannot be what it says.
inline constexpr std::uint64_t kMaxDeflateRatio = 1032;

// The chunk size the library writes a stream of size bytes in: 1 MiB, or the
// whole stream when it is smaller, or the stream's 4 MiB pieces when 1 MiB
// chunks would be more than kMaxStreamChunks.  Throws std::runtime_error for a
// stream that even those would need more of.
std::size_t StreamChunkBytes(std::uint64_t size);

// The most bytes a stream of the shape can hold in either form, so that a
// file's claim is bounded before anything is allocated for it.
std::uint64_t MaxStreamBytes(const SpectrumShape& shape);

// The most bytes zlib makes of a chunk of chunkBytes.
std::size_t DeflatedChunkBound(std::size_t chunkBytes);

// The chunks [first, first + count) of stream, chunkBytes each (the last one
// padded with zeros to that size), compressed as method says on the pool's
// workers; out[i] receives chunk first + i.  chunkBytes divides the stream's
// piece size, or the stream is one chunk.
void DeflateChunks(const ByteChunks& stream, std::size_t chunkBytes, ChunkDeflate method,
                   std::size_t first, std::size_t count,
                   std::vector<std::vector<unsigned char>>& out, Imaging::Thread::ThreadPool& pool);

// One chunk as stored: where its compressed bytes sit in a buffer.
struct StoredChunk {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// Inflates the chunks [first, end) of a stream of outSize bytes, stored as
// chunks (all of them, chunkBytes each), on the pool's workers into out:
// chunk i at out + i x chunkBytes, the last chunk's padding checked and
// dropped.  Throws std::runtime_error naming a damaged chunk: data that
// zlib's check refuses, data cut short, or data that inflates to another
// size than chunkBytes (a last chunk without its padding too).
void InflateChunks(const std::vector<StoredChunk>& chunks, std::size_t first, std::size_t end,
                   std::size_t chunkBytes, char* out, std::uint64_t outSize,
                   Imaging::Thread::ThreadPool& pool);

// The same checks of the chunks [first, end), each inflated into scratch
// space of the pool's workers (a chunk each) and dropped: what a stream's
// first chunks hold is learnt before the stream is reserved.
void CheckChunks(const std::vector<StoredChunk>& chunks, std::size_t first, std::size_t end,
                 std::size_t chunkBytes, std::uint64_t outSize, Imaging::Thread::ThreadPool& pool);

// A stream is inflated in waves, each sized only once the one before it has
// inflated and passed its checks: the first of this many bytes (at least one
// chunk), checked before anything is reserved for the stream, each next one
// as large as all before it.  So the memory a stream takes follows the
// chunks that have proved to hold what they claim, and a file of junk chunks
// costs one wave.
inline constexpr std::size_t kFirstStreamWaveBytes = std::size_t(64) << 20;
// A stream of at most this many times its compressed bytes (what the
// library's Huffman codes give, with room) is reserved without that check:
// its claim is in proportion to the bytes already read.
inline constexpr std::uint64_t kMaxUncheckedStreamRatio = 16;

}  // namespace Norwel::EmdFileStorage
