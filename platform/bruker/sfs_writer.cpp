/*
 * Writes SFS containers and prepares items for them. CompressItem splits an item into 512 KiB
 * blocks, deflates them on several threads and builds the "AACS" stored form around the results.
 * WriteSfs first checks sizes with FitsSfsFields, then assigns every chunk an index. It writes the
 * prefix and chunk 0 directly and streams all later chunks through a ChunkWriter in ascending
 * index order: free map, file table, then per item its index chain and data. SaveAtomically runs
 * such a writer on a temporary file and renames that file over the target only after a complete,
 * synced write.
 */
#include "platform/bruker/sfs_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/bruker/data_generation_api.h"
#include "platform/bruker/text.h"
#include "platform/linux/unique_fd.h"

namespace Norwel::Bruker {

namespace {

// Ends every chain; also stands as the first chunk of an empty item and of the directory entry.
constexpr std::uint32_t kNoChunk = 0xFFFFFFFF;
// Bytes before chunk 0; the header block written first covers this prefix plus chunk 0.
constexpr std::uint32_t kHeaderSize = 0x118;
constexpr std::uint32_t kEntrySize = 512;
// Chunk 0 (header), chunks 1–2 (free map) and chunk 3 (empty) come first, so the file table starts
// at chunk 4.
constexpr std::uint32_t kFileTableChunk = 4;

template <class T>
void Put(std::uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

template <class T>
void Put(std::vector<std::uint8_t>& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// A value for a 32-bit field of the container; one the field cannot hold is
// refused, never cut.
std::uint32_t Field(std::uint64_t value) {
    if (value > kMaxSfsField)
        throw std::length_error("SFS field of " + std::to_string(value) + ", beyond 32 bits");
    return std::uint32_t(value);
}

// Chunks gathered in a large buffer, reused, and written in few calls.
class ChunkWriter {
public:
    // The buffer holds a whole number of chunks, at most 4 MiB and at least one, so a chunk never
    // straddles a flush; 4096-byte chunks give 1024 per buffer.
    ChunkWriter(std::FILE* file, std::uint32_t chunkSize)
        : file_(file), chunkSize_(chunkSize),
          capacity_(std::max<std::size_t>(kBufferBytes / chunkSize, 1) * chunkSize),
          buffer_(new std::uint8_t[capacity_]) {}
    ~ChunkWriter() = default;
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // One chunk: its header (the next chunk of a chain, or none) and up to a
    // payload of bytes, zero-filled; returns where the caller puts the size
    // bytes, nullptr on a write error.
    std::uint8_t* Chunk(std::uint32_t next, std::size_t size) {
        // Chunks reach the file strictly in the order requested, so callers must request them in
        // ascending chunk index. The returned payload must be filled before the next call, which
        // may flush and reuse the buffer.
        if (used_ == capacity_ && !Flush()) return nullptr;
        std::uint8_t* chunk = buffer_.get() + used_;
        used_ += chunkSize_;
        Put(chunk, next);
        // Bytes 4–31 of the chunk header and the payload tail past size are zeroed; size must not
        // exceed chunkSize − 32.
        std::memset(chunk + 4, 0, 28);
        std::memset(chunk + 32 + size, 0, chunkSize_ - 32 - size);
        return chunk + 32;
    }

    bool Write(std::uint32_t next, const std::uint8_t* data, std::size_t size) {
        std::uint8_t* payload = Chunk(next, size);
        if (payload != nullptr && size > 0) std::memcpy(payload, data, size);
        return payload != nullptr;
    }

    // A chain of chunks holding data, each payload filled whole but the last.
    bool WriteChain(std::uint32_t first, const std::uint8_t* data, std::size_t size,
                    std::size_t perChunk, std::uint32_t count) {
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::size_t at = std::size_t(k) * perChunk;
            const std::size_t n = at < size ? std::min(perChunk, size - at) : 0;
            // Chunk k links to first+k+1, so a chain must occupy consecutive indices; the last
            // chunk links to kNoChunk, and chunks past the data get an all-zero payload.
            if (!Write(k + 1 < count ? first + k + 1 : kNoChunk, data + at, n)) return false;
        }
        return true;
    }

    bool Flush() {
        // used_ is cleared even after a short write; callers give up on false.
        const bool ok = std::fwrite(buffer_.get(), 1, used_, file_) == used_;
        used_ = 0;
        return ok;
    }

private:
    static constexpr std::size_t kBufferBytes = 4 << 20;

    std::FILE* file_;
    std::uint32_t chunkSize_;
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
};

// The process's file mode mask, read without changing it (umask() would,
// for every thread).
mode_t ProcessUmask() {
    // Kept when /proc cannot be read or has no Umask line.
    mode_t mask = 022;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = mode_t(value);
                break;
            }
        }
        std::fclose(status);
    }
    return mask;
}

}  // namespace

