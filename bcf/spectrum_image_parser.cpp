/*
 * Decodes a BCF spectrum-image item into a COM spectrum image. Parse(histogramDataType) starts
 * with the element type it selects and moves to wider types when decoding returns false. Each
 * Parse<T> first rejects an image whose dense size exceeds maxImageBytes_. It then rewinds the
 * item and streams it through ItemStreamSource into ComSpectrumRowSinks, decoding rows on the
 * parser's stage threads.
 */
#include "bcf/spectrum_image_parser.h"

#include <string>

#include "bcf/bcf_reader_exceptions.h"
#include "bcf/com_spectrum_image.h"
#include "bcf/sfs_item_stream.h"

namespace Norwel::Imaging::Spectrum {

namespace {

// Adapts an SfsItemStream to the decoder's PulseDataSource interface. EndOfData stops the stream's
// read-ahead once decoding needs no more bytes.
class ItemStreamSource : public PulseDataSource {
public:
    ItemStreamSource(SfsItem& item, Thread::StageLoan stages) : stream_(item, stages) {}
    const unsigned char* Take(std::size_t n) override { return stream_.ReadBytes(n); }
    std::size_t Buffered() const override { return stream_.Available(); }
    void EndOfData() override { stream_.StopReadingAhead(); }

private:
    SfsItemStream stream_;
};

}  // namespace

SpectrumImageParser::SpectrumImageParser(SfsItem& item, const BcfSpectrumSizes& sizes,
                                         IMetadata* metadata)
    : item_(item), sizes_(sizes), metadata_(metadata),
      slotOffset_(SlotOffsetOf(sizes.channelCount)) {}

template <typename T>
ATL::CComPtr<SpectrumLib::ISpectrumImage> SpectrumImageParser::Parse() {
    const int width = sizes_.width.value();
    const int height = sizes_.height.value();
    // The product is formed in 64 bits so that width × height × bins × element size cannot
    // overflow int before it is compared.
    const std::uint64_t dense =
        std::uint64_t(width) * std::uint64_t(height) * kBcfBinCount * sizeof(T);
    if (dense > maxImageBytes_)
        throw BcfReaderException("Spectrum image is too large to read: " + std::to_string(dense) +
                                 " bytes");
    // Rewinding is required because a failed attempt with a narrower type has already consumed the
    // stream.
    item_.Rewind();
    ItemStreamSource source(item_, stages_);
    ComSpectrumRowSinks<T> sinks(metadata_, width, height);
    // A false result gives nullptr, which tells Parse(int) to retry with the next wider type.
    if (!DecodePulseDataInParallel<T>(source, sizes_, sinks, stages_)) return nullptr;
    return sinks.Image();
}

ATL::CComPtr<SpectrumLib::ISpectrumImage> SpectrumImageParser::Parse(int histogramDataType) {
    // Type 0 tries 8-, then 16-, then 32-bit elements. Type 1 starts at 16-bit and type 2 tries
    // only 32-bit. Failure at 32-bit is corrupt data, and any other type code throws.
    switch (histogramDataType) {
    case 0:
        if (auto image = Parse<unsigned char>()) return image;
        [[fallthrough]];
    case 1:
        if (auto image = Parse<unsigned short>()) return image;
        [[fallthrough]];
    case 2:
        if (auto image = Parse<unsigned int>()) return image;
        throw SpectrumImageParserCorruptDataException(
            "Corrupt pulse data: a channel count exceeds the 32-bit range");
    default:
        throw BcfReaderUndefinedSpectDataTypeException();
    }
}

// Explicit instantiations for the three element types that Parse(int) can choose.
template ATL::CComPtr<SpectrumLib::ISpectrumImage> SpectrumImageParser::Parse<unsigned char>();
template ATL::CComPtr<SpectrumLib::ISpectrumImage> SpectrumImageParser::Parse<unsigned short>();
template ATL::CComPtr<SpectrumLib::ISpectrumImage> SpectrumImageParser::Parse<unsigned int>();

}  // namespace Norwel::Imaging::Spectrum
