/*
 * Builds a serialized spectrum-image stream from raw pixel-major values, keeps it in a growable
 * store of huge-page-aligned pieces, and checks such a stream against an expected shape.
 * ByteChunks grows piece by piece, and its size must be set (Resize or Append) before WriteAt.
 * BuildSpectrumStream writes the compressed envelope and then one length-prefixed cell per scan
 * row and bin, compressing waves of rows on the pool. It switches to a sparse-matrix payload when
 * a cell needs more than 65535 bytes or the cells grow larger than the sparse form would be.
 * CheckSpectrumStream reads the envelope back, compares it with the shape, and verifies the
 * payload's size for either form.
 */
#include "platform/vaultric/spectrum_streams.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <istream>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "imaging/spectrum/compressed_cell_table.h"
#include "imaging/spectrum/memory_read_buffer.h"
#include "imaging/spectrum/non_zero_mask.h"
#include "imaging/spectrum/spectrum_image_view.h"
#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/spectrum/zero_run.h"
#include "imaging/thread/fresh_memory.h"
#include "imaging/thread/thread_pool.h"
#include "metadata/metadata.h"

namespace Norwel::EmdFileStorage {

namespace Model = Norwel::Imaging::Spectrum;

// ---------------------------------------------------------------- ByteChunks

void ByteChunks::Clear() {
    // The pieces are released, not kept, so the next Grow allocates fresh ones.
    chunks_.clear();
    size_ = 0;
}

// Each piece spans whole huge pages, since pieces are allocated on a huge-page boundary.
static_assert(ByteChunks::kChunkSize % Imaging::Thread::FreshBuffers::kHugePageBytes == 0);

// An aligned operator new[] must be paired with the matching aligned delete, so the same alignment
// as in Grow is passed.
void ByteChunks::FreePiece::operator()(char* piece) const {
    ::operator delete[](piece, std::align_val_t(Imaging::Thread::FreshBuffers::kHugePageBytes));
}

// Pieces are only ever added, never dropped. The count before growth is returned so callers can
// tell which pieces are new. The rounding up means a size of kChunkSize + 1 wants 2 pieces, and a
// size of 0 wants none.
std::size_t ByteChunks::Grow(std::uint64_t size) {
    const std::size_t had = chunks_.size();
    const std::size_t wanted = std::size_t((size + kChunkSize - 1) / kChunkSize);
    if (wanted <= had) return had;
    // Only whole pieces join the list, so a failed allocation leaves none
    // missing.
    chunks_.reserve(wanted);
    while (chunks_.size() < wanted) {
        std::unique_ptr<char[], FreePiece> piece(static_cast<char*>(::operator new[](
            kChunkSize, std::align_val_t(Imaging::Thread::FreshBuffers::kHugePageBytes))));
        Imaging::Thread::FreshBuffers::AdvisePages(piece.get(), kChunkSize);
        chunks_.push_back(std::move(piece));
    }
    return had;
}

// Shrinking keeps every piece. Growing adds pieces but writes nothing into them.
void ByteChunks::Resize(std::uint64_t size) {
    Grow(size);
    size_ = size;
}

// Size() is left unchanged, so this only prepares room ahead of later Resize calls. Only the
// pieces added by this call (from index first on) are touched, one pool index per piece, so a call
// that adds nothing runs an empty range.
void ByteChunks::Reserve(std::uint64_t size, Imaging::Thread::ThreadPool& pool) {
    const std::size_t first = Grow(size);
    // Each piece is faulted in whole by one worker.
    const Imaging::Thread::FreshBuffers fresh(pool);
    pool.parallel({0, std::int32_t(chunks_.size() - first)},
                  [&](int i, const Imaging::Thread::ThreadInformation&) {
                      fresh.Touch(chunks_[first + std::size_t(i)].get(), kChunkSize);
                  });
}

// Returns count bytes that must lie inside the current size and inside a single piece. Offset
// kChunkSize - 2 with count 4 crosses a piece boundary and throws. The comparisons are ordered so
// that size_ - offset cannot wrap.
const char* ByteChunks::At(std::uint64_t offset, std::size_t count) const {
    const std::size_t within = std::size_t(offset % kChunkSize);
    if (offset > size_ || count > size_ - offset || count > kChunkSize - within)
        throw std::out_of_range("ByteChunks::At outside one piece");
    return chunks_[std::size_t(offset / kChunkSize)].get() + within;
}

// Writes at the old end after growing, so the bytes land just past what was there.
void ByteChunks::Append(const void* data, std::size_t count) {
    const std::uint64_t at = size_;
    Resize(size_ + count);
    WriteAt(at, data, count);
}

// Only the range below size_ may be written, so callers Resize first. A range that crosses pieces
// is split: offset kChunkSize - 3 with count 10 puts 3 bytes at the end of one piece and 7 at the
// start of the next.
void ByteChunks::WriteAt(std::uint64_t offset, const void* data, std::size_t count) {
    if (offset > size_ || count > size_ - offset)
        throw std::out_of_range("ByteChunks::WriteAt beyond the end");
    const char* from = static_cast<const char*>(data);
    while (count > 0) {
        const std::size_t index = std::size_t(offset / kChunkSize);
        const std::size_t within = std::size_t(offset % kChunkSize);
        const std::size_t take = std::min(count, kChunkSize - within);
        std::memcpy(chunks_[index].get() + within, from, take);
        from += take;
        offset += take;
        count -= take;
    }
}

// Visits the pieces in order, handing over only the bytes below size_. Pieces reserved ahead of
// the size are never visited because the loop stops once nothing is left.
void ByteChunks::ForEachPiece(const std::function<void(const char*, std::size_t)>& visit) const {
    std::uint64_t left = size_;
    for (const auto& chunk : chunks_) {
        if (left == 0) break;
        const std::size_t take = std::size_t(std::min<std::uint64_t>(left, kChunkSize));
        visit(chunk.get(), take);
        left -= take;
    }
}

// Sizes out to exactly Size() bytes, then concatenates the pieces into it.
void ByteChunks::CopyTo(std::vector<char>& out, Imaging::Thread::ThreadPool& pool) const {
    Imaging::Thread::FreshBuffers(pool).Size(out, std::size_t(size_));
    std::size_t at = 0;
    ForEachPiece([&](const char* data, std::size_t count) {
        std::memcpy(out.data() + at, data, count);
        at += count;
    });
}

// ---------------------------------------------------------------- shapes

Model::SpectrumEncoding ModelEncoding(SpectrumEncoding encoding) {
    switch (encoding) {
    case SpectrumEncoding::Float32:
        return Model::SpectrumEncoding::Float;
    case SpectrumEncoding::UInt8:
        return Model::SpectrumEncoding::UInt8;
    case SpectrumEncoding::UInt16:
        return Model::SpectrumEncoding::UInt16;
    case SpectrumEncoding::UInt32:
        return Model::SpectrumEncoding::UInt32;
    case SpectrumEncoding::Float64:
        return Model::SpectrumEncoding::Double;
    }
    // Reached only for a value outside the named enumerators, for example an integer cast to the
    // enum.
    throw std::invalid_argument("unknown spectrum encoding " +
                                std::to_string(static_cast<int>(encoding)));
}

// Inverse of ModelEncoding: Float32 maps to Float and Float64 to Double, while the integer
// encodings keep their names.
SpectrumEncoding StorageEncoding(Model::SpectrumEncoding encoding) {
    switch (encoding) {
    case Model::SpectrumEncoding::Float:
        return SpectrumEncoding::Float32;
    case Model::SpectrumEncoding::UInt8:
        return SpectrumEncoding::UInt8;
    case Model::SpectrumEncoding::UInt16:
        return SpectrumEncoding::UInt16;
    case Model::SpectrumEncoding::UInt32:
        return SpectrumEncoding::UInt32;
    case Model::SpectrumEncoding::Double:
        return SpectrumEncoding::Float64;
    }
    throw std::invalid_argument("unknown spectrum encoding " +
                                std::to_string(static_cast<int>(encoding)));
}

void CheckShape(const SpectrumShape& shape) {
    // The encoding is mapped first, so an unknown encoding throws before the extents are looked
    // at.
    const Model::SpectrumEncoding encoding = ModelEncoding(shape.encoding);
    if (shape.binCount < 1 || shape.width < 1 || shape.height < 1)
        throw std::invalid_argument("a spectrum image of " + std::to_string(shape.width) + " x " +
                                    std::to_string(shape.height) + " pixels and " +
                                    std::to_string(shape.binCount) +
                                    " bins: every extent must be at least 1");
    // The model applies its own limits after the local check that every extent is at least 1.
    Model::CheckSpectrumShape({shape.width, shape.height}, shape.binCount, encoding);
}

SpectrumShape CheckedShape(const SpectrumAcquisitionSettings& settings) {
    // Only raster scans give a width and height. The error message tells a missing scan definition
    // apart from a scan of another kind.
    const auto* raster = dynamic_cast<const RasterScanDefinition*>(settings.GetScanDefinition());
    if (raster == nullptr)
        throw std::invalid_argument(settings.GetScanDefinition() == nullptr
                                        ? "the acquisition settings have no scan definition"
                                        : "the acquisition settings' scan is not a raster");
    SpectrumShape shape;
    shape.encoding = settings.GetEncoding();
    shape.binCount = settings.GetBinCount();
    shape.width = raster->GetWidth();
    shape.height = raster->GetHeight();
    CheckShape(shape);
    return shape;
}

// Picks the analytical detector whose Name matches the result description's detector name. Without
// a match, or without a name, the last analytical detector in the list is used. A missing
// dispersion or Property17 counts as 0, and with no analytical detector at all every field stays
// 0. With offset 0.1, dispersion 0.01 and 2048 bins, end_energy is 0.1 + 2048 × 0.01 = 20.58.
Model::spectrum_info CalibrationFromMetadata(const MetadataLib::Metadata& record, int binCount) {
    const MetadataLib::AnalyticalDetector* chosen = nullptr;
    const auto& named = record.ResultDescription.DetectorName;
    for (const auto& detector : record.Detectors) {
        const auto* analytical =
            dynamic_cast<const MetadataLib::AnalyticalDetector*>(detector.get());
        if (analytical == nullptr) continue;
        if (named && analytical->Name == *named) {
            chosen = analytical;
            break;
        }
        chosen = analytical;
    }
    Model::spectrum_info info;
    if (chosen != nullptr) {
        info.dispersion = chosen->Dispersion.value_or(0.0);
        info.offset = chosen->Property17.value_or(0.0);
    }
    info.end_energy = info.offset + double(binCount) * info.dispersion;
    return info;
}

// ---------------------------------------------------------------- building

namespace {

// Bytes staged per sparse section before one WriteAt.
constexpr std::size_t kBatch = std::size_t(1) << 20;
// Bins per tile: one bit per bin in a 64-bit mask.
constexpr std::size_t kTileBins = 64;
// Bound on the raw bytes of the rows compressed in one wave.
constexpr std::size_t kWaveBytes = std::size_t(64) << 20;
// Most extra room reserved beyond the stream's current end.
constexpr std::uint64_t kReserveAheadBytes = std::uint64_t(16) << 20;

Model::SpectrumHeader MakeHeader(const SpectrumShape& shape, const Model::spectrum_info& info) {
    Model::SpectrumHeader header;
    header.size = {shape.width, shape.height};
    header.bin_count = shape.binCount;
    header.encoding = ModelEncoding(shape.encoding);
    header.info = info;
    // Every stream built here is marked as a map.
    header.kind = Model::SpectrumKind::Map;
    return header;
}

template <class T>
std::uint64_t CountStored(const T* values, std::uint64_t count, Imaging::Thread::ThreadPool& pool) {
    // Four parts per thread. The step rounds up, so trailing parts may be empty: count 10 with 8
    // parts gives step 2, and parts 5 to 7 start at 10 and count nothing. Each part writes only
    // its own slot, and the slots are summed after the pool returns.
    const std::uint64_t parts = std::uint64_t(std::max(pool.GetThreadCount(), 1)) * 4;
    const std::uint64_t step = (count + parts - 1) / parts;
    std::vector<std::uint64_t> counts(parts, 0);
    pool.parallel({0, std::int32_t(parts)},
                  [&](int part, const Imaging::Thread::ThreadInformation&) {
                      const std::uint64_t begin = std::min(count, std::uint64_t(part) * step);
                      const std::uint64_t end = std::min(count, begin + step);
                      std::uint64_t n = 0;
                      // The test is != T(0), so -0.0 is not counted while a NaN is counted.
                      for (std::uint64_t i = begin; i < end; ++i) n += values[i] != T(0) ? 1 : 0;
                      counts[std::size_t(part)] = n;
                  });
    std::uint64_t total = 0;
    for (std::uint64_t n : counts) total += n;
    return total;
}

template <class T>
auto Bits(T value) {
    using U = std::conditional_t<
        sizeof(T) == 1, std::uint8_t,
        std::conditional_t<sizeof(T) == 2, std::uint16_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    // The value's bytes reinterpreted as an unsigned integer of the same width. Unlike a
    // comparison with zero, this tells -0.0 (sign bit set) apart from +0.0.
    U bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// One worker's room for kTileBins cells of a scan row.  Integer values go
// in as lists (the places along the row and the values of each cell's
// counts); floating ones as the cells themselves, so that ZreCompress sees
// -0.0 where it lies.
template <class T>
struct RowTile {
    explicit RowTile(std::size_t width)
        : values(kTileBins * width), places(std::is_integral_v<T> ? kTileBins * width : 0) {}
    std::vector<T> values;
    std::vector<std::uint32_t> places;
    // Number of entries filled so far in each bin's list.
    std::uint32_t counts[kTileBins] = {};
};

// Appends a cell of length bytes (after its 2-byte length in cell); false
// when it needs more than 65535.
bool PutCell(std::vector<unsigned char>& cell, std::size_t length, std::vector<char>& out) {
    // The 2-byte prefix is little-endian: a length of 300 is stored as 0x2C, 0x01. A length of 0
    // appends only the two length bytes.
    if (length > 0xFFFF) return false;
    cell[0] = static_cast<unsigned char>(length & 0xFF);
    cell[1] = static_cast<unsigned char>(length >> 8);
    out.insert(out.end(), cell.begin(), cell.begin() + std::ptrdiff_t(2 + length));
    return true;
}

// Bit k set where the bits of values[k] are not zero, for count (at most 64)
// values.
template <class T>
std::uint64_t NonZeroMask(const T* values, std::size_t count) {
    // A full tile uses the model's 64-value mask. A shorter tail is built bit by bit, so the
    // values {0, 5, 0} give mask 0b010.
    if (count == kTileBins) return Model::NonZeroMask64(values);
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < count; ++k) mask |= std::uint64_t(Bits(values[k]) != 0) << k;
    return mask;
}

// The cells of one scan row (bin after bin: the width values of that bin
// along the row) appended to out, a tile of bins at a time; a cell whose
// values are all zero bits is stored empty.  stored receives the number of
// values that are not zero.  False when a cell needs more than its 65535
// bytes.
template <class T>
bool CompressRow(const T* row, std::size_t width, std::size_t bins, RowTile<T>& tile,
                 std::vector<unsigned char>& cell, std::vector<char>& out, std::uint64_t& stored) {
    // Counted here, stored once: the callers' counts of neighbouring rows
    // share cache lines.
    std::uint64_t counted = 0;
    for (std::size_t first = 0; first < bins; first += kTileBins) {
        // The last tile may be short: 100 bins give tiles of 64 and 36.
        const std::size_t count = std::min(kTileBins, bins - first);
        if constexpr (std::is_integral_v<T>) {
            // Mostly zeros: only the counts are moved, each to its cell's list.
            std::fill_n(tile.counts, count, 0u);
            for (std::size_t x = 0; x < width; ++x) {
                // The raw row is pixel-major (each pixel's bins are contiguous), while the cells
                // are bin-major, so the tile transposes.
                const T* pixel = row + x * bins + first;
                // Walks the set bits from the lowest. mask &= mask - 1 clears the bit just
                // handled.
                for (std::uint64_t mask = NonZeroMask(pixel, count); mask != 0; mask &= mask - 1) {
                    ++counted;
                    const std::size_t k = std::size_t(__builtin_ctzll(mask));
                    // Because x runs in the outer loop, each bin's places are filled in ascending
                    // x, and its values follow the same order.
                    const std::size_t at = k * width + tile.counts[k]++;
                    tile.places[at] = std::uint32_t(x);
                    tile.values[at] = pixel[k];
                }
            }
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t n = tile.counts[k];
                const std::size_t length =
                    n == 0 ? 0
                           : Model::ZreCompressSparse(tile.places.data() + k * width,
                                                      tile.values.data() + k * width, n, width,
                                                      cell.data() + 2);
                if (!PutCell(cell, length, out)) return false;
            }
        } else {
            // The tile is cleared, then only the values with bits set move.
            std::uint64_t any = 0;
            // Only as many slots as this tile uses are cleared, so zeros stand wherever nothing is
            // copied.
            std::fill(tile.values.begin(), tile.values.begin() + std::ptrdiff_t(count * width),
                      T(0));
            constexpr std::size_t kPerWord = sizeof(std::uint64_t) / sizeof(T);
            // kPerWord is 2 for float and 1 for double. For floats, 35 bins give whole = 34, and
            // the last bin is taken alone.
            const std::size_t whole = count - count % kPerWord;
            for (std::size_t x = 0; x < width; ++x) {
                const T* pixel = row + x * bins + first;
                auto take = [&](std::size_t k) {
                    counted += pixel[k] != T(0) ? 1 : 0;
                    // A -0.0 is placed in its cell but not counted, so counted agrees with the
                    // sparse form's != T(0) test.
                    if (Bits(pixel[k]) != 0) {
                        tile.values[k * width + x] = pixel[k];
                        any |= std::uint64_t(1) << k;
                    }
                };
                for (std::size_t k = 0; k < whole; k += kPerWord) {
                    std::uint64_t word;
                    std::memcpy(&word, pixel + k, sizeof word);
                    if (word != 0)
                        for (std::size_t j = 0; j < kPerWord; ++j) take(k + j);
                }
                for (std::size_t k = whole; k < count; ++k) take(k);
            }
            for (std::size_t k = 0; k < count; ++k) {
                // A bin with no bit set anywhere along the row is stored as an empty cell.
                const std::size_t length = (any >> k & 1) == 0
                                               ? 0
                                               : Model::ZreCompress(tile.values.data() + k * width,
                                                                    1, width, cell.data() + 2);
                if (!PutCell(cell, length, out)) return false;
            }
        }
    }
    // stored is written only on success. On a false return it keeps its old value.
    stored = counted;
    return true;
}

// Eigen's int indices bound the sparse form.
constexpr std::uint64_t kMaxIndex = std::uint64_t(std::numeric_limits<std::int32_t>::max());

// How large the cells may grow before the sparse form is smaller.  The
// values counted so far give a lower bound of the sparse form's size; only
// once the cells pass it are all the values counted (one pass over them), so
// that the cells never grow far beyond what the sparse form needs.
class SparseLimit {
public:
    // When possible is false the limit allows everything. base is the sparse form's fixed bytes
    // and perValue the bytes per stored value.
    SparseLimit(bool possible, std::uint64_t base, std::uint64_t perValue,
                std::function<std::uint64_t()> countAll)
        : possible_(possible), base_(base), perValue_(perValue), countAll_(std::move(countAll)) {}

