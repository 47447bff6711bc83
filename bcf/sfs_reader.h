#pragma once
// Reader of SFS containers, the chunked file system inside BCF files: header,
// file table, item paths, storage mode and item data (plain chunks or zlib
// blocks).  Everything read from the file is checked before use.

#include "bcf/bcf_exceptions.h"
#include "bcf/sfs_buffer.h"
#include "bcf/sfs_byte_source.h"
#include "bcf/virtual_file.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Norwel::Imaging::Spectrum {

// Largest block size a compressed item may declare: 32 times the 524,288
// bytes of the samples and of our writer.  A block is inflated whole before
// any of it is used and the read-ahead holds several, so the declared size
// is what one block may cost in memory.
inline constexpr uint32_t kMaxSfsBlockSize = uint32_t(16) << 20;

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
    // As ReadAll, refusing (SfsFileReaderCorruptFileException) data of more
    // than maxBytes once it holds them and at most one block more.
    std::string ReadAll(bool rewind, uint64_t maxBytes);
    // The next data chunk of a plain item; empty once every chunk was read.
    std::vector<uint8_t> ReadChunk();
    // The next block of a compressed item, inflated; empty once all blocks were read.
    std::vector<uint8_t> ReadBlock(bool rewind);
    // Stored bytes [offset, offset + length); the range must lie within the item.
    VirtualFile ReadAt(uint32_t offset, uint32_t length);
    // Sets every read cursor back to the start.
    void Rewind();
    // Appends the next piece (chunks or an inflated block, by the container's
    // mode) to out; false when there is none left.
    bool AppendNext(SfsBuffer& out);
    // Whether AppendNext has anything left.
    bool AtEnd() const;

    // A compressed item's blocks in two steps, so that blocks can be inflated
    // elsewhere while the next ones are read: ReadStoredBlock reads the next
    // block's compressed bytes, its index and where the one after begins
    // (false when none is left) and PassStoredBlock moves past it;
    // InflateStoredBlock appends its inflated bytes to `out` and may run on
    // any thread while the item reads on.  They throw as AppendNext does;
    // InflateStoredBlock also throws SfsItemStreamException once `stop` is
    // set, so a block nobody will read is not inflated to its end.
    // ReadStoredBlock appends the compressed bytes to `compressed`.
    bool ReadStoredBlock(std::vector<uint8_t>& compressed, uint32_t& index, uint32_t& nextOffset);
    void PassStoredBlock(uint32_t nextOffset);
    void InflateStoredBlock(ZlibInflater& inflater, const uint8_t* compressed, size_t length,
                            uint32_t index, SfsBuffer& out,
                            const std::atomic<bool>* stop = nullptr) const;

    bool IsDirectory() const { return isDirectory_; }
    const std::string& GetName() const { return name_; }
    // The path under which the container keeps the item.
    const std::string& GetPath() const { return path_; }
    uint64_t GetSize() const { return size_; }
    uint32_t GetDataChunkCount() const { return dataChunkCount_; }
    uint32_t GetBlockSize() const { return blockSize_; }
    uint32_t GetBlockCount() const { return blockCount_; }
    // Whether the item is stored in zlib blocks.
    bool IsCompressed() const;

private:
    friend class SFSreader;

    template <class Sink>
    bool AppendChunk(Sink& out, uint32_t maxChunks = 1);
    template <class Sink>
    bool AppendBlock(Sink& out);
    template <class Sink>
    void InflateStoredBlock(ZlibInflater& inflater, const uint8_t* compressed, size_t length,
                            uint32_t index, Sink& out, const std::atomic<bool>* stop) const;
    // Copies stored bytes [offset, offset + length) across chunk boundaries;
    // small reads come from a window of the stored bytes, so the headers and
    // data of tiny blocks cost no read of the file each.
    void ReadStored(uint64_t offset, uint8_t* out, size_t length);
    void CopyStored(uint64_t offset, uint8_t* out, size_t length);
    // Throws unless [offset, offset + length) lies within the item.
    void CheckStored(uint64_t offset, uint64_t length) const;
    std::string Describe() const;

    SFSreader* reader_;
    bool isDirectory_;
    std::vector<uint64_t> dataOffsets_;
    std::string name_;
    uint64_t size_;
    uint32_t dataChunkCount_ = 0;
    uint32_t blockSize_ = 0;
    uint32_t blockCount_ = 0;
    // Read cursors.
    uint32_t nextChunk_ = 0;
    uint32_t blocksRead_ = 0;
    uint32_t blockOffset_ = 0;
    // The path under which the item is stored, for error texts.
    std::string path_;
    std::vector<uint8_t> compressed_;
    std::unique_ptr<ZlibInflater> inflater_;
    // Stored bytes [windowStart_, windowStart_ + window_.size()).
    std::vector<uint8_t> window_;
    uint64_t windowStart_ = 0;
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
    const std::map<std::string, SfsItem>& GetItems() const { return items_; }

    const std::u16string& GetPath() const { return path_; }
    const std::string& GetVersion() const { return version_; }
    SfsCompression GetCompression() const { return compression_; }
    uint32_t GetChunkSize() const { return chunkSize_; }
    uint32_t GetEntryCount() const { return entryCount_; }
    uint32_t GetFileTableChunk() const { return fileTableChunk_; }

    // Longest item path accepted; nested directory entries cannot grow it further.
    static constexpr size_t kMaxPathLength = 4096;

protected:
    std::map<std::string, SfsItem> items_;

private:
    friend class SfsItem;

    void Open();
    std::vector<uint8_t> ReadFileTable();
    // length bytes gathered from the chain at firstChunk, bytesPerChunk from each chunk.
    std::vector<uint8_t> ReadChain(uint32_t firstChunk, size_t length, size_t bytesPerChunk,
                                   const char* what);
    void CheckChunkIndex(uint32_t index, const char* what) const;
    std::vector<SfsItem> ParseEntries(const std::vector<uint8_t>& table);
    void ReadChunkIndexTable(SfsItem& item, uint32_t firstChunk);
    void DetectCompression(std::vector<SfsItem>& entries);
    void BuildPaths(std::vector<SfsItem>& entries);
    uint64_t ChunkOffset(uint32_t index) const;

    std::u16string path_;
    std::unique_ptr<SfsByteSource> source_;
    std::string version_;
    SfsCompression compression_ = SfsCompression::Undetermined;
    uint32_t chunkSize_ = 0;
    uint32_t payloadSize_ = 0;
    uint32_t entryCount_ = 0;
    uint32_t fileTableChunk_ = 0;
    // Chunks that lie (at least in part) within the file.
    uint64_t chunksInFile_ = 0;
    // Chunks claimed so far by the file table and the items.
    uint64_t chunksClaimed_ = 0;
};

}  // namespace Norwel::Imaging::Spectrum
