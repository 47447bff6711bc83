/*
 * Holds compressed cells, one per scan row and bin, each stored as a two-byte little-endian length
 * followed by that many bytes, and lets rows be changed through a write-back cache. Cells are read
 * from a stream into growing load blocks, or located in a whole buffer by WalkCells and placed in
 * parallel, or start empty. CellBlocks keeps one pointer per cell plus a flag for whether the
 * table owns it. CachedRow writes a slot's previous cell back compressed and then decodes the
 * requested cell into that direct-mapped slot. Flush writes back every occupied slot.
 */
#include "imaging/spectrum/compressed_cell_table.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <stdexcept>
#include <string>

#include "imaging/spectrum/zero_run.h"
#include "imaging/thread/fresh_memory.h"

namespace Norwel::Imaging::Spectrum {

namespace {

// Tag of an empty slot; its low 16 bits are all ones, which is what IsFree tests.
constexpr std::int32_t kFreeTag = -1;
// The cache is refused beyond this size rather than failing to allocate.
constexpr std::size_t kMaxCacheBytes = std::size_t(8) << 30;
// A stream is read cell by cell into load blocks that grow with the bytes
// already read, so a claimed shape never allocates beyond what the stream
// has delivered.  They stay below malloc's mmap threshold: heap
// memory is reused from one load to the next instead of being faulted in
// afresh.  Long cells get blocks of their own, which keeps the space a block
// leaves unused small.
constexpr std::size_t kMinLoadBlock = std::size_t(4) << 10;
constexpr std::size_t kMaxLoadBlock = std::size_t(64) << 10;
// 4096 bytes; a new load block holds at least that much, so any shared cell fits in one.
constexpr std::size_t kMaxSharedCell = kMaxLoadBlock / 16;

// Row in the low 16 bits, bin in the high 16: row 5 of bin 2 gives 0x00020005.
std::int32_t PackTag(std::int32_t row, std::int32_t bin) {
    return std::int32_t((std::uint32_t(bin) << 16) | (std::uint32_t(row) & 0xFFFFu));
}

bool IsFree(std::int32_t tag) { return (std::uint32_t(tag) & 0xFFFFu) == 0xFFFFu; }

[[noreturn]] void ThrowShortStream() {
    throw std::runtime_error("CompressedSpectrumImage: Could not read all data from file");
}

// Where each of the rows' cells start in the payload [data, data + size),
// and (last) where the last row ends; a payload that ends inside a cell or
// its length is refused.
std::vector<std::size_t> WalkRows(const unsigned char* data, std::size_t size, std::size_t rows,
                                  std::size_t bins) {
    std::vector<std::size_t> starts(rows + 1);
    // Fewer than rows * bins whole cells means the payload ended inside a length or a cell body.
    if (WalkCells(data, size, rows, bins, starts.data()).whole != rows * bins) ThrowShortStream();
    return starts;
}

}  // namespace

// Follows the chain of lengths without reading cell bodies and returns the offset reached and the
// count of whole cells. The third value is true when fewer than two bytes are left for a length,
// and false when a body is cut or all cells fit. at never passes size, because a cell is stepped
// over only after its length is checked against size - at - 2.
CellWalk WalkCells(const unsigned char* data, std::size_t size, std::size_t rows, std::size_t bins,
                   std::size_t* rowStarts) {
    std::size_t at = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        if (rowStarts != nullptr) rowStarts[r] = at;
        for (std::size_t b = 0; b < bins; ++b) {
            // Each length says where the next one is; the bytes ahead are
            // fetched while the chain is followed.
            __builtin_prefetch(data + std::min(at + 256, size));
            if (size - at < 2) return {at, r * bins + b, true};
            const std::size_t length = std::size_t(data[at]) | (std::size_t(data[at + 1]) << 8);
            if (size - at - 2 < length) return {at, r * bins + b, false};
            at += 2 + length;
        }
    }
    if (rowStarts != nullptr) rowStarts[rows] = at;
    return {at, rows * bins, false};
}

// Sizes only the fixed parts: one scratch row per pool thread (at least one), each twice a decoded
// row of width samples, and cache rows of one decoded row each.
CompressedCellTable::CompressedCellTable(Thread::ThreadPool& pool, size_2d<int> size,
                                         std::int32_t bin_count, SpectrumEncoding encoding,
                                         Unfilled)
    : size_(size), bin_count_(bin_count), encoding_(encoding),
      sample_size_(std::size_t(SpectrumEncodingSize(encoding))),
      scratch_rows_(std::size_t(std::max(pool.GetThreadCount(), 1))),
      scratch_row_bytes_(2 * std::size_t(size.width) * sample_size_),
      cache_row_bytes_(std::size_t(size.width) * sample_size_) {
    if (size.width < 0 || size.height < 0 || bin_count < 0)
        throw std::invalid_argument("CompressedCellTable: negative shape");
}

