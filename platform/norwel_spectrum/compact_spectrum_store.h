#pragma once
// The values of one spectrum image in compact bands (compact_band.h): reads
// of a region or of a range of the dense bytes decode on the fly; a write of
// a region rebuilds the bands it touches.  Memory and time follow the
// non-zero values, not width x height x bins.  Not synchronised: the image
// object locks around it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/norwel_spectrum/compact_band.h"

namespace NorwelSpectrumServer {

// Scan pixels [left, right) x [top, bottom) and bins [begin, end); the caller
// has checked that it lies inside the image.
struct ValueRegion {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0, begin = 0, end = 0;
};

class CompactSpectrumStore {
public:
    // `element` is 1, 2, 4 or 8 bytes.  Bands larger than `maxSparseBandBytes`
    // dense are always held dense.  Throws std::bad_alloc.
    CompactSpectrumStore(std::size_t element, std::uint32_t bins, std::uint32_t width,
                         std::uint32_t height,
                         std::size_t maxSparseBandBytes = kMaxSparseBandBytes);

    std::uint32_t RowsPerBand() const { return rowsPerBand_; }
    // Whether bands are held as runs when that is smaller; else always dense.
    bool HoldsRuns() const { return sparseBands_; }
    // Dense size of all values.
    std::uint64_t Bytes() const { return std::uint64_t(width_) * height_ * pixelBytes_; }
    // Bytes the bands hold.
    std::uint64_t HeldBytes() const;

    // The region's values to out: pixel after pixel with each pixel's bins
    // together, rows of right - left pixels.  `zeroed`: out holds zeros
    // already, so only non-zero values are written.
    void Read(const ValueRegion& r, std::uint8_t* out, bool zeroed) const;

    // Replaces the region's values with those of `in` (laid out as Read's
    // output).  Throws std::bad_alloc; the bands rebuilt before then keep
    // their new values.
    void Write(const ValueRegion& r, const std::uint8_t* in);

    // Dense bytes [position, position + n) of the values, pixel after pixel;
    // the range must lie inside Bytes().
    void ReadBytes(std::uint64_t position, std::uint8_t* out, std::size_t n) const;

    // Takes `band` as band `index` when it was built for a band of this image
    // (its pixel count and pixel size); false otherwise.
    bool ReplaceBand(std::size_t index, CompactBand&& band);

private:
    template <class U>
    void ReadAs(const ValueRegion& r, std::uint8_t* out, bool zeroed) const;
    template <class U>
    void WriteAs(const ValueRegion& r, const std::uint8_t* in);
    template <class U>
    void WriteDenseBand(std::size_t index, const ValueRegion& r, const std::uint8_t* in);
    template <class U>
    void ReadBytesAs(std::uint64_t position, std::uint8_t* out, std::size_t n) const;
    // Bytes [offset, offset + n) of pixel p of a band.
    template <class U>
    void ReadPixelBytes(const CompactBand& band, std::size_t p, std::size_t offset, std::size_t n,
                        std::uint8_t* out) const;
    template <class U>
    void DecodeBandPixel(const CompactBand& band, std::size_t p, std::uint32_t begin,
                         std::uint32_t end, std::uint8_t* out, bool zeroed) const;

    std::size_t BandPixels(std::size_t index) const;

    std::size_t element_;
    std::uint32_t bins_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::size_t pixelBytes_;
    std::uint32_t rowsPerBand_;
    bool sparseBands_;
    std::vector<CompactBand> bands_;
};

}  // namespace NorwelSpectrumServer
