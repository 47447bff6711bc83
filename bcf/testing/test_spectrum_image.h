/*
 * Presents spectra that are stored or made on the fly through the SpectrumImageView interface.
 * Both constructors end in one PixelFiller: a RowFiller is wrapped by PixelsOfRows, and Dense
 * wraps a shared array of values. GetData gets a block from PrepareDataBlock and fills it row by
 * row from the filler. It fills straight into the block when whole, tightly packed spectra are
 * asked for; otherwise it goes through a scratch row and copies the requested bins out of each
 * pixel. Writing pixels, sparse row access, events and serialization all throw through
 * ThrowNotImplemented.
 */
#pragma once
// A spectrum image for the writer's tests and benchmark: its pixels come from
// a filler (a stored dense array, or values made on the fly), any encoding.

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "imaging/spectrum/spectrum_image_view.h"

namespace Norwel::Imaging::Spectrum::Testing {

class TestSpectrumImage : public SpectrumImageView {
public:
    // Fills the values of row y: width x bins elements, pixel after pixel.
    using RowFiller = std::function<void(std::int32_t y, unsigned char* row)>;
    // Fills the values of pixels left to right - 1 of row y, pixel after
    // pixel.  Called from any thread.
    using PixelFiller = std::function<void(std::int32_t y, std::int32_t left, std::int32_t right,
                                           unsigned char* pixels)>;

    // Delegates to the pixel-filler constructor, so the row filler is only reached through
    // PixelsOfRows.
    TestSpectrumImage(SpectrumEncoding encoding, size_2d<int> size, std::int32_t bins,
                      spectrum_info info, RowFiller filler)
        : TestSpectrumImage(encoding, size, bins, std::move(info),
                            PixelsOfRows(encoding, size, bins, filler)) {}
    TestSpectrumImage(SpectrumEncoding encoding, size_2d<int> size, std::int32_t bins,
                      spectrum_info info, PixelFiller filler)
        : encoding_(encoding), size_(size), bins_(bins), info_(std::move(info)),
          filler_(std::move(filler)) {}

    // A dense image of stored values (x fastest, then y; bins per pixel).
    template <class T>
    static TestSpectrumImage Dense(size_2d<int> size, std::int32_t bins, spectrum_info info,
                                   std::vector<T> values) {
        // The filler's copies all point at this one shared array, so copying the image does not
        // duplicate the values.
        auto stored = std::make_shared<std::vector<T>>(std::move(values));
        const std::size_t rowValues = std::size_t(size.width) * std::size_t(bins);
        const std::size_t pixelValues = std::size_t(bins);
        return TestSpectrumImage(
            EncodingOf<T>(), size, bins, std::move(info),
            PixelFiller([stored, rowValues, pixelValues](std::int32_t y, std::int32_t left,
                                                         std::int32_t right, unsigned char* out) {
                // For example, in an image 4 pixels wide with 3 bins, row 2 from pixel 1 to pixel
                // 3 starts at value 4·3·2 + 3·1 = 27 and copies 6 values, that is 6·sizeof(T)
                // bytes.
                std::memcpy(out,
                            stored->data() + rowValues * std::size_t(y) +
                                pixelValues * std::size_t(left),
                            pixelValues * std::size_t(right - left) * sizeof(T));
            }));
    }

