#pragma once
// Spectrum calibration records to and from the spectrum server's
// information and acquisition-info objects.

#include <vector>

#include "imaging/spectrum/spectrum_header.h"
#include "platform/com/atl.h"
#include "platform/norwel_spectrum/spectrum_lib.h"

namespace Norwel::Imaging::Spectrum {

ATL::CComPtr<SpectrumLib::ISpectrumAcquisitionInfo>
MakeComAcquisitionInfo(SpectrumAcquisitionInfo record);
ATL::CComPtr<SpectrumLib::IEelsSpectrumAcquisitionInfo>
MakeComEelsInfo(const EelsSpectrumAcquisitionInfo& record);
ATL::CComPtr<SpectrumLib::ISpectrumInfo> MakeComSpectrumInfo(const spectrum_info& record);

// A null pointer gives the default record.
SpectrumAcquisitionInfo ReadComAcquisitionInfo(SpectrumLib::ISpectrumAcquisitionInfo* info);
EelsSpectrumAcquisitionInfo ReadComEelsInfo(SpectrumLib::IEelsSpectrumAcquisitionInfo* info);
// Throws std::invalid_argument for a null pointer.
spectrum_info ReadComSpectrumInfo(SpectrumLib::ISpectrumInfo* info);

// Copy of a one-dimensional SAFEARRAY of doubles; null gives an empty vector.
std::vector<double> SafeArrayToVector(SAFEARRAY* array);

}  // namespace Norwel::Imaging::Spectrum
