#pragma once
// The COM metadata object of one spectrum image of a BCF file, built from
// its XML values and the reader options, and the small COM helpers its
// writers share.

#include <string>

#include "bcf/bcf_metadata_reader.h"
#include "bcf/bcf_read_options.h"
#include "bcf/pulse_data_decoder.h"
#include "bcf/sfs_reader.h"
#include "platform/com/atl.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"

namespace Norwel::Imaging::Spectrum {

ATL::CComPtr<IMetadata> CreateComMetadata(const BcfSpectrumRecord& record,
                                          const BcfReadOptions& options,
                                          SfsCompression compression);
BcfSpectrumSizes GetSpectrumSizes(const BcfSpectrumRecord& record);

// A new root holding a copy of source's content.
ATL::CComPtr<IMetadata> CopyComMetadata(IMetadata* source);

// BSTRs owned by the caller; an empty text gives null.
BSTR Utf8ToBstr(const char* text, size_t length);
BSTR StringToBstr(const std::string& text);
BSTR CopyToBstr(const std::u16string& text);

ATL::CComPtr<IOptionalString> MakeOptionalText(const std::string& text);
ATL::CComPtr<IOptionalBool> MakeOptionalFlag(bool value);
ATL::CComPtr<IOptionalSize2DFloat> MakeOptionalSize(double width, double height);
ATL::CComPtr<IOptionalFloat> MakeOptionalNumber(double value);

// "Detectors[" + name + "]." + word
std::u16string MakeDetectorKey(const std::u16string& name, const std::u16string& word);

}  // namespace Norwel::Imaging::Spectrum
