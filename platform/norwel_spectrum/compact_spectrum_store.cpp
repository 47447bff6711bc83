/*
 * Holds a spectrum image of height rows by width pixels, each pixel bins values of element bytes,
 * as a vector of CompactBands of rowsPerBand_ rows each. The constructor sets the rows per band
 * and whether bands may hold runs. Read copies a rectangle of pixels and a bin range, and
 * ReadBytes copies any span of the image's dense byte layout. Both dispatch on the element width
 * through ByElement to templates that handle each band form. Write rebuilds each band it touches
 * with a BandBuilder from the old contents and the new values, or writes into dense bands in place
 * when runs may not be used.
 */
#include "platform/norwel_spectrum/compact_spectrum_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace NorwelSpectrumServer {

namespace {

// Rows narrower than this share a band, so that tiny rows do not each pay
// for a band of their own.
constexpr std::size_t kMinBandBytes = 4096;

// Calls f with a value of the unsigned type of the element width.
template <class F>
void ByElement(std::size_t element, F&& f) {
    // Widths 1, 2 and 4 get their own type; any other goes to uint64_t, and the constructor lets
    // only 8 through.
    switch (element) {
    case 1:
        f(std::uint8_t{});
        break;
    case 2:
        f(std::uint16_t{});
        break;
    case 4:
        f(std::uint32_t{});
        break;
    default:
        f(std::uint64_t{});
        break;
    }
}

}  // namespace

CompactSpectrumStore::CompactSpectrumStore(std::size_t element, std::uint32_t bins,
                                           std::uint32_t width, std::uint32_t height,
                                           std::size_t maxSparseBandBytes)
    : element_(element), bins_(bins), width_(width), height_(height),
      pixelBytes_(std::size_t(bins) * element) {
    if (element != 1 && element != 2 && element != 4 && element != 8)
        throw std::invalid_argument("element size");
    // Narrow rows are grouped until a band reaches kMinBandBytes: 10 bins of 4 bytes and width 10
    // give 400-byte rows, and (4096 + 399) / 400 = 11 rows per band, capped by the height.
    const std::size_t rowBytes = pixelBytes_ * width;
    rowsPerBand_ = rowBytes >= kMinBandBytes || rowBytes == 0
                       ? 1
                       : std::uint32_t(std::min<std::size_t>(
                             height, (kMinBandBytes + rowBytes - 1) / rowBytes));
    // A height of zero gives zero rows; one keeps the divisions by rowsPerBand_ defined.
    if (rowsPerBand_ == 0) rowsPerBand_ = 1;
    const std::size_t bandBytes = rowBytes * rowsPerBand_;
    // When false, every band is written dense through WriteDenseBand and ReplaceBand refuses.
    sparseBands_ = bandBytes <= maxSparseBandBytes && RunsFitOffsets(bandBytes, element);
    // Rounds up, so the last band may be short: 25 rows at 11 per band give 3 bands, the last with
    // 3 rows.
    bands_.resize((std::size_t(height) + rowsPerBand_ - 1) / rowsPerBand_);
}

// Pixels in band index; only the last band has fewer rows. With height 25 and 11 rows per band,
// band 2 starts at row 22 and has 3 rows.
std::size_t CompactSpectrumStore::BandPixels(std::size_t index) const {
    const std::size_t first = index * rowsPerBand_;
    return std::min<std::size_t>(rowsPerBand_, height_ - first) * width_;
}

// Counts the band slots by capacity and adds the bytes each band holds.
std::uint64_t CompactSpectrumStore::HeldBytes() const {
    std::uint64_t total = bands_.capacity() * sizeof(CompactBand);
    for (const CompactBand& b : bands_) total += b.Size();
    return total;
}

