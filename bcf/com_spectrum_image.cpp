#include "bcf/com_spectrum_image.h"

#include <algorithm>
#include <array>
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

namespace {

// Rows into this server's compact form, pixel by pixel.  Each decoding
// thread has one and changes it with every pixel: on cache lines of its own,
// so that the sinks of other threads do not share them.
template <typename T>
class alignas(64) CompactRowSink : public SpectrumRowSink<T> {
    using Band = NorwelSpectrumServer::BandBuilder<T>;
    static constexpr std::size_t kSlack = std::size_t(kBcfBinCount) * (sizeof(T) + 10) + 32;

public:
    CompactRowSink(SL::ISpectrumImageRows* rows, int width) : rows_(rows), width_(width) {}

    T* BeginRow(int) override {
        // Room for a row like the last and a pixel's worst case on top, so
        // that a row's runs are seldom moved while it grows.
        band_.emplace(size_t(width_), kBcfBinCount, lastRowBytes_ + lastRowBytes_ / 8 + kSlack);
        pending_ = -1;
        deferred_ = false;
        // Every record goes to BeginRecord's elements; the decoder needs no
        // line of its own.
        return pixel_.data();
    }

    T* BeginRecord(int x) override {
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

    std::uint64_t* ChangedBits(int x) override {
        return deferred_ ? changed_.data() + size_t(x) * kChangedWords : pixelChanged_.data();
    }

    void EndRow(int row) override {
        if (!deferred_) {
            if (pending_ >= 0) TakePixel(pending_, pixel_.data());
        } else {
            for (int x = 0; x < width_; ++x)
                band_->TakeMarked(size_t(x), changed_.data() + size_t(x) * kChangedWords,
                                  line_.data() + size_t(x) * kBcfBinCount);
        }
        NorwelSpectrumServer::CompactBand values = band_->Finish();
        band_.reset();
        lastRowBytes_ = values.Size();
        Check(rows_->ReplaceRow(row, &values));
    }

private:
    // Hands the pending pixel x's marked values in `slot` to the row's band,
    // zeroing them.
    void TakePixel(int x, T* slot) { band_->TakeMarked(size_t(x), pixelChanged_.data(), slot); }
    // Records out of column order: the pixels handed over so far go back
    // into a line of the whole row, which is handed over at its end.
    void Defer();

    CComPtr<SL::ISpectrumImageRows> rows_;
    int width_;
    // The pixel being decoded and its change marks (one pixel's, so they
    // stay in the cache) and, for rows out of column order, the whole line
    // and the marks of every pixel.
    alignas(64) std::array<T, kBcfBinCount + Band::kTakeSlack> pixel_{};
    alignas(64) std::array<std::uint64_t, kChangedWords> pixelChanged_{};
    std::vector<T> line_;
    std::vector<std::uint64_t> changed_;
    std::optional<Band> band_;
    // Pixels are handed over as soon as the decoder moves on to a later
    // column, while the pixel's values are still in the cache.
    int pending_ = -1;
    bool deferred_ = false;
    std::size_t lastRowBytes_ = 0;
};

template <typename T>
void CompactRowSink<T>::Defer() {
    deferred_ = true;
    if (line_.empty()) {
        line_.assign(size_t(width_) * size_t(kBcfBinCount) + Band::kTakeSlack, T(0));
        changed_.assign(size_t(width_) * kChangedWords, 0);
    }
    // The pending pixel was not taken yet; it moves over with its marks.
    std::memcpy(line_.data() + size_t(pending_) * kBcfBinCount, pixel_.data(),
                kBcfBinCount * sizeof(T));
    std::memset(pixel_.data(), 0, kBcfBinCount * sizeof(T));
    std::copy(pixelChanged_.begin(), pixelChanged_.end(),
              changed_.begin() + std::ptrdiff_t(size_t(pending_) * kChangedWords));
    std::fill(pixelChanged_.begin(), pixelChanged_.end(), 0);
    const NorwelSpectrumServer::CompactBand taken = band_->Finish();
    band_.emplace(size_t(width_), kBcfBinCount, taken.Size());
    if (taken.GetForm() == NorwelSpectrumServer::CompactBand::Form::Empty) return;
    const bool sparse = taken.GetForm() == NorwelSpectrumServer::CompactBand::Form::Sparse;
    for (int x = 0; x < pending_; ++x) {
        if (sparse && taken.RunsBegin(size_t(x)) == taken.RunsEnd(size_t(x))) continue;
        T* slot = line_.data() + size_t(x) * kBcfBinCount;
        NorwelSpectrumServer::DecodeBandPixel<T>(taken, size_t(x),
                                                 reinterpret_cast<unsigned char*>(slot));
        // Marked where non-zero, so the pixel is taken as compactly again.
        std::uint64_t* words = changed_.data() + size_t(x) * kChangedWords;
        for (int b = 0; b < kBcfBinCount; ++b)
            words[b / 64] |= std::uint64_t(slot[b] != 0) << (b % 64);
    }
}

// Rows of any other server through one block of one row, filled and written
// back under each row's rectangle in turn.
template <typename T>
class BlockRowSink : public SpectrumRowSink<T> {
public:
    BlockRowSink(SL::ISpectrumImage* image, int width)
        : image_(image), width_(width), range_(Conv::CreateRangeInt(0, kBcfBinCount)) {
        const auto first = Conv::CreateRectangleInt(0, 0, width_, 1);
        CComPtr<SL::ISpectrumImageBlock> block;
        Check(image_->ReadBlock(first, range_, &block));
        view_ = MakeComSpectrumImageRef(block);
        if (view_.width != width_ || view_.height != 1 || view_.bins != kBcfBinCount)
            throw std::runtime_error("Image bincount or width mismatch.");
        view_.get<T>();
    }