ItemBytes CompressItem(const ItemBytes& data, std::size_t threads) {
    // Blocks are independent zlib streams: they are compressed side by side.
    const std::uint64_t size = data.Size();
    const std::size_t blocks =
        std::size_t((size + kCompressedBlockSize - 1) / kCompressedBlockSize);
    struct Block {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::uint32_t size = 0;
    };
    std::vector<Block> compressed(blocks);
    // Workers pull block indices from this counter, so each block is compressed once whichever
    // thread takes it; failed stops the others before their next block.
    std::atomic<std::size_t> nextBlock{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        z_stream z{};
        // Level 1; each thread owns its stream and resets it between blocks rather than
        // initializing it again.
        if (deflateInit(&z, 1) != Z_OK) {
            failed = true;
            return;
        }
        try {
            // A block is gathered from the item's pieces and deflated in
            // buffers of this thread; only its exact compressed bytes stay.
            const std::size_t most =
                std::size_t(std::min<std::uint64_t>(kCompressedBlockSize, size));
            // out is sized by deflateBound, so a single Z_FINISH call is expected to end each
            // stream; any other result counts as a failure.
            std::vector<std::uint8_t> in(most), out(deflateBound(&z, uLong(most)));
            for (std::size_t b; !failed && (b = nextBlock++) < blocks;) {
                const std::uint64_t at = std::uint64_t(b) * kCompressedBlockSize;
                const std::size_t n = std::size_t(std::min<std::uint64_t>(most, size - at));
                data.CopyTo(at, in.data(), n);
                z.next_in = in.data();
                z.avail_in = uInt(n);
                z.next_out = out.data();
                z.avail_out = uInt(out.size());
                if (deflate(&z, Z_FINISH) != Z_STREAM_END || deflateReset(&z) != Z_OK) {
                    failed = true;
                    break;
                }
                Block& block = compressed[b];
                block.size = std::uint32_t(out.size() - z.avail_out);
                block.bytes.reset(new std::uint8_t[block.size]);
                std::memcpy(block.bytes.get(), out.data(), block.size);
            }
        } catch (...) {
            failed = true;
        }
        deflateEnd(&z);
    };
    // The caller runs work itself, so only threads − 1 workers start. Empty data gives 0 blocks,
    // no workers, and an item that is the bare 128-byte header.
    threads = std::min(std::max<std::size_t>(threads, 1), blocks);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    try {
        for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work);
    } catch (const std::system_error& e) {
        // No thread: the started ones stop and the failure goes on.
        failed = true;
        // Started threads are joined before leaving, because destroying a joinable std::thread
        // terminates the program.
        for (std::thread& t : workers) t.join();
        throw std::system_error(e.code(), "cannot start a thread");
    } catch (...) {
        failed = true;
        for (std::thread& t : workers) t.join();
        throw;
    }
    work();
    for (std::thread& t : workers) t.join();
    if (failed) throw std::runtime_error("zlib could not compress an item");

    // Every offset within the item is a 32-bit field, and so is its size.
    std::uint64_t stored = 128;
    for (const Block& block : compressed) stored += 16 + std::uint64_t(block.size);
    Field(stored);

    ItemBytes out;
    std::uint8_t* head = out.AppendOwned(128);
    std::memcpy(head, "AACS", 4);
    Put<std::uint32_t>(head + 4, kCompressedBlockSize);
    Put<std::uint32_t>(head + 12, Field(blocks));
    // Fields the real files carry in every item header.
    Put<std::uint32_t>(head + 16, 0x40000000);
    Put<std::uint32_t>(head + 20, 1);
    for (std::size_t b = 0; b < blocks; ++b) {
        Block& block = compressed[b];
        const std::uint64_t n = std::min<std::uint64_t>(
            kCompressedBlockSize, size - std::uint64_t(b) * kCompressedBlockSize);
        std::uint8_t* blockHead = out.AppendOwned(16);
        Put<std::uint32_t>(blockHead, block.size);
        // Uncompressed size of the block; only the last block can be shorter than
        // kCompressedBlockSize.
        Put<std::uint32_t>(blockHead + 4, std::uint32_t(n));
        // The stored offset where the block ends.
        Put<std::uint32_t>(blockHead + 12, Field(out.Size() + block.size));
        // The pointer is taken before ownership moves into out, which then keeps the bytes alive
        // for the view.
        const std::uint8_t* bytes = block.bytes.get();
        out.Keep(std::move(block.bytes));
        out.AppendView(bytes, block.size);
    }
    return out;
}