CompressedCellTable::CompressedCellTable(Thread::ThreadPool& pool, size_2d<int> size,
                                         std::int32_t bin_count, SpectrumEncoding encoding,
                                         std::istream* stream)
    : CompressedCellTable(pool, size, bin_count, encoding, Unfilled{}) {
    const std::size_t cells = std::size_t(size.height) * std::size_t(bin_count);
    // Without a stream every cell is empty, with length 0 and a null, unowned pointer; a stream
    // with no buffer counts as short.
    if (stream) {
        if (!stream->rdbuf()) ThrowShortStream();
        ReadCells(*stream->rdbuf());
    } else {
        lengths_.assign(cells, 0);
        blocks_.AssignEmpty(cells);
    }
}

CompressedCellTable::CompressedCellTable(Thread::ThreadPool& pool, size_2d<int> size,
                                         std::int32_t bin_count, SpectrumEncoding encoding,
                                         std::vector<char> stream, std::size_t payload)
    : CompressedCellTable(pool, size, bin_count, encoding, Unfilled{}) {
    if (payload > stream.size())
        throw std::invalid_argument("CompressedCellTable: payload beyond the stream");
    const auto* data = reinterpret_cast<const unsigned char*>(stream.data()) + payload;
    const std::size_t left = stream.size() - payload;
    const std::size_t rows = std::size_t(size.height);
    const std::size_t bins = std::size_t(bin_count);
    // Each cell needs at least its two length bytes, so 3 rows of 4 bins need 24 bytes.
    if (left / 2 < rows * bins) ThrowShortStream();
    const std::vector<std::size_t> starts = WalkRows(data, left, rows, bins);
    // Without a target the cells point into stream's own bytes, which is why the buffer is handed
    // to blocks_ afterwards rather than freed with this constructor.
    PlaceRows(data, starts, nullptr, pool);
    blocks_.Adopt(std::move(stream));
}

CompressedCellTable::~CompressedCellTable() = default;

// Deletes only cells flagged as owned, stopping once ownedCount_ reaches zero.
CompressedCellTable::CellBlocks::~CellBlocks() {
    for (std::size_t i = 0; ownedCount_ != 0 && i < data_.size(); ++i)
        if (owned_[i]) {
            delete[] data_[i];
            --ownedCount_;
        }
}

void CompressedCellTable::CellBlocks::Reserve(std::size_t n) {
    data_.reserve(n);
    owned_.reserve(n);
}

void CompressedCellTable::CellBlocks::AssignEmpty(std::size_t n) {
    data_.assign(n, nullptr);
    owned_.assign(n, false);
}

void CompressedCellTable::CellBlocks::AssignUnplaced(std::size_t n,
                                                     const Thread::FreshBuffers& fresh) {
    fresh.Size(data_, n);
    owned_.assign(n, false);
}

// data_ and owned_ must stay the same length, so the pointer is taken back if its flag cannot be
// stored.
void CompressedCellTable::CellBlocks::Push(const unsigned char* data, bool owned) {
    data_.push_back(data);
    try {
        owned_.push_back(owned);
    } catch (...) {
        data_.pop_back();
        throw;
    }
}

// The block is released only after Push succeeds, so a throwing Push still frees it.
void CompressedCellTable::CellBlocks::PushOwned(std::unique_ptr<unsigned char[]> block) {
    Push(block.get(), true);
    block.release();
    ++ownedCount_;
}

void CompressedCellTable::CellBlocks::Set(std::size_t i, std::unique_ptr<unsigned char[]> block) {
    if (owned_[i]) {
        delete[] data_[i];
        --ownedCount_;
    }
    data_[i] = block.get();
    owned_[i] = block != nullptr;
    if (block) ++ownedCount_;
    block.release();
}

// Owned as a whole by loadBlocks_; cells carved from it are pushed as shared, so the per-cell
// delete never frees them.
unsigned char* CompressedCellTable::CellBlocks::AddLoadBlock(std::size_t bytes) {
    std::unique_ptr<unsigned char[]> block(new unsigned char[bytes]);
    loadBlocks_.push_back(std::move(block));
    return loadBlocks_.back().get();
}

