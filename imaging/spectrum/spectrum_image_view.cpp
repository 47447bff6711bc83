/*
 * Holds the limit and range checks that run before any spectrum storage is allocated, the builder
 * of dense data blocks, and the storage behind the compressed-sparse-row matrix. PrepareDataBlock
 * first checks a request against the image with CheckSpectrumRanges. It then returns a matching
 * reuse block, or allocates a new one after a byte cap, with strides that keep each pixel's bins
 * contiguous. DynamicSparseMatrix keeps raw pointers into a Container held by owner, and Room
 * checks that those pointers still refer to that container. All error texts are built by
 * FormatInts from the actual values.
 */
#include "imaging/spectrum/spectrum_image_view.h"

#include <algorithm>
#include <string>

namespace Norwel::Imaging::Spectrum {

namespace {

// Replaces each "%d" of the format, in order, by the next value.
std::string FormatInts(const char* format, std::initializer_list<long long> values) {
    // Placeholders beyond the supplied values are copied as literal "%d", and extra values are
    // ignored. Reading p[1] stays within the string because p[0] is a non-terminator.
    std::string out;
    auto it = values.begin();
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 'd' && it != values.end()) {
            out += std::to_string(*it++);
            // Skips the 'd' that was just consumed.
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

// Negative sizes are clamped to 0 before the multiplication so the size_t product cannot wrap; the
// delegated constructor then rejects them. For 4 rows of 10 columns, room is 40 values.
DynamicSparseMatrix::DynamicSparseMatrix(std::int32_t rows_, std::int32_t cols_,
                                         SpectrumEncoding encoding_)
    : DynamicSparseMatrix(rows_, cols_, encoding_,
                          std::size_t(std::max(rows_, 0)) * std::size_t(std::max(cols_, 0))) {}

// Returns -1 when owner is null or not a Container, when any pointer has been moved elsewhere, or
// when outer lacks rows + 1 entries. Otherwise room is the smaller of the index slots and the
// value bytes divided by the sample size. For example, room 100 allocated as UInt16 holds 200
// value bytes; if the encoding is later set to Double, Room gives 200 / 8 = 25.
std::int64_t DynamicSparseMatrix::Room() const {
    const auto* c = dynamic_cast<const Container*>(owner.get());
    if (!c || inner != c->inner.data() || outer != c->outer.data() || values != c->values.data() ||
        c->outer.size() < std::size_t(std::max(rows, 0)) + 1)
        return -1;
    const std::size_t sample = std::size_t(SpectrumEncodingSize(encoding));
    return std::int64_t(std::min(c->inner.size(), c->values.size() / sample));
}

DynamicSparseMatrix::DynamicSparseMatrix(std::int32_t rows_, std::int32_t cols_,
                                         SpectrumEncoding encoding_, std::size_t room)
    : encoding(encoding_), rows(rows_), cols(cols_) {
    // Both the shape and, on the next line, the encoding are checked before anything is allocated.
    if (rows_ < 0 || cols_ < 0) throw std::invalid_argument("DynamicSparseMatrix: negative shape");
    const std::size_t sample = std::size_t(SpectrumEncodingSize(encoding_));
    auto container = std::make_shared<Container>();
    container->inner.resize(room);
    // CSR row offsets need one more entry than there are rows. Every vector is value-initialised,
    // so the storage starts zero-filled, and nnz stays 0.
    container->outer.resize(std::size_t(rows_) + 1);
    container->values.resize(room * sample);
    inner = container->inner.data();
    outer = container->outer.data();
    values = container->values.data();
    // owner keeps the vectors alive; the raw pointers stay valid only while this container is held
    // and its vectors are not resized.
    owner = std::move(container);
}

void CheckSpectrumShape(size_2d<int> size, std::int32_t bin_count, SpectrumEncoding encoding) {
    // Called only for its throw on an unknown encoding, so that error wins over any shape error.
    SpectrumEncodingSize(encoding);
    const bool extents_ok = size.width >= 0 && size.width <= kMaxScanExtent && size.height >= 0 &&
                            size.height <= kMaxScanExtent && bin_count >= 0 &&
                            bin_count <= kMaxBinCount;
    // Because of the short-circuit, the products are formed only from values already within the
    // limits: at most 65535 x 65535 x 65536, under 2^48, so int64 cannot overflow.
    if (!extents_ok || std::int64_t(size.width) * size.height * bin_count > kMaxSpectrumValues ||
        std::int64_t(size.width) * bin_count > kMaxScanRowValues)
        throw std::runtime_error(FormatInts(
            "Invalid spectrum image shape: width=%d, height=%d, bin_count=%d (at most %d x %d "
            "pixels, %d bins and %d values per scan row)",
            {size.width, size.height, bin_count, kMaxScanExtent, kMaxScanExtent, kMaxBinCount,
             kMaxScanRowValues}));
}

void CheckSpectrumRange(const char* format, std::int32_t lo, std::int32_t hi,
                        std::int32_t block_extent, std::int32_t total) {
    // An axis is valid when 0 <= lo <= hi <= total and hi - lo fits the block extent. The
    // difference is taken in 64 bits, so extreme lo and hi cannot overflow. For example, lo 5 and
    // hi 3 fail on hi < lo.
    if (lo < 0 || hi < lo || std::int64_t(block_extent) < std::int64_t(hi) - lo || total < hi)
        throw std::invalid_argument(FormatInts(format, {lo, hi, block_extent, total}));
}

void CheckSpectrumRanges(const SpectrumArea& area, const BinRange& bins, std::int32_t block_width,
                         std::int32_t block_height, std::int32_t block_bins, size_2d<int> size,
                         std::int32_t bin_count) {
    // Axes are checked in the order width, height, bins, so only the first failing axis is
    // reported.
    CheckSpectrumRange(
        "invalid range for spectrum.width, left=%d, right=%d, width=%d, total_width=%d", area.left,
        area.right, block_width, size.width);
    CheckSpectrumRange(
        "invalid range for spectrum.height, top=%d, bottom=%d, height=%d, total_height=%d",
        area.top, area.bottom, block_height, size.height);
    CheckSpectrumRange(
        "invalid range for spectrum.bin_count, begin=%d, end=%d, bins=%d, total_bins=%d",
        bins.begin, bins.end, block_bins, bin_count);
}

dynamic_spectrum_image_ref PrepareDataBlock(const SpectrumArea& area, const BinRange& bins,
                                            const dynamic_spectrum_image_ref* reuse,
                                            SpectrumEncoding encoding, const spectrum_info& info,
                                            size_2d<int> size, std::int32_t bin_count) {
    // The extents are taken in 64 bits, so an inverted area such as top 0x7FFFFFFF and bottom
    // -0x7FFFFFFF gives a negative height instead of overflowing.
    const std::int64_t width = std::int64_t(area.right) - area.left;
    const std::int64_t height = std::int64_t(area.bottom) - area.top;
    // Only width and height must match. The bin range is then checked against reuse->bins, so a
    // request may use fewer bins than the reuse block holds.
    if (reuse && reuse->width == width && reuse->height == height) {
        CheckSpectrumRanges(area, bins, reuse->width, reuse->height, reuse->bins, size, bin_count);
        return *reuse;
    }
    // A new block is exactly the area: check the area itself, then allocate.
    const std::int64_t count = std::int64_t(bins.end) - bins.begin;
    // Negative extents are clamped to 0 before narrowing, which is why an inverted area reports
    // width=0, and the check throws before any allocation.
    CheckSpectrumRanges(area, bins, std::int32_t(std::max<std::int64_t>(width, 0)),
                        std::int32_t(std::max<std::int64_t>(height, 0)),
                        std::int32_t(std::max<std::int64_t>(count, 0)), size, bin_count);
    const std::uint64_t sample = std::uint64_t(SpectrumEncodingSize(encoding));
    // The cap is divided down instead of multiplying the request up; the zero checks skip empty
    // blocks and avoid dividing by a zero height. For example, 32768 x 256 <= 2^28 / 8 / 4 =
    // 8388608 passes.
    if (width > 0 && height > 0 && count > 0 &&
        std::uint64_t(width) * std::uint64_t(count) >
            kMaxDataBlockBytes / sample / std::uint64_t(height))
        throw std::runtime_error(FormatInts(
            "Spectrum data request too large: %d x %d pixels and %d bins of %d bytes take more "
            "than the %d bytes one request may allocate",
            {width, height, count, std::int64_t(sample), std::int64_t(kMaxDataBlockBytes)}));
    dynamic_spectrum_image_ref block;
    block.info = info;
    block.encoding = encoding;
    block.width = std::int32_t(width);
    block.height = std::int32_t(height);
    block.bins = std::int32_t(count);
    block.sample_size = sample;
    // Bins lie contiguous inside a pixel, and pixels lie contiguous inside a row: for 256 Double
    // bins, pixel_stride is 2048 bytes.
    block.pixel_stride = std::uint64_t(count) * block.sample_size;
    block.row_stride = std::uint64_t(width) * block.pixel_stride;
    const std::size_t bytes = std::size_t(block.row_stride) * std::size_t(height);
    // Copies of the returned block share this storage through owner, so the bytes live as long as
    // any copy.
    auto storage = std::make_shared<UniqueArrayRef<unsigned char>>(bytes);
    block.data = storage->data;
    block.owner = std::move(storage);
    return block;
}

void CheckSpectrumEvents(const SpectrumEvent* events, std::size_t count, size_2d<int> size,
                         std::int32_t bin_count) {
    // A null array is rejected only when it would be read; a zero count accepts null.
    if (count != 0 && events == nullptr)
        throw std::invalid_argument("spectrum events: null array with a non-zero count");
    for (std::size_t i = 0; i < count; ++i) {
        const SpectrumEvent& e = events[i];
        // The fields are unsigned, so only the upper bounds need checking. The first event out of
        // range is reported by its index.
        if (e.x >= size.width || e.y >= size.height || e.bin >= bin_count)
            throw std::invalid_argument(
                "spectrum event " + std::to_string(i) + " outside the image: " +
                FormatInts("x=%d, y=%d, bin=%d, width=%d, height=%d, bin_count=%d",
                           {e.x, e.y, e.bin, size.width, size.height, bin_count}));
    }
}

void CheckSpectrumRow(std::int32_t row, std::int32_t height) {
    // Valid rows run from 0 to height - 1.
    if (row < 0 || row >= height)
        throw std::invalid_argument(
            FormatInts("invalid scan row %d, total_height=%d", {row, height}));
}

void ThrowNotImplemented() { throw std::runtime_error("Not implemented"); }

}  // namespace Norwel::Imaging::Spectrum
