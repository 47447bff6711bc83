#pragma once
// Copies a metadata record into the COM metadata objects of the maker's
// metadata server.  Each overload fetches its part from the root and sets its
// properties in property order; an empty optional sets nothing.  The first
// failing call throws and ends the copy; what was set stays set, and every
// object and BSTR taken here is released.

#include "metadata/metadata.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"

namespace Norwel::MetadataLib::Conversion::Com {

void ConvertToCom(const Identification& section, IMetadata* root);
void ConvertToCom(const Instrument& section, IMetadata* root);
void ConvertToCom(const Acquisition& section, IMetadata* root);
void ConvertToCom(const Optics& section, IMetadata* root);
void ConvertToCom(const AuxiliarySettingsA& section, IMetadata* root);
void ConvertToCom(const Stage& section, IMetadata* root);
void ConvertToCom(const Scan& section, IMetadata* root);
void ConvertToCom(const AuxiliarySettingsB& section, IMetadata* root);
void ConvertToCom(const ResultDescription& section, IMetadata* root);
void ConvertToCom(const DetectorList& detectors, IMetadata* root);
void ConvertToCom(const Sample& section, IMetadata* root);
void ConvertToCom(const GasInjectionSystemList& systems, IMetadata* root);
// The custom-property map: declared in metadata/custom_property_com.h.

// Pieces of the above, for callers that hold the COM objects themselves.
void ConvertToCom(const std::vector<OpticsItem>& items, IOptics* optics);
void ConvertToCom(const Detector& detector, IDetector* target);
void ConvertToCom(const ScanningDetector& detector, IScanningDetector* target);
void ConvertToCom(const AnalyticalDetector& detector, IAnalyticalDetector* target);
void ConvertToCom(const ImagingDetector& detector, IImagingDetector* target);

// The whole record, in the fixed order Identification, Instrument,
// Acquisition, Optics, AuxiliarySettingsA, Stage, Scan, AuxiliarySettingsB,
// ResultDescription, Detectors, Sample, GasInjectionSystems, CustomProperties.
void ConvertToCom(const Metadata& record, IMetadata* root);

}  // namespace Norwel::MetadataLib::Conversion::Com
