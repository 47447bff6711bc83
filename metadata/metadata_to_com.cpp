#include "metadata/metadata_to_com.h"

#include "metadata/com_property.h"
#include "metadata/custom_property_com.h"

#include <typeinfo>

namespace Norwel::MetadataLib::Conversion::Com {
namespace {

using Detail::Check;
using Detail::WriteProperty;

// Fetches a part of the root through its getter.
template <class Part>
ATL::CComPtr<Part> GetPart(IMetadata* root, HRESULT (IMetadata::*get)(Part**))
{
    Detail::RequireObject(root);
    ATL::CComPtr<Part> part;
    Check((root->*get)(&part));
    Detail::RequireObject(part.p);
    return part;
}

// One writer per record structure, generated from the server's property
// tables: property NN is set from the field of the same name.
#define NORWEL_WRITE_PROPERTY(NN, Kind, Name) WriteProperty(target, &Target::put_##Name, source.Name);
#define NORWEL_WRITE_COLLECTION(NN, Collection, Item, Name) WriteList(target, &Target::get_##Name, source.Name);
#define NORWEL_DECLARE_WRITER(Interface, Record, Table) void WriteFields(Interface* target, const Record& source);
#define NORWEL_DEFINE_WRITER(Interface, Record, Table)              \
    void WriteFields(Interface* target, const Record& source)       \
    {                                                               \
        using Target = Interface;                                   \
        Table(NORWEL_WRITE_PROPERTY, NORWEL_WRITE_COLLECTION)       \
    }

#define NORWEL_RECORD_WRITERS(X)                                                        \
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

NORWEL_RECORD_WRITERS(NORWEL_DECLARE_WRITER)

// Field NN of every record structure is property NN of its interface.
#define NORWEL_ROW_NAME_P(NN, Kind, Name) #Name,
#define NORWEL_ROW_NAME_C(NN, Collection, Item, Name) #Name,
#define NORWEL_ROW_NUMBER_P(NN, Kind, Name) 1##NN - 100,
#define NORWEL_ROW_NUMBER_C(NN, Collection, Item, Name) 1##NN - 100,
#define NORWEL_CHECK_ORDER(Interface, Record, Table)                                        \
    static_assert([] {                                                                      \
        constexpr const char* names[] = {Table(NORWEL_ROW_NAME_P, NORWEL_ROW_NAME_C)};        \
        constexpr int numbers[] = {Table(NORWEL_ROW_NUMBER_P, NORWEL_ROW_NUMBER_C)};          \
        return Detail::MatchesTable<Record>(names, numbers);                                \
    }(), #Record " does not follow the property order of " #Interface);
NORWEL_RECORD_WRITERS(NORWEL_CHECK_ORDER)
#undef NORWEL_CHECK_ORDER
#undef NORWEL_ROW_NUMBER_C
#undef NORWEL_ROW_NUMBER_P
#undef NORWEL_ROW_NAME_C
#undef NORWEL_ROW_NAME_P

// A list property: the collection is fetched even for an empty list; each
// element is added and written, then released.
template <class Obj, class I, class Collection, class Element>
void WriteList(Obj* target, HRESULT (I::*get)(Collection**), const std::vector<Element>& list)
{
    ATL::CComPtr<Collection> collection;
    Check((target->*get)(&collection));
    Detail::RequireObject(collection.p);
    for (const Element& element : list) {
        ATL::CComPtr<typename Collection::ItemType> item;
        Check(collection->Add(&item));
        Detail::RequireObject(item.p);
        WriteFields(item.p, element);
    }
}

NORWEL_RECORD_WRITERS(NORWEL_DEFINE_WRITER)

#undef NORWEL_RECORD_WRITERS
#undef NORWEL_DEFINE_WRITER
#undef NORWEL_DECLARE_WRITER
#undef NORWEL_WRITE_COLLECTION
#undef NORWEL_WRITE_PROPERTY

template <class Detector, class Target>
void AddDetector(IDetectors* detectors, HRESULT (IDetectors::*add)(Target**), const Detector& detector)
{
    ATL::CComPtr<Target> target;
    Check((detectors->*add)(&target));
    Detail::RequireObject(target.p);
    ConvertToCom(detector, target.p);
}

template <class Record, class Part>
void WriteSection(const Record& section, IMetadata* root, HRESULT (IMetadata::*get)(Part**))
{
    const auto part = GetPart(root, get);
    WriteFields(part.p, section);
}

} // namespace

void ConvertToCom(const Identification& section, IMetadata* root)
{
    WriteSection(section, root, &IMetadata::get_Identification);
}
void ConvertToCom(const Instrument& section, IMetadata* root)
{
    WriteSection(section, root, &IMetadata::get_Instrument);
}
void ConvertToCom(const Acquisition& section, IMetadata* root)
{
    WriteSection(section, root, &IMetadata::get_Acquisition);
}
void ConvertToCom(const Optics& section, IMetadata* root)
{
    WriteSection(section, root, &IMetadata::get_Optics);
}
void ConvertToCom(const AuxiliarySettingsA& section, IMetadata* root)
{
    WriteSection(section, root, &IMetadata::get_AuxiliarySettingsA);
}
void ConvertToCom(const Stage& section, IMetadata* root)
{
    WriteSection(section, root, &IMetadata::get_Stage);
}
void ConvertToCom(const Scan& section, IMetadata* root)
{
    WriteSection(section, root, &IMetadata::get_Scan);
}
void ConvertToCom(const AuxiliarySettingsB& section, IMetadata* root)
{
    WriteSection(section, root, &IMetadata::get_AuxiliarySettingsB);
}
void ConvertToCom(const ResultDescription& section, IMetadata* root)
{
    WriteSection(section, root, &IMetadata::get_ResultDescription);
}
void ConvertToCom(const Sample& section, IMetadata* root)
{
    WriteSection(section, root, &IMetadata::get_Sample);
}

void ConvertToCom(const GasInjectionSystemList& systems, IMetadata* root)
{
    Detail::RequireObject(root);
    WriteList(root, &IMetadata::get_GasInjectionSystems, systems);
}

void ConvertToCom(const std::vector<OpticsItem>& items, IOptics* optics)
{
    Detail::RequireObject(optics);
    WriteList(optics, &IOptics::get_OpticsItems, items);
}

void ConvertToCom(const Detector& detector, IDetector* target)
{
    Detail::RequireObject(target);
    WriteFields(target, detector);
}

void ConvertToCom(const ScanningDetector& detector, IScanningDetector* target)
{
    Detail::RequireObject(target);
    WriteFields(static_cast<IDetector*>(target), static_cast<const Detector&>(detector));
    WriteFields(target, detector);
}

void ConvertToCom(const AnalyticalDetector& detector, IAnalyticalDetector* target)
{
    Detail::RequireObject(target);
    WriteFields(static_cast<IDetector*>(target), static_cast<const Detector&>(detector));
    WriteFields(target, detector);
}

void ConvertToCom(const ImagingDetector& detector, IImagingDetector* target)
{
    Detail::RequireObject(target);
    WriteFields(static_cast<IDetector*>(target), static_cast<const Detector&>(detector));
    WriteFields(target, detector);
}

void ConvertToCom(const DetectorList& detectors, IMetadata* root)
{
    const auto collection = GetPart(root, &IMetadata::get_Detectors);
    for (const auto& entry : detectors) {
        const Detector& detector = *entry;
        if (auto* scanning = dynamic_cast<const ScanningDetector*>(&detector)) {
            AddDetector(collection.p, &IDetectors::AddScanningDetector, *scanning);
        } else if (auto* analytical = dynamic_cast<const AnalyticalDetector*>(&detector)) {
            AddDetector(collection.p, &IDetectors::AddAnalyticalDetector, *analytical);
            SetCustomProperty(analytical->SpectrumBeginEnergy, root, MakeDetectorPropertyKey(*analytical));
        } else if (auto* imaging = dynamic_cast<const ImagingDetector*>(&detector)) {
            AddDetector(collection.p, &IDetectors::AddImagingDetector, *imaging);
        } else {
            // A kind the server does not know: an imaging detector with the base fields.
            ATL::CComPtr<IImagingDetector> target;
            Check(collection->AddImagingDetector(&target));
            Detail::RequireObject(target.p);
            ConvertToCom(detector, static_cast<IDetector*>(target.p));
        }
    }
}

void ConvertToCom(const Metadata& record, IMetadata* root)
{
    ConvertToCom(record.Identification, root);
    ConvertToCom(record.Instrument, root);
    ConvertToCom(record.Acquisition, root);
    ConvertToCom(record.Optics, root);
    ConvertToCom(record.AuxiliarySettingsA, root);
    ConvertToCom(record.Stage, root);
    ConvertToCom(record.Scan, root);
    ConvertToCom(record.AuxiliarySettingsB, root);
    ConvertToCom(record.ResultDescription, root);
    ConvertToCom(record.Detectors, root);
    ConvertToCom(record.Sample, root);
    ConvertToCom(record.GasInjectionSystems, root);
    ConvertToCom(record.CustomProperties, root);
}

} // namespace Norwel::MetadataLib::Conversion::Com