void CompressedCellTable::PlaceRows(const unsigned char* payload,
                                    const std::vector<std::size_t>& starts, unsigned char* target,
                                    Thread::ThreadPool& pool) {
    const std::size_t bins = std::size_t(bin_count_);
    const std::size_t cells = std::size_t(size_.height) * bins;
    // A large table is faulted in on the pool's workers; they then set every cell.
    const Thread::FreshBuffers fresh(pool);
    fresh.Size(lengths_, cells);
    blocks_.AssignUnplaced(cells, fresh);
    pool.parallel({0, size_.height}, [&](int r, const Thread::ThreadInformation&) {
        // Rows are independent and may run on any worker. Lengths are not copied into target: with
        // 3 bins, row 1 starting at 20 lands at 20 - 6 = 14.
        std::size_t at = starts[std::size_t(r)];
        // Without the lengths of the rows before.
        std::size_t to = at - 2 * bins * std::size_t(r);
        const std::size_t first = std::size_t(r) * bins;
        for (std::size_t i = first; i < first + bins; ++i) {
            const std::uint16_t length = std::uint16_t(payload[at] | (payload[at + 1] << 8));
            at += 2;
            const unsigned char* cell = nullptr;
            // Empty cells stay null; other cells are copied into target or, without one, used
            // where they lie in payload.
            if (length != 0 && target) {
                std::memcpy(target + to, payload + at, length);
                cell = target + to;
            } else if (length != 0) {
                cell = payload + at;
            }
            lengths_[i] = length;
            blocks_.Place(i, cell);
            at += length;
            to += length;
        }
    });
}

void CompressedCellTable::ReadCells(std::streambuf& in) {
    std::streambuf* buf = &in;
    const std::size_t cells = std::size_t(size_.height) * std::size_t(bin_count_);
    // Grow with what the stream really holds: a header that claims a huge
    // shape over a short stream fails before the claim is allocated.
    const std::size_t initial = std::min<std::size_t>(cells, std::size_t(1) << 16);
    lengths_.reserve(initial);
    blocks_.Reserve(initial);
    using Traits = std::streambuf::traits_type;
    unsigned char* free_space = nullptr;
    std::size_t room = 0;
    std::size_t loaded = 0;
    for (std::size_t i = 0; i < cells; ++i) {
        const Traits::int_type lo = buf->sbumpc();
        // If the low byte is already missing, the high byte is not read.
        const Traits::int_type hi = Traits::eq_int_type(lo, Traits::eof()) ? lo : buf->sbumpc();
        if (Traits::eq_int_type(hi, Traits::eof())) ThrowShortStream();
        // sbumpc gives bytes as 0 to 255.
        const std::uint16_t length = std::uint16_t(lo | (hi << 8));
        // An owned block of exactly the length, at most 65535 bytes, so one claimed length cannot
        // allocate far beyond what the stream holds.
        if (length > kMaxSharedCell) {
            std::unique_ptr<unsigned char[]> block(new unsigned char[length]);
            if (buf->sgetn(reinterpret_cast<char*>(block.get()), length) != length)
                ThrowShortStream();
            lengths_.push_back(length);
            blocks_.PushOwned(std::move(block));
            loaded += length;
            continue;
        }
        const unsigned char* data = nullptr;
        if (length != 0) {
            if (room < length) {
                // Block size follows the bytes read so far, clamped to 4 KiB..64 KiB: 4096 at
                // first, 10000 after 10000 bytes, and 65536 from 64 KiB on. The old block's
                // remaining room goes unused.
                room = std::clamp(loaded, kMinLoadBlock, kMaxLoadBlock);
                free_space = blocks_.AddLoadBlock(room);
            }
            if (buf->sgetn(reinterpret_cast<char*>(free_space), length) != length)
                ThrowShortStream();
            data = free_space;
            free_space += length;
            room -= length;
            loaded += length;
        }
        lengths_.push_back(length);
        blocks_.PushShared(data);
    }
}

void CompressedCellTable::SetCell(std::int32_t row, std::int32_t bin,
                                  std::unique_ptr<unsigned char[]> block, std::uint16_t length) {
    const std::size_t i = CellIndex(row, bin);
    // An empty cell keeps no owned storage, whatever block was passed.
    if (length == 0) block.reset();
    blocks_.Set(i, std::move(block));
    lengths_[i] = length;
}

// Refuses rows above kMaxCachedRow, widths whose worst compressed row might exceed the 16-bit
// length, and caches over 8 GiB. Dividing keeps slots * row bytes from overflowing, and a
// zero-width row skips the size test.
void CompressedCellTable::CheckWritable(std::int32_t last_row) const {
    if (last_row > kMaxCachedRow)
        throw std::runtime_error("CompressedSpectrumImage: scan row " + std::to_string(last_row) +
                                 " cannot be changed, rows above " + std::to_string(kMaxCachedRow) +
                                 " are read-only");
    if (ZreCompressBound(std::size_t(size_.width), sample_size_) > 0xFFFFu)
        throw std::runtime_error(
            "CompressedSpectrumImage: a scan width of " + std::to_string(size_.width) +
            " cannot be changed in this encoding, a changed row might not fit its 65535-byte cell");
    const std::size_t slots = std::size_t(kSlotsPerBin) * std::size_t(bin_count_);
    if (cache_row_bytes_ != 0 && slots > kMaxCacheBytes / cache_row_bytes_)
        throw std::runtime_error("CompressedSpectrumImage: image too large to be changed");
}

