// The metadata root, its sections, detectors, gas injection systems, collections
// and custom properties.  The section classes are generated from the property
// tables; every object holds plain values and its own collection objects.

#include <climits>
#include <map>
#include <new>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/norwel_metadata/value_servers.h"

namespace NorwelMetadataServers::detail {
namespace {

namespace Kinds = NorwelMetadataLib::PropertyKinds;

// The server class of each interface.
template <class I>
struct ObjectOf;
// Maps an interface to its server class. Only the primary template is declared here, so naming an
// interface with no specialization fails to compile. Each specialization must come before the
// first ObjectOfT use of that interface, such as CollectionObject or a root part.
template <class I>
using ObjectOfT = typename ObjectOf<I>::type;

// A new object holding a deep copy of source, of the same class.
template <class T>
HRESULT CloneEntry(const ObjectPtr<T>& source, ObjectPtr<T>& copy) {
    // Makes a fresh object of class T and fills it from source. On failure, copy may hold a
    // half-filled object; ListObject::CopyContentsFrom drops it unused.
    HRESULT hr = MakeObject(copy);
    if (SUCCEEDED(hr)) hr = copy->CopyContentsFrom(*source);
    return hr;
}
template <class... T>
HRESULT CloneEntry(const std::variant<ObjectPtr<T>...>& source,
                   std::variant<ObjectPtr<T>...>& copy) {
    // Visits whichever alternative source holds and clones it into the same alternative. For
    // example, a source holding an ImagingDetectorObject yields a copy holding a new
    // ImagingDetectorObject, so each detector keeps its kind through a deep copy. On failure, copy
    // keeps its default alternative and is discarded by the caller.
    return std::visit(
        [&](const auto& object) {
            std::decay_t<decltype(object)> made;
            const HRESULT hr = CloneEntry(object, made);
            // Built in place: CComPtr's move assignment trips over its own operator&.
            if (SUCCEEDED(hr))
                copy.template emplace<std::decay_t<decltype(object)>>(std::move(made));
            return hr;
        },
        source);
}

// The list behind a collection interface: count, item by index, deep copy.
template <class Collection, class Item, class Entry>
class ListObject : public ObjectRoot, public ATL::IDispatchImpl<Collection> {
public:
    using ComInterfaces = ATL::InterfaceList<Collection, IDispatch>;
    // Interface name passed to ServerCall together with the method name; the tests find it in the
    // error info, for example "IStage::put_Tilt".
    static constexpr const char16_t* kName = kInterfaceName<Collection>;

    // The cast to int cannot overflow, because Append stops adding at INT_MAX elements.
    HRESULT get_Count(int* count) override {
        return ServerCall({kName, u"get_Count"}, [&] {
            if (count == nullptr) return Refuse(E_POINTER, kNullPointer);
            *count = static_cast<int>(items_.size());
            return S_OK;
        });
    }
    HRESULT get_Item(unsigned int index, Item** item) override {
        return ServerCall({kName, u"get_Item"}, [&] {
            if (item == nullptr) return Refuse(E_POINTER, kNullPointer);
            *item = nullptr;
            // The index is unsigned, so only indices at or past the end are refused, and *item
            // stays null in that case.
            if (index >= items_.size()) return Refuse(E_INVALIDARG, u"index out of range");
            return HandOut(items_[index], item);
        });
    }