// Bins [begin, end) of pixel p, whatever the band's form; out takes (end - begin) values. An Empty
// band writes zeros only when out is not already zeroed.
template <class U>
void CompactSpectrumStore::DecodeBandPixel(const CompactBand& band, std::size_t p,
                                           std::uint32_t begin, std::uint32_t end,
                                           std::uint8_t* out, bool zeroed) const {
    switch (band.GetForm()) {
    case CompactBand::Form::Empty:
        if (!zeroed) std::memset(out, 0, std::size_t(end - begin) * sizeof(U));
        break;
    case CompactBand::Form::Dense:
        std::memcpy(out, band.DenseValues() + p * pixelBytes_ + std::size_t(begin) * sizeof(U),
                    std::size_t(end - begin) * sizeof(U));
        break;
    case CompactBand::Form::Sparse:
        DecodePixel<U>(band.RunsBegin(p), band.RunsEnd(p), begin, end, out, zeroed);
        break;
    }
}

// ---------------------------------------------------------------- regions

void CompactSpectrumStore::Read(const ValueRegion& r, std::uint8_t* out, bool zeroed) const {
    // out takes the region row after row, each pixel as (end - begin) values; zeroed means out
    // already holds zeros, so zero bins need not be written.
    ByElement(element_, [&](auto u) { ReadAs<decltype(u)>(r, out, zeroed); });
}

template <class U>
void CompactSpectrumStore::ReadAs(const ValueRegion& r, std::uint8_t* out, bool zeroed) const {
    const std::size_t outPixel = std::size_t(r.end - r.begin) * sizeof(U);
    const std::size_t pixels = r.right - r.left;
    const std::size_t outRow = pixels * outPixel;
    // A region with no pixels or no bins writes nothing.
    if (outRow == 0) return;
    for (std::uint32_t y = r.top; y < r.bottom; ++y, out += outRow) {
        // Row y is row y % rowsPerBand_ of band y / rowsPerBand_: with 11 rows per band and width
        // 10, row 13 from left 2 starts at pixel 22 of band 1.
        const CompactBand& band = bands_[y / rowsPerBand_];
        const std::size_t first = std::size_t(y % rowsPerBand_) * width_ + r.left;
        switch (band.GetForm()) {
        case CompactBand::Form::Empty:
            if (!zeroed) std::memset(out, 0, outRow);
            break;
        case CompactBand::Form::Dense: {
            const std::uint8_t* values =
                band.DenseValues() + first * pixelBytes_ + std::size_t(r.begin) * sizeof(U);
            // When the region takes every bin, its pixels lie back to back in the dense band, so a
            // row is one copy.
            if (outPixel == pixelBytes_) {
                std::memcpy(out, values, outRow);
                break;
            }
            for (std::size_t i = 0; i < pixels; ++i)
                std::memcpy(out + i * outPixel, values + i * pixelBytes_, outPixel);
            break;
        }
        // Each pixel's runs are decoded and cut to the bin range.
        case CompactBand::Form::Sparse:
            for (std::size_t i = 0; i < pixels; ++i)
                DecodePixel<U>(band.RunsBegin(first + i), band.RunsEnd(first + i), r.begin, r.end,
                               out + i * outPixel, zeroed);
            break;
        }
    }
}

void CompactSpectrumStore::Write(const ValueRegion& r, const std::uint8_t* in) {
    ByElement(element_, [&](auto u) { WriteAs<decltype(u)>(r, in); });
}