    T* BeginRow(int) override {
        T* line = view_.get<T>();
        std::memset(line, 0, size_t(width_) * size_t(kBcfBinCount) * sizeof(T));
        return line;
    }

    void EndRow(int row) override {
        const auto area = Conv::CreateRectangleInt(0, row, width_, row + 1);
        Check(image_->WriteBlock(area, range_, view_.block));
    }

private:
    CComPtr<SL::ISpectrumImage> image_;
    int width_;
    CComPtr<IRangeInt> range_;
    ComSpectrumImageRef view_;
};

}  // namespace

template <typename T>
ComSpectrumRowSinks<T>::ComSpectrumRowSinks(IMetadata* metadata, int width, int height)
    : metadata_(metadata), width_(width), height_(height) {}

template <typename T>
void ComSpectrumRowSinks<T>::BeginImage() {
    image_ = CreateComSpectrumImage<T>(metadata_, width_, height_, kBcfBinCount);
    CComQIPtr<SL::ISpectrumImageRows> rows(image_.p);
    if (rows && rows->CanReplaceRows() == S_OK) rows_ = rows;
}

template <typename T>
std::unique_ptr<SpectrumRowSink<T>> ComSpectrumRowSinks<T>::NewSink() {
    if (rows_) return std::make_unique<CompactRowSink<T>>(rows_, width_);
    return std::make_unique<BlockRowSink<T>>(image_, width_);
}

#define NORWEL_COM_SPECTRUM(T)                                                                     \
    template CComPtr<SL::ISpectrumImage> CreateComSpectrumImage<T>(IMetadata*, int, int, int);     \
    template void WriteComSpectrumRow<T>(SL::ISpectrumImage*, int, const std::vector<T>&);         \
    template class ComSpectrumRowSinks<T>;
NORWEL_COM_SPECTRUM(unsigned char)
NORWEL_COM_SPECTRUM(unsigned short)
NORWEL_COM_SPECTRUM(unsigned int)
#undef NORWEL_COM_SPECTRUM

}  // namespace Norwel::Imaging::Spectrum