    // Clones every element into a separate vector and swaps it in only after all of them succeed.
    // A failure part way through therefore leaves items_ exactly as it was. Element objects are
    // new, so later changes to other do not reach this list.
    HRESULT CopyContentsFrom(const ListObject& other) {
        std::vector<Entry> copies;
        copies.reserve(other.items_.size());
        for (const Entry& source : other.items_) {
            Entry copy;
            const HRESULT hr = CloneEntry(source, copy);
            if (FAILED(hr)) return hr;
            copies.push_back(std::move(copy));
        }
        items_.swap(copies);
        return S_OK;
    }
    // Swaps only the vectors of pointers, so the element objects themselves move between the two
    // lists and nothing is copied or freed.
    void SwapContents(ListObject& other) noexcept { items_.swap(other.items_); }

protected:
    // Appends a new element of class T (set up by prepare) and hands it out.
    template <class T, class I, class Prepare>
    HRESULT Append(I** out, Prepare&& prepare) {
        if (out == nullptr) return Refuse(E_POINTER, kNullPointer);
        *out = nullptr;
        // Keeps the size representable in get_Count's int result.
        if (items_.size() >= static_cast<std::size_t>(INT_MAX))
            return Refuse(E_OUTOFMEMORY, u"collection is full");
        ObjectPtr<T> created;
        HRESULT hr = MakeObject(created);
        // prepare runs on the new object before it is stored, so a failing prepare leaves no
        // half-set element in the list.
        if (SUCCEEDED(hr)) hr = prepare(*created);
        if (FAILED(hr)) return hr;
        // The element joins the list only after creation and preparation both succeeded; its
        // position is the index get_Item later uses.
        items_.emplace_back(created);
        return HandOut(created, out);
    }
    template <class T, class I>
    HRESULT Append(I** out) {
        // Append with nothing to set up on the new element.
        return Append<T>(out, [](T&) { return S_OK; });
    }