std::uint32_t ChunkSizeFor(std::size_t record) {
    std::uint32_t size = 4096;
    while (size - 32 < record && size < (1u << 30)) size *= 2;
    return size;
}

bool FitsSfsFields(std::uint32_t chunkSize, const std::vector<std::uint64_t>& itemSizes) {
    const std::uint64_t payload = chunkSize - 32;
    // Counts chunks the way WriteSfs lays them out: the fixed chunks, the file table with one
    // entry more than the items (for the directory), then per item its data chunks and the index
    // chunks holding 4 bytes per data chunk.
    std::uint64_t chunks = kFileTableChunk + CeilDiv(itemSizes.size() + 1, payload / kEntrySize);
    for (const std::uint64_t size : itemSizes) {
        if (size > kMaxSfsField) return false;
        const std::uint64_t data = CeilDiv(size, payload);
        chunks += data + CeilDiv(data, payload / 4);
    }
    // Chunk indices and the chunk count; the highest value means "none".
    return chunks <= kMaxSfsField;
}

bool WriteSfs(std::FILE* file, std::uint32_t chunkSize, const std::string& directory,
              const std::vector<const SfsItemData*>& items) {
    std::vector<std::uint64_t> sizes;
    for (const SfsItemData* item : items) sizes.push_back(item->stored.Size());
    if (!FitsSfsFields(chunkSize, sizes))
        throw std::length_error("SFS items beyond the container's 32-bit fields");
    const std::uint32_t payload = chunkSize - 32;
    const std::uint32_t entries = std::uint32_t(items.size()) + 1;
    // With 4096-byte chunks the payload is 4064, so a table chunk holds 7 entries and an index
    // chunk 1016 chunk numbers.
    const std::uint32_t perTable = payload / kEntrySize;
    const std::uint32_t tableChunks = std::uint32_t(CeilDiv(entries, perTable));
    const std::uint32_t perIndex = payload / 4;

    struct Layout {
        std::uint32_t indexFirst = kNoChunk, indexCount = 0, dataFirst = 0, dataCount = 0;
    };
    std::vector<Layout> layouts(items.size());
    std::uint32_t next = kFileTableChunk + tableChunks;
    // Example with 4096-byte chunks and two items: three entries take one table chunk, so
    // allocation starts at 5. A 10000-byte first item gets index chunk 5 and data chunks 6–8, and
    // the next item starts at 9. Empty items take no chunks and keep indexFirst kNoChunk.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::uint64_t size = items[i]->stored.Size();
        if (size == 0) continue;
        Layout& l = layouts[i];
        l.dataCount = std::uint32_t(CeilDiv(size, payload));
        l.indexCount = std::uint32_t(CeilDiv(l.dataCount, perIndex));
        l.indexFirst = next;
        l.dataFirst = next + l.indexCount;
        next += l.indexCount + l.dataCount;
    }
    const std::uint32_t total = next;

    // The prefix and chunk 0 go out in one write ahead of the ChunkWriter. Only chunk size, file
    // table start, entry count and total chunk count depend on the items; the other values are
    // written as constants.
    std::vector<std::uint8_t> head(kHeaderSize + chunkSize, 0);
    std::memcpy(head.data(), "AAMVHFSS", 8);
    Put<std::uint64_t>(head, 8, 0x7FFFFFFFFFFFFFFEull);
    std::memcpy(head.data() + 0x118, "AASFSSGN", 8);
    Put<std::uint32_t>(head, 0x120, 0x40267680);
    Put<float>(head, 0x124, 2.6f);
    Put<std::uint32_t>(head, 0x128, chunkSize);
    Put<std::uint32_t>(head, 0x12C, 8);
    for (std::size_t at = 0x130; at < 0x140; at += 4) Put<std::uint32_t>(head, at, 1);
    Put<std::uint32_t>(head, 0x140, kFileTableChunk);
    Put<std::uint32_t>(head, 0x144, entries);
    Put<std::uint32_t>(head, 0x148, total);
    if (std::fwrite(head.data(), 1, head.size(), file) != head.size()) return false;

    ChunkWriter out(file, chunkSize);
    // Chunks 1 and 2: one bit per chunk from chunk 1 on, set for a free one.
    std::vector<std::uint8_t> bitmap(std::size_t(payload) * 2, 0xFF);
    // Bits for the used chunks 1 to total−1 are cleared: a total of 10 clears bits 0–8, giving
    // bytes 0x00 and 0xFE and leaving the rest 0xFF.
    for (std::uint64_t c = 1; c < total && (c - 1) / 8 < bitmap.size(); ++c)
        bitmap[(c - 1) / 8] &= std::uint8_t(~(1u << ((c - 1) % 8)));
    // Both halves of the map fill whole payloads; the third write leaves chunk 3 empty.
    if (!out.Write(kNoChunk, bitmap.data(), payload) ||
        !out.Write(kNoChunk, bitmap.data() + payload, payload) || !out.Write(kNoChunk, nullptr, 0))
        return false;

    std::vector<std::uint8_t> table;
    const std::uint64_t now = FileTimeNow();
    auto entry = [&](std::uint32_t first, std::uint64_t size, bool isDirectory,
                     const std::string& name) {
        const std::size_t at = table.size();
        table.resize(at + kEntrySize, 0);
        Put<std::uint32_t>(table, at, first);
        Put<std::uint64_t>(table, at + 4, size);
        // The three 8-byte fields at 12, 20 and 28 all get the same file time.
        for (std::size_t t = 12; t < 36; t += 8) Put<std::uint64_t>(table, at + t, now);
        Put<std::uint32_t>(table, at + 36, isDirectory ? 16 : 0);
        Put<std::uint32_t>(table, at + 40, isDirectory ? kNoChunk : 0);
        // A directory entry gets 16 at offset 36 and kNoChunk at 40. A name is cut to 255 bytes,
        // and the rest of the 512-byte entry stays zero.
        table[at + 220] = isDirectory ? 1 : 0;
        std::memcpy(table.data() + at + 224, name.data(), std::min<std::size_t>(name.size(), 255));
    };
    // The directory comes first, so item i is entry i+1, and the entries follow the order of the
    // layouts.
    entry(kNoChunk, 0, true, directory);
    for (std::size_t i = 0; i < items.size(); ++i)
        entry(layouts[i].indexFirst, items[i]->stored.Size(), false, items[i]->name);
    if (!out.WriteChain(kFileTableChunk, table.data(), table.size(),
                        std::size_t(perTable) * kEntrySize, tableChunks))
        return false;

    std::vector<std::uint8_t> index;
    // Each item's index chain, then its data chunks, in the index order the layout assigned.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Layout& l = layouts[i];
        if (l.dataCount == 0) continue;
        // The index lists the item's data chunks, which are consecutive from dataFirst.
        index.assign(std::size_t(l.dataCount) * 4, 0);
        for (std::uint32_t j = 0; j < l.dataCount; ++j)
            Put<std::uint32_t>(index, std::size_t(j) * 4, l.dataFirst + j);
        if (!out.WriteChain(l.indexFirst, index.data(), index.size(), std::size_t(perIndex) * 4,
                            l.indexCount))
            return false;
        // The item's pieces go straight into the chunks.
        const ItemBytes& data = items[i]->stored;
        for (std::uint32_t j = 0; j < l.dataCount; ++j) {
            const std::uint64_t at = std::uint64_t(j) * payload;
            // Only an item's last chunk is partly filled; Chunk zeroes the rest of its payload.
            const std::size_t n = std::size_t(std::min<std::uint64_t>(payload, data.Size() - at));
            std::uint8_t* chunk = out.Chunk(kNoChunk, n);
            if (chunk == nullptr) return false;
            data.CopyTo(at, chunk, n);
        }
    }
    // Sends the chunks still buffered; a write error there becomes the result.
    return out.Flush();
}