    // False when cells of size bytes, with counted values not zero so far,
    // are already larger than the sparse form.
    bool Allows(std::uint64_t size, std::uint64_t counted) {
        if (!possible_) return true;
        // The values counted so far give a cheap lower bound. With base 1000, perValue 8 and 50
        // counted, cells of 1200 bytes pass without a full count, but cells of 1500 trigger one.
        if (!stored_ && size <= base_ + counted * perValue_) return true;
        const std::uint64_t all = CountAll();
        // Once the full count is known, every later call compares against it exactly. A total
        // above kMaxIndex rules out the sparse form, so the cells are allowed.
        return all > kMaxIndex || size <= base_ + all * perValue_;
    }
    // All the values not zero, counted once.
    std::uint64_t CountAll() {
        // countAll_ runs at most once, and its result is cached.
        if (!stored_) stored_ = countAll_();
        return *stored_;
    }

private:
    bool possible_;
    std::uint64_t base_;
    std::uint64_t perValue_;
    std::function<std::uint64_t()> countAll_;
    std::optional<std::uint64_t> stored_;
};

// All cells, row after row, the rows compressed a wave at a time on the
// pool's workers and appended in order; stored receives the number of values
// that are not zero.  False when a cell needs more than its 65535 bytes, or
// when the cells grow larger than limit allows (stored is then the count of
// the rows so far).
template <class T>
bool AppendCells(const T* raw, const SpectrumShape& shape, ByteChunks& out,
                 Imaging::Thread::ThreadPool& pool, SparseLimit& limit, std::uint64_t& stored) {
    const std::size_t width = std::size_t(shape.width);
    const std::size_t bins = std::size_t(shape.binCount);
    const std::size_t threads = std::size_t(std::max(pool.GetThreadCount(), 1));
    const std::size_t rowBytes = width * bins * sizeof(T);
    // A wave's rows wait beside the stream: bound them by their raw size.
    const std::size_t wave = std::clamp<std::size_t>(kWaveBytes / rowBytes, 1, 4 * threads);
    // One tile and one cell buffer per thread, chosen by the worker's thread index modulo threads.
    // Each buffer holds the compression bound plus the 2-byte length.
    std::vector<RowTile<T>> tiles(threads, RowTile<T>(width));
    std::vector<std::vector<unsigned char>> cells(
        threads, std::vector<unsigned char>(2 + Model::ZreCompressBound(width, sizeof(T))));
    std::vector<std::vector<char>> rows(wave);
    std::vector<std::uint64_t> at(wave);
    std::vector<std::uint64_t> counted(wave);
    std::uint64_t reserved = 0;
    stored = 0;
    std::atomic<bool> tooLong{false};
    for (std::size_t first = 0; first < std::size_t(shape.height); first += wave) {
        const std::size_t n = std::min(wave, std::size_t(shape.height) - first);
        pool.parallel(
            {0, std::int32_t(n)}, [&](int i, const Imaging::Thread::ThreadInformation& t) {
                std::vector<char>& row = rows[std::size_t(i)];
                row.clear();
                const std::size_t worker = std::size_t(t.threadIndex) % threads;
                if (!CompressRow(raw + (first + std::size_t(i)) * width * bins, width, bins,
                                 tiles[worker], cells[worker], row, counted[std::size_t(i)]))
                    tooLong = true;
            });
        // A failing row stops the build before any row of this wave is written; out still holds
        // the earlier waves.
        if (tooLong) return false;
        // The rows' places in the stream, then their copies on the workers.
        // The stream grows by several huge pages at a time, faulted in on
        // every core: each wave's rows alone would fill one or two.
        std::uint64_t end = out.Size();
        // Offsets are assigned in row order, so rows compressed in any order still land in scan
        // order.
        for (std::size_t i = 0; i < n; ++i) {
            at[i] = end;
            end += rows[i].size();
            stored += counted[i];
        }
        // The check happens before the wave is written, so a false return leaves out ending after
        // the previous wave.
        if (!limit.Allows(end, stored)) return false;
        if (end > reserved) {
            // Reserves up to twice the end, capped at 16 MiB ahead: an end of 4 MiB reserves 8
            // MiB, and an end of 40 MiB reserves 56 MiB.
            reserved = end + std::min(end, kReserveAheadBytes);
            out.Reserve(reserved, pool);
        }
        // WriteAt accepts only ranges below size_, so the size is set before the parallel copies.
        // The copies then touch disjoint ranges of pieces that already exist.
        out.Resize(end);
        pool.parallel({0, std::int32_t(n)}, [&](int i, const Imaging::Thread::ThreadInformation&) {
            const std::vector<char>& row = rows[std::size_t(i)];
            out.WriteAt(at[std::size_t(i)], row.data(), row.size());
        });
    }
    return true;
}

// The sparse payload: pixel starts, bin indices, values, each section staged
// in a batch of its own and written at its offset.
template <class T>
void WriteSparse(const T* raw, const SpectrumShape& shape, std::uint64_t stored,
                 const std::string& envelope, ByteChunks& out) {
    // Layout: the envelope, then two uint32 counts (pixels, stored), then one int32 start per
    // pixel, then stored int32 bin indices, then stored values. For 2 × 1 pixels of 3 bins holding
    // {0, 5, 0} and {7, 0, 9}, the starts are {0, 1}, the bins {1, 0, 2} and the values {5, 7, 9}.
    // stored must equal the count of values != 0, because the offsets come from it.
    const std::uint64_t pixels = std::uint64_t(shape.width) * std::uint64_t(shape.height);
    const std::uint64_t bins = std::uint64_t(shape.binCount);
    const std::uint64_t outerAt = envelope.size() + 8;
    const std::uint64_t innerAt = outerAt + 4 * pixels;
    const std::uint64_t valuesAt = innerAt + 4 * stored;
    out.Clear();
    out.Resize(valuesAt + stored * sizeof(T));
    out.WriteAt(0, envelope.data(), envelope.size());
    const std::uint32_t counts[2] = {std::uint32_t(pixels), std::uint32_t(stored)};
    out.WriteAt(envelope.size(), counts, sizeof counts);

    struct Section {
        std::uint64_t at;
        std::vector<char> batch;
    };
    Section outer{outerAt, {}}, inner{innerAt, {}}, values{valuesAt, {}};
    // A section's batch is flushed to its own offset once it reaches kBatch bytes, and the offset
    // then advances.
    auto put = [&out](Section& section, const void* data, std::size_t count) {
        const char* bytes = static_cast<const char*>(data);
        section.batch.insert(section.batch.end(), bytes, bytes + count);
        if (section.batch.size() >= kBatch) {
            out.WriteAt(section.at, section.batch.data(), section.batch.size());
            section.at += section.batch.size();
            section.batch.clear();
        }
    };
    std::int32_t k = 0;
    for (std::uint64_t p = 0; p < pixels; ++p) {
        put(outer, &k, 4);
        const T* pixel = raw + p * bins;
        for (std::uint64_t b = 0; b < bins; ++b) {
            if (pixel[b] != T(0)) {
                const std::int32_t bin = std::int32_t(b);
                put(inner, &bin, 4);
                put(values, &pixel[b], sizeof(T));
                ++k;
            }
        }
    }
    // Flushes whatever is left in each section's batch.
    for (Section* section : {&outer, &inner, &values})
        out.WriteAt(section->at, section->batch.data(), section->batch.size());
}

template <class T>
void Build(const T* raw, const SpectrumShape& shape, const Model::SpectrumHeader& header,
           ByteChunks& out, Imaging::Thread::ThreadPool* pool) {
    const std::uint64_t pixels = std::uint64_t(shape.width) * std::uint64_t(shape.height);
    const std::string sparseEnvelope =
        Model::SpectrumStreamEnvelope(header, Model::kSparseStreamMagic);
    out.Clear();
    const std::string envelope =
        Model::SpectrumStreamEnvelope(header, Model::kCompressedStreamMagic);
    out.Append(envelope.data(), envelope.size());
    // The sparse form costs its envelope, 8 count bytes and 4 bytes per pixel, plus 4 + sizeof(T)
    // per stored value. For floats with 100 pixels and 1000 values that is the envelope + 408 +
    // 8000 bytes.
    const std::uint64_t sparseBase = sparseEnvelope.size() + 8 + 4 * pixels;
    SparseLimit limit(pixels <= kMaxIndex, sparseBase, 4 + sizeof(T),
                      [&] { return CountStored(raw, shape.ValueCount(), *pool); });
    std::uint64_t stored = 0;
    const bool fits = AppendCells(raw, shape, out, *pool, limit, stored);
    // Cells that stopped early counted only the rows before.
    if (!fits && pixels <= kMaxIndex) stored = limit.CountAll();
    // Every stored value, and every pixel start, must fit an int32 index.
    const bool sparsePossible = pixels <= kMaxIndex && stored <= kMaxIndex;
    const std::uint64_t sparseSize = sparseBase + stored * (4 + sizeof(T));
    // The cells are kept when they fit and the sparse form is impossible or no smaller. On a tie
    // the cells win.
    if (fits && (!sparsePossible || out.Size() <= sparseSize)) return;
    if (!sparsePossible)
        throw std::runtime_error("a spectrum image of " + std::to_string(shape.width) + " x " +
                                 std::to_string(shape.height) + " pixels and " +
                                 std::to_string(shape.binCount) +
                                 " bins fits neither compressed cells (a scan row's cell "
                                 "exceeds 65535 bytes) nor a sparse matrix");
    // The cells' bytes are dropped before the sparse payload is written from offset 0.
    out.Clear();
    WriteSparse(raw, shape, stored, sparseEnvelope, out);
}

}  // namespace

