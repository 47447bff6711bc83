/*
 * Serves a spectrum image whose data lives in a CompressedCellTable, one zero-run stream per scan
 * row and bin. Construction checks the shape through MakeHeader, then loads the cells. SetSlice
 * converts values into the table's cached decoded rows. Every read first calls Flush so those
 * changes reach the cells, then decodes the cells straight from their streams: into a dense block,
 * filled row by row in parallel, or into one sparse matrix per scan row, bin-major or pixel-major.
 * The overloads taking a pool hold lock_ shared; the others and SetSlice hold it exclusively.
 */
#include "imaging/spectrum/compressed_spectrum_image.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "imaging/spectrum/zero_run_walk.h"

namespace Norwel::Imaging::Spectrum {

namespace {

// CheckSpectrumShape throws on a bad shape, and the table's constructor requires a shape that has
// passed it.
SpectrumHeader MakeHeader(SpectrumEncoding encoding, std::int32_t bin_count, size_2d<int> size,
                          spectrum_info info) {
    CheckSpectrumShape(size, bin_count, encoding);
    SpectrumHeader header;
    header.size = size;
    header.bin_count = bin_count;
    header.encoding = encoding;
    header.info = std::move(info);
    header.kind = SpectrumKind::Map;
    return header;
}

[[noreturn]] void ThrowDamagedCell(std::int32_t row, std::int32_t bin, std::int64_t values,
                                   std::int32_t width) {
    throw std::runtime_error("CompressedSpectrumImage: damaged cell (row " + std::to_string(row) +
                             ", bin " + std::to_string(bin) + "): it holds " +
                             std::to_string(values) + " values instead of " +
                             std::to_string(width));
}

// Fills the block row of scan row y, bins [begin, end), straight from the cells.
template <typename T>
void FillRow(const CompressedCellTable& cells, const spectrum_image_data<T>& view,
             const SpectrumArea& area, const BinRange& bins, std::int32_t y) {
    // The block's origin is (area.left, area.top), so scan row y lands at block row y - area.top.
    unsigned char* const row_base =
        reinterpret_cast<unsigned char*>(view.data) + std::uint64_t(y - area.top) * view.row_stride;
    const std::uint64_t pixel_bytes = std::uint64_t(view.bins) * view.sample_size;
    // Cells store no zeros, so the row is cleared first. When pixels lie back to back, one memset
    // covers the row; otherwise each pixel's bins are cleared on their own, and the bytes between
    // pixels are left as they are.
    if (view.pixel_stride == pixel_bytes) {
        std::memset(row_base, 0, std::size_t(view.width) * pixel_bytes);
    } else {
        for (std::int32_t x = 0; x < view.width; ++x)
            std::memset(row_base + std::uint64_t(x) * view.pixel_stride, 0, pixel_bytes);
    }
    const std::int64_t left = area.left;
    const std::uint64_t pixel_stride = view.pixel_stride;
    for (std::int32_t b = bins.begin; b < bins.end; ++b) {
        const CompressedCellTable::Cell cell = cells.GetCell(y, b);
        // A cell without data is all zeros, which are already written.
        if (!cell.data) continue;
        unsigned char* const bin_base = row_base + std::uint64_t(b - bins.begin) * view.sample_size;
        // Values are walked only up to area.right, and those before area.left are skipped, so the
        // value at p goes to pixel p - left: with left 2, p = 5 lands at pixel 3.
        WalkZeroRun<T>(cell.data, cell.length, area.right, [&](std::int64_t p, T v) {
            if (p >= left)
                std::memcpy(bin_base + std::uint64_t(p - left) * pixel_stride, &v, sizeof(T));
        });
    }
}

// Writes go into the cached decoded rows, not into the cells, and reach the cells on the next
// Flush or eviction. Table position x takes source column x - area.left, converted to the table's
// encoding.
template <typename To, typename From>
void StoreSlice(CompressedCellTable& cells, const dynamic_spectrum_image_ref& block,
                const SpectrumArea& area, const BinRange& bins) {
    const spectrum_image_data<From> src = block.get_spectrum_image_data<From>();
    for (std::int32_t y = area.top; y < area.bottom; ++y) {
        for (std::int32_t j = 0; j < bins.end - bins.begin; ++j) {
            To* row = cells.CachedRowAs<To>(y, bins.begin + j, 0);
            for (std::int32_t x = area.left; x < area.right; ++x)
                row[x] = ConvertSpectrumValue<To>(src.at(x - area.left, y - area.top, j));
        }
    }
}

}  // namespace

CompressedSpectrumImage::CompressedSpectrumImage(ThreadPool& pool, SpectrumEncoding encoding,
                                                 std::int32_t bin_count, size_2d<int> size,
                                                 spectrum_info info, std::istream* stream)
    : header_(MakeHeader(encoding, bin_count, size, std::move(info))),
      cells_(std::make_unique<CompressedCellTable>(pool, size, bin_count, encoding, stream)) {}

CompressedSpectrumImage::CompressedSpectrumImage(ThreadPool& pool, SpectrumEncoding encoding,
                                                 std::int32_t bin_count, size_2d<int> size,
                                                 spectrum_info info, std::vector<char> stream,
                                                 std::size_t payload)
    : header_(MakeHeader(encoding, bin_count, size, std::move(info))),
      cells_(std::make_unique<CompressedCellTable>(pool, size, bin_count, encoding,
                                                   std::move(stream), payload)) {}

CompressedSpectrumImage::~CompressedSpectrumImage() = default;

dynamic_spectrum_image_ref
CompressedSpectrumImage::ReadData(ThreadPool& pool, const SpectrumArea& area, const BinRange& bins,
                                  const dynamic_spectrum_image_ref* reuse) {
    // FillRow reads the cells directly, so pending cache changes must be written back first.
    cells_->Flush();
    dynamic_spectrum_image_ref block = PrepareDataBlock(
        area, bins, reuse, header_.encoding, header_.info, header_.size, header_.bin_count);
    DispatchEncoding(header_.encoding, [&](auto t) {
        using T = typename decltype(t)::type;
        const spectrum_image_data<T> view = block.get_spectrum_image_data<T>();
        const CompressedCellTable& cells = *cells_;
        // Each y writes only its own block row, so rows can be filled on any worker.
        pool.parallel({area.top, area.bottom}, [&](int y, const Thread::ThreadInformation&) {
            FillRow<T>(cells, view, area, bins, y);
        });
    });
    return block;
}

dynamic_spectrum_image_ref
CompressedSpectrumImage::GetData(ThreadPool& pool, SpectrumArea area, BinRange bins,
                                 const dynamic_spectrum_image_ref* reuse) {
    // Shared, so other readers may run alongside; the table's Flush allows several readers to
    // enter at once.
    std::shared_lock lock(lock_);
    return ReadData(pool, area, bins, reuse);
}

dynamic_spectrum_image_ref
CompressedSpectrumImage::GetData(SpectrumArea area, BinRange bins,
                                 const dynamic_spectrum_image_ref* reuse) {
    std::unique_lock lock(lock_);
    Thread::SingleThreadedPool pool(nullptr);
    return ReadData(pool, area, bins, reuse);
}

void CompressedSpectrumImage::SetSlice(SpectrumArea area, BinRange bins,
                                       const dynamic_spectrum_image_ref& block) {
    // Checked before taking the lock; widening to 64 bits keeps end - begin from overflowing.
    if (std::int64_t(block.bins) != std::int64_t(bins.end) - bins.begin ||
        std::int64_t(block.width) != std::int64_t(area.right) - area.left ||
        std::int64_t(block.height) != std::int64_t(area.bottom) - area.top)
        throw std::runtime_error(
            "CompressedSpectrumImage::SetSlice: input spectrum has wrong dimensions");
    std::unique_lock lock(lock_);
    CheckSpectrumRanges(area, bins, block.width, block.height, block.bins, header_.size,
                        header_.bin_count);
    // Only a non-empty write is checked, up to its last row, before any cell changes; an empty one
    // would pass area.bottom - 1, which can lie before area.top.
    if (area.bottom > area.top && bins.end > bins.begin && area.right > area.left)
        cells_->CheckWritable(area.bottom - 1);
    // The outer dispatch picks the block's value type and the inner one the table's, so every pair
    // of encodings converts.
    DispatchEncoding(block.encoding, [&](auto source) {
        using From = typename decltype(source)::type;
        DispatchEncoding(header_.encoding, [&](auto target) {
            using To = typename decltype(target)::type;
            StoreSlice<To, From>(*cells_, block, area, bins);
        });
    });
}

// Counts the values the walks of this row's cells report, which is the number of entries its
// sparse matrix needs; damage is not checked here.
std::size_t CompressedSpectrumImage::CountRowValues(std::int32_t row) const {
    const std::int32_t width = header_.size.width;
    return DispatchEncoding(header_.encoding, [&](auto t) {
        using T = typename decltype(t)::type;
        std::size_t n = 0;
        for (std::int32_t b = 0; b < header_.bin_count; ++b) {
            const CompressedCellTable::Cell cell = cells_->GetCell(row, b);
            if (cell.data)
                WalkZeroRun<T>(cell.data, cell.length, width, [&](std::int64_t, T) { ++n; });
        }
        return n;
    });
}

void CompressedSpectrumImage::FitMatrix(DynamicSparseMatrix& matrix, std::int32_t row,
                                        std::int32_t rows, std::int32_t cols) const {
    // Matrix indices are 32-bit, so rows x cols must fit an int32.
    if (std::int64_t(rows) * cols > std::numeric_limits<std::int32_t>::max())
        throw std::runtime_error("CompressedSpectrumImage: a scan row of " + std::to_string(cols) +
                                 " x " + std::to_string(rows) +
                                 " values does not fit a sparse matrix");
    // Room for the dense worst case, so that a kept matrix never grows; for
    // very large rows only room for this row's values.
    constexpr std::size_t kMaxDenseRoom = std::size_t(1) << 24;
    const std::size_t dense = std::size_t(rows) * std::size_t(cols);
    const bool same_shape =
        matrix.encoding == header_.encoding && matrix.rows == rows && matrix.cols == cols;
    // Room() is -1 for a view into someone else's arrays: those are never written.
    const std::int64_t room = same_shape ? matrix.Room() : -1;
    // A matrix of the same shape that already has dense room is reused as it is.
    if (room >= 0 && std::size_t(room) >= dense) return;
    // For example, 25 bins x 6000 pixels = 150000 <= 2^24 gets dense room. Past that limit the
    // row's values are counted, and the matrix is reallocated only if its room falls short of
    // them.
    if (dense <= kMaxDenseRoom) {
        matrix = DynamicSparseMatrix(rows, cols, header_.encoding);
        return;
    }
    const std::size_t needed = CountRowValues(row);
    if (room < 0 || std::size_t(room) < needed)
        matrix = DynamicSparseMatrix(rows, cols, header_.encoding, needed);
}

// Bin-major: one matrix row per bin, with pixels as columns; outer[b + 1] holds the running count
// after bin b.
void CompressedSpectrumImage::ReadRowBinMajor(std::int32_t row, DynamicSparseMatrix& matrix) {
    CheckSpectrumRow(row, header_.size.height);
    cells_->Flush();
    const std::int32_t width = header_.size.width;
    const std::int32_t bin_count = header_.bin_count;
    FitMatrix(matrix, row, bin_count, width);
    DispatchEncoding(header_.encoding, [&](auto t) {
        using T = typename decltype(t)::type;
        T* const values = static_cast<T*>(matrix.values);
        std::int32_t* const inner = matrix.inner;
        std::int32_t k = 0;
        matrix.outer[0] = 0;
        for (std::int32_t b = 0; b < bin_count; ++b) {
            const CompressedCellTable::Cell cell = cells_->GetCell(row, b);
            if (cell.data) {
                const ZeroRunWalk walk =
                    WalkZeroRun<T>(cell.data, cell.length, width, [&](std::int64_t p, T v) {
                        values[k] = v;
                        inner[k] = std::int32_t(p);
                        ++k;
                    });
                // A cell must decode to exactly width values and use up its whole stream;
                // otherwise the row is refused.
                if (walk.values != width || !walk.consumed)
                    ThrowDamagedCell(row, b, walk.values, width);
            }
            matrix.outer[b + 1] = k;
        }
        matrix.nnz = k;
    });
}

// Pixel-major: one matrix row per pixel, with bins as columns, built by counting and then
// scattering.
void CompressedSpectrumImage::ReadRowPixelMajor(std::int32_t row, DynamicSparseMatrix& matrix) {
    CheckSpectrumRow(row, header_.size.height);
    cells_->Flush();
    const std::int32_t width = header_.size.width;
    const std::int32_t bin_count = header_.bin_count;
    FitMatrix(matrix, row, width, bin_count);
    DispatchEncoding(header_.encoding, [&](auto t) {
        using T = typename decltype(t)::type;
        std::int32_t* const outer = matrix.outer;
        std::fill(outer, outer + std::size_t(width) + 1, 0);
        // First pass: count each pixel's values into outer[x + 1].
        for (std::int32_t b = 0; b < bin_count; ++b) {
            const CompressedCellTable::Cell cell = cells_->GetCell(row, b);
            if (!cell.data) continue;
            const ZeroRunWalk walk = WalkZeroRun<T>(cell.data, cell.length, width,
                                                    [&](std::int64_t p, T) { ++outer[p + 1]; });
            if (walk.values != width || !walk.consumed)
                ThrowDamagedCell(row, b, walk.values, width);
        }
        // outer[x + 1] becomes the start of pixel x; scattering moves it on to
        // the end of pixel x.  Bins are visited in ascending order, so each
        // pixel's values come out sorted by bin.
        std::int32_t start = 0;
        // Example: counts 2, 0 and 1 for pixels 0-2 make outer [0, 2, 0, 1]. This loop turns it
        // into [0, 0, 2, 2], and scattering leaves [0, 2, 2, 3] with nnz 3.
        for (std::int32_t x = 0; x < width; ++x) {
            const std::int32_t n = outer[x + 1];
            outer[x + 1] = start;
            start += n;
        }
        T* const values = static_cast<T*>(matrix.values);
        std::int32_t* const inner = matrix.inner;
        // This pass does no damage check, since the same cells already passed it in the counting
        // pass.
        for (std::int32_t b = 0; b < bin_count; ++b) {
            const CompressedCellTable::Cell cell = cells_->GetCell(row, b);
            if (!cell.data) continue;
            WalkZeroRun<T>(cell.data, cell.length, width, [&](std::int64_t p, T v) {
                const std::int32_t k = outer[p + 1]++;
                values[k] = v;
                inner[k] = b;
            });
        }
        matrix.nnz = start;
    });
}

// The pool is unused; the shared lock lets other pool-taking reads run alongside.
void CompressedSpectrumImage::GetRowBinMajor(ThreadPool&, std::int32_t row,
                                             DynamicSparseMatrix& matrix) {
    std::shared_lock lock(lock_);
    ReadRowBinMajor(row, matrix);
}

void CompressedSpectrumImage::GetRowBinMajor(std::int32_t row, DynamicSparseMatrix& matrix) {
    std::unique_lock lock(lock_);
    ReadRowBinMajor(row, matrix);
}

void CompressedSpectrumImage::GetRowPixelMajor(ThreadPool&, std::int32_t row,
                                               DynamicSparseMatrix& matrix) {
    std::shared_lock lock(lock_);
    ReadRowPixelMajor(row, matrix);
}

void CompressedSpectrumImage::GetRowPixelMajor(std::int32_t row, DynamicSparseMatrix& matrix) {
    std::unique_lock lock(lock_);
    ReadRowPixelMajor(row, matrix);
}

}  // namespace Norwel::Imaging::Spectrum
