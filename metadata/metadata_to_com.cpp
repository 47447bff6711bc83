/*
 * Copies a metadata record into the server's tree of COM objects. Macro tables generate one
 * WriteFields overload per record structure. Each overload sets scalar properties through their
 * put_ methods and fills list properties through WriteList, which calls WriteFields again for
 * every element. The public ConvertToCom overloads fetch a section's child from the root and pass
 * it to the matching writer. Detectors are sorted by kind at run time, and the whole-record
 * overload visits the record's members in order.
 */
#include "metadata/metadata_to_com.h"

#include "metadata/com_property.h"
#include "metadata/custom_property_com.h"

#include <typeinfo>

namespace Norwel::MetadataLib::Conversion::Com {
namespace {

using Detail::Check;
using Detail::GetChild;
using Detail::WriteProperty;

// One writer per record structure, generated from the server's property
// tables: property NN is set from the field of the same name.
#define NORWEL_WRITE_PROPERTY(NN, Kind, Name)                                                      \
    WriteProperty(target, &Target::put_##Name, source.Name);
// A collection row ignores its Collection and Item arguments. WriteList deduces the collection
// from the getter and reads the item interface from Collection::ItemType.
#define NORWEL_WRITE_COLLECTION(NN, Collection, Item, Name)                                        \
    WriteList(target, &Target::get_##Name, source.Name);
#define NORWEL_DECLARE_WRITER(Interface, Record, Table)                                            \
    void WriteFields(Interface* target, const Record& source);
#define NORWEL_DEFINE_WRITER(Interface, Record, Table)                                             \
    void WriteFields(Interface* target, const Record& source) {                                    \
        using Target = Interface;                                                                  \
        Table(NORWEL_WRITE_PROPERTY, NORWEL_WRITE_COLLECTION)                                      \
    }

// Every writer is declared first. That lets WriteList, defined below, call WriteFields for any
// element type, and lets the writer definitions call WriteList in turn.
NORWEL_METADATA_RECORD_TABLES(NORWEL_DECLARE_WRITER)

// Field NN of every record structure is property NN of its interface.
#define NORWEL_ROW_NAME_P(NN, Kind, Name) #Name,
#define NORWEL_ROW_NAME_C(NN, Collection, Item, Name) #Name,
#define NORWEL_ROW_NUMBER_P(NN, Kind, Name) 1##NN - 100,
#define NORWEL_ROW_NUMBER_C(NN, Collection, Item, Name) 1##NN - 100,
#define NORWEL_CHECK_ORDER(Interface, Record, Table)                                               \
    static_assert(                                                                                 \
        [] {                                                                                       \
            constexpr const char* names[] = {Table(NORWEL_ROW_NAME_P, NORWEL_ROW_NAME_C)};         \
            constexpr int numbers[] = {Table(NORWEL_ROW_NUMBER_P, NORWEL_ROW_NUMBER_C)};           \
            return Detail::MatchesTable<Record>(names, numbers);                                   \
        }(),                                                                                       \
        #Record " does not follow the property order of " #Interface);
NORWEL_METADATA_RECORD_TABLES(NORWEL_CHECK_ORDER)
#undef NORWEL_CHECK_ORDER
#undef NORWEL_ROW_NUMBER_C
#undef NORWEL_ROW_NUMBER_P
#undef NORWEL_ROW_NAME_C
#undef NORWEL_ROW_NAME_P

// A list property: the collection is fetched even for an empty list; each
// element is added and written, then released.
template <class Obj, class I, class Collection, class Element>
void WriteList(Obj* target, HRESULT (I::*get)(Collection**), const std::vector<Element>& list) {
    ATL::CComPtr<Collection> collection;
    // The getter is called through the member pointer. The CComPtr keeps the collection referenced
    // until the function returns.
    Check((target->*get)(&collection));
    Detail::RequireObject(collection.p);
    for (const Element& element : list) {
        // The item is declared inside the loop, so each item is released before the next Add.
        ATL::CComPtr<typename Collection::ItemType> item;
        Check(collection->Add(&item));
        Detail::RequireObject(item.p);
        // Overload resolution on the element's type picks the writer, so nested records are
        // handled by their own generated writers.
        WriteFields(item.p, element);
    }
}

// The definitions come after WriteList so that the collection rows inside them can instantiate it.
NORWEL_METADATA_RECORD_TABLES(NORWEL_DEFINE_WRITER)

#undef NORWEL_DEFINE_WRITER
#undef NORWEL_DECLARE_WRITER
#undef NORWEL_WRITE_COLLECTION
#undef NORWEL_WRITE_PROPERTY

template <class Detector, class Target>
void AddDetector(IDetectors* detectors, HRESULT (IDetectors::*add)(Target**),
                 const Detector& detector) {
    ATL::CComPtr<Target> target;
    Check((detectors->*add)(&target));
    Detail::RequireObject(target.p);
    // This picks the ConvertToCom overload for the detector's exact kind.
    ConvertToCom(detector, target.p);
}

// The base properties, then those of the kind.
template <class Kind, class Record>
void WriteDetector(const Record& detector, Kind* target) {
    Detail::RequireObject(target);
    // The casts select the base writer, so the shared detector properties are set through the
    // target's IDetector part before the kind's own properties are written.
    WriteFields(static_cast<IDetector*>(target), static_cast<const Detector&>(detector));
    WriteFields(target, detector);
}

}  // namespace

// GetChild returns a smart pointer by value. The temporary lives until the end of the statement,
// so the child stays referenced while WriteFields fills it.
#define NORWEL_SECTION_WRITER(Section)                                                             \
    void ConvertToCom(const Section& section, IMetadata* root) {                                   \
        WriteFields(GetChild(root, &IMetadata::get_##Section).p, section);                         \
    }
NORWEL_METADATA_SECTIONS(NORWEL_SECTION_WRITER)
#undef NORWEL_SECTION_WRITER

void ConvertToCom(const GasInjectionSystemList& systems, IMetadata* root) {
    Detail::RequireObject(root);
    WriteList(root, &IMetadata::get_GasInjectionSystems, systems);
}

void ConvertToCom(const std::vector<OpticsItem>& items, IOptics* optics) {
    Detail::RequireObject(optics);
    WriteList(optics, &IOptics::get_OpticsItems, items);
}

void ConvertToCom(const Detector& detector, IDetector* target) {
    Detail::RequireObject(target);
    WriteFields(target, detector);
}

void ConvertToCom(const ScanningDetector& detector, IScanningDetector* target) {
    WriteDetector(detector, target);
}
void ConvertToCom(const AnalyticalDetector& detector, IAnalyticalDetector* target) {
    WriteDetector(detector, target);
}
void ConvertToCom(const ImagingDetector& detector, IImagingDetector* target) {
    WriteDetector(detector, target);
}

void ConvertToCom(const DetectorList& detectors, IMetadata* root) {
    // The Detectors collection is fetched once and held for the whole loop.
    const auto collection = GetChild(root, &IMetadata::get_Detectors);
    for (const auto& entry : detectors) {
        const Detector& detector = *entry;
        // The casts are tried in this order and the first match decides. A record that derives
        // from several of these kinds is written as the earliest one.
        if (auto* scanning = dynamic_cast<const ScanningDetector*>(&detector)) {
            AddDetector(collection.p, &IDetectors::AddScanningDetector, *scanning);
        } else if (auto* analytical = dynamic_cast<const AnalyticalDetector*>(&detector)) {
            AddDetector(collection.p, &IDetectors::AddAnalyticalDetector, *analytical);
            // SpectrumBeginEnergy goes into the root's custom properties under a key built from
            // this detector, after the detector itself has been added.
            SetCustomProperty(analytical->SpectrumBeginEnergy, root,
                              MakeDetectorPropertyKey(*analytical));
        } else if (auto* imaging = dynamic_cast<const ImagingDetector*>(&detector)) {
            AddDetector(collection.p, &IDetectors::AddImagingDetector, *imaging);
        } else {
            // A kind the server does not know: an imaging detector with the base fields.
            ATL::CComPtr<IImagingDetector> target;
            Check(collection->AddImagingDetector(&target));
            Detail::RequireObject(target.p);
            // The cast selects the base-only overload, so only the Detector fields are written
            // into the new imaging object.
            ConvertToCom(detector, static_cast<IDetector*>(target.p));
        }
    }
}

void ConvertToCom(const Metadata& record, IMetadata* root) {
    // The record's members stand in the fixed order of the copy.
    ForEachField<Metadata>([&](const auto& field) { ConvertToCom(record.*field.member, root); });
}

}  // namespace Norwel::MetadataLib::Conversion::Com
