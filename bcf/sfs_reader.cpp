/*
 * Reads an SFS container from a byte source and hands out its items by path. Open checks the
 * signature and header, follows the file table's chunk chain, turns its entries into SfsItem
 * objects with directory-prefixed paths, reads each file item's chunk-index table, decides from
 * the first file item whether the container stores items plain or zlib-compressed, and only then
 * moves the items into the path map. An SfsItem reads its stored bytes either by offset, through a
 * small window cache, or sequentially, where nextChunk_, blocksRead_ and blockOffset_ hold the
 * position and Rewind resets it. StringSink and BufferSink let the same append templates write
 * into a std::string or an SfsBuffer.
 */
#include "bcf/sfs_reader.h"

#include "bcf/bcf_limits.h"
#include "bcf/sfs_item_stream.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>

// Load copies bytes straight into native integers and floats, so the fields only come out right on
// a little-endian host.
static_assert(std::endian::native == std::endian::little, "fields are read as little-endian");

namespace Norwel::Imaging::Spectrum {

namespace {

constexpr char kSignature[8] = {'A', 'A', 'M', 'V', 'H', 'F', 'S', 'S'};
// Chunk index 0 starts at this byte offset; ChunkOffset adds index times chunk size to it.
constexpr uint64_t kFirstChunkOffset = 0x118;
// Each chunk opens with a header of this size; ReadChain takes the next chunk of a chain from its
// first 4 bytes, and the payload follows the header.
constexpr uint32_t kChunkHeaderSize = 32;
constexpr uint32_t kEntrySize = 512;
constexpr uint32_t kCompressedMagic = 0x53434141;  // "AACS"
// Block headers begin at this offset inside a compressed item, and DetectCompression requires at
// least this many bytes in any item carrying the magic.
constexpr uint32_t kCompressedHeaderSize = 128;
// ReadStoredBlock takes the compressed length from the first 4 bytes of this header; the
// compressed data follows it.
constexpr uint32_t kBlockHeaderSize = 16;
// Up to this many chunks of an item that lie one after the other in the file
// are read with one read.
constexpr uint32_t kChunksAtOnce = 256;

std::string Num(uint64_t v) { return std::to_string(v); }

[[noreturn]] void Corrupt(const std::string& text) {
    throw SfsFileReaderCorruptFileException(text);
}

// Rounds up: CeilDiv(1030, 512) is 2 plus 1 for the remainder 6, so 3. Every caller passes a
// divisor that Open's chunk-size check keeps nonzero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// memcpy reads a field at any offset without alignment or aliasing trouble.
template <class T>
T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Lets a std::string take inflated data the way SfsBuffer does.
struct StringSink {
    // Extend grows the string by n (zero-filled) and returns the new room; Resize then trims it
    // back to what was really written.
    std::string& s;
    size_t Size() const { return s.size(); }
    uint8_t* Extend(size_t n) {
        const size_t old = s.size();
        s.resize(old + n);
        return reinterpret_cast<uint8_t*>(s.data()) + old;
    }
    void Resize(size_t n) { s.resize(n); }
};

// Forwards the same three calls to an SfsBuffer, so AppendChunk, AppendBlock and
// InflateStoredBlock can fill the stream's buffer.
struct BufferSink {
    SfsBuffer& b;
    size_t Size() const { return b.Size(); }
    uint8_t* Extend(size_t n) { return b.Extend(n); }
    void Resize(size_t n) { b.Resize(n); }
};

}  // namespace

// ---------------------------------------------------------------- SfsItem

SfsItem::SfsItem(SFSreader& reader, bool isDirectory, std::string name, uint64_t size)
    : reader_(&reader), isDirectory_(isDirectory), name_(std::move(name)), size_(size),
      path_(name_) {}

SfsItem::~SfsItem() = default;
SfsItem::SfsItem(SfsItem&&) noexcept = default;

std::string SfsItem::Describe() const { return "SFS item '" + path_ + "'"; }

// Resets both the plain and the compressed position; the window cache is left alone, since it only
// mirrors stored bytes.
void SfsItem::Rewind() {
    nextChunk_ = 0;
    blocksRead_ = 0;
    blockOffset_ = kCompressedHeaderSize;
}

bool SfsItem::IsCompressed() const { return reader_->compression_ == SfsCompression::Zlib; }

// With the storage mode still undetermined (no file items) there is nothing to read, so the item
// counts as at its end.
bool SfsItem::AtEnd() const {
    switch (reader_->compression_) {
    case SfsCompression::Plain:
        return nextChunk_ >= dataChunkCount_;
    case SfsCompression::Zlib:
        return blocksRead_ >= blockCount_;
    default:
        return true;
    }
}

// Tests offset first and then length against size_ - offset, so offset + length is never formed
// and cannot wrap; with size 1030, offset 1028 and length 4, 4 > 2 fails.
void SfsItem::CheckStored(uint64_t offset, uint64_t length) const {
    if (offset > size_ || length > size_ - offset) {
        Corrupt(Describe() + ": reading " + Num(length) + " bytes at offset " + Num(offset) +
                " runs past its " + Num(size_) + " bytes");
    }
}

// Reads of up to 1024 bytes come from a window of up to 16 KiB that starts at the requested
// offset, so forward reads of small fields mostly hit it; longer reads go to the source directly.
void SfsItem::ReadStored(uint64_t offset, uint8_t* out, size_t length) {
    CheckStored(offset, length);
    // Reads of this size or less come from the window, refilled with this many bytes.
    constexpr size_t kWindowedRead = 1024, kWindowBytes = 16 << 10;
    if (length > kWindowedRead) {
        CopyStored(offset, out, length);
        return;
    }
    // A miss when the range starts before the window or ends past it; near the item's end the
    // window is shorter than 16 KiB, e.g. 2 bytes when offset 1028 of a 1030-byte item is read.
    if (offset < windowStart_ || offset + length > windowStart_ + window_.size()) {
        window_.resize(static_cast<size_t>(std::min<uint64_t>(kWindowBytes, size_ - offset)));
        CopyStored(offset, window_.data(), window_.size());
        windowStart_ = offset;
    }
    if (length != 0) {
        std::memcpy(out, window_.data() + (offset - windowStart_), length);
    }
}

// Splits the range at chunk boundaries: with payload 512, offset 1000 lies in chunk 1 at 488, so
// 24 bytes come from it and the rest from chunk 2 onward, one source read per piece.
void SfsItem::CopyStored(uint64_t offset, uint8_t* out, size_t length) {
    const uint32_t payload = reader_->payloadSize_;
    while (length != 0) {
        const uint64_t chunk = offset / payload;
        const uint32_t within = static_cast<uint32_t>(offset % payload);
        const size_t n = std::min<size_t>(payload - within, length);
        reader_->source_->Read(dataOffsets_[chunk] + within, out, n);
        out += n;
        offset += n;
        length -= n;
    }
}

// Checks first, so a length larger than the item throws before the vector is allocated; the
// VirtualFile owns its own copy of the bytes.
VirtualFile SfsItem::ReadAt(uint32_t offset, uint32_t length) {
    CheckStored(offset, length);  // before the buffer, so a wild length allocates nothing
    std::vector<uint8_t> bytes(length);
    ReadStored(offset, bytes.data(), length);
    return VirtualFile(std::move(bytes));
}

// Appends the payloads of the next run of chunks that lie back to back in the file, up to
// maxChunks, and advances nextChunk_ past them; false once all data chunks are read.
template <class Sink>
bool SfsItem::AppendChunk(Sink& out, uint32_t maxChunks) {
    if (nextChunk_ >= dataChunkCount_) {
        return false;
    }
    const uint32_t payload = reader_->payloadSize_;
    const uint64_t chunkSize = reader_->chunkSize_;
    // Chunks that follow each other in the file are read in one go.
    uint32_t count = 1;
    // The run grows while each next payload sits exactly count chunk sizes after the first: with
    // chunk size 544, payload offsets 312 and 856 join.
    while (count < maxChunks && nextChunk_ + count < dataChunkCount_ &&
           dataOffsets_[nextChunk_ + count] == dataOffsets_[nextChunk_] + count * chunkSize) {
        ++count;
    }
    const uint32_t lastChunk = nextChunk_ + count - 1;
    size_t last = payload;
    // Only the item's final chunk is short: size 1030 with payload 512 over 3 chunks leaves last =
    // 1030 - 1024 = 6 bytes.
    if (lastChunk == dataChunkCount_ - 1) {
        last = static_cast<size_t>(size_ - static_cast<uint64_t>(dataChunkCount_ - 1) * payload);
    }
    // One read covers the headers between chunks but not those after the last payload: 3 chunks of
    // size 544 with last 6 give span 1088 + 6 = 1094.
    const size_t span = static_cast<size_t>((count - 1) * chunkSize) + last;
    const size_t base = out.Size();
    uint8_t* p = out.Extend(span);
    reader_->source_->Read(dataOffsets_[nextChunk_], p, span);
    // The payloads close up over the chunk headers between them.
    for (uint32_t j = 1; j < count; ++j) {
        const size_t n = j + 1 < count ? payload : last;
        std::memmove(p + size_t(j) * payload, p + size_t(j) * chunkSize, n);
    }
    out.Resize(base + size_t(count - 1) * payload + last);
    nextChunk_ += count;
    return true;
}

// Appends the next block's compressed bytes and reports its index and where the block after it
// starts, but does not advance; PassStoredBlock commits that, so reading and inflating can be done
// apart.
bool SfsItem::ReadStoredBlock(std::vector<uint8_t>& compressed, uint32_t& index,
                              uint32_t& nextOffset) {
    // A zero block count always restarts just past the compressed-item header, so setting
    // blocksRead_ to 0 is enough to rewind.
    if (blocksRead_ == 0) {
        blockOffset_ = kCompressedHeaderSize;
    }
    if (blocksRead_ >= blockCount_) {
        return false;
    }
    uint8_t header[kBlockHeaderSize];
    ReadStored(blockOffset_, header, sizeof header);
    const uint32_t length = Load<uint32_t>(header);
    const uint64_t dataOffset = static_cast<uint64_t>(blockOffset_) + kBlockHeaderSize;
    // Reading the header above already held blockOffset_ + 16 within the item, so size_ -
    // dataOffset cannot wrap.
    if (length > size_ - dataOffset) {
        Corrupt(Describe() + ": block " + Num(blocksRead_) + " of " + Num(length) +
                " compressed bytes at offset " + Num(dataOffset) + " runs past its " + Num(size_) +
                " bytes");
    }
    const size_t at = compressed.size();
    compressed.resize(at + length);
    ReadStored(dataOffset, compressed.data() + at, length);
    index = blocksRead_;
    // The block lies within the item, whose size was held to 32 bits when the
    // container was opened: its end never wraps.
    static_assert(kMaxSfsItemBytes == std::numeric_limits<uint32_t>::max());
    nextOffset = static_cast<uint32_t>(dataOffset + length);
    return true;
}

// Called only once a block has inflated, so a throw during inflation leaves the position on that
// block.
void SfsItem::PassStoredBlock(uint32_t nextOffset) {
    blockOffset_ = nextOffset;
    ++blocksRead_;
}

// Output room starts at min(bound, max(8 * length, 64 KiB)), e.g. 65536 bytes for 1000 compressed
// bytes and a 1 MiB block size, then about doubles with each Continue until the stream ends or the
// declared block size is reached.
template <class Sink>
void SfsItem::InflateStoredBlock(ZlibInflater& inflater, const uint8_t* compressed, size_t length,
                                 uint32_t index, Sink& out, const std::atomic<bool>* stop) const {
    // Never more than the declared block size; start small enough that a
    // hostile block size costs nothing until the data really inflates.
    const size_t bound = blockSize_;
    const size_t base = out.Size();
    size_t space = std::min<size_t>(bound, std::max<size_t>(size_t{8} * length, size_t{64} << 10));
    bool full = false;
    size_t total = inflater.Inflate(compressed, length, out.Extend(space), space, full);
    while (full) {
        // At exactly the block size, a one-byte probe tells a stream that ended flush with the
        // bound (no byte) from one that inflates beyond it (error).
        if (total == bound) {
            uint8_t extra;
            if (inflater.Continue(&extra, 1, full) != 0) {
                throw ZlibInflaterDataException(
                    "Zlib: block " + Num(index) + " of " + Describe() +
                    " inflates to more than the declared block size of " + Num(bound) + " bytes");
            }
            break;
        }
        // Checked only between growth steps, with relaxed ordering, so a stop ends a long
        // inflation at the next step.
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            throw SfsItemStreamException("SfsItemStream: block " + Num(index) + " of " +
                                         Describe() + " was not read to its end: reading stopped");
        }
        const size_t grow = std::min(bound - total, std::max<size_t>(total, 1));
        // Sets the sink's size to the bytes written so far, so Extend appends the new room right
        // after them.
        out.Resize(base + total);
        total += inflater.Continue(out.Extend(grow), grow, full);
    }
    // Drops room that the stream ended without filling.
    out.Resize(base + total);
}

