#include "imaging/spectrum/compressed_cell_table.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <stdexcept>
#include <string>

#include "imaging/spectrum/zero_run.h"

namespace Norwel::Imaging::Spectrum {

namespace {

constexpr std::int32_t kFreeTag = -1;
// The cache is refused beyond this size rather than failing to allocate.
constexpr std::size_t kMaxCacheBytes = std::size_t(8) << 30;

std::int32_t PackTag(std::int32_t row, std::int32_t bin) {
    return std::int32_t((std::uint32_t(bin) << 16) | (std::uint32_t(row) & 0xFFFFu));
}

bool IsFree(std::int32_t tag) { return (std::uint32_t(tag) & 0xFFFFu) == 0xFFFFu; }

[[noreturn]] void ThrowShortStream() {
    throw std::runtime_error("CompressedSpectrumImage: Could not read all data from file");
}

} // namespace

CompressedCellTable::CompressedCellTable(Thread::ThreadPool& pool, size_2d<int> size,
                                         std::int32_t bin_count, SpectrumEncoding encoding,
                                         std::istream* stream)
    : size_(size),
      bin_count_(bin_count),
      encoding_(encoding),
      sample_size_(std::size_t(SpectrumEncodingSize(encoding))),
      scratch_rows_(std::size_t(std::max(pool.GetThreadCount(), 1))),
      scratch_row_bytes_(2 * std::size_t(size.width) * sample_size_),
      cache_row_bytes_(std::size_t(size.width) * sample_size_) {
    if (size.width < 0 || size.height < 0 || bin_count < 0)
        throw std::invalid_argument("CompressedCellTable: negative shape");
    const std::size_t cells = std::size_t(size.height) * std::size_t(bin_count);
    if (stream) {
        ReadCells(*stream);
    } else {
        lengths_.assign(cells, 0);
        blocks_.resize(cells);
    }
}

CompressedCellTable::~CompressedCellTable() = default;

void CompressedCellTable::ReadCells(std::istream& stream) {
    std::streambuf* buf = stream.rdbuf();
    if (!buf)
        ThrowShortStream();
    const std::size_t cells = std::size_t(size_.height) * std::size_t(bin_count_);
    // Grow with what the stream really holds: a header that claims a huge
    // shape over a short stream fails before the claim is allocated.
    const std::size_t initial = std::min<std::size_t>(cells, std::size_t(1) << 16);
    lengths_.reserve(initial);
    blocks_.reserve(initial);
    for (std::size_t i = 0; i < cells; ++i) {
        unsigned char len_bytes[2];
        if (buf->sgetn(reinterpret_cast<char*>(len_bytes), 2) != 2)
            ThrowShortStream();
        const std::uint16_t length = std::uint16_t(len_bytes[0] | (len_bytes[1] << 8));
        std::unique_ptr<unsigned char[]> block;
        if (length != 0) {
            block.reset(new unsigned char[length]);
            if (buf->sgetn(reinterpret_cast<char*>(block.get()), length) != length)
                ThrowShortStream();
        }
        lengths_.push_back(length);
        blocks_.push_back(std::move(block));
    }
}

void CompressedCellTable::SetCell(std::int32_t row, std::int32_t bin,
                                  std::unique_ptr<unsigned char[]> block, std::uint16_t length) {
    const std::size_t i = CellIndex(row, bin);
    if (length == 0)
        block.reset();
    blocks_[i] = std::move(block);
    lengths_[i] = length;
}

void CompressedCellTable::CheckWritable(std::int32_t last_row) const {
    if (last_row > kMaxCachedRow)
        throw std::runtime_error("CompressedSpectrumImage: scan row " + std::to_string(last_row) +
                                 " cannot be changed, rows above " +
                                 std::to_string(kMaxCachedRow) + " are read-only");
    if (ZreCompressBound(std::size_t(size_.width), sample_size_) > 0xFFFFu)
        throw std::runtime_error(
            "CompressedSpectrumImage: a scan width of " + std::to_string(size_.width) +
            " cannot be changed in this encoding, a changed row might not fit its 65535-byte cell");
    const std::size_t slots = std::size_t(kSlotsPerBin) * std::size_t(bin_count_);
    if (cache_row_bytes_ != 0 && slots > kMaxCacheBytes / cache_row_bytes_)
        throw std::runtime_error("CompressedSpectrumImage: image too large to be changed");
}

void CompressedCellTable::AllocateCache() {
    CheckWritable(0);
    const std::size_t slots = std::size_t(kSlotsPerBin) * std::size_t(bin_count_);
    // Value-initialised: zero-filled.
    scratch_.reset(new unsigned char[std::max<std::size_t>(scratch_rows_ * scratch_row_bytes_, 1)]());
    slot_tags_.assign(slots, kFreeTag);
    cache_.reset(new unsigned char[std::max<std::size_t>(slots * cache_row_bytes_, 1)]());
}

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
    if (!cache_)
        AllocateCache();
    const std::size_t slots = slot_tags_.size();
    const std::size_t slot =
        (std::size_t(row) + std::size_t(bin) * std::size_t(size_.height)) % slots;
    unsigned char* values = cache_.get() + slot * cache_row_bytes_;
    const std::int32_t tag = PackTag(row, bin);
    if (slot_tags_[slot] == tag)
        return values;
    if (!IsFree(slot_tags_[slot]))
        WriteBack(slot, worker);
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
    if (clean_.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(write_back_mutex_);
    if (clean_.load(std::memory_order_acquire))
        return;
    for (std::size_t slot = 0; slot < slot_tags_.size(); ++slot)
        if (!IsFree(slot_tags_[slot]))
            WriteBack(slot, 0);
    clean_.store(true, std::memory_order_release);
}

} // namespace Norwel::Imaging::Spectrum
