#pragma once
// Decodes one spectrum item of a BCF file into a COM spectrum image of 4096
// bins per pixel.

#include <cstdint>

#include "bcf/pulse_data_decoder.h"
#include "bcf/sfs_reader.h"
#include "imaging/thread/stage_threads.h"
#include "platform/com/atl.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"
#include "platform/norwel_spectrum/spectrum_lib.h"

namespace Norwel::Imaging::Spectrum {

class SpectrumImageParser {
public:
    // Checks the channel count (SpectrumImageParserLargeBinCountException
    // above 4096, SpectrumImageParserCorruptDataException for 0).
    SpectrumImageParser(SfsItem& item, const BcfSpectrumSizes& sizes, IMetadata* metadata);

    // Decodes with element type T; null when a count does not fit in T.
    template <typename T>
    ATL::CComPtr<SpectrumLib::ISpectrumImage> Parse();

    // Decodes with the histogram data type (0 8-bit, 1 16-bit, 2 32-bit), or
    // with the next wider type when a count does not fit.
    ATL::CComPtr<SpectrumLib::ISpectrumImage> Parse(int histogramDataType);

    std::uint16_t SlotOffset() const { return slotOffset_; }

    // Dense size (width x height x 4096 x element size) above which no image
    // is made, in every element width tried: BcfReaderException.
    void LimitImageBytes(std::uint64_t bytes) { maxImageBytes_ = bytes; }

    // Stage threads that decode rows besides the one reading the item, and
    // as many again that inflate its blocks ahead (none: the calling thread
    // alone, which is also what a parser without them does).
    void SetDecodingThreads(Thread::StageLoan stages) { stages_ = stages; }

private:
    SfsItem& item_;
    BcfSpectrumSizes sizes_;
    ATL::CComPtr<IMetadata> metadata_;
    std::uint16_t slotOffset_;
    std::uint64_t maxImageBytes_ = ~std::uint64_t(0);
    Thread::StageLoan stages_;
};

}  // namespace Norwel::Imaging::Spectrum