template <class U>
void CompactSpectrumStore::WriteAs(const ValueRegion& r, const std::uint8_t* in) {
    // Returning on an empty region also keeps (r.bottom - 1) below from wrapping when bottom is 0.
    if (r.right == r.left || r.bottom == r.top || r.end == r.begin) return;
    const std::size_t inPixel = std::size_t(r.end - r.begin) * sizeof(U);
    const std::size_t inRow = std::size_t(r.right - r.left) * inPixel;
    // When every bin is given, the old values of written pixels are never needed.
    const bool allBins = inPixel == pixelBytes_;
    // Scratch for one whole pixel, sized on first use by a partial-bin write.
    std::vector<std::uint8_t> merged;
    // Each band that holds at least one row in [top, bottom).
    for (std::size_t k = r.top / rowsPerBand_; k <= (r.bottom - 1) / rowsPerBand_; ++k) {
        if (!sparseBands_) {
            WriteDenseBand<U>(k, r, in);
            continue;
        }
        if (!allBins && merged.empty()) merged.resize(pixelBytes_);
        const CompactBand& old = bands_[k];
        const std::uint32_t y0 = std::uint32_t(k * rowsPerBand_);
        const std::uint32_t y1 = std::min<std::uint32_t>(height_, y0 + rowsPerBand_);
        // The first allocation guesses the old band's size plus an eighth of the bytes written
        // into this band.
        const std::size_t written =
            std::size_t(std::min(y1, r.bottom) - std::max(y0, r.top)) * inRow;
        BandBuilder<U> band(BandPixels(k), bins_, old.Size() + written / 8);
        for (std::uint32_t y = y0; y < y1; ++y) {
            const bool rowInside = y >= r.top && y < r.bottom;
            for (std::uint32_t x = 0; x < width_; ++x) {
                const std::size_t p = std::size_t(y - y0) * width_ + x;
                // Pixels outside the region keep their old values: runs are copied as they are,
                // dense values are encoded again, and a pixel of an Empty band is never started,
                // so it stays zero.
                if (!rowInside || x < r.left || x >= r.right) {
                    switch (old.GetForm()) {
                    case CompactBand::Form::Empty:
                        break;
                    case CompactBand::Form::Sparse:
                        band.CopyRuns(p, old.RunsBegin(p), old.RunsEnd(p));
                        break;
                    case CompactBand::Form::Dense:
                        band.BeginPixel(p);
                        band.AddValues(0, bins_, old.DenseValues() + p * pixelBytes_);
                        break;
                    }
                    continue;
                }
                const std::uint8_t* given =
                    in + std::size_t(y - r.top) * inRow + std::size_t(x - r.left) * inPixel;
                band.BeginPixel(p);
                if (allBins) {
                    band.AddValues(0, bins_, given);
                    continue;
                }
                // A partial-bin write decodes the whole old pixel, overwrites bins [begin, end)
                // and encodes the result: with 4-byte values and bins 2 to 5, 12 bytes go in at
                // byte 8.
                DecodeBandPixel<U>(old, p, 0, bins_, merged.data(), false);
                std::memcpy(merged.data() + std::size_t(r.begin) * sizeof(U), given, inPixel);
                band.AddValues(0, bins_, merged.data());
            }
        }
        // The old band is read up to this point, so the new one replaces it only when complete;
        // Finish chooses among Empty, Sparse and Dense.
        bands_[k] = band.Finish();
    }
}

// Bands too large for run offsets hold their values dense from the first write.
template <class U>
void CompactSpectrumStore::WriteDenseBand(std::size_t k, const ValueRegion& r,
                                          const std::uint8_t* in) {
    // A band is made dense and zero on its first write and then stays dense; only the region's bin
    // slices are copied in.
    CompactBand& band = bands_[k];
    if (band.GetForm() == CompactBand::Form::Empty)
        band = CompactBand::ZeroedDense(BandPixels(k), pixelBytes_);
    std::uint8_t* values = band.MutableDenseValues();
    const std::size_t inPixel = std::size_t(r.end - r.begin) * sizeof(U);
    const std::size_t inRow = std::size_t(r.right - r.left) * inPixel;
    const std::uint32_t y0 = std::uint32_t(k * rowsPerBand_);
    const std::uint32_t y1 = std::min<std::uint32_t>(height_, y0 + rowsPerBand_);
    // Only the rows that lie in both the band and the region.
    for (std::uint32_t y = std::max(y0, r.top); y < std::min(y1, r.bottom); ++y)
        for (std::uint32_t x = r.left; x < r.right; ++x)
            std::memcpy(values + (std::size_t(y - y0) * width_ + x) * pixelBytes_ +
                            std::size_t(r.begin) * sizeof(U),
                        in + std::size_t(y - r.top) * inRow + std::size_t(x - r.left) * inPixel,
                        inPixel);
}

// ---------------------------------------------------------------- dense bytes

void CompactSpectrumStore::ReadBytes(std::uint64_t position, std::uint8_t* out,
                                     std::size_t n) const {
    // position counts bytes in the dense layout of the whole image: bins within pixels, pixels
    // within rows, rows top to bottom.
    ByElement(element_, [&](auto u) { ReadBytesAs<decltype(u)>(position, out, n); });
}