// Runs on the first write: scratch and cache are zero-filled and every slot tag is free.
void CompressedCellTable::AllocateCache() {
    CheckWritable(0);
    const std::size_t slots = std::size_t(kSlotsPerBin) * std::size_t(bin_count_);
    // Value-initialised: zero-filled.
    scratch_.reset(
        new unsigned char[std::max<std::size_t>(scratch_rows_ * scratch_row_bytes_, 1)]());
    slot_tags_.assign(slots, kFreeTag);
    cache_.reset(new unsigned char[std::max<std::size_t>(slots * cache_row_bytes_, 1)]());
}

// Recovers row and bin from the tag and compresses the slot into the worker's own scratch row, so
// workers never share scratch. An over-long result throws before the cell or the tag changes;
// otherwise an exact-size copy becomes the cell's owned block.
void CompressedCellTable::WriteBack(std::size_t slot, std::int32_t worker) {
    const std::int32_t tag = slot_tags_[slot];
    const std::int32_t row = std::int32_t(std::uint32_t(tag) & 0xFFFFu);
    const std::int32_t bin = std::int32_t(std::uint32_t(tag) >> 16);
    unsigned char* scratch = scratch_.get() + std::size_t(worker) * scratch_row_bytes_;
    const unsigned char* values = cache_.get() + slot * cache_row_bytes_;
    const std::size_t width = std::size_t(size_.width);
    const std::size_t length = DispatchEncoding(encoding_, [&](auto t) {
        using T = typename decltype(t)::type;
        return ZreCompress(reinterpret_cast<const T*>(values), 1, width, scratch);
    });
    if (length > 0xFFFFu)
        throw std::runtime_error("CompressedSpectrumImage: a cell needs " + std::to_string(length) +
                                 " bytes, more than 65535");
    std::unique_ptr<unsigned char[]> block;
    if (length != 0) {
        block.reset(new unsigned char[length]);
        std::memcpy(block.get(), scratch, length);
    }
    SetCell(row, bin, std::move(block), std::uint16_t(length));
    slot_tags_[slot] = kFreeTag;
}

unsigned char* CompressedCellTable::CachedRow(std::int32_t row, std::int32_t bin,
                                              std::int32_t worker) {
    if (row < 0 || row >= size_.height || bin < 0 || bin >= bin_count_)
        throw std::invalid_argument("CompressedCellTable: cell (" + std::to_string(row) + ", " +
                                    std::to_string(bin) + ") outside the table");
    if (worker < 0 || std::size_t(worker) >= scratch_rows_)
        throw std::invalid_argument("CompressedCellTable: no scratch row for worker " +
                                    std::to_string(worker));
    CheckWritable(row);
    if (!cache_) AllocateCache();
    const std::size_t slots = slot_tags_.size();
    // Direct-mapped: with height 100 and 64 slots, row 5 of bin 2 goes to 205 % 64 = 13, and
    // consecutive rows of one bin take consecutive slots.
    const std::size_t slot =
        (std::size_t(row) + std::size_t(bin) * std::size_t(size_.height)) % slots;
    unsigned char* values = cache_.get() + slot * cache_row_bytes_;
    const std::int32_t tag = PackTag(row, bin);
    // A hit returns the row with its unflushed changes.
    if (slot_tags_[slot] == tag) return values;
    if (!IsFree(slot_tags_[slot])) WriteBack(slot, worker);
    const Cell cell = GetCell(row, bin);
    DispatchEncoding(encoding_, [&](auto t) {
        using T = typename decltype(t)::type;
        ZreDecompress(cell.data, reinterpret_cast<T*>(values), std::size_t(size_.width),
                      cell.length);
    });
    slot_tags_[slot] = tag;
    clean_.store(false, std::memory_order_release);
    return values;
}

void CompressedCellTable::Flush() {
    // The unlocked check skips the lock when nothing was cached since the last flush, and the
    // re-check under the lock keeps a second caller from repeating the write-backs. Every
    // write-back here uses worker 0's scratch row.
    if (clean_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(write_back_mutex_);
    if (clean_.load(std::memory_order_acquire)) return;
    for (std::size_t slot = 0; slot < slot_tags_.size(); ++slot)
        if (!IsFree(slot_tags_[slot])) WriteBack(slot, 0);
    clean_.store(true, std::memory_order_release);
}

}  // namespace Norwel::Imaging::Spectrum
