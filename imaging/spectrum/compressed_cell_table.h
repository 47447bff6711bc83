#pragma once
// The data of one compressed spectrum image: one zero-run stream per scan row
// and bin, and a direct-mapped write-back cache of decoded cells for changes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "imaging/spectrum/spectrum_encoding.h"
#include "imaging/spectrum/spectrum_header.h"
#include "imaging/thread/thread_pool.h"
#include "imaging/thread/uninitialized_allocator.h"

namespace Norwel::Imaging::Thread {
class FreshBuffers;
}

namespace Norwel::Imaging::Spectrum {

// Where a walk along the cells of a compressed payload (each a 2-byte
// length, then that many bytes) stopped.
struct CellWalk {
    std::size_t end = 0;    // after the last whole cell
    std::size_t whole = 0;  // the cells walked whole
    bool inLength = false;  // the payload ended inside a length, not a cell
};

// Walks rows x bins cells of data[0, size).  rowStarts, when given (rows + 1
// entries), receives where each row walked starts and, last, where the walk
// ended.
CellWalk WalkCells(const unsigned char* data, std::size_t size, std::size_t rows, std::size_t bins,
                   std::size_t* rowStarts);

class CompressedCellTable {
public:
    struct Cell {
        const unsigned char* data = nullptr;  // null: a cell without data
        std::uint16_t length = 0;
    };

    static constexpr std::int32_t kSlotsPerBin = 40;
    // Cache tags hold the row in 16 bits, 0xFFFF meaning free.
    static constexpr std::int32_t kMaxCachedRow = 65534;

    // Without a stream every cell is without data.  With one, height *
    // bin_count cells are read in index order, each a 16-bit length and its
    // bytes; a short stream throws "CompressedSpectrumImage: Could not read
    // all data from file".  The shape must have passed CheckSpectrumShape.
    // The stream is left after the last cell.
    CompressedCellTable(Thread::ThreadPool& pool, size_2d<int> size, std::int32_t bin_count,
                        SpectrumEncoding encoding, std::istream* stream = nullptr);
    // The same from the cells at stream[payload, ...), whose bytes the table
    // keeps for them instead of copying them.
    CompressedCellTable(Thread::ThreadPool& pool, size_2d<int> size, std::int32_t bin_count,
                        SpectrumEncoding encoding, std::vector<char> stream, std::size_t payload);
    ~CompressedCellTable();
    CompressedCellTable(const CompressedCellTable&) = delete;
    CompressedCellTable& operator=(const CompressedCellTable&) = delete;

    size_2d<int> Size() const { return size_; }
    std::int32_t BinCount() const { return bin_count_; }
    SpectrumEncoding Encoding() const { return encoding_; }
    std::size_t CellCount() const { return lengths_.size(); }
    std::size_t CellIndex(std::int32_t row, std::int32_t bin) const {
        return std::size_t(row) * std::size_t(bin_count_) + std::size_t(bin);
    }

    Cell GetCell(std::int32_t row, std::int32_t bin) const { return GetCell(CellIndex(row, bin)); }
    Cell GetCell(std::size_t index) const { return {blocks_[index], lengths_[index]}; }

    // Stores the stream (exactly length bytes; null when length is 0) and frees
    // the cell's previous one.
    void SetCell(std::int32_t row, std::int32_t bin, std::unique_ptr<unsigned char[]> block,
                 std::uint16_t length);

    // Throws std::runtime_error when rows up to last_row cannot go through the
    // cache, or when a row of this width and encoding could need more than
    // 65535 bytes once written back.  Writers call it before changing anything.
    void CheckWritable(std::int32_t last_row) const;

    // The width decoded values of cell (row, bin) in its cache slot, changeable
    // in place.  Allocates the cache on first use.
    unsigned char* CachedRow(std::int32_t row, std::int32_t bin, std::int32_t worker);
    template <typename T>
    T* CachedRowAs(std::int32_t row, std::int32_t bin, std::int32_t worker) {
        return reinterpret_cast<T*>(CachedRow(row, bin, worker));
    }

    // Writes every filled slot back into its cell.  Safe to enter from several
    // readers at once.
    void Flush();

    bool CacheAllocated() const { return cache_ != nullptr; }

    // Loaded cells share blocks; how many the load needed.
    std::size_t LoadBlockCount() const { return blocks_.LoadBlockCount(); }

private:
    // The shape checked, no cells yet.
    struct Unfilled {};
    CompressedCellTable(Thread::ThreadPool& pool, size_2d<int> size, std::int32_t bin_count,
                        SpectrumEncoding encoding, Unfilled);

    // Every cell's stream, in one of three places: inside one of the blocks
    // filled while loading (one allocation for many cells), inside the stream
    // the table was handed, or in a block of its own (long cells, and every
    // cell written back).  Owns all three.
    class CellBlocks {
    public:
        CellBlocks() = default;
        ~CellBlocks();
        CellBlocks(const CellBlocks&) = delete;
        CellBlocks& operator=(const CellBlocks&) = delete;

        const unsigned char* operator[](std::size_t i) const { return data_[i]; }
        void Reserve(std::size_t n);
        void AssignEmpty(std::size_t n);
        // Sizes the table for n cells in load blocks, each then set by Place.
        void AssignUnplaced(std::size_t n, const Thread::FreshBuffers& fresh);
        // Points cell i (of AssignUnplaced's) into a load block, or at nothing.
        void Place(std::size_t i, const unsigned char* data) { data_[i] = data; }
        // Appends a cell that lies in a load block (or null).
        void PushShared(const unsigned char* data) { Push(data, false); }
        void PushOwned(std::unique_ptr<unsigned char[]> block);
        // Gives cell i a block of its own (or none), freeing the one it owned.
        void Set(std::size_t i, std::unique_ptr<unsigned char[]> block);
        unsigned char* AddLoadBlock(std::size_t bytes);
        // Keeps bytes that loaded cells point into.
        void Adopt(std::vector<char> bytes) { adopted_ = std::move(bytes); }
        std::size_t LoadBlockCount() const { return loadBlocks_.size(); }

    private:
        void Push(const unsigned char* data, bool owned);

        // Sized without zeroing where every cell is then placed.
        Thread::UninitializedVector<const unsigned char*> data_;
        std::vector<bool> owned_;
        std::size_t ownedCount_ = 0;
        std::vector<std::unique_ptr<unsigned char[]>> loadBlocks_;
        std::vector<char> adopted_;
    };

    void AllocateCache();
    void WriteBack(std::size_t slot, std::int32_t worker);
    void ReadCells(std::streambuf& in);
    // Sets every cell from the payload, whose row r starts at starts[r]: the
    // cells point into the payload, or with a target (the payload's size less
    // the lengths) into their copies there.
    void PlaceRows(const unsigned char* payload, const std::vector<std::size_t>& starts,
                   unsigned char* target, Thread::ThreadPool& pool);

    size_2d<int> size_;
    std::int32_t bin_count_;
    Thread::UninitializedVector<std::uint16_t> lengths_;
    CellBlocks blocks_;
    SpectrumEncoding encoding_;
    std::size_t sample_size_;
    std::size_t scratch_rows_;
    std::size_t scratch_row_bytes_;
    std::unique_ptr<unsigned char[]> scratch_;  // allocated with the cache
    std::size_t cache_row_bytes_;
    std::unique_ptr<unsigned char[]> cache_;  // allocated on first change
    std::vector<std::int32_t> slot_tags_;
    std::mutex write_back_mutex_;
    std::atomic<bool> clean_{true};
};

}  // namespace Norwel::Imaging::Spectrum
