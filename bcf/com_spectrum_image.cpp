#include "bcf/com_spectrum_image.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "bcf/bcf_com.h"
#include "bcf/eds_spectrum_info_builder.h"
#include "bcf/enum_cast.h"
#include "bcf/spectrum_com_records.h"

namespace Norwel::Imaging::Spectrum {

using ATL::CComPtr;
using ATL::CComQIPtr;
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
    CComQIPtr<SL::ISpectrumImageRows> rows(image_.p);
    if (rows && rows->CanReplaceRows() == S_OK) {
        rows_ = rows;
        pixel_.assign(size_t(kBcfBinCount), T(0));
        changed_.assign(size_t(width_) * kChangedWords, 0);
        return;
    }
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
    if (rows_) {
        band_.emplace(size_t(width_), kBcfBinCount, lastRowBytes_ + lastRowBytes_ / 8);
        pending_ = -1;
        deferred_ = false;
        // Every record goes to BeginRecord's elements; the decoder needs no
        // line of its own.
        return pixel_.data();
    }
    T* line = view_->get<T>();
    std::memset(line, 0, size_t(width_) * size_t(kBcfBinCount) * sizeof(T));
    return line;
}

template <typename T>
T* ComSpectrumRowSink<T>::BeginRecord(int x) {
    if (!rows_) return nullptr;
    if (deferred_) return line_.data() + size_t(x) * kBcfBinCount;
    if (x == pending_) return pixel_.data();
    if (x < pending_) {
        Defer();
        return line_.data() + size_t(x) * kBcfBinCount;
    }
    if (pending_ >= 0) TakePixel(pending_, pixel_.data());
    pending_ = x;
    return pixel_.data();
}

template <typename T>
std::uint64_t* ComSpectrumRowSink<T>::ChangedBits() {
    return rows_ ? changed_.data() : nullptr;
}

template <typename T>
void ComSpectrumRowSink<T>::EndRow(int row) {
    if (!rows_) {
        const auto area = Conv::CreateRectangleInt(0, row, width_, row + 1);
        Check(image_->WriteBlock(area, range_, view_->block));
        return;
    }
    if (!deferred_) {
        if (pending_ >= 0) TakePixel(pending_, pixel_.data());
    } else {
        for (int x = 0; x < width_; ++x) TakePixel(x, line_.data() + size_t(x) * kBcfBinCount);
    }
    NorwelSpectrumServer::CompactBand values = band_->Finish();
    band_.reset();
    lastRowBytes_ = values.Size();
    Check(rows_->ReplaceRow(row, &values));
}

template <typename T>
void ComSpectrumRowSink<T>::TakePixel(int x, T* slot) {
    std::uint64_t* words = changed_.data() + size_t(x) * kChangedWords;
    std::uint64_t marked = 0;  // bit w: word w has a mark
    for (int w = 0; w < kChangedWords; ++w) marked |= std::uint64_t(words[w] != 0) << w;
    if (marked == 0) return;
    band_->BeginPixel(size_t(x));
    // Each run of marked elements, followed across words, is taken whole;
    // taking leaves the values zero again.
    while (marked != 0) {
        const int w = std::countr_zero(marked);
        marked &= marked - 1;
        std::uint64_t bits = words[w];
        words[w] = 0;
        while (bits != 0) {
            const int first = std::countr_zero(bits);
            const int count = std::countr_one(bits >> first);
            const std::uint32_t begin = std::uint32_t(w * 64 + first);
            std::uint32_t end = begin + std::uint32_t(count);
            if (first + count < 64) {
                bits &= ~std::uint64_t(0) << (first + count);
            } else {
                bits = 0;
                for (int next = w + 1; end % 64 == 0 && next < kChangedWords && (words[next] & 1);
                     ++next) {
                    const int more = std::countr_one(words[next]);
                    end += std::uint32_t(more);
                    words[next] = more == 64 ? 0 : words[next] & (~std::uint64_t(0) << more);
                    if (words[next] == 0) marked &= ~(std::uint64_t(1) << next);
                }
            }
            band_->TakeValues(begin, end - begin, slot + begin);
        }
    }
}

template <typename T>
void ComSpectrumRowSink<T>::Defer() {
    deferred_ = true;
    if (line_.empty()) line_.assign(size_t(width_) * size_t(kBcfBinCount), T(0));
    // The pending pixel was not taken yet; it moves over with its marks.
    std::memcpy(line_.data() + size_t(pending_) * kBcfBinCount, pixel_.data(),
                kBcfBinCount * sizeof(T));
    std::memset(pixel_.data(), 0, kBcfBinCount * sizeof(T));
    const NorwelSpectrumServer::CompactBand taken = band_->Finish();
    band_.emplace(size_t(width_), kBcfBinCount, taken.Size());
    if (taken.GetForm() == NorwelSpectrumServer::CompactBand::Form::Empty) return;
    const bool sparse = taken.GetForm() == NorwelSpectrumServer::CompactBand::Form::Sparse;
    for (int x = 0; x < pending_; ++x) {
        if (sparse && taken.RunsBegin(size_t(x)) == taken.RunsEnd(size_t(x))) continue;
        T* slot = line_.data() + size_t(x) * kBcfBinCount;
        NorwelSpectrumServer::DecodeBandPixel<T>(taken, size_t(x),
                                                 reinterpret_cast<unsigned char*>(slot));
        std::uint64_t* words = changed_.data() + size_t(x) * kChangedWords;
        for (int w = 0; w < kChangedWords; ++w) words[w] = ~std::uint64_t(0);
    }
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
