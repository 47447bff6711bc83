#pragma once
// Reader of SFS containers, the chunked file system inside BCF files: header,
// file table, item paths, storage mode and item data (plain chunks or zlib
// blocks).  Everything read from the file is checked before use.

#include "bcf/bcf_exceptions.h"
#include "bcf/sfs_buffer.h"
#include "bcf/sfs_byte_source.h"
#include "bcf/virtual_file.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Norwel::Imaging::Spectrum {

// Storage mode of the items, one for the whole container.
enum class SfsCompression : int { Undetermined = 0, Plain = 1, Zlib = 2 };

class SFSreader;
class ZlibInflater;

// One non-directory entry of the file table as the reader keeps it.
class SfsItem {
public:
    SfsItem(SFSreader& reader, bool isDirectory, std::string name, uint64_t size);
    ~SfsItem();
    SfsItem(SfsItem&&) noexcept;
    SfsItem(const SfsItem&) = delete;
    SfsItem& operator=(const SfsItem&) = delete;
    SfsItem& operator=(SfsItem&&) = delete;

    // The whole data from the read cursors on (from the start with rewind).
    std::string ReadAll(bool rewind);
    // The next data chunk of a plain item; empty once every chunk was read.
    std::vector<uint8_t> ReadChunk();
    // The next block of a compressed item, inflated; empty once all blocks were read.
    std::vector<uint8_t> ReadBlock(bool rewind);
    // Stored bytes [offset, offset + length); the range must lie within the item.
    VirtualFile ReadAt(uint32_t offset, uint32_t length);
    // Sets every read cursor back to the start.
    void Rewind();
    // Appends the next piece (a chunk or an inflated block, by the container's
    // mode) to out; false when there is none left.
    bool AppendNext(SfsBuffer& out);
    // Whether AppendNext has anything left.
    bool AtEnd() const;

    bool IsDirectory() const { return m_isDirectory; }
    const std::string& GetName() const { return m_name; }
    // The path under which the container keeps the item.
    const std::string& GetPath() const { return m_path; }
    uint64_t GetSize() const { return m_size; }
    uint32_t GetDataChunkCount() const { return m_dataChunkCount; }
    const std::vector<uint64_t>& GetDataOffsets() const { return m_dataOffsets; }
    uint32_t GetBlockSize() const { return m_blockSize; }
    uint32_t GetBlockCount() const { return m_blockCount; }
    const SFSreader& GetReader() const { return *m_reader; }
    // The entry's further fields, kept as stored.
    uint64_t GetValue1() const { return m_value1; }
    uint64_t GetValue2() const { return m_value2; }
    uint64_t GetValue3() const { return m_value3; }
    uint32_t GetValue4() const { return m_value4; }
    uint32_t GetValue5() const { return m_value5; }

private:
    friend class SFSreader;

    template <class Sink>
    bool AppendChunk(Sink& out);
    template <class Sink>
    bool AppendBlock(Sink& out);
    // Copies stored bytes [offset, offset + length) across chunk boundaries.
    void ReadStored(uint64_t offset, uint8_t* out, size_t length);
    // Throws unless [offset, offset + length) lies within the item.
    void CheckStored(uint64_t offset, uint64_t length) const;
    std::string Describe() const;

    SFSreader* m_reader;
    bool m_isDirectory;
    std::vector<uint64_t> m_dataOffsets;
    std::string m_name;
    uint64_t m_size;
    uint64_t m_value1 = 0;
    uint64_t m_value2 = 0;
    uint64_t m_value3 = 0;
    uint32_t m_value4 = 0;
    uint32_t m_value5 = 0;
    uint32_t m_dataChunkCount = 0;
    uint32_t m_blockSize = 0;
    uint32_t m_blockCount = 0;
    // Read cursors.
    uint32_t m_nextChunk = 0;
    uint32_t m_blocksRead = 0;
    uint32_t m_blockOffset = 0;
    // The path under which the item is stored, for error texts.
    std::string m_path;
    std::vector<uint8_t> m_compressed;
    std::unique_ptr<ZlibInflater> m_inflater;
};

class SFSreader {
public:
    // Opens and reads the container; throws the SfsFileReader* exceptions.
    explicit SFSreader(const std::u16string& path);
    // Reads a container from any byte source (memory, for instance).
    explicit SFSreader(std::unique_ptr<SfsByteSource> source);
    virtual ~SFSreader();
    SFSreader(const SFSreader&) = delete;
    SFSreader& operator=(const SFSreader&) = delete;

    // The item stored under exactly that path; SfsFileReaderSFSFileNotFoundException otherwise.
    SfsItem& GetFile(const std::string& path);
    // Items by path, in byte-wise ascending order.
    const std::map<std::string, SfsItem>& GetItems() const { return m_items; }

    const std::u16string& GetPath() const { return m_path; }
    const std::string& GetVersion() const { return m_version; }
    SfsCompression GetCompression() const { return m_compression; }
    uint32_t GetChunkSize() const { return m_chunkSize; }
    uint32_t GetPayloadSize() const { return m_payloadSize; }
    uint32_t GetEntryCount() const { return m_entryCount; }
    uint32_t GetChunkCount() const { return m_chunkCount; }
    uint32_t GetFileTableChunk() const { return m_fileTableChunk; }

    // Longest item path accepted; nested directory entries cannot grow it further.
    static constexpr size_t kMaxPathLength = 4096;

protected:
    std::map<std::string, SfsItem> m_items;

private:
    friend class SfsItem;

    void Open();
    std::vector<uint8_t> ReadFileTable();
    // length bytes gathered from the chain at firstChunk, bytesPerChunk from each chunk.
    std::vector<uint8_t> ReadChain(uint32_t firstChunk, size_t length, size_t bytesPerChunk, const char* what);
    void CheckChunkIndex(uint32_t index, const char* what) const;
    std::vector<SfsItem> ParseEntries(const std::vector<uint8_t>& table);
    void ReadChunkIndexTable(SfsItem& item, uint32_t firstChunk);
    void DetectCompression(std::vector<SfsItem>& entries);
    void BuildPaths(std::vector<SfsItem>& entries);
    uint64_t ChunkOffset(uint32_t index) const;

    std::u16string m_path;
    std::unique_ptr<SfsByteSource> m_source;
    std::string m_version;
    SfsCompression m_compression = SfsCompression::Undetermined;
    uint32_t m_chunkSize = 0;
    uint32_t m_payloadSize = 0;
    uint32_t m_entryCount = 0;
    uint32_t m_chunkCount = 0;
    uint32_t m_fileTableChunk = 0;
    // Chunks that lie (at least in part) within the file.
    uint64_t m_chunksInFile = 0;
    // Chunks claimed so far by the file table and the items.
    uint64_t m_chunksClaimed = 0;
};

}  // namespace Norwel::Imaging::Spectrum