    size_2d<int> GetSize() const override { return size_; }
    std::int32_t GetBinCount() const override { return bins_; }
    void SetSpectrumInfo(const spectrum_info& info) override { info_ = info; }
    const spectrum_info& GetSpectrumInfo() const override { return info_; }
    SpectrumEncoding GetEncoding() const override { return encoding_; }
    // The pool is ignored, and the work runs on the calling thread.
    dynamic_spectrum_image_ref GetData(ThreadPool&, SpectrumArea area, BinRange bins,
                                       const dynamic_spectrum_image_ref* reuse) override {
        return GetData(area, bins, reuse);
    }
    // Safe to call from several threads at once.
    dynamic_spectrum_image_ref GetData(SpectrumArea area, BinRange bins,
                                       const dynamic_spectrum_image_ref* reuse) override {
        // The strides of the block come from PrepareDataBlock; the pixel stride is checked below
        // rather than assumed.
        dynamic_spectrum_image_ref block =
            PrepareDataBlock(area, bins, reuse, encoding_, info_, size_, bins_);
        const std::size_t sample = std::size_t(SpectrumEncodingSize(encoding_));
        const std::size_t pixelBytes = std::size_t(bins_) * sample;
        // This path applies only when every bin is wanted and the block's pixels sit back to back,
        // so the filler's packed output lands in the right places; 100 bins of 2-byte values need
        // a pixel stride of exactly 200.
        if (bins.begin == 0 && bins.end == bins_ && block.pixel_stride == pixelBytes) {
            // Whole spectra: filled in place.
            for (std::int32_t y = area.top; y < area.bottom; ++y)
                filler_(y, area.left, area.right,
                        block.data + std::size_t(y - area.top) * block.row_stride);
            return block;
        }
        // The scratch buffer holds full spectra for the requested columns and is refilled for each
        // row.
        std::vector<unsigned char> pixels(std::size_t(area.right - area.left) * pixelBytes);
        for (std::int32_t y = area.top; y < area.bottom; ++y) {
            filler_(y, area.left, area.right, pixels.data());
            // Each pixel gives only bins begin to end-1: with 2-byte samples and bins 10 to 20, 20
            // bytes are copied from offset 20 of the pixel's spectrum into its slot, which is
            // pixel_stride apart from the next.
            for (std::int32_t x = area.left; x < area.right; ++x)
                std::memcpy(block.data + std::size_t(y - area.top) * block.row_stride +
                                std::size_t(x - area.left) * block.pixel_stride,
                            pixels.data() + std::size_t(x - area.left) * pixelBytes +
                                std::size_t(bins.begin) * sample,
                            std::size_t(bins.end - bins.begin) * sample);
        }
        return block;
    }
    void SetSlice(SpectrumArea, BinRange, const dynamic_spectrum_image_ref&) override {
        ThrowNotImplemented();
    }
    bool IsSparse() const override { return false; }
    void GetRowBinMajor(ThreadPool&, std::int32_t, DynamicSparseMatrix&) override {
        ThrowNotImplemented();
    }
    void GetRowBinMajor(std::int32_t, DynamicSparseMatrix&) override { ThrowNotImplemented(); }
    void GetRowPixelMajor(ThreadPool&, std::int32_t, DynamicSparseMatrix&) override {
        ThrowNotImplemented();
    }
    void GetRowPixelMajor(std::int32_t, DynamicSparseMatrix&) override { ThrowNotImplemented(); }
    void AddEvents(const SpectrumEvent*, std::size_t) override { ThrowNotImplemented(); }
    void RemoveEvents(const SpectrumEvent*, std::size_t) override { ThrowNotImplemented(); }
    std::int64_t GetSerializedSize() override { ThrowNotImplemented(); }
    std::int64_t Write(char*, std::size_t) override { ThrowNotImplemented(); }
    std::int64_t Write(std::ostream&) override { ThrowNotImplemented(); }

private:
    // A row filler serving pieces: the whole row is made, the piece kept.
    static PixelFiller PixelsOfRows(SpectrumEncoding encoding, size_2d<int> size, std::int32_t bins,
                                    RowFiller rows) {
        const std::size_t pixelBytes =
            std::size_t(bins) * std::size_t(SpectrumEncodingSize(encoding));
        const std::int32_t width = size.width;
        return [rows = std::move(rows), pixelBytes, width](std::int32_t y, std::int32_t left,
                                                           std::int32_t right, unsigned char* out) {
            // A full-width request hands the caller's buffer straight to the row filler. A
            // narrower one builds the whole row in a temporary and copies the piece: for width 8,
            // left 2 and right 5, that is 3·pixelBytes bytes from offset 2·pixelBytes.
            if (left == 0 && right == width) return rows(y, out);
            std::vector<unsigned char> row(std::size_t(width) * pixelBytes);
            rows(y, row.data());
            std::memcpy(out, row.data() + std::size_t(left) * pixelBytes,
                        std::size_t(right - left) * pixelBytes);
        };
    }

    SpectrumEncoding encoding_;
    size_2d<int> size_;
    std::int32_t bins_;
    spectrum_info info_;
    // The only source of pixel values; GetData calls it once for each row of the requested area.
    PixelFiller filler_;
};

}  // namespace Norwel::Imaging::Spectrum::Testing