// The temporary name beside path: "<name>.tmp-XXXXXX", the name cut (not
// inside a UTF-8 sequence) so that the whole fits the folder's longest name.
std::string TemporaryPattern(const std::string& path) {
    constexpr char kSuffix[] = ".tmp-XXXXXX";
    const std::size_t slash = path.rfind('/');
    const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const std::string folder = nameAt == 0 ? std::string(".") : path.substr(0, nameAt);
    // pathconf gives −1 when the limit is unknown. Then, or when the limit leaves no room for the
    // suffix, NAME_MAX is used; with 255 the name is cut to 244 bytes.
    const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
    const std::size_t limit =
        std::size_t(longest > long(sizeof kSuffix) ? longest : NAME_MAX) - (sizeof kSuffix - 1);
    std::size_t cut = std::min(path.size() - nameAt, limit);
    if (nameAt + cut < path.size()) {
        while (cut > 0 && (static_cast<unsigned char>(path[nameAt + cut]) & 0xC0) == 0x80) --cut;
    }
    return path.substr(0, nameAt + cut) + kSuffix;
}

std::int32_t SaveAtomically(const std::string& path, const std::function<bool(std::FILE*)>& write) {
    if (path.empty()) return kMissingParameter;
    std::string temporary = TemporaryPattern(path);
    // mkstemp replaces the XXXXXX in place and creates the file exclusively.
    Norwel::Linux::UniqueFd fd(mkstemp(temporary.data()));
    if (!fd) return kPathDoesNotExist;  // errno says why
    std::FILE* file = fdopen(fd.Get(), "wb");
    if (file == nullptr) {
        // errno is saved across the cleanup, which may change it.
        const int reason = errno;
        fd.Reset();
        unlink(temporary.c_str());
        errno = reason;
        return kPathDoesNotExist;
    }
    static_cast<void>(fd.Release());  // the stream closes it
    // The first failure's reason is the one the caller gets.
    int reason = 0;
    const auto check = [&reason](bool ok) {
        // EIO is used when a step failed without setting errno, as write may.
        if (!ok && reason == 0) reason = errno != 0 ? errno : EIO;
        return ok;
    };
    bool ok = false;
    try {
        errno = 0;
        ok = check(write(file));
    } catch (...) {
        // A throwing write still closes and removes the temporary file before the exception goes
        // on.
        std::fclose(file);
        unlink(temporary.c_str());
        throw;
    }
    // Flushing and syncing put the data on disk before the rename can make it visible under path.
    ok = ok && check(std::fflush(file) == 0) && check(fsync(fileno(file)) == 0);
    // fclose runs even after a failure, so the stream and its descriptor are always released.
    ok = check(std::fclose(file) == 0) && ok;
    // A replaced file keeps who may read it; a new one gets the mode a new
    // file would get (mkstemp makes it readable by its owner only).
    struct stat old {};
    // A regular target passes on all its permission bits, including setuid, setgid and sticky. A
    // missing or non-regular target gives 0666 less the umask, for example 0644 with umask 022.
    const mode_t mode = stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)
                            ? old.st_mode & 07777
                            : 0666 & ~ProcessUmask();
    ok = ok && check(chmod(temporary.c_str(), mode) == 0);
    // The temporary file sits in the target's folder, so rename replaces path in one step on the
    // same file system.
    if (!ok || !check(std::rename(temporary.c_str(), path.c_str()) == 0)) {
        unlink(temporary.c_str());
        errno = reason;
        return kPathDoesNotExist;
    }
    return kOk;
}

}  // namespace Norwel::Bruker
