#include "metadata/metadata_from_com.h"

#include "metadata/com_property.h"
#include "metadata/custom_property_com.h"

#include <memory>
#include <stdexcept>

namespace Norwel::MetadataLib::Conversion::Com {
namespace {

using Detail::Check;
using Detail::ReadProperty;

template <class Part>
ATL::CComPtr<Part> GetPart(IMetadata* root, HRESULT (IMetadata::*get)(Part**))
{
    Detail::RequireObject(root);
    ATL::CComPtr<Part> part;
    Check((root->*get)(&part));
    Detail::RequireObject(part.p);
    return part;
}

// One reader per record structure, generated from the server's property
// tables: property NN goes into the field of the same name, one property
// completely before the next.
#define NORWEL_READ_PROPERTY(NN, Kind, Name) ReadProperty(source, &Source::get_##Name, target.Name);
#define NORWEL_READ_COLLECTION(NN, Collection, Item, Name) ReadList(source, &Source::get_##Name, target.Name);
#define NORWEL_DECLARE_READER(Interface, Record, Table) void ReadFields(Interface* source, Record& target);
#define NORWEL_DEFINE_READER(Interface, Record, Table)            \
    void ReadFields(Interface* source, Record& target)            \
    {                                                             \
        using Source = Interface;                                 \
        Table(NORWEL_READ_PROPERTY, NORWEL_READ_COLLECTION)       \
    }

#define NORWEL_RECORD_READERS(X)                                                        \
    X(IIdentification, Identification, NORWEL_IDENTIFICATION_PROPERTIES)                \
    X(IInstrument, Instrument, NORWEL_INSTRUMENT_PROPERTIES)                            \
    X(IAcquisition, Acquisition, NORWEL_ACQUISITION_PROPERTIES)                         \
    X(IOpticsItem, OpticsItem, NORWEL_OPTICS_ITEM_PROPERTIES)                           \
    X(IOptics, Optics, NORWEL_OPTICS_PROPERTIES)                                        \
    X(IAuxiliarySettingsA, AuxiliarySettingsA, NORWEL_AUXILIARY_SETTINGS_A_PROPERTIES)  \
    X(IStage, Stage, NORWEL_STAGE_PROPERTIES)                                           \
    X(IScan, Scan, NORWEL_SCAN_PROPERTIES)                                              \
    X(IAuxiliarySettingsB, AuxiliarySettingsB, NORWEL_AUXILIARY_SETTINGS_B_PROPERTIES)  \
    X(IResultDescription, ResultDescription, NORWEL_RESULT_DESCRIPTION_PROPERTIES)      \
    X(ISample, Sample, NORWEL_SAMPLE_PROPERTIES)                                        \
    X(IGasInjectionSystemItem, GasInjectionSystemItem, NORWEL_GAS_INJECTION_SYSTEM_ITEM_PROPERTIES) \
    X(IGasInjectionSystem, GasInjectionSystem, NORWEL_GAS_INJECTION_SYSTEM_PROPERTIES)  \
    X(IDetector, Detector, NORWEL_DETECTOR_PROPERTIES)                                  \
    X(IScanningDetector, ScanningDetector, NORWEL_SCANNING_DETECTOR_PROPERTIES)         \
    X(IAnalyticalDetector, AnalyticalDetector, NORWEL_ANALYTICAL_DETECTOR_PROPERTIES)   \
    X(IImagingDetectorItem, ImagingDetectorItem, NORWEL_IMAGING_DETECTOR_ITEM_PROPERTIES) \
    X(IImagingDetector, ImagingDetector, NORWEL_IMAGING_DETECTOR_PROPERTIES)

NORWEL_RECORD_READERS(NORWEL_DECLARE_READER)

// A collection: its count once, then items 0 to count - 1, each read into a
// new element that is appended; each item is released before the next.
template <class Obj, class I, class Collection, class Element>
void ReadList(Obj* source, HRESULT (I::*get)(Collection**), std::vector<Element>& list)
{
    ATL::CComPtr<Collection> collection;
    Check((source->*get)(&collection));
    Detail::RequireObject(collection.p);
    int count = 0;
    Check(collection->get_Count(&count));
    for (int index = 0; index < count; ++index) {
        ATL::CComPtr<typename Collection::ItemType> item;
        Check(collection->get_Item(static_cast<unsigned int>(index), &item));
        Detail::RequireObject(item.p);
        Element element{};
        ReadFields(item.p, element);
        list.push_back(std::move(element));
    }
}

NORWEL_RECORD_READERS(NORWEL_DEFINE_READER)

#undef NORWEL_RECORD_READERS
#undef NORWEL_DEFINE_READER
#undef NORWEL_DECLARE_READER
#undef NORWEL_READ_COLLECTION
#undef NORWEL_READ_PROPERTY

template <class Record, class Part>
void ReadSection(IMetadata* root, HRESULT (IMetadata::*get)(Part**), Record& section)
{
    const auto part = GetPart(root, get);
    ReadFields(part.p, section);
}

// Asks the item for one detector kind; a failed QueryInterface only means
// that the item is of another kind, so only the pointer counts.
template <class Kind>
ATL::CComPtr<Kind> AskKind(IDetector* item)
{
    ATL::CComPtr<Kind> kind;
    if (item != nullptr)
        (void)item->QueryInterface(&kind);
    return kind;
}

} // namespace

void ConvertFromCom(IMetadata* root, Identification& section)
{
    ReadSection(root, &IMetadata::get_Identification, section);
}
void ConvertFromCom(IMetadata* root, Instrument& section)
{
    ReadSection(root, &IMetadata::get_Instrument, section);
}
void ConvertFromCom(IMetadata* root, Acquisition& section)
{
    ReadSection(root, &IMetadata::get_Acquisition, section);
}
void ConvertFromCom(IMetadata* root, Optics& section)
{
    ReadSection(root, &IMetadata::get_Optics, section);
}
void ConvertFromCom(IMetadata* root, AuxiliarySettingsA& section)
{
    ReadSection(root, &IMetadata::get_AuxiliarySettingsA, section);
}
void ConvertFromCom(IMetadata* root, Stage& section)
{
    ReadSection(root, &IMetadata::get_Stage, section);
}
void ConvertFromCom(IMetadata* root, Scan& section)
{
    ReadSection(root, &IMetadata::get_Scan, section);
}
void ConvertFromCom(IMetadata* root, AuxiliarySettingsB& section)
{
    ReadSection(root, &IMetadata::get_AuxiliarySettingsB, section);
}
void ConvertFromCom(IMetadata* root, ResultDescription& section)
{
    ReadSection(root, &IMetadata::get_ResultDescription, section);
}
void ConvertFromCom(IMetadata* root, Sample& section)
{
    ReadSection(root, &IMetadata::get_Sample, section);
}

void ConvertFromCom(IMetadata* root, GasInjectionSystemList& systems)
{
    Detail::RequireObject(root);
    ReadList(root, &IMetadata::get_GasInjectionSystems, systems);
}

void ConvertFromCom(IOptics* optics, std::vector<OpticsItem>& items)
{
    Detail::RequireObject(optics);
    ReadList(optics, &IOptics::get_OpticsItems, items);
}

void ConvertFromCom(IDetector* source, Detector& detector)
{
    Detail::RequireObject(source);
    ReadFields(source, detector);
}

void ConvertFromCom(IScanningDetector* source, ScanningDetector& detector)
{
    Detail::RequireObject(source);
    ReadFields(source, detector);
}

void ConvertFromCom(IAnalyticalDetector* source, AnalyticalDetector& detector)
{
    Detail::RequireObject(source);
    ReadFields(source, detector);
}

void ConvertFromCom(IImagingDetector* source, ImagingDetector& detector)
{
    Detail::RequireObject(source);
    ReadFields(source, detector);
}

void ConvertFromCom(IGasInjectionSystem* source, GasInjectionSystem& system)
{
    Detail::RequireObject(source);
    ReadFields(source, system);
}

void ConvertFromCom(IGasInjectionSystemItem* source, GasInjectionSystemItem& item)
{
    Detail::RequireObject(source);
    ReadFields(source, item);
}

void ConvertFromCom(IMetadata* root, DetectorList& detectors)
{
    const auto collection = GetPart(root, &IMetadata::get_Detectors);
    int count = 0;
    Check(collection->get_Count(&count));
    for (int index = 0; index < count; ++index) {
        ATL::CComPtr<IDetector> item;
        Check(collection->get_Item(static_cast<unsigned int>(index), &item));
        // Kinds are asked in this order; the first that answers wins.
        if (const auto scanning = AskKind<IScanningDetector>(item)) {
            auto detector = std::make_unique<ScanningDetector>();
            ConvertFromCom(static_cast<IDetector*>(item), *detector);
            ConvertFromCom(scanning.p, *detector);
            detectors.push_back(std::move(detector));
        } else if (const auto analytical = AskKind<IAnalyticalDetector>(item)) {
            auto detector = std::make_unique<AnalyticalDetector>();
            ConvertFromCom(static_cast<IDetector*>(item), *detector);
            ConvertFromCom(analytical.p, *detector);
            detector->SpectrumBeginEnergy = GetCustomPropertyInt(root, MakeDetectorPropertyKey(*detector));
            detectors.push_back(std::move(detector));
        } else if (const auto imaging = AskKind<IImagingDetector>(item)) {
            auto detector = std::make_unique<ImagingDetector>();
            ConvertFromCom(static_cast<IDetector*>(item), *detector);
            ConvertFromCom(imaging.p, *detector);
            detectors.push_back(std::move(detector));
        } else {
            throw std::runtime_error("Metadata: Unknown detector type.");
        }
    }
}

OperatingMode ToOperatingMode(int value) { return Detail::ToEnumeration<OperatingMode>(value); }
ProjectorMode ToProjectorMode(int value) { return Detail::ToEnumeration<ProjectorMode>(value); }
ProbeMode ToProbeMode(int value) { return Detail::ToEnumeration<ProbeMode>(value); }

Metadata ConvertFromCom(IMetadata* root)
{
    Metadata record;
    ConvertFromCom(root, record.Identification);
    ConvertFromCom(root, record.Instrument);
    ConvertFromCom(root, record.Acquisition);
    ConvertFromCom(root, record.Optics);
    ConvertFromCom(root, record.AuxiliarySettingsA);
    ConvertFromCom(root, record.Stage);
    ConvertFromCom(root, record.Scan);
    ConvertFromCom(root, record.AuxiliarySettingsB);
    ConvertFromCom(root, record.ResultDescription);
    ConvertFromCom(root, record.Detectors);
    ConvertFromCom(root, record.Sample);
    ConvertFromCom(root, record.GasInjectionSystems);
    ConvertFromCom(root, record.CustomProperties);
    return record;
}

} // namespace Norwel::MetadataLib::Conversion::Com