void SfsItem::InflateStoredBlock(ZlibInflater& inflater, const uint8_t* compressed, size_t length,
                                 uint32_t index, SfsBuffer& out,
                                 const std::atomic<bool>* stop) const {
    BufferSink sink{out};
    InflateStoredBlock(inflater, compressed, length, index, sink, stop);
}

// Reuses compressed_ and one inflater created on first use; the stream itself must hold a single
// complete zlib or gzip stream.
template <class Sink>
bool SfsItem::AppendBlock(Sink& out) {
    uint32_t index = 0, nextOffset = 0;
    compressed_.clear();
    if (!ReadStoredBlock(compressed_, index, nextOffset)) {
        return false;
    }
    if (!inflater_) {
        inflater_ = std::make_unique<ZlibInflater>();
    }
    InflateStoredBlock(*inflater_, compressed_.data(), compressed_.size(), index, out, nullptr);
    PassStoredBlock(nextOffset);
    return true;
}

// Used for the stream's sequential refills: plain items append up to kChunksAtOnce chunks at a
// time, compressed ones one inflated block.
bool SfsItem::AppendNext(SfsBuffer& out) {
    BufferSink sink{out};
    switch (reader_->compression_) {
    case SfsCompression::Plain:
        return AppendChunk(sink, kChunksAtOnce);
    case SfsCompression::Zlib:
        return AppendBlock(sink);
    default:
        return false;
    }
}

