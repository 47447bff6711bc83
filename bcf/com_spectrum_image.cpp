#include "bcf/com_spectrum_image.h"

#include <cstring>
#include <stdexcept>

#include "bcf/bcf_com.h"
#include "bcf/eds_spectrum_info_builder.h"
#include "bcf/enum_cast.h"
#include "bcf/spectrum_com_records.h"

namespace Norwel::Imaging::Spectrum {

using ATL::CComPtr;
namespace SL = SpectrumLib;
namespace Conv = ComHelp;

namespace {

struct ImageShape {
    int width = 0, height = 0;
    LONG bins = 0;
};

template <class I>
ImageShape ShapeOf(I* object) {
    ImageShape s;
    CComPtr<ISize2DInt> size;
    Check(object->get_ScanSize(&size));
    const auto wh = Conv::ToSize2DInt(size);
    s.width = wh.width;
    s.height = wh.height;
    Check(object->get_BinCount(&s.bins));
    return s;
}

}  // namespace

template <typename T>
CComPtr<SL::ISpectrumImage> CreateComSpectrumImage(IMetadata* metadata, int width, int height,
                                                   int binCount) {
    auto size = Conv::CreateSize2DInt(width, height);
    const CComPtr<SL::ISpectrumInfo> info =
        MakeComSpectrumInfo(EdsSpectrumInfoBuilder(metadata, binCount).GetSpectrumInfo());
    auto factory = Create<SL::ISpectrumImageFactory>(SL::CLSID_SpectrumImageFactory);
    CComPtr<SL::ISpectrumImage> image;
    Check(factory->CreateSpectrumImage(static_cast<SL::SpectrumEncoding>(EncodingOf<T>()), binCount,
                                       size, info, 0, &image));
    return image;
}

ComSpectrumImageRef MakeComSpectrumImageRef(SL::ISpectrumImageBlock* block) {
    if (block == nullptr) throw std::invalid_argument("null ISpectrumImageBlock");
    ComSpectrumImageRef view;
    Check(block->get_Data(&view.dataObject));
    if (!view.dataObject) throw std::runtime_error("spectrum block without data");
    CComPtr<SL::ISpectrumInfo> info;
    Check(block->get_SpectrumInfo(&info));
    view.info = ReadComSpectrumInfo(info);
    SL::SpectrumEncoding encoding{};
    Check(block->get_Encoding(&encoding));
    view.encoding = enum_cast<SpectrumEncoding>(encoding);
    const ImageShape s = ShapeOf(block);
    BYTE* address = nullptr;
    Check(view.dataObject->GetBuffer(0, &address));
    view.data = address;
    view.width = s.width;
    view.height = s.height;
    view.bins = s.bins;
    view.sample_size = std::uint64_t(SpectrumEncodingSize(view.encoding));
    view.pixel_stride = std::uint64_t(s.bins) * view.sample_size;
    view.row_stride = view.pixel_stride * std::uint64_t(s.width);
    view.block = block;
    return view;
}

template <typename T>
void WriteComSpectrumRow(SL::ISpectrumImage* image, int row, const std::vector<T>& line) {
    const ImageShape s = ShapeOf(image);
    if (line.size() != size_t(s.width) * size_t(s.bins))
        throw std::runtime_error("Image bincount or width mismatch.");
    auto area = Conv::CreateRectangleInt(0, row, s.width, row + 1);
    auto range = Conv::CreateRangeInt(0, s.bins);
    CComPtr<SL::ISpectrumImageBlock> block;
    Check(image->ReadBlock(area, range, &block));
    const ComSpectrumImageRef view = MakeComSpectrumImageRef(block);
    T* out = view.get<T>();
    if (!line.empty()) std::memcpy(out, line.data(), line.size() * sizeof(T));
    Check(image->WriteBlock(area, range, block));
}

template <typename T>
ComSpectrumRowSink<T>::ComSpectrumRowSink(IMetadata* metadata, int width, int height)
    : metadata_(metadata), width_(width), height_(height) {}

template <typename T>
void ComSpectrumRowSink<T>::BeginImage() {
    image_ = CreateComSpectrumImage<T>(metadata_, width_, height_, kBcfBinCount);
    range_ = Conv::CreateRangeInt(0, kBcfBinCount);
    // One block of one row serves every row: it is filled and written back
    // under each row's rectangle in turn.
    const auto first = Conv::CreateRectangleInt(0, 0, width_, 1);
    CComPtr<SL::ISpectrumImageBlock> block;
    Check(image_->ReadBlock(first, range_, &block));
    view_.emplace(MakeComSpectrumImageRef(block));
    if (view_->width != width_ || view_->height != 1 || view_->bins != kBcfBinCount)
        throw std::runtime_error("Image bincount or width mismatch.");
    view_->get<T>();
}

template <typename T>
T* ComSpectrumRowSink<T>::BeginRow(int) {
    T* line = view_->get<T>();
    std::memset(line, 0, size_t(width_) * size_t(kBcfBinCount) * sizeof(T));
    return line;
}

template <typename T>
void ComSpectrumRowSink<T>::EndRow(int row) {
    const auto area = Conv::CreateRectangleInt(0, row, width_, row + 1);
    Check(image_->WriteBlock(area, range_, view_->block));
}

#define NORWEL_COM_SPECTRUM(T)                                                                     \
    template CComPtr<SL::ISpectrumImage> CreateComSpectrumImage<T>(IMetadata*, int, int, int);     \
    template void WriteComSpectrumRow<T>(SL::ISpectrumImage*, int, const std::vector<T>&);         \
    template class ComSpectrumRowSink<T>;
NORWEL_COM_SPECTRUM(unsigned char)
NORWEL_COM_SPECTRUM(unsigned short)
NORWEL_COM_SPECTRUM(unsigned int)
#undef NORWEL_COM_SPECTRUM

}  // namespace Norwel::Imaging::Spectrum
