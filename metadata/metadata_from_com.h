#pragma once
// Builds a metadata record from the COM metadata objects of the maker's
// metadata server.  The root is borrowed: no reference is added or released.
// Every object, BSTR and VARIANT taken here is released on every path.

#include "metadata/metadata.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"

namespace Norwel::MetadataLib::Conversion::Com {

// Reads Identification, Instrument, Acquisition, Optics, AuxiliarySettingsA,
// Stage, Scan, AuxiliarySettingsB, ResultDescription, Detectors, Sample,
// GasInjectionSystems and CustomProperties in this order; the first failure
// discards the record and passes on unchanged.
Metadata ConvertFromCom(IMetadata* root);

void ConvertFromCom(IMetadata* root, Identification& section);
void ConvertFromCom(IMetadata* root, Instrument& section);
void ConvertFromCom(IMetadata* root, Acquisition& section);
void ConvertFromCom(IMetadata* root, Optics& section);
void ConvertFromCom(IMetadata* root, AuxiliarySettingsA& section);
void ConvertFromCom(IMetadata* root, Stage& section);
void ConvertFromCom(IMetadata* root, Scan& section);
void ConvertFromCom(IMetadata* root, AuxiliarySettingsB& section);
void ConvertFromCom(IMetadata* root, ResultDescription& section);
// Detectors of no known kind (or a null item) throw
// "Metadata: Unknown detector type."; the list is appended to.
void ConvertFromCom(IMetadata* root, DetectorList& detectors);
void ConvertFromCom(IMetadata* root, Sample& section);
void ConvertFromCom(IMetadata* root, GasInjectionSystemList& systems);
// The custom-property map: declared in metadata/custom_property_com.h.

// Pieces of the above.  The item list is appended to.
void ConvertFromCom(IOptics* optics, std::vector<OpticsItem>& items);
void ConvertFromCom(IDetector* source, Detector& detector);
void ConvertFromCom(IScanningDetector* source, ScanningDetector& detector);
void ConvertFromCom(IAnalyticalDetector* source, AnalyticalDetector& detector);
void ConvertFromCom(IImagingDetector* source, ImagingDetector& detector);
void ConvertFromCom(IGasInjectionSystem* source, GasInjectionSystem& system);
void ConvertFromCom(IGasInjectionSystemItem* source, GasInjectionSystemItem& item);

// The mode enumerations of Optics: 0 to 2, else "Illegal Optics_OperatingMode",
// "Illegal Optics_ProjectorMode", "Illegal Optics_ProbeMode".
OperatingMode ToOperatingMode(int value);
ProjectorMode ToProjectorMode(int value);
ProbeMode ToProbeMode(int value);

}  // namespace Norwel::MetadataLib::Conversion::Com