    // Elements in the order they were appended, each owned by the list.
    std::vector<Entry> items_;
};

// A collection of elements of one class, added by Add.
template <class Collection>
class CollectionObject : public ListObject<Collection, typename Collection::ItemType,
                                           ObjectPtr<ObjectOfT<typename Collection::ItemType>>> {
public:
    using Item = typename Collection::ItemType;

    // The element class comes from ObjectOfT, so adding to this collection always creates the
    // server class registered for the item interface.
    HRESULT Add(Item** item) override {
        return ServerCall({this->kName, u"Add"},
                          [&] { return this->template Append<ObjectOfT<Item>>(item); });
    }
};

// The property tables take one macro per row kind: a property row and a collection row. These
// three expand to nothing, so a class can have no base rows, or a pass can skip one kind of row.
#define NORWEL_NO_PROPERTIES(P, C)
#define NORWEL_SKIP_PROPERTY(NN, Kind, Name)
#define NORWEL_SKIP_COLLECTION(NN, Collection, Item, Name)

// Each property row becomes one stored field, value-initialized so a getter called before any
// setter returns the kind's default.
#define NORWEL_PROPERTY_MEMBER(NN, Kind, Name) Property<Kinds::Kind>::Stored m_##Name{};
#define NORWEL_COLLECTION_MEMBER(NN, Collection, Item, Name)                                       \
    ObjectPtr<CollectionObject<Collection>> m_##Name;

// Getters and setters leave all checking and copying to Property<Kind>. For example, the tests see
// E_POINTER from a setter given a null object, while the stored value is kept.
#define NORWEL_PROPERTY_METHODS(NN, Kind, Name)                                                    \
    HRESULT get_##Name(Kinds::Kind* value) override {                                              \
        return ServerCall({kName, u"get_" #Name},                                                  \
                          [&] { return Property<Kinds::Kind>::Get(m_##Name, value); });            \
    }                                                                                              \
    HRESULT put_##Name(Kinds::Kind value) override {                                               \
        return ServerCall({kName, u"put_" #Name},                                                  \
                          [&] { return Property<Kinds::Kind>::Put(m_##Name, value); });            \
    }
// Hands out the collection object created in FinalConstruct, so every call returns the same
// object.
#define NORWEL_COLLECTION_GETTER(NN, Collection, Item, Name)                                       \
    HRESULT get_##Name(Collection** value) override {                                              \
        return ServerCall({kName, u"get_" #Name}, [&] { return HandOut(m_##Name, value); });       \
    }

// Runs in FinalConstruct and stops at the first collection that cannot be created, returning that
// failure.
#define NORWEL_COLLECTION_CREATE(NN, Collection, Item, Name)                                       \
    if (FAILED(hr = MakeObject(m_##Name))) return hr;
// Plain values are assigned. Collections instead get a deep copy of their elements into the
// collection object they already have, so they keep their identity.
#define NORWEL_PROPERTY_COPY(NN, Kind, Name) m_##Name = other.m_##Name;
#define NORWEL_COLLECTION_COPY(NN, Collection, Item, Name)                                         \
    if (FAILED(hr = m_##Name->CopyContentsFrom(*other.m_##Name))) return hr;
// The unqualified swap, with std::swap brought in, lets a stored kind use its own swap if it has
// one.
#define NORWEL_PROPERTY_SWAP(NN, Kind, Name) swap(m_##Name, other.m_##Name);
// Swaps the element lists, not the collection objects, so pointers handed out earlier keep
// referring to this object's collections.
#define NORWEL_COLLECTION_SWAP(NN, Collection, Item, Name) m_##Name->SwapContents(*other.m_##Name);

// A class serving Interface with the properties of BaseTable and Table; the
// remaining arguments are the interfaces QueryInterface answers.
#define NORWEL_PROPERTY_CLASS(Class, Interface, BaseTable, Table, ...)                             \
    class Class : public ObjectRoot, public ATL::IDispatchImpl<Interface> {                        \
    public:                                                                                        \
        using ComInterfaces = ATL::InterfaceList<__VA_ARGS__>;                                     \
        static constexpr const char16_t* kName = kInterfaceName<Interface>;                        \
                                                                                                   \
        HRESULT FinalConstruct() {                                                                 \
            HRESULT hr = S_OK;                                                                     \
            BaseTable(NORWEL_SKIP_PROPERTY, NORWEL_COLLECTION_CREATE)                              \
                Table(NORWEL_SKIP_PROPERTY, NORWEL_COLLECTION_CREATE) return hr;                   \
        }                                                                                          \
        BaseTable(NORWEL_PROPERTY_METHODS, NORWEL_COLLECTION_GETTER)                               \
            Table(NORWEL_PROPERTY_METHODS, NORWEL_COLLECTION_GETTER)                               \
                                                                                                   \
            /* Deep copy; meant for a new object, which is dropped when this fails. */             \
            HRESULT CopyContentsFrom(const Class& other) {                                         \
            HRESULT hr = S_OK;                                                                     \
            BaseTable(NORWEL_PROPERTY_COPY, NORWEL_COLLECTION_COPY)                                \
                Table(NORWEL_PROPERTY_COPY, NORWEL_COLLECTION_COPY) return hr;                     \
        }                                                                                          \
        void SwapContents(Class& other) noexcept {                                                 \
            using std::swap;                                                                       \
            BaseTable(NORWEL_PROPERTY_SWAP, NORWEL_COLLECTION_SWAP)                                \
                Table(NORWEL_PROPERTY_SWAP, NORWEL_COLLECTION_SWAP)                                \
        }                                                                                          \
                                                                                                   \
    private:                                                                                       \
        BaseTable(NORWEL_PROPERTY_MEMBER, NORWEL_COLLECTION_MEMBER)                                \
            Table(NORWEL_PROPERTY_MEMBER, NORWEL_COLLECTION_MEMBER)                                \
    };                                                                                             \
    template <>                                                                                    \
    struct ObjectOf<Interface> {                                                                   \
        using type = Class;                                                                        \
    };

// A section answers only its own interface and IDispatch.
#define NORWEL_SECTION_CLASS(Class, Interface, Table)                                              \
    NORWEL_PROPERTY_CLASS(Class, Interface, NORWEL_NO_PROPERTIES, Table, Interface, IDispatch)
// A detector also carries the shared NORWEL_DETECTOR_PROPERTIES rows and answers IDetector. This
// lets an element taken from IDetectors reach the same fields through either interface.
#define NORWEL_DETECTOR_CLASS(Class, Interface, Table)                                             \
    NORWEL_PROPERTY_CLASS(Class, Interface, NORWEL_DETECTOR_PROPERTIES, Table, Interface,          \
                          IDetector, IDispatch)

// Each line defines one server class and its ObjectOf specialization. Element classes appear
// before the sections whose collections hold them, so ObjectOfT finds them.
NORWEL_SECTION_CLASS(IdentificationObject, IIdentification, NORWEL_IDENTIFICATION_PROPERTIES)
NORWEL_SECTION_CLASS(InstrumentObject, IInstrument, NORWEL_INSTRUMENT_PROPERTIES)
NORWEL_SECTION_CLASS(AcquisitionObject, IAcquisition, NORWEL_ACQUISITION_PROPERTIES)
NORWEL_SECTION_CLASS(OpticsItemObject, IOpticsItem, NORWEL_OPTICS_ITEM_PROPERTIES)
NORWEL_SECTION_CLASS(OpticsObject, IOptics, NORWEL_OPTICS_PROPERTIES)
NORWEL_SECTION_CLASS(AuxiliarySettingsAObject, IAuxiliarySettingsA,
                     NORWEL_AUXILIARY_SETTINGS_A_PROPERTIES)
NORWEL_SECTION_CLASS(StageObject, IStage, NORWEL_STAGE_PROPERTIES)
NORWEL_SECTION_CLASS(ScanObject, IScan, NORWEL_SCAN_PROPERTIES)
NORWEL_SECTION_CLASS(AuxiliarySettingsBObject, IAuxiliarySettingsB,
                     NORWEL_AUXILIARY_SETTINGS_B_PROPERTIES)
NORWEL_SECTION_CLASS(ResultDescriptionObject, IResultDescription,
                     NORWEL_RESULT_DESCRIPTION_PROPERTIES)
NORWEL_SECTION_CLASS(SampleObject, ISample, NORWEL_SAMPLE_PROPERTIES)
NORWEL_SECTION_CLASS(ImagingDetectorItemObject, IImagingDetectorItem,
                     NORWEL_IMAGING_DETECTOR_ITEM_PROPERTIES)
NORWEL_SECTION_CLASS(GasInjectionSystemItemObject, IGasInjectionSystemItem,
                     NORWEL_GAS_INJECTION_SYSTEM_ITEM_PROPERTIES)
NORWEL_SECTION_CLASS(GasInjectionSystemObject, IGasInjectionSystem,
                     NORWEL_GAS_INJECTION_SYSTEM_PROPERTIES)
NORWEL_DETECTOR_CLASS(ScanningDetectorObject, IScanningDetector,
                      NORWEL_SCANNING_DETECTOR_PROPERTIES)
NORWEL_DETECTOR_CLASS(AnalyticalDetectorObject, IAnalyticalDetector,
                      NORWEL_ANALYTICAL_DETECTOR_PROPERTIES)
NORWEL_DETECTOR_CLASS(ImagingDetectorObject, IImagingDetector, NORWEL_IMAGING_DETECTOR_PROPERTIES)

template <>
struct ObjectOf<IGasInjectionSystems> {
    using type = CollectionObject<IGasInjectionSystems>;
};

// Detectors of the three kinds, in the order they were added.
class DetectorsObject
    : public ListObject<
          IDetectors, IDetector,
          std::variant<ObjectPtr<ScanningDetectorObject>, ObjectPtr<AnalyticalDetectorObject>,
                       ObjectPtr<ImagingDetectorObject>>> {
public:
    // All three adders append to the same list, so get_Item indices follow the order of calls
    // across kinds.
    HRESULT AddScanningDetector(IScanningDetector** detector) override {
        return ServerCall({kName, u"AddScanningDetector"},
                          [&] { return Append<ScanningDetectorObject>(detector); });
    }
    HRESULT AddAnalyticalDetector(IAnalyticalDetector** detector) override {
        return ServerCall({kName, u"AddAnalyticalDetector"},
                          [&] { return Append<AnalyticalDetectorObject>(detector); });
    }
    HRESULT AddImagingDetector(IImagingDetector** detector) override {
        return ServerCall({kName, u"AddImagingDetector"},
                          [&] { return Append<ImagingDetectorObject>(detector); });
    }
};
template <>
struct ObjectOf<IDetectors> {
    using type = DetectorsObject;
};

// Declared type of a custom property by its value's VARIANT type.
int DeclaredType(VARTYPE vt) noexcept {
    // Maps the VARIANT type to a declared type. Every signed and unsigned integer width is
    // Integer, and both float widths are Real. Anything not listed, such as VT_EMPTY, arrays or
    // by-reference types, is Other; Assign never passes a by-reference type because VariantCopyInd
    // removes VT_BYREF first.
    switch (vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        return NorwelMetadataLib::CustomPropertyInteger;
    case VT_R4:
    case VT_R8:
        return NorwelMetadataLib::CustomPropertyReal;
    case VT_BSTR:
        return NorwelMetadataLib::CustomPropertyText;
    case VT_DATE:
        return NorwelMetadataLib::CustomPropertyDate;
    case VT_BOOL:
        return NorwelMetadataLib::CustomPropertyBoolean;
    default:
        return NorwelMetadataLib::CustomPropertyOther;
    }
}

// One custom property: key, value and declared type.
class CustomPropertyObject : public ObjectRoot, public ATL::IDispatchImpl<ICustomProperty> {
public:
    using ComInterfaces = ATL::InterfaceList<ICustomProperty, IDispatch>;
    static constexpr const char16_t* kName = kInterfaceName<ICustomProperty>;

    HRESULT get_Key(BSTR* key) override {
        return ServerCall({kName, u"get_Key"}, [&] { return Property<BSTR>::Get(key_, key); });
    }
    HRESULT get_Value(VARIANT* value) override {
        return ServerCall({kName, u"get_Value"}, [&] { return CopyValueTo(value); });
    }
    HRESULT put_Value(VARIANT value) override {
        return ServerCall({kName, u"put_Value"}, [&] { return Assign(value); });
    }
    HRESULT get_Type(int* type) override {
        return ServerCall({kName, u"get_Type"}, [&] {
            if (type == nullptr) return Refuse(E_POINTER, kNullPointer);
            *type = type_;
            return S_OK;
        });
    }
    HRESULT put_Type(int type) override {
        return ServerCall({kName, u"put_Type"}, [&] {
            // Any int is stored as given, and the next Assign replaces it with the type derived
            // from the new value.
            type_ = type;
            return S_OK;
        });
    }

    // The view points into key_, which stays unchanged for the entry's whole life because SetKey
    // is only called while the entry is being created.
    std::u16string_view Key() const noexcept { return key_.units; }
    HRESULT SetKey(BSTR key) { return Property<BSTR>::Put(key_, key); }

    // A copy of value (through references) with the declared type of its VARIANT type.
    HRESULT Assign(const VARIANT& value) {
        // The copy is made into a local first, so a failing copy leaves value_ and type_
        // untouched.
        VARIANT copy;
        VariantInit(&copy);
        // VariantCopyInd follows a VT_BYREF value to what it points at. A later change to the
        // caller's variable therefore does not reach the stored value.
        const HRESULT hr = VariantCopyInd(&copy, &value);
        if (FAILED(hr)) return Refuse(hr, u"cannot copy the value");
        // Frees the old value. The raw assignment then hands ownership of the copy to value_
        // without a second copy or an extra free.
        value_.Clear();
        static_cast<VARIANT&>(value_) = copy;
        type_ = DeclaredType(copy.vt);
        return S_OK;
    }
    // *value is overwritten, not cleared: it is an out-parameter.
    HRESULT CopyValueTo(VARIANT* value) const {
        if (value == nullptr) return Refuse(E_POINTER, kNullPointer);
        // VariantCopy clears its destination first, so the destination is initialized here rather
        // than letting it clear whatever the caller's memory held.
        VariantInit(value);
        const HRESULT hr = VariantCopy(value, &value_);
        if (FAILED(hr)) return Refuse(hr, u"cannot copy the value");
        return S_OK;
    }
    HRESULT CopyContentsFrom(const CustomPropertyObject& other) {
        // key_ and type_ are assigned before the value copy, so a failed copy still leaves key and
        // type set. Callers drop the object on failure.
        key_ = other.key_;
        type_ = other.type_;
        const HRESULT hr = VariantCopy(&value_, &other.value_);
        return FAILED(hr) ? Refuse(hr, u"cannot copy the value") : S_OK;
    }

private:
    // The key text, set once at creation; byKey_ in CustomPropertiesObject views it.
    StoredText key_;
    ATL::CComVariant value_;
    // Other until the first Assign sets the type from a value.
    int type_ = NorwelMetadataLib::CustomPropertyOther;
};
template <>
struct ObjectOf<ICustomProperty> {
    using type = CustomPropertyObject;
};

// The custom properties of a root, in the order their keys were first set.
class CustomPropertiesObject
    : public ListObject<ICustomProperties, ICustomProperty, ObjectPtr<CustomPropertyObject>> {
public:
    // *value is initialized before the lookup, so a missing key returns TYPE_E_ELEMENTNOTFOUND
    // with *value left as VT_EMPTY.
    HRESULT GetValue(BSTR key, VARIANT* value) override {
        return ServerCall({kName, u"GetValue"}, [&] {
            if (value == nullptr) return Refuse(E_POINTER, kNullPointer);
            VariantInit(value);
            const Entry* entry = Find(key);
            if (entry == nullptr) return Missing(key);
            return (*entry)->CopyValueTo(value);
        });
    }
    HRESULT SetValue(BSTR key, VARIANT value, ICustomProperty** entry) override {
        return ServerCall({kName, u"SetValue"}, [&] {
            if (entry == nullptr) return Refuse(E_POINTER, kNullPointer);
            *entry = nullptr;
            // An existing key keeps its object and its position, and only the value (and with it
            // the type) changes. The caller gets the same entry back.
            if (const Entry* existing = Find(key)) {
                const HRESULT hr = (*existing)->Assign(value);
                return FAILED(hr) ? hr : HandOut(*existing, entry);
            }
            // A new key becomes a new last element, created with its key and value before it joins
            // the list.
            const HRESULT hr =
                Append<CustomPropertyObject>(entry, [&](CustomPropertyObject& created) {
                    const HRESULT hr = created.SetKey(key);
                    return FAILED(hr) ? hr : created.Assign(value);
                });
            if (FAILED(hr)) return hr;
            // Indexing the new element can throw bad_alloc from the map. The element is then
            // removed again and the caller's reference is released, so the list and index stay in
            // step before the exception continues outward.
            try {
                Index(items_.size() - 1);
            } catch (const std::bad_alloc&) {
                // Not added after all.
                items_.pop_back();
                (*entry)->Release();
                *entry = nullptr;
                throw;
            }
            return hr;
        });
    }
    // A missing key is not an error here: the result is S_OK with *entry null.
    HRESULT FindItem(BSTR key, ICustomProperty** entry) override {
        return ServerCall({kName, u"FindItem"}, [&] {
            if (entry == nullptr) return Refuse(E_POINTER, kNullPointer);
            *entry = nullptr;
            const Entry* found = Find(key);
            return found == nullptr ? S_OK : HandOut(*found, entry);
        });
    }

    // The copied entries hold their own key text, so the index is rebuilt to view the copies.
    // Views into other's keys would dangle once other changes or goes away.
    HRESULT CopyContentsFrom(const CustomPropertiesObject& other) {
        const HRESULT hr = ListObject::CopyContentsFrom(other);
        if (FAILED(hr)) return hr;
        byKey_.clear();
        for (std::size_t i = 0; i < items_.size(); ++i) Index(i);
        return S_OK;
    }
    // The index views the keys of entry objects, and those objects move together with the list, so
    // swapping both keeps every view valid.
    void SwapContents(CustomPropertiesObject& other) noexcept {
        ListObject::SwapContents(other);
        byKey_.swap(other.byKey_);
    }

private:
    using Entry = ObjectPtr<CustomPropertyObject>;

    // The keys, each viewing the text its entry holds, which no call changes.
    void Index(std::size_t at) { byKey_.emplace(items_[at]->Key(), at); }
    // A null BSTR is treated as the empty key, since SysStringLen of null is 0. The length comes
    // from SysStringLen, not from a terminator, so a key with an embedded nul differs from its
    // prefix.
    const Entry* Find(BSTR key) const noexcept {
        const auto found =
            byKey_.find(std::u16string_view(key == nullptr ? u"" : key, SysStringLen(key)));
        return found == byKey_.end() ? nullptr : &items_[found->second];
    }
    // Key view to position in items_. Each key appears at most once, because SetValue only appends
    // when Find fails.
    std::map<std::u16string_view, std::size_t> byKey_;
    // The refusal text contains the key in full, with the same null and embedded-nul handling as
    // Find.
    static HRESULT Missing(BSTR key) {
        std::u16string reason = u"no custom property \"";
        reason.append(key == nullptr ? u"" : key, SysStringLen(key));
        reason += u"\"";
        return Refuse(TYPE_E_ELEMENTNOTFOUND, reason);
    }
};
template <>
struct ObjectOf<ICustomProperties> {
    using type = CustomPropertiesObject;
};

// The root's parts come from NORWEL_METADATA_PARTS, one row per part, each expanded once per pass
// by these macros.
#define NORWEL_PART_MEMBER(Interface, Name) ObjectPtr<ObjectOfT<Interface>> m_##Name;
#define NORWEL_PART_CREATE(Interface, Name)                                                        \
    if (FAILED(hr = MakeObject(m_##Name))) return hr;
// Each getter hands out the part created in FinalConstruct, so a root always returns the same part
// object.
#define NORWEL_PART_GETTER(Interface, Name)                                                        \
    HRESULT get_##Name(Interface** value) override {                                               \
        return ServerCall({kName, u"get_" #Name}, [&] { return HandOut(m_##Name, value); });       \
    }
// Copies into the existing part and stops at the first failure.
#define NORWEL_PART_COPY(Interface, Name)                                                          \
    if (FAILED(hr = m_##Name->CopyContentsFrom(*other.m_##Name))) return hr;
#define NORWEL_PART_SWAP(Interface, Name) m_##Name->SwapContents(*other.m_##Name);

// The root: one object per part for its whole life.
class MetadataObject : public ObjectRoot, public ATL::IDispatchImpl<IMetadata> {
public:
    using ComInterfaces = ATL::InterfaceList<IMetadata, IDispatch>;
    static constexpr const char16_t* kName = kInterfaceName<IMetadata>;

    // Creates every part up front and stops with the first creation failure.
    HRESULT FinalConstruct() {
        HRESULT hr = S_OK;
        NORWEL_METADATA_PARTS(NORWEL_PART_CREATE)
        return hr;
    }

    // Copies into a new root first, so a failure leaves this one unchanged.
    HRESULT CopyFrom(IMetadata* source) override {
        return ServerCall({kName, u"CopyFrom"}, [&] {
            if (source == nullptr) return Refuse(E_POINTER, kNullPointer);
            // dynamic_cast finds this server's class behind the interface pointer. Any other
            // implementation of IMetadata yields null and is refused without any of its methods
            // being called.
            const auto* from = dynamic_cast<const MetadataObject*>(source);
            if (from == nullptr)
                return Refuse(E_INVALIDARG, u"the source is not a root of this server");
            // The copy goes into a fresh root and is swapped in only if it is complete. Copying a
            // root from itself therefore works too: the fresh root gets the content, and the swap
            // puts it back.
            ObjectPtr<MetadataObject> copy;
            HRESULT hr = MakeObject(copy);
            if (SUCCEEDED(hr)) hr = copy->CopyContentsFrom(*from);
            if (FAILED(hr)) return hr;
            // Swaps contents part by part, so the part objects handed out earlier stay the same
            // and show the copied content.
            SwapContents(*copy);
            return S_OK;
        });
    }
    NORWEL_METADATA_PARTS(NORWEL_PART_GETTER)

private:
    // Private: reached only from CopyFrom, which calls it on a fresh root.
    HRESULT CopyContentsFrom(const MetadataObject& other) {
        HRESULT hr = S_OK;
        NORWEL_METADATA_PARTS(NORWEL_PART_COPY)
        return hr;
    }
    // Cannot fail, which is what lets CopyFrom change this root only once the copy has fully
    // succeeded.
    void SwapContents(MetadataObject& other) noexcept {NORWEL_METADATA_PARTS(NORWEL_PART_SWAP)}

    NORWEL_METADATA_PARTS(NORWEL_PART_MEMBER)
};

// Registers the root under CLSID_Metadata. The tests create roots through this class ID, and every
// other object here is reached from a root.
const ComClassRegistration MetadataRegistration{CLSID_Metadata,
                                                &CreateForClassTable<MetadataObject>};

}  // namespace
}  // namespace NorwelMetadataServers::detail