std::vector<uint8_t> SfsItem::ReadChunk() {
    SfsBuffer buffer;
    BufferSink sink{buffer};
    AppendChunk(sink);
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

// Clearing blocksRead_ makes ReadStoredBlock restart at the first block's header.
std::vector<uint8_t> SfsItem::ReadBlock(bool rewind) {
    if (rewind) {
        blocksRead_ = 0;
    }
    SfsBuffer buffer;
    BufferSink sink{buffer};
    AppendBlock(sink);
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

std::string SfsItem::ReadAll(bool rewind) { return ReadAll(rewind, ~uint64_t(0)); }

// Plain items are checked against maxBytes before reading; compressed ones after each block, so up
// to one block past the limit is inflated before the error.
std::string SfsItem::ReadAll(bool rewind, uint64_t maxBytes) {
    if (rewind) {
        Rewind();
    }
    const auto tooLarge = [&](const std::string& where) {
        Corrupt(Describe() + where + " holds more than the " + Num(maxBytes) +
                " bytes allowed for it");
    };
    std::string data;
    StringSink sink{data};
    switch (reader_->compression_) {
    case SfsCompression::Plain:
        if (size_ > maxBytes) {
            tooLarge(" of " + Num(size_) + " bytes");
        }
        data.reserve(static_cast<size_t>(size_));
        while (AppendChunk(sink)) {
        }
        break;
    case SfsCompression::Zlib: {
        // The declared sizes bound what the blocks can give (each at most
        // one block size), and so do the stored bytes (zlib gives at most
        // 1032 bytes of one), so room for them, up to the bound and the block
        // that crosses it, is taken at once: growing by doubling would hold
        // the old text and one twice its size.  Room never written costs no
        // memory.
        const uint64_t declared = uint64_t{blockCount_} * blockSize_;
        // With 10 blocks of 100 bytes, size_ 500 and no limit, the reserve is min(1000, 516000,
        // 256 MiB + 100) = 1000 bytes.
        data.reserve(
            static_cast<size_t>(std::min({declared, uint64_t{size_} * 1032,
                                          std::min(maxBytes, uint64_t{256} << 20) + blockSize_})));
        // The counter starts at blocksRead_, so after each append it names the block just
        // inflated.
        for (uint32_t block = blocksRead_; AppendBlock(sink); ++block) {
            if (data.size() > maxBytes) {
                tooLarge(" up to block " + Num(block));
            }
        }
        break;
    }
    default:
        break;
    }
    return data;
}

// --------------------------------------------------------------- SFSreader

SFSreader::SFSreader(const std::u16string& path) : path_(path), source_(OpenSfsFileSource(path)) {
    Open();
}

// A null source fails here, before Open reads anything.
SFSreader::SFSreader(std::unique_ptr<SfsByteSource> source) : source_(std::move(source)) {
    if (!source_) {
        throw ReadItemsFromFileException();
    }
    Open();
}

SFSreader::~SFSreader() = default;

// Paths are the full keys built by ParseEntries, such as "/x"; directories are not in the map.
SfsItem& SFSreader::GetFile(const std::string& path) {
    auto it = items_.find(path);
    if (it == items_.end()) {
        throw SfsFileReaderSFSFileNotFoundException();
    }
    return it->second;
}

// With chunk size 544, chunk 2 starts at 280 + 1088 = 1368.
uint64_t SFSreader::ChunkOffset(uint32_t index) const {
    return kFirstChunkOffset + uint64_t{index} * chunkSize_;
}

void SFSreader::CheckChunkIndex(uint32_t index, const char* what) const {
    if (index >= chunksInFile_) {
        Corrupt(std::string("SFS ") + what + " names chunk " + Num(index) + ", beyond the " +
                Num(chunksInFile_) + " chunks of the file");
    }
}

// The order matters: ReadFileTable and ReadChain need the chunk size and chunk count,
// DetectCompression reads through the data offsets ParseEntries fills, and BuildPaths moves the
// items out last.
void SFSreader::Open() {
    const uint64_t fileSize = source_->Size();
    char signature[8];
    // Too short to hold a signature is reported as no header, not as a corrupt file.
    if (fileSize < sizeof signature) {
        throw SfsFileReaderHeaderNotFoundException();
    }
    source_->Read(0, signature, sizeof signature);
    if (std::memcmp(signature, kSignature, sizeof signature) != 0) {
        throw SfsFileReaderHeaderNotFoundException();
    }
    // The header fields read next span offsets 0x124 to 0x14C.
    if (fileSize < 0x14C) {
        Corrupt("SFS header is truncated: the file has only " + Num(fileSize) + " bytes");
    }
    uint8_t header[0x28];
    source_->Read(0x124, header, sizeof header);
    const float version = Load<float>(header);
    char text[64];
    // The version is kept as text with two decimals.
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(version));
    version_ = text;
    chunkSize_ = Load<uint32_t>(header + 0x4);
    fileTableChunk_ = Load<uint32_t>(header + 0x1C);
    entryCount_ = Load<uint32_t>(header + 0x20);

    // A chunk must hold its header and one entry, so the payload is at least 512 bytes and every
    // division by entries or indices per chunk has a nonzero divisor.
    if (chunkSize_ < kChunkHeaderSize + kEntrySize) {
        Corrupt("SFS chunk size " + Num(chunkSize_) +
                " is too small to hold one file-table entry (at least " +
                Num(kChunkHeaderSize + kEntrySize) + " bytes)");
    }
    if (chunkSize_ > fileSize) {
        Corrupt("SFS chunk size " + Num(chunkSize_) + " is larger than the file (" + Num(fileSize) +
                " bytes)");
    }
    payloadSize_ = chunkSize_ - kChunkHeaderSize;
    // A short final chunk counts: a file of 280 + 1100 bytes with chunk size 544 holds
    // CeilDiv(1100, 544) = 3 chunks.
    chunksInFile_ =
        fileSize <= kFirstChunkOffset ? 0 : CeilDiv(fileSize - kFirstChunkOffset, chunkSize_);

    std::vector<SfsItem> entries = ParseEntries(ReadFileTable());
    DetectCompression(entries);
    BuildPaths(entries);
}

// Reads length bytes from a chain that keeps bytesPerChunk bytes per payload, checking every chunk
// index against the file: 1030 bytes at 512 per chunk read 512, 512 and 6 bytes from 3 chunks.
std::vector<uint8_t> SFSreader::ReadChain(uint32_t firstChunk, size_t length, size_t bytesPerChunk,
                                          const char* what) {
    // The caller has checked the chain's chunks against the chunks of the
    // file, so the gathered bytes never exceed the file's size.  Only the
    // bytes wanted are read: the last chunk may be the file's short last one.
    std::vector<uint8_t> bytes(length);
    const uint64_t chunkCount = CeilDiv(length, bytesPerChunk);
    uint32_t chunk = firstChunk;
    for (uint64_t i = 0; i < chunkCount; ++i) {
        CheckChunkIndex(chunk, what);
        const size_t at = static_cast<size_t>(i * bytesPerChunk);
        source_->Read(ChunkOffset(chunk) + kChunkHeaderSize, bytes.data() + at,
                      std::min(bytesPerChunk, length - at));
        // The next pointer is read only when another chunk is wanted, so the last chunk's pointer
        // is never followed.
        if (i + 1 < chunkCount) {
            uint8_t next[4];
            source_->Read(ChunkOffset(chunk), next, sizeof next);
            chunk = Load<uint32_t>(next);
        }
    }
    return bytes;
}

std::vector<uint8_t> SFSreader::ReadFileTable() {
    if (entryCount_ == 0) {
        return {};
    }
    // Only whole entries are kept per chunk, so the chain length follows from
    // the entries per chunk, not from the payload size.
    const uint64_t entriesPerChunk = payloadSize_ / kEntrySize;
    const uint64_t tableChunks = CeilDiv(entryCount_, entriesPerChunk);
    if (tableChunks > chunksInFile_) {
        Corrupt("SFS file table of " + Num(entryCount_) + " entries needs " + Num(tableChunks) +
                " chunks, but the file holds only " + Num(chunksInFile_));
    }
    // The table's chunks open the budget that ReadChunkIndexTable charges each item against.
    chunksClaimed_ = tableChunks;
    return ReadChain(fileTableChunk_, size_t{entryCount_} * kEntrySize,
                     static_cast<size_t>(entriesPerChunk * kEntrySize), "file table");
}

std::vector<SfsItem> SFSreader::ParseEntries(const std::vector<uint8_t>& table) {
    std::vector<SfsItem> entries;
    entries.reserve(entryCount_);
    // Each directory entry nests the items after it, so every item's path
    // is known before its chunks are checked, and errors name it.
    std::string prefix = "/";
    // The prefix only ever grows: after a directory entry d, every later file's path starts with
    // "/d/".
    for (uint32_t e = 0; e < entryCount_; ++e) {
        const auto* p = table.data() + size_t{e} * kEntrySize;
        VirtualFile entry(std::vector<uint8_t>(p, p + kEntrySize));
        const uint32_t firstChunk = entry.ReadU32();
        const uint64_t size = entry.ReadU64();
        entry.Skip(3 * 8 + 2 * 4 +
                   176);  // three u64 and two u32 nobody interprets, then unread bytes
        const bool isDirectory = entry.ReadU8() != 0;
        entry.Skip(3);
        std::string name = entry.ReadFixedString(256);  // ends at its first zero byte
        if (name.find('/') != std::string::npos) {
            // One path element: "a/b" would stand for the item b of a directory a.
            Corrupt("SFS entry " + Num(e) + " ('" + name +
                    "') holds a '/' in its name; an item name is one path element");
        }

        // The constructor sets path_ to the bare name; only file entries get the prefix, and
        // directories get no chunk-index table.
        SfsItem& item = entries.emplace_back(*this, isDirectory, std::move(name), size);
        if (isDirectory) {
            prefix += item.name_;
            prefix += '/';
            if (prefix.size() > kMaxPathLength) {
                Corrupt("SFS directory entries nest item paths beyond " + Num(kMaxPathLength) +
                        " bytes");
            }
        } else {
            item.path_ = prefix + item.name_;
            ReadChunkIndexTable(item, firstChunk);
        }
    }
    return entries;
}

// Size 1030 with payload 512 needs 3 data chunks and CeilDiv(3, 128) = 1 index chunk; all items
// together may not claim more chunks than the file holds, which bounds the offsets allocated.
void SFSreader::ReadChunkIndexTable(SfsItem& item, uint32_t firstChunk) {
    if (item.size_ > kMaxSfsItemBytes) {
        Corrupt(item.Describe() + " has a size of " + Num(item.size_) + " bytes, 4 GiB or more");
    }
    const uint64_t dataChunks = CeilDiv(item.size_, payloadSize_);
    // A zero-byte item has no chunk-index table to read.
    if (dataChunks == 0) {
        return;
    }
    const uint64_t indicesPerChunk = payloadSize_ / 4;
    const uint64_t indexChunks = CeilDiv(dataChunks, indicesPerChunk);
    const uint64_t left = chunksInFile_ - std::min(chunksClaimed_, chunksInFile_);
    if (dataChunks + indexChunks > left) {
        Corrupt(item.Describe() + " of " + Num(item.size_) + " bytes needs " + Num(dataChunks) +
                " data and " + Num(indexChunks) + " index chunks, but the file has only " +
                Num(left) + " chunks left");
    }
    chunksClaimed_ += dataChunks + indexChunks;
    // Each chunk of the index chain holds payloadSize_ / 4 whole indices.
    const std::vector<uint8_t> indices = ReadChain(firstChunk, static_cast<size_t>(dataChunks * 4),
                                                   payloadSize_ / 4 * 4, "chunk-index table");
    item.dataChunkCount_ = static_cast<uint32_t>(dataChunks);
    item.dataOffsets_.resize(static_cast<size_t>(dataChunks));
    for (size_t j = 0; j < dataChunks; ++j) {
        const uint32_t index = Load<uint32_t>(indices.data() + 4 * j);
        CheckChunkIndex(index, "data chunk index");
        // Stores each payload's byte offset in the file, as CopyStored and AppendChunk read them.
        item.dataOffsets_[j] = ChunkOffset(index) + kChunkHeaderSize;
    }
}

// The first file item's first 4 bytes decide the mode for the whole container; an item shorter
// than 4 bytes leaves the magic 0 and so plain.
void SFSreader::DetectCompression(std::vector<SfsItem>& entries) {
    auto first = std::find_if(entries.begin(), entries.end(),
                              [](const SfsItem& i) { return !i.isDirectory_; });
    if (first == entries.end()) {
        return;  // stays Undetermined
    }
    if (first->dataChunkCount_ == 0) {
        Corrupt(first->Describe() +
                " has no data chunks; the storage mode of the container cannot be told from it");
    }
    uint32_t magic = 0;
    if (first->size_ >= sizeof magic) {
        first->ReadStored(0, reinterpret_cast<uint8_t*>(&magic), sizeof magic);
    }
    compression_ = magic == kCompressedMagic ? SfsCompression::Zlib : SfsCompression::Plain;
    if (compression_ != SfsCompression::Zlib) {
        return;
    }
    for (SfsItem& item : entries) {
        if (item.isDirectory_ || item.size_ < sizeof magic) {
            continue;
        }
        item.ReadStored(0, reinterpret_cast<uint8_t*>(&magic), sizeof magic);
        // An item without the magic in a compressed container gets no block count here; the tests
        // read it as empty.
        if (magic != kCompressedMagic) {
            continue;  // reads as empty
        }
        if (item.size_ < kCompressedHeaderSize) {
            Corrupt(item.Describe() + " of " + Num(item.size_) + " bytes is too small for its " +
                    Num(kCompressedHeaderSize) + "-byte compressed-item header");
        }
        uint8_t header[16];
        item.ReadStored(0, header, sizeof header);
        const uint32_t blockSize = Load<uint32_t>(header + 4);
        const uint32_t blockCount = Load<uint32_t>(header + 12);
        // The size was held to at least 128 above, so this subtraction cannot wrap; a 200-byte
        // item has room for at most 4 block headers.
        if (uint64_t{blockCount} * kBlockHeaderSize > item.size_ - kCompressedHeaderSize) {
            Corrupt(item.Describe() + " declares " + Num(blockCount) +
                    " compressed blocks, more than its " + Num(item.size_) + " bytes can hold");
        }
        // A zero block size would leave InflateStoredBlock no room at all for any block.
        if (blockCount != 0 && blockSize == 0) {
            Corrupt(item.Describe() + " declares compressed blocks of 0 bytes");
        }
        if (blockCount != 0 && blockSize > kMaxSfsBlockSize) {
            Corrupt(item.Describe() + " declares compressed blocks of " + Num(blockSize) +
                    " bytes, more than the " + Num(kMaxSfsBlockSize) + " bytes a block may have");
        }
        item.blockSize_ = blockSize;
        item.blockCount_ = blockCount;
    }
}

// Moves items into the path map, leaving the vector's moved-from items to be discarded; a repeated
// path keeps its first entry, and directories are left out.
void SFSreader::BuildPaths(std::vector<SfsItem>& entries) {
    for (SfsItem& item : entries) {
        if (item.isDirectory_ || items_.find(item.path_) != items_.end()) {
            continue;  // the first entry of a path wins
        }
        std::string path = item.path_;
        items_.emplace(std::move(path), std::move(item));
    }
}

}  // namespace Norwel::Imaging::Spectrum
