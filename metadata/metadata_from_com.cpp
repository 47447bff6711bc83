#include "metadata/metadata_from_com.h"

#include "metadata/com_property.h"
#include "metadata/custom_property_com.h"

#include <memory>
#include <stdexcept>

namespace Norwel::MetadataLib::Conversion::Com {
namespace {

using Detail::Check;
using Detail::GetChild;
using Detail::ReadProperty;

// One reader per record structure, generated from the server's property
// tables: property NN goes into the field of the same name, one property
// completely before the next.
#define NORWEL_READ_PROPERTY(NN, Kind, Name) ReadProperty(source, &Source::get_##Name, target.Name);
#define NORWEL_READ_COLLECTION(NN, Collection, Item, Name)                                         \
    ReadList(source, &Source::get_##Name, target.Name);
#define NORWEL_DECLARE_READER(Interface, Record, Table)                                            \
    void ReadFields(Interface* source, Record& target);
#define NORWEL_DEFINE_READER(Interface, Record, Table)                                             \
    void ReadFields(Interface* source, Record& target) {                                           \
        using Source = Interface;                                                                  \
        Table(NORWEL_READ_PROPERTY, NORWEL_READ_COLLECTION)                                        \
    }

NORWEL_METADATA_RECORD_TABLES(NORWEL_DECLARE_READER)

// A collection: its count once, then items 0 to count - 1, each read into a
// new element that is appended; each item is released before the next.
template <class Obj, class I, class Collection, class Element>
void ReadList(Obj* source, HRESULT (I::*get)(Collection**), std::vector<Element>& list) {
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

NORWEL_METADATA_RECORD_TABLES(NORWEL_DEFINE_READER)

#undef NORWEL_DEFINE_READER
#undef NORWEL_DECLARE_READER
#undef NORWEL_READ_COLLECTION
#undef NORWEL_READ_PROPERTY

// Asks the item for one detector kind; a failed QueryInterface only means
// that the item is of another kind, so only the pointer counts.
template <class Kind>
ATL::CComPtr<Kind> AskKind(IDetector* item) {
    ATL::CComPtr<Kind> kind;
    if (item != nullptr) (void)item->QueryInterface(&kind);
    return kind;
}

// A new detector of the kind: the base properties from the item, the rest
// from the kind's interface.  It is dropped if reading throws.
template <class Record, class Kind>
std::unique_ptr<Record> ReadDetector(IDetector* item, Kind* kind) {
    auto detector = std::make_unique<Record>();
    ReadFields(item, static_cast<Detector&>(*detector));
    ReadFields(kind, *detector);
    return detector;
}

}  // namespace

#define NORWEL_SECTION_READER(Section)                                                             \
    void ConvertFromCom(IMetadata* root, Section& section) {                                       \
        ReadFields(GetChild(root, &IMetadata::get_##Section).p, section);                          \
    }
NORWEL_METADATA_SECTIONS(NORWEL_SECTION_READER)
#undef NORWEL_SECTION_READER

void ConvertFromCom(IMetadata* root, GasInjectionSystemList& systems) {
    Detail::RequireObject(root);
    ReadList(root, &IMetadata::get_GasInjectionSystems, systems);
}

void ConvertFromCom(IOptics* optics, std::vector<OpticsItem>& items) {
    Detail::RequireObject(optics);
    ReadList(optics, &IOptics::get_OpticsItems, items);
}

#define NORWEL_ELEMENT_READER(Interface, Record)                                                   \
    void ConvertFromCom(Interface* source, Record& target) {                                       \
        Detail::RequireObject(source);                                                             \
        ReadFields(source, target);                                                                \
    }
NORWEL_ELEMENT_READER(IDetector, Detector)
NORWEL_ELEMENT_READER(IScanningDetector, ScanningDetector)
NORWEL_ELEMENT_READER(IAnalyticalDetector, AnalyticalDetector)
NORWEL_ELEMENT_READER(IImagingDetector, ImagingDetector)
NORWEL_ELEMENT_READER(IGasInjectionSystem, GasInjectionSystem)
NORWEL_ELEMENT_READER(IGasInjectionSystemItem, GasInjectionSystemItem)
#undef NORWEL_ELEMENT_READER

void ConvertFromCom(IMetadata* root, DetectorList& detectors) {
    const auto collection = GetChild(root, &IMetadata::get_Detectors);
    int count = 0;
    Check(collection->get_Count(&count));
    for (int index = 0; index < count; ++index) {
        ATL::CComPtr<IDetector> item;
        Check(collection->get_Item(static_cast<unsigned int>(index), &item));
        // Kinds are asked in this order; the first that answers wins.
        if (const auto scanning = AskKind<IScanningDetector>(item)) {
            detectors.push_back(ReadDetector<ScanningDetector>(item, scanning.p));
        } else if (const auto analytical = AskKind<IAnalyticalDetector>(item)) {
            auto detector = ReadDetector<AnalyticalDetector>(item, analytical.p);
            detector->SpectrumBeginEnergy =
                GetCustomPropertyInt(root, MakeDetectorPropertyKey(*detector));
            detectors.push_back(std::move(detector));
        } else if (const auto imaging = AskKind<IImagingDetector>(item)) {
            detectors.push_back(ReadDetector<ImagingDetector>(item, imaging.p));
        } else {
            throw std::runtime_error("Metadata: Unknown detector type.");
        }
    }
}

OperatingMode ToOperatingMode(int value) { return Detail::ToEnumeration<OperatingMode>(value); }
ProjectorMode ToProjectorMode(int value) { return Detail::ToEnumeration<ProjectorMode>(value); }
ProbeMode ToProbeMode(int value) { return Detail::ToEnumeration<ProbeMode>(value); }

Metadata ConvertFromCom(IMetadata* root) {
    Metadata record;
    // The record's members stand in the fixed order of the copy.
    ForEachField<Metadata>([&](const auto& field) { ConvertFromCom(root, record.*field.member); });
    return record;
}

}  // namespace Norwel::MetadataLib::Conversion::Com
