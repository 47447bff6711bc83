#pragma once
// SFS containers as the vendor's files lay them out: a header chunk, a map
// of free chunks, the file table, then per item its chunk-index table and its
// data chunks.  Items sit in one directory; they are stored plain or as
// zlib blocks ("AACS"), and a file is written to a temporary file beside the
// target that replaces the target only once it is complete.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/bruker/item_bytes.h"

namespace Norwel::Bruker {

inline constexpr std::uint32_t kCompressedBlockSize = 524288;
// Sizes, offsets and chunk indices are 32-bit fields of the container.
inline constexpr std::uint64_t kMaxSfsField = 0xFFFFFFFF;

struct SfsItemData {
    std::string name;
    ItemBytes stored;
};

// The stored form of a compressed item: the 128-byte item header, then one
// zlib block per kCompressedBlockSize bytes of data; it keeps the compressed
// blocks, and data may go once it returned.  Throws std::runtime_error when
// zlib fails, std::length_error when the stored item would pass
// kMaxSfsField.  threads: how many compress (at least one), never more than
// the blocks.
ItemBytes CompressItem(const ItemBytes& data, std::size_t threads);

// The smallest chunk size (a power of two from 4096) whose payload holds
// `record` bytes.
std::uint32_t ChunkSizeFor(std::size_t record);

// Whether items of these stored sizes fit the container's 32-bit sizes,
// offsets, chunk indices and chunk count with that chunk size.
bool FitsSfsFields(std::uint32_t chunkSize, const std::vector<std::uint64_t>& itemSizes);

// Writes the container; false on a write error, std::length_error (before
// writing) for items that FitsSfsFields refuses.
bool WriteSfs(std::FILE* file, std::uint32_t chunkSize, const std::string& directory,
              const std::vector<const SfsItemData*>& items);

// Runs write on a temporary file beside path and renames it over path when
// write returned true and the file is complete; the temporary file is
// removed otherwise.  A replaced file keeps its mode.  Returns 0, or the
// status of a path that cannot be written with errno saying why.
std::int32_t SaveAtomically(const std::string& path, const std::function<bool(std::FILE*)>& write);

}  // namespace Norwel::Bruker
