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

struct SfsItemData {
    std::string name;
    ItemBytes stored;
};

// The stored form of a compressed item: the 128-byte item header, then one
// zlib block per kCompressedBlockSize bytes of data; it keeps the compressed
// blocks, and data may go once it returned.  Throws std::runtime_error when
// zlib fails.
ItemBytes CompressItem(const ItemBytes& data);

// The smallest chunk size (a power of two from 4096) whose payload holds
// `record` bytes.
std::uint32_t ChunkSizeFor(std::size_t record);

// Writes the container; false on a write error.
bool WriteSfs(std::FILE* file, std::uint32_t chunkSize, const std::string& directory,
              const std::vector<const SfsItemData*>& items);

// Runs write on a temporary file beside path and renames it over path when
// write returned true and the file is complete; the temporary file is
// removed otherwise.  Returns 0, or the status of a path that cannot be
// written.
std::int32_t SaveAtomically(const std::string& path, const std::function<bool(std::FILE*)>& write);

}  // namespace Norwel::Bruker
