#pragma once
// COM spectrum images made from BCF data: creation with the calibration of
// the spectrum's metadata, row writes, and a block seen as a dense spectrum
// block.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bcf/parallel_pulse_decoder.h"
#include "bcf/pulse_data_decoder.h"
#include "imaging/spectrum/spectrum_header.h"
#include "platform/com/atl.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"
#include "platform/norwel_spectrum/spectrum_image_rows.h"
#include "platform/norwel_spectrum/spectrum_lib.h"

namespace Norwel::Imaging::Spectrum {

// The fields of a dense spectrum block, filled from a COM block, holding the
// block and its data object for its own life.
struct ComSpectrumImageRef {
    spectrum_info info;
    unsigned char* data = nullptr;
    SpectrumEncoding encoding = SpectrumEncoding::UInt8;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bins = 0;
    std::uint64_t pixel_stride = 0;
    std::uint64_t row_stride = 0;
    std::uint64_t sample_size = 0;
    ATL::CComPtr<SpectrumLib::ISpectrumImageBlock> block;
    ATL::CComPtr<SpectrumLib::ISpectrumData> dataObject;

    ComSpectrumImageRef() = default;
    ComSpectrumImageRef(ComSpectrumImageRef&&) = default;
    ComSpectrumImageRef& operator=(ComSpectrumImageRef&&) = default;
    ~ComSpectrumImageRef() { dataObject.Release(); }

    // The values as T; "...invalid typecast" when T is not the block's type.
    template <typename T>
    T* get() const {
        if (encoding != EncodingOf<T>())
            throw std::runtime_error(
                "dynamic_spectrum_image_ref::get_spectrum_image_data(): invalid typecast");
        return reinterpret_cast<T*>(data);
    }
};

template <typename T>
ATL::CComPtr<SpectrumLib::ISpectrumImage> CreateComSpectrumImage(IMetadata* metadata, int width,
                                                                 int height, int binCount);
template <typename T>
void WriteComSpectrumRow(SpectrumLib::ISpectrumImage* image, int row, const std::vector<T>& line);

ComSpectrumImageRef MakeComSpectrumImageRef(SpectrumLib::ISpectrumImageBlock* block);

// Line output of the pulse-data decoder straight into a COM spectrum image
// of 4096 bins, created once the item's sizes are known to match.  With this
// system's spectrum server, rows are decoded on several threads at once: each
// thread decodes a row pixel by pixel into one zeroed pixel and hands it over
// as its runs of non-zero values, found where the decoder marked changes, so
// no dense line is built.  With any other server, rows go in order through
// one block of one row, written back under each row's rectangle.
template <typename T>
class ComSpectrumRowSinks : public SpectrumRowSinks<T> {
public:
    ComSpectrumRowSinks(IMetadata* metadata, int width, int height);
    void BeginImage() override;
    bool RowsInParallel() const override { return rows_ != nullptr; }
    std::unique_ptr<SpectrumRowSink<T>> NewSink() override;

    const ATL::CComPtr<SpectrumLib::ISpectrumImage>& Image() const { return image_; }

private:
    ATL::CComPtr<IMetadata> metadata_;
    int width_;
    int height_;
    ATL::CComPtr<SpectrumLib::ISpectrumImage> image_;
    // This server's fast path.
    ATL::CComPtr<SpectrumLib::ISpectrumImageRows> rows_;
};

}  // namespace Norwel::Imaging::Spectrum
