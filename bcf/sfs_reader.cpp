#include "bcf/sfs_reader.h"

#include "bcf/sfs_item_stream.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "fields are read as little-endian");

namespace Norwel::Imaging::Spectrum {

namespace {

constexpr char kSignature[8] = {'A', 'A', 'M', 'V', 'H', 'F', 'S', 'S'};
constexpr uint64_t kFirstChunkOffset = 0x118;
constexpr uint32_t kChunkHeaderSize = 32;
constexpr uint32_t kEntrySize = 512;
constexpr uint32_t kCompressedMagic = 0x53434141;  // "AACS"
constexpr uint32_t kCompressedHeaderSize = 128;
constexpr uint32_t kBlockHeaderSize = 16;

std::string Num(uint64_t v) { return std::to_string(v); }

[[noreturn]] void Corrupt(const std::string& text) { throw SfsFileReaderCorruptFileException(text); }

uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

template <class T>
T Load(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Lets a std::string take inflated data the way SfsBuffer does.
struct StringSink {
    std::string& s;
    size_t Size() const { return s.size(); }
    uint8_t* Extend(size_t n)
    {
        const size_t old = s.size();
        s.resize(old + n);
        return reinterpret_cast<uint8_t*>(s.data()) + old;
    }
    void Resize(size_t n) { s.resize(n); }
};

struct BufferSink {
    SfsBuffer& b;
    size_t Size() const { return b.Size(); }
    uint8_t* Extend(size_t n) { return b.Extend(n); }
    void Resize(size_t n) { b.Resize(n); }
};

}  // namespace

// ---------------------------------------------------------------- SfsItem

SfsItem::SfsItem(SFSreader& reader, bool isDirectory, std::string name, uint64_t size)
    : m_reader(&reader), m_isDirectory(isDirectory), m_name(std::move(name)), m_size(size), m_path(m_name)
{
}

SfsItem::~SfsItem() = default;
SfsItem::SfsItem(SfsItem&&) noexcept = default;

std::string SfsItem::Describe() const { return "SFS item '" + m_path + "'"; }

void SfsItem::Rewind()
{
    m_nextChunk = 0;
    m_blocksRead = 0;
    m_blockOffset = kCompressedHeaderSize;
}

bool SfsItem::AtEnd() const
{
    switch (m_reader->m_compression) {
    case SfsCompression::Plain:
        return m_nextChunk >= m_dataChunkCount;
    case SfsCompression::Zlib:
        return m_blocksRead >= m_blockCount;
    default:
        return true;
    }
}

void SfsItem::CheckStored(uint64_t offset, uint64_t length) const
{
    if (offset > m_size || length > m_size - offset) {
        Corrupt(Describe() + ": reading " + Num(length) + " bytes at offset " + Num(offset) +
                " runs past its " + Num(m_size) + " bytes");
    }
}

void SfsItem::ReadStored(uint64_t offset, uint8_t* out, size_t length)
{
    CheckStored(offset, length);
    const uint32_t payload = m_reader->m_payloadSize;
    while (length != 0) {
        const uint64_t chunk = offset / payload;
        const uint32_t within = static_cast<uint32_t>(offset % payload);
        const size_t n = std::min<size_t>(payload - within, length);
        m_reader->m_source->Read(m_dataOffsets[chunk] + within, out, n);
        out += n;
        offset += n;
        length -= n;
    }
}

VirtualFile SfsItem::ReadAt(uint32_t offset, uint32_t length)
{
    CheckStored(offset, length);  // before the buffer, so a wild length allocates nothing
    std::vector<uint8_t> bytes(length);
    ReadStored(offset, bytes.data(), length);
    return VirtualFile(std::move(bytes));
}

template <class Sink>
bool SfsItem::AppendChunk(Sink& out)
{
    if (m_nextChunk >= m_dataChunkCount) {
        return false;
    }
    const uint32_t payload = m_reader->m_payloadSize;
    size_t n = payload;
    if (m_nextChunk == m_dataChunkCount - 1) {
        n = static_cast<size_t>(m_size - static_cast<uint64_t>(m_dataChunkCount - 1) * payload);
    }
    uint8_t* p = out.Extend(n);
    m_reader->m_source->Read(m_dataOffsets[m_nextChunk], p, n);
    ++m_nextChunk;
    return true;
}

template <class Sink>
bool SfsItem::AppendBlock(Sink& out)
{
    if (m_blocksRead == 0) {
        m_blockOffset = kCompressedHeaderSize;
    }
    if (m_blocksRead >= m_blockCount) {
        return false;
    }
    uint8_t header[kBlockHeaderSize];
    ReadStored(m_blockOffset, header, sizeof header);
    const uint32_t length = Load<uint32_t>(header);
    const uint64_t dataOffset = static_cast<uint64_t>(m_blockOffset) + kBlockHeaderSize;
    if (length > m_size - dataOffset) {
        Corrupt(Describe() + ": block " + Num(m_blocksRead) + " of " + Num(length) +
                " compressed bytes at offset " + Num(dataOffset) + " runs past its " + Num(m_size) +
                " bytes");
    }
    m_compressed.resize(length);
    ReadStored(dataOffset, m_compressed.data(), length);

    if (!m_inflater) {
        m_inflater = std::make_unique<ZlibInflater>();
    }
    // Never more than the declared block size; start small enough that a
    // hostile block size costs nothing until the data really inflates.
    const size_t bound = m_blockSize;
    const size_t base = out.Size();
    size_t space = std::min<size_t>(bound, std::max<size_t>(size_t{8} * length, size_t{64} << 10));
    bool full = false;
    size_t total = m_inflater->Inflate(m_compressed.data(), length, out.Extend(space), space, full);
    while (full) {
        if (total == bound) {
            uint8_t extra;
            if (m_inflater->Continue(&extra, 1, full) != 0) {
                throw ZlibInflaterDataException("Zlib: block " + Num(m_blocksRead) + " of " + Describe() +
                                                " inflates to more than the declared block size of " +
                                                Num(bound) + " bytes");
            }
            break;
        }
        const size_t grow = std::min(bound - total, std::max<size_t>(total, 1));
        out.Resize(base + total);
        total += m_inflater->Continue(out.Extend(grow), grow, full);
    }
    out.Resize(base + total);
    m_blockOffset = static_cast<uint32_t>(dataOffset + length);
    ++m_blocksRead;
    return true;
}

bool SfsItem::AppendNext(SfsBuffer& out)
{
    BufferSink sink{out};
    switch (m_reader->m_compression) {
    case SfsCompression::Plain:
        return AppendChunk(sink);
    case SfsCompression::Zlib:
        return AppendBlock(sink);
    default:
        return false;
    }
}

std::vector<uint8_t> SfsItem::ReadChunk()
{
    SfsBuffer buffer;
    BufferSink sink{buffer};
    AppendChunk(sink);
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

std::vector<uint8_t> SfsItem::ReadBlock(bool rewind)
{
    if (rewind) {
        m_blocksRead = 0;
    }
    SfsBuffer buffer;
    BufferSink sink{buffer};
    AppendBlock(sink);
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

std::string SfsItem::ReadAll(bool rewind)
{
    if (rewind) {
        Rewind();
    }
    std::string data;
    StringSink sink{data};
    switch (m_reader->m_compression) {
    case SfsCompression::Plain:
        data.reserve(static_cast<size_t>(m_size));
        while (AppendChunk(sink)) {
        }
        break;
    case SfsCompression::Zlib: {
        // The declared sizes only hint at the room needed; a hostile hint
        // must not reserve more than the stored data could plausibly give.
        const uint64_t hint = std::min({uint64_t{m_blockCount} * m_blockSize, m_size * 16, uint64_t{256} << 20});
        data.reserve(static_cast<size_t>(hint));
        while (AppendBlock(sink)) {
        }
        break;
    }
    default:
        break;
    }
    return data;
}

// --------------------------------------------------------------- SFSreader

SFSreader::SFSreader(const std::u16string& path) : m_path(path), m_source(OpenSfsFileSource(path))
{
    Open();
}

SFSreader::SFSreader(std::unique_ptr<SfsByteSource> source) : m_source(std::move(source))
{
    if (!m_source) {
        throw ReadItemsFromFileException();
    }
    Open();
}

SFSreader::~SFSreader() = default;

SfsItem& SFSreader::GetFile(const std::string& path)
{
    auto it = m_items.find(path);
    if (it == m_items.end()) {
        throw SfsFileReaderSFSFileNotFoundException();
    }
    return it->second;
}

uint64_t SFSreader::ChunkOffset(uint32_t index) const
{
    return kFirstChunkOffset + uint64_t{index} * m_chunkSize;
}

void SFSreader::CheckChunkIndex(uint32_t index, const char* what) const
{
    if (index >= m_chunksInFile) {
        Corrupt(std::string("SFS ") + what + " names chunk " + Num(index) + ", beyond the " +
                Num(m_chunksInFile) + " chunks of the file");
    }
}

void SFSreader::Open()
{
    const uint64_t fileSize = m_source->Size();
    char signature[8];
    if (fileSize < sizeof signature) {
        throw SfsFileReaderHeaderNotFoundException();
    }
    m_source->Read(0, signature, sizeof signature);
    if (std::memcmp(signature, kSignature, sizeof signature) != 0) {
        throw SfsFileReaderHeaderNotFoundException();
    }
    if (fileSize < 0x14C) {
        Corrupt("SFS header is truncated: the file has only " + Num(fileSize) + " bytes");
    }
    uint8_t header[0x28];
    m_source->Read(0x124, header, sizeof header);
    const float version = Load<float>(header);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(version));
    m_version = text;
    m_chunkSize = Load<uint32_t>(header + 0x4);
    m_fileTableChunk = Load<uint32_t>(header + 0x1C);
    m_entryCount = Load<uint32_t>(header + 0x20);
    m_chunkCount = Load<uint32_t>(header + 0x24);

    if (m_chunkSize < kChunkHeaderSize + kEntrySize) {
        Corrupt("SFS chunk size " + Num(m_chunkSize) + " is too small to hold one file-table entry (at least " +
                Num(kChunkHeaderSize + kEntrySize) + " bytes)");
    }
    if (m_chunkSize > fileSize) {
        Corrupt("SFS chunk size " + Num(m_chunkSize) + " is larger than the file (" + Num(fileSize) + " bytes)");
    }
    m_payloadSize = m_chunkSize - kChunkHeaderSize;
    m_chunksInFile = fileSize <= kFirstChunkOffset ? 0 : CeilDiv(fileSize - kFirstChunkOffset, m_chunkSize);

    std::vector<SfsItem> entries = ParseEntries(ReadFileTable());
    DetectCompression(entries);
    BuildPaths(entries);
}

std::vector<uint8_t> SFSreader::ReadChain(uint32_t firstChunk, size_t length, size_t bytesPerChunk,
                                          const char* what)
{
    // The caller has checked the chain's chunks against the chunks of the
    // file, so the gathered bytes never exceed the file's size.  Only the
    // bytes wanted are read: the last chunk may be the file's short last one.
    std::vector<uint8_t> bytes(length);
    const uint64_t chunkCount = CeilDiv(length, bytesPerChunk);
    uint32_t chunk = firstChunk;
    for (uint64_t i = 0; i < chunkCount; ++i) {
        CheckChunkIndex(chunk, what);
        const size_t at = static_cast<size_t>(i * bytesPerChunk);
        m_source->Read(ChunkOffset(chunk) + kChunkHeaderSize, bytes.data() + at, std::min(bytesPerChunk, length - at));
        if (i + 1 < chunkCount) {
            uint8_t next[4];
            m_source->Read(ChunkOffset(chunk), next, sizeof next);
            chunk = Load<uint32_t>(next);
        }
    }
    return bytes;
}

std::vector<uint8_t> SFSreader::ReadFileTable()
{
    if (m_entryCount == 0) {
        return {};
    }
    // Only whole entries are kept per chunk, so the chain length follows from
    // the entries per chunk, not from the payload size.
    const uint64_t entriesPerChunk = m_payloadSize / kEntrySize;
    const uint64_t tableChunks = CeilDiv(m_entryCount, entriesPerChunk);
    if (tableChunks > m_chunksInFile) {
        Corrupt("SFS file table of " + Num(m_entryCount) + " entries needs " + Num(tableChunks) +
                " chunks, but the file holds only " + Num(m_chunksInFile));
    }
    m_chunksClaimed = tableChunks;
    return ReadChain(m_fileTableChunk, size_t{m_entryCount} * kEntrySize,
                     static_cast<size_t>(entriesPerChunk * kEntrySize), "file table");
}

std::vector<SfsItem> SFSreader::ParseEntries(const std::vector<uint8_t>& table)
{
    std::vector<SfsItem> entries;
    entries.reserve(m_entryCount);
    for (uint32_t e = 0; e < m_entryCount; ++e) {
        const auto* p = table.data() + size_t{e} * kEntrySize;
        VirtualFile entry(std::vector<uint8_t>(p, p + kEntrySize));
        const uint32_t firstChunk = entry.ReadU32();
        const uint64_t size = entry.ReadU64();
        const uint64_t v1 = entry.ReadU64();
        const uint64_t v2 = entry.ReadU64();
        const uint64_t v3 = entry.ReadU64();
        const uint32_t v4 = entry.ReadU32();
        const uint32_t v5 = entry.ReadU32();
        entry.Skip(176);
        const bool isDirectory = entry.ReadU8() != 0;
        entry.Skip(3);
        std::string name = entry.ReadFixedString(256);

        SfsItem& item = entries.emplace_back(*this, isDirectory, std::move(name), size);
        item.m_value1 = v1;
        item.m_value2 = v2;
        item.m_value3 = v3;
        item.m_value4 = v4;
        item.m_value5 = v5;
        if (!isDirectory) {
            ReadChunkIndexTable(item, firstChunk);
        }
    }
    return entries;
}

void SFSreader::ReadChunkIndexTable(SfsItem& item, uint32_t firstChunk)
{
    if (item.m_size >= (uint64_t{1} << 32)) {
        Corrupt(item.Describe() + " has a size of " + Num(item.m_size) + " bytes, 4 GiB or more");
    }
    const uint64_t dataChunks = CeilDiv(item.m_size, m_payloadSize);
    if (dataChunks == 0) {
        return;
    }
    const uint64_t indicesPerChunk = m_payloadSize / 4;
    const uint64_t indexChunks = CeilDiv(dataChunks, indicesPerChunk);
    const uint64_t left = m_chunksInFile - std::min(m_chunksClaimed, m_chunksInFile);
    if (dataChunks + indexChunks > left) {
        Corrupt(item.Describe() + " of " + Num(item.m_size) + " bytes needs " + Num(dataChunks) + " data and " +
                Num(indexChunks) + " index chunks, but the file has only " + Num(left) + " chunks left");
    }
    m_chunksClaimed += dataChunks + indexChunks;
    const std::vector<uint8_t> indices =
        ReadChain(firstChunk, static_cast<size_t>(dataChunks * 4), m_payloadSize / 4 * 4, "chunk-index table");
    item.m_dataChunkCount = static_cast<uint32_t>(dataChunks);
    item.m_dataOffsets.resize(static_cast<size_t>(dataChunks));
    for (size_t j = 0; j < dataChunks; ++j) {
        const uint32_t index = Load<uint32_t>(indices.data() + 4 * j);
        CheckChunkIndex(index, "data chunk index");
        item.m_dataOffsets[j] = ChunkOffset(index) + kChunkHeaderSize;
    }
}

void SFSreader::DetectCompression(std::vector<SfsItem>& entries)
{
    auto first = std::find_if(entries.begin(), entries.end(), [](const SfsItem& i) { return !i.m_isDirectory; });
    if (first == entries.end()) {
        return;  // stays Undetermined
    }
    if (first->m_dataChunkCount == 0) {
        Corrupt(first->Describe() + " has no data chunks; the storage mode of the container cannot be told from it");
    }
    uint32_t magic = 0;
    if (first->m_size >= sizeof magic) {
        first->ReadStored(0, reinterpret_cast<uint8_t*>(&magic), sizeof magic);
    }
    m_compression = magic == kCompressedMagic ? SfsCompression::Zlib : SfsCompression::Plain;
    if (m_compression != SfsCompression::Zlib) {
        return;
    }
    for (SfsItem& item : entries) {
        if (item.m_isDirectory || item.m_size < sizeof magic) {
            continue;
        }
        item.ReadStored(0, reinterpret_cast<uint8_t*>(&magic), sizeof magic);
        if (magic != kCompressedMagic) {
            continue;  // reads as empty
        }
        if (item.m_size < kCompressedHeaderSize) {
            Corrupt(item.Describe() + " of " + Num(item.m_size) + " bytes is too small for its " +
                    Num(kCompressedHeaderSize) + "-byte compressed-item header");
        }
        uint8_t header[16];
        item.ReadStored(0, header, sizeof header);
        const uint32_t blockSize = Load<uint32_t>(header + 4);
        const uint32_t blockCount = Load<uint32_t>(header + 12);
        if (uint64_t{blockCount} * kBlockHeaderSize > item.m_size - kCompressedHeaderSize) {
            Corrupt(item.Describe() + " declares " + Num(blockCount) + " compressed blocks, more than its " +
                    Num(item.m_size) + " bytes can hold");
        }
        if (blockCount != 0 && blockSize == 0) {
            Corrupt(item.Describe() + " declares compressed blocks of 0 bytes");
        }
        item.m_blockSize = blockSize;
        item.m_blockCount = blockCount;
    }
}

void SFSreader::BuildPaths(std::vector<SfsItem>& entries)
{
    std::string prefix = "/";
    for (SfsItem& item : entries) {
        if (item.m_isDirectory) {
            prefix += item.m_name;
            prefix += '/';
            if (prefix.size() > kMaxPathLength) {
                Corrupt("SFS directory entries nest item paths beyond " + Num(kMaxPathLength) + " bytes");
            }
            continue;
        }
        std::string path = prefix + item.m_name;
        if (m_items.find(path) != m_items.end()) {
            continue;  // the first entry of a path wins
        }
        item.m_path = path;
        m_items.emplace(std::move(path), std::move(item));
    }
}

}  // namespace Norwel::Imaging::Spectrum
