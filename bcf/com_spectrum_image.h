#pragma once
// COM spectrum images made from BCF data: creation with the calibration of
// the spectrum's metadata, row writes, and a block seen as a dense spectrum
// block.

#include <cstdint>
#include <optional>
#include <vector>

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
// system's spectrum server, each row is decoded into one zeroed line and
// handed over as its runs of non-zero values, found in the chunks the decoder
// marks as changed; the line is zeroed again chunk by chunk.  With any other
// server, rows go through one block of one row, written back under each
// row's rectangle.  Either way one row of dense values is all the memory
// beside the image's own.
template <typename T>
class ComSpectrumRowSink : public SpectrumRowSink<T> {
public:
    ComSpectrumRowSink(IMetadata* metadata, int width, int height);
    void BeginImage() override;
    T* BeginRow(int row) override;
    T* BeginRecord(int x) override;
    std::uint64_t* ChangedBits() override;
    void EndRow(int row) override;

    const ATL::CComPtr<SpectrumLib::ISpectrumImage>& Image() const { return image_; }

private:
    // Hands pixel x's marked values in `slot` to the row's band, zeroing them.
    void TakePixel(int x, T* slot);
    // Records out of column order: the pixels handed over so far go back
    // into a line of the whole row, which is handed over at its end.
    void Defer();

    ATL::CComPtr<IMetadata> metadata_;
    int width_;
    int height_;
    ATL::CComPtr<SpectrumLib::ISpectrumImage> image_;
    // This server's rows: the pixel being decoded, the decoder's change
    // masks and, for rows out of column order, the whole line.
    ATL::CComPtr<SpectrumLib::ISpectrumImageRows> rows_;
    std::vector<T> pixel_;
    std::vector<std::uint64_t> changed_;
    std::vector<T> line_;
    std::optional<NorwelSpectrumServer::BandBuilder<T>> band_;
    // Pixels are handed over as soon as the decoder moves on to a later
    // column, while the pixel's values are still in the cache.
    int pending_ = -1;
    bool deferred_ = false;
    std::size_t lastRowBytes_ = 0;
    // Any other server's: the block of one row.
    ATL::CComPtr<IRangeInt> range_;
    std::optional<ComSpectrumImageRef> view_;
};

}  // namespace Norwel::Imaging::Spectrum
