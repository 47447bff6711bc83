#pragma once
// A spectrum image for the writer's tests and benchmark: its rows come from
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

    TestSpectrumImage(SpectrumEncoding encoding, size_2d<int> size, std::int32_t bins,
                      spectrum_info info, RowFiller filler)
        : encoding_(encoding), size_(size), bins_(bins), info_(std::move(info)),
          filler_(std::move(filler)) {}

    // A dense image of stored values (x fastest, then y; bins per pixel).
    template <class T>
    static TestSpectrumImage Dense(size_2d<int> size, std::int32_t bins, spectrum_info info,
                                   std::vector<T> values) {
        auto stored = std::make_shared<std::vector<T>>(std::move(values));
        const std::size_t rowValues = std::size_t(size.width) * std::size_t(bins);
        return TestSpectrumImage(EncodingOf<T>(), size, bins, std::move(info),
                                 [stored, rowValues](std::int32_t y, unsigned char* row) {
                                     std::memcpy(row, stored->data() + rowValues * std::size_t(y),
                                                 rowValues * sizeof(T));
                                 });
    }

    int rowsRead = 0;

    size_2d<int> GetSize() const override { return size_; }
    std::int32_t GetBinCount() const override { return bins_; }
    void SetSpectrumInfo(const spectrum_info& info) override { info_ = info; }
    const spectrum_info& GetSpectrumInfo() const override { return info_; }
    SpectrumEncoding GetEncoding() const override { return encoding_; }
    dynamic_spectrum_image_ref GetData(ThreadPool&, SpectrumArea area, BinRange bins,
                                       const dynamic_spectrum_image_ref* reuse) override {
        return GetData(area, bins, reuse);
    }
    dynamic_spectrum_image_ref GetData(SpectrumArea area, BinRange bins,
                                       const dynamic_spectrum_image_ref* reuse) override {
        dynamic_spectrum_image_ref block =
            PrepareDataBlock(area, bins, reuse, encoding_, info_, size_, bins_);
        const std::size_t sample = std::size_t(SpectrumEncodingSize(encoding_));
        const std::size_t pixelBytes = std::size_t(bins_) * sample;
        if (area.left == 0 && area.right == size_.width && bins.begin == 0 && bins.end == bins_) {
            // Whole rows: filled in place.
            for (std::int32_t y = area.top; y < area.bottom; ++y, ++rowsRead)
                filler_(y, block.data + std::size_t(y - area.top) * block.row_stride);
            return block;
        }
        row_.resize(std::size_t(size_.width) * pixelBytes);
        for (std::int32_t y = area.top; y < area.bottom; ++y) {
            ++rowsRead;
            filler_(y, row_.data());
            for (std::int32_t x = area.left; x < area.right; ++x)
                std::memcpy(block.data + std::size_t(y - area.top) * block.row_stride +
                                std::size_t(x - area.left) * block.pixel_stride,
                            row_.data() + std::size_t(x) * pixelBytes +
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
    SpectrumEncoding encoding_;
    size_2d<int> size_;
    std::int32_t bins_;
    spectrum_info info_;
    RowFiller filler_;
    std::vector<unsigned char> row_;
};

}  // namespace Norwel::Imaging::Spectrum::Testing