template <class U>
void CompactSpectrumStore::ReadBytesAs(std::uint64_t position, std::uint8_t* out,
                                       std::size_t n) const {
    // Each step copies either whole pixels up to the end of a band or part of one pixel, so every
    // step reads a single band.
    while (n != 0) {
        // With 40-byte pixels, width 10 and 11 rows per band, position 4504 is pixel 112 at byte
        // 24, row 11, band 1, pixel 2 of that band.
        const std::uint64_t pixel = position / pixelBytes_;
        const std::size_t offset = std::size_t(position % pixelBytes_);
        const std::size_t y = std::size_t(pixel / width_);
        const std::size_t k = y / rowsPerBand_;
        const std::size_t p = (y % rowsPerBand_) * width_ + std::size_t(pixel % width_);
        const CompactBand& band = bands_[k];
        std::size_t bytes;
        // Whole pixels only from a pixel's first byte with at least one whole pixel left, and no
        // further than the band's last pixel.
        if (offset == 0 && n >= pixelBytes_) {
            // Whole pixels, as far as this band goes.
            const std::size_t pixels = std::min(n / pixelBytes_, BandPixels(k) - p);
            bytes = pixels * pixelBytes_;
            switch (band.GetForm()) {
            case CompactBand::Form::Empty:
                std::memset(out, 0, bytes);
                break;
            case CompactBand::Form::Dense:
                std::memcpy(out, band.DenseValues() + p * pixelBytes_, bytes);
                break;
            case CompactBand::Form::Sparse:
                for (std::size_t i = 0; i < pixels; ++i)
                    DecodePixel<U>(band.RunsBegin(p + i), band.RunsEnd(p + i), 0, bins_,
                                   out + i * pixelBytes_, false);
                break;
            }
        } else {
            // Otherwise reads up to the pixel's end, so the next step starts on a pixel boundary.
            bytes = std::min(n, pixelBytes_ - offset);
            ReadPixelBytes<U>(band, p, offset, bytes, out);
        }
        position += bytes;
        out += bytes;
        n -= bytes;
    }
}

// Bytes [offset, offset + n) of pixel p at any byte position: a partial leading element, the whole
// elements decoded straight into out, and a partial trailing element. With 4-byte elements, offset
// 6 and n 9, that is 2 bytes of bin 1, bin 2 whole, then 3 bytes of bin 3.
template <class U>
void CompactSpectrumStore::ReadPixelBytes(const CompactBand& band, std::size_t p,
                                          std::size_t offset, std::size_t n,
                                          std::uint8_t* out) const {
    constexpr std::size_t e = sizeof(U);
    const std::size_t end = offset + n;
    std::uint8_t value[e];
    if (offset % e != 0) {
        DecodeBandPixel<U>(band, p, std::uint32_t(offset / e), std::uint32_t(offset / e + 1), value,
                           false);
        // Capped by n, so a read inside one element stops here: offset 5 and n 2 take 2 bytes and
        // the later steps find nothing left.
        const std::size_t take = std::min(e - offset % e, n);
        std::memcpy(out, value + offset % e, take);
        out += take;
        offset += take;
    }
    if (end / e > offset / e) {
        DecodeBandPixel<U>(band, p, std::uint32_t(offset / e), std::uint32_t(end / e), out, false);
        out += (end / e - offset / e) * e;
        offset = end / e * e;
    }
    if (offset < end) {
        DecodeBandPixel<U>(band, p, std::uint32_t(offset / e), std::uint32_t(offset / e + 1), value,
                           false);
        std::memcpy(out, value, end - offset);
    }
}

// Installs a band built elsewhere only when the store may hold runs, the index exists, and the
// band's pixel count and pixel size match; returns whether it did.
bool CompactSpectrumStore::ReplaceBand(std::size_t index, CompactBand&& band) {
    if (!sparseBands_ || index >= bands_.size() || band.Pixels() != BandPixels(index) ||
        band.PixelBytes() != pixelBytes_)
        return false;
    bands_[index] = std::move(band);
    return true;
}

}  // namespace NorwelSpectrumServer