void BuildSpectrumStream(const char* raw, const SpectrumShape& shape,
                         const Model::spectrum_info& info, ByteChunks& out,
                         Imaging::Thread::ThreadPool& pool) {
    const Model::SpectrumHeader header = MakeHeader(shape, info);
    // The value type T follows the header's encoding. raw must hold ValueCount() × sizeof(T)
    // bytes.
    Model::DispatchEncoding(header.encoding, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // The caller's bytes need not be aligned for T.
        if (reinterpret_cast<std::uintptr_t>(raw) % alignof(T) != 0) {
            std::vector<T> aligned(std::size_t(shape.ValueCount()));
            std::memcpy(aligned.data(), raw, aligned.size() * sizeof(T));
            Build(aligned.data(), shape, header, out, &pool);
        } else {
            Build(reinterpret_cast<const T*>(raw), shape, header, out, &pool);
        }
    });
}

// ---------------------------------------------------------------- checking

namespace {

// memcpy reads four bytes at any alignment, in the machine's byte order.
std::uint32_t LoadUInt32(const char* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

void CheckSpectrumStream(const std::vector<char>& stream, const SpectrumShape& shape) {
    Model::MemoryReadBuffer buffer(stream.data(), stream.size());
    std::istream in(&buffer);
    // The envelope is parsed through an istream over the vector without copying it.
    const Model::SpectrumStreamHeader envelope = Model::ReadSpectrumStreamHeader(in);
    const Model::SpectrumHeader& h = envelope.header;
    if (h.size.width != shape.width || h.size.height != shape.height ||
        h.bin_count != shape.binCount || h.encoding != ModelEncoding(shape.encoding))
        throw std::runtime_error(
            "the stream's header describes " + std::to_string(h.size.width) + " x " +
            std::to_string(h.size.height) + " pixels of " + std::to_string(h.bin_count) + " " +
            SpectrumEncodingName(StorageEncoding(h.encoding)) + " bins where the attributes give " +
            std::to_string(shape.width) + " x " + std::to_string(shape.height) + " pixels of " +
            std::to_string(shape.binCount) + " " + SpectrumEncodingName(shape.encoding) + " bins");
    const std::int64_t here = Model::BytesLeftInStream(buffer);
    if (here < 0) throw std::runtime_error("the stream lost its position after the header");
    // The payload starts where the envelope ends, found from the bytes still left after the
    // header.
    const std::uint64_t start = stream.size() - std::uint64_t(here);
    const std::uint64_t left = std::uint64_t(here);
    const std::uint64_t sample = std::uint64_t(SpectrumEncodingSize(shape.encoding));

    if (envelope.magic == Model::kSparseStreamMagic) {
        const std::uint64_t pixels = std::uint64_t(shape.width) * std::uint64_t(shape.height);
        // For 100 pixels, 1000 float values: 8 + 400 + 1000 × 8 = 8408 bytes exactly.
        if (left < 8) throw std::runtime_error("the sparse stream ends inside its counts");
        const std::uint32_t rows = LoadUInt32(stream.data() + start);
        const std::uint32_t stored = LoadUInt32(stream.data() + start + 4);
        if (rows != pixels)
            throw std::runtime_error("the sparse stream holds " + std::to_string(rows) +
                                     " pixels where the image has " + std::to_string(pixels));
        // The product is formed in 64 bits, so a large image cannot wrap it.
        if (stored > pixels * std::uint64_t(shape.binCount))
            throw std::runtime_error("the sparse stream claims " + std::to_string(stored) +
                                     " values, more than the image has");
        const std::uint64_t needed = 8 + 4 * pixels + stored * (4 + sample);
        if (left != needed)
            throw std::runtime_error("the sparse stream's payload is " + std::to_string(left) +
                                     " bytes where its counts need " + std::to_string(needed));
        return;
    }

    // Compressed cells (also after a legacy header): walk the lengths.
    const std::uint64_t cells = std::uint64_t(shape.height) * std::uint64_t(shape.binCount);
    // Every cell has at least its 2-byte length: 2 rows of 3 bins need 12 bytes at minimum.
    if (left < 2 * cells)
        throw std::runtime_error("the stream's payload of " + std::to_string(left) +
                                 " bytes is too short for " + std::to_string(cells) + " cells");
    const std::uint64_t end = stream.size();
    const Model::CellWalk walk = Model::WalkCells(
        reinterpret_cast<const unsigned char*>(stream.data()) + start, std::size_t(end - start),
        std::size_t(shape.height), std::size_t(shape.binCount), nullptr);
    // walk.whole counts only the complete cells. inLength tells whether the end cut through a
    // length or through a cell's bytes.
    if (walk.whole != cells)
        throw std::runtime_error(std::string(walk.inLength ? "the stream ends inside the length of "
                                                           : "the stream ends inside ") +
                                 "cell " + std::to_string(walk.whole) + " of " +
                                 std::to_string(cells));
    const std::uint64_t at = start + walk.end;
    // The cells must end exactly where the stream does.
    if (at != end)
        throw std::runtime_error("the stream holds " + std::to_string(end - at) +
                                 " bytes after its last cell");
}

}  // namespace Norwel::EmdFileStorage
