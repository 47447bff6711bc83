#pragma once
// The maker's metadata server: the root `IMetadata`, its ten sections, the
// detectors, the gas injection systems, their collections and the custom-property
// container.  The sections' properties come from metadata_properties.h: property
// NN is get_Name(Kind*) followed by put_Name(Kind); a collection property is
// get_Name(Collection**) alone.  All names are also visible outside the namespace.
//
// Collections: get_Count(int*), get_Item(unsigned index, Item**) and Add(Item**),
// which appends a new element and hands it out; the element stays in the
// collection, so setting its properties changes the root.  Getters of value and
// optional-value properties hand out new objects holding a copy; setters copy
// what they are given (a null object is E_POINTER).

#include "platform/com/com.h"
#include "platform/norwel_metadata/metadata_properties.h"
#include "platform/norwel_metadata/norwel_com_types_lib.h"

namespace NorwelMetadataLib {

// The COM types of the property kinds of metadata_properties.h.
namespace PropertyKinds {
using Text = BSTR;
using Guid = GUID;
using Date = DATE;
using Real = double;
using Int = int;
using Vector3D = IFloatVector3D*;
using Size2DInt = ISize2DInt*;
using RectangleInt = IRectangleInt*;
using OptText = IOptionalString*;
using OptInt = IOptionalInt*;
using OptReal = IOptionalFloat*;
using OptBool = IOptionalBool*;
using OptDate = IOptionalDate*;
using OptGuid = IOptionalGuid*;
using OptVector2D = IOptionalFloatVector2D*;
using OptRangeFloat = IOptionalRangeFloat*;
using OptSize2DFloat = IOptionalSize2DFloat*;
using OptRectangleFloat = IOptionalRectangleFloat*;
using OptMatrix2D = IOptionalTransformationMatrix2D*;
}  // namespace PropertyKinds

#define NORWEL_PROPERTY_METHODS(NN, Kind, Name)                                                    \
    virtual HRESULT get_##Name(::NorwelMetadataLib::PropertyKinds::Kind* value) = 0;               \
    virtual HRESULT put_##Name(::NorwelMetadataLib::PropertyKinds::Kind value) = 0;
#define NORWEL_COLLECTION_METHOD(NN, Collection, Item, Name)                                       \
    virtual HRESULT get_##Name(Collection** value) = 0;

// An interface whose properties come from a table.
#define NORWEL_DECLARE_PROPERTY_INTERFACE(Name, Base, Table, iid)                                  \
    struct Name : Base {                                                                           \
        NORWEL_INTERFACE_ID(Name, iid);                                                            \
        Table(NORWEL_PROPERTY_METHODS, NORWEL_COLLECTION_METHOD) protected : ~Name() = default;    \
    };                                                                                             \
    inline constexpr IID IID_##Name = Name::IID_;

// A collection of one element interface.
#define NORWEL_DECLARE_COLLECTION_INTERFACE(Name, Item, iid)                                       \
    struct Name : IDispatch {                                                                      \
        NORWEL_INTERFACE_ID(Name, iid);                                                            \
        using ItemType = Item;                                                                     \
        virtual HRESULT get_Count(int* count) = 0;                                                 \
        virtual HRESULT get_Item(unsigned int index, Item** item) = 0;                             \
        virtual HRESULT Add(Item** item) = 0;                                                      \
                                                                                                   \
    protected:                                                                                     \
        ~Name() = default;                                                                         \
    };                                                                                             \
    inline constexpr IID IID_##Name = Name::IID_;

// One entry of the custom-property container.  Type is the declared type: set from
// the value's VARIANT type by SetValue and put_Value (CustomPropertyType), and
// changeable by put_Type.
struct ICustomProperty : IDispatch {
    NORWEL_INTERFACE_ID(ICustomProperty, "C0B3CA22-4E02-4763-BA37-BDA25CA0B7A0");
    virtual HRESULT get_Key(BSTR* key) = 0;
    virtual HRESULT get_Value(VARIANT* value) = 0;  // *value is overwritten, not cleared
    virtual HRESULT put_Value(VARIANT value) = 0;   // copied
    virtual HRESULT get_Type(int* type) = 0;
    virtual HRESULT put_Type(int type) = 0;

protected:
    ~ICustomProperty() = default;
};
inline constexpr IID IID_ICustomProperty = ICustomProperty::IID_;

// Declared types of custom-property entries.
enum CustomPropertyType : int {
    CustomPropertyOther = 0,    // any VARIANT type not below
    CustomPropertyInteger = 1,  // VT_I1 to VT_UI8, VT_INT, VT_UINT
    CustomPropertyReal = 2,     // VT_R4, VT_R8
    CustomPropertyText = 3,     // VT_BSTR
    CustomPropertyDate = 4,     // VT_DATE
    CustomPropertyBoolean = 5,  // VT_BOOL
};

// Keys are compared unit by unit over the whole BSTR; a null key is the empty key.
struct ICustomProperties : IDispatch {
    NORWEL_INTERFACE_ID(ICustomProperties, "331817C8-A424-47AC-9D1D-ECD8EB938086");
    virtual HRESULT get_Count(int* count) = 0;
    virtual HRESULT get_Item(unsigned int index, ICustomProperty** item) = 0;
    // A copy of the value under key; TYPE_E_ELEMENTNOTFOUND (with error
    // information) when there is none.  *value is overwritten, not cleared.
    virtual HRESULT GetValue(BSTR key, VARIANT* value) = 0;
    // Adds an entry or replaces the value (and declared type) of the existing one,
    // which keeps its place; hands out the entry.
    virtual HRESULT SetValue(BSTR key, VARIANT value, ICustomProperty** entry) = 0;
    // The entry under key, or S_OK with null when there is none.
    virtual HRESULT FindItem(BSTR key, ICustomProperty** entry) = 0;

protected:
    ~ICustomProperties() = default;
};
inline constexpr IID IID_ICustomProperties = ICustomProperties::IID_;

NORWEL_DECLARE_PROPERTY_INTERFACE(IIdentification, IDispatch, NORWEL_IDENTIFICATION_PROPERTIES,
                                  "9E44F2DF-F8AA-4093-B3AC-EB89FF10C1D6")
NORWEL_DECLARE_PROPERTY_INTERFACE(IInstrument, IDispatch, NORWEL_INSTRUMENT_PROPERTIES,
                                  "8D1E067A-F384-44F4-ADFF-0B75A569613D")
NORWEL_DECLARE_PROPERTY_INTERFACE(IAcquisition, IDispatch, NORWEL_ACQUISITION_PROPERTIES,
                                  "FE22386B-790F-4A1D-A94B-29D5F09D268B")
NORWEL_DECLARE_PROPERTY_INTERFACE(IOpticsItem, IDispatch, NORWEL_OPTICS_ITEM_PROPERTIES,
                                  "35E4A6E6-56EF-4E16-8C5A-45EC7D342312")
NORWEL_DECLARE_COLLECTION_INTERFACE(IOpticsItems, IOpticsItem,
                                    "5A723FE3-932F-4E70-8D65-5E161D1C4C22")
NORWEL_DECLARE_PROPERTY_INTERFACE(IOptics, IDispatch, NORWEL_OPTICS_PROPERTIES,
                                  "C4F82A78-58E1-4351-A35F-83D10DF77187")
NORWEL_DECLARE_PROPERTY_INTERFACE(IAuxiliarySettingsA, IDispatch,
                                  NORWEL_AUXILIARY_SETTINGS_A_PROPERTIES,
                                  "D3B13C07-4387-4455-A035-B42A48D16AAB")
NORWEL_DECLARE_PROPERTY_INTERFACE(IStage, IDispatch, NORWEL_STAGE_PROPERTIES,
                                  "BACE89C1-933E-48B2-B63C-FEBCA6BACDBA")
NORWEL_DECLARE_PROPERTY_INTERFACE(IScan, IDispatch, NORWEL_SCAN_PROPERTIES,
                                  "BDEBCE2F-A688-4EC5-ADC1-5FF3AD91B243")
NORWEL_DECLARE_PROPERTY_INTERFACE(IAuxiliarySettingsB, IDispatch,
                                  NORWEL_AUXILIARY_SETTINGS_B_PROPERTIES,
                                  "62378FA7-32FF-4A2F-B7A7-2D951C54B187")
NORWEL_DECLARE_PROPERTY_INTERFACE(IResultDescription, IDispatch,
                                  NORWEL_RESULT_DESCRIPTION_PROPERTIES,
                                  "2371EDB4-14BA-4A0C-9374-398C2E4500C9")
NORWEL_DECLARE_PROPERTY_INTERFACE(ISample, IDispatch, NORWEL_SAMPLE_PROPERTIES,
                                  "AB9A29E0-4107-4908-97EE-C39FD4017917")

NORWEL_DECLARE_PROPERTY_INTERFACE(IImagingDetectorItem, IDispatch,
                                  NORWEL_IMAGING_DETECTOR_ITEM_PROPERTIES,
                                  "E9990B1E-708F-4452-A975-515082580A9F")
NORWEL_DECLARE_COLLECTION_INTERFACE(IImagingDetectorItems, IImagingDetectorItem,
                                    "C5CC5F2D-CE96-4C64-9338-09F606EB81C4")

// The detector kinds extend IDetector: their properties 05 on follow its 01 to 04.
// A detector answers QueryInterface for IDetector and for its own kind only.
NORWEL_DECLARE_PROPERTY_INTERFACE(IDetector, IDispatch, NORWEL_DETECTOR_PROPERTIES,
                                  "67453EF7-1DD1-44EF-98EB-CFCD0C5DC886")
NORWEL_DECLARE_PROPERTY_INTERFACE(IScanningDetector, IDetector, NORWEL_SCANNING_DETECTOR_PROPERTIES,
                                  "503751EE-A18D-4D73-B758-18AB8F2AFF24")
NORWEL_DECLARE_PROPERTY_INTERFACE(IAnalyticalDetector, IDetector,
                                  NORWEL_ANALYTICAL_DETECTOR_PROPERTIES,
                                  "DB468B37-9800-45B4-B88B-43F76AA140FD")
NORWEL_DECLARE_PROPERTY_INTERFACE(IImagingDetector, IDetector, NORWEL_IMAGING_DETECTOR_PROPERTIES,
                                  "E25C5858-2F28-45CE-A608-22C5F0989098")

struct IDetectors : IDispatch {
    NORWEL_INTERFACE_ID(IDetectors, "C437FBE5-5FF8-4263-A31C-ED8E9C379A42");
    using ItemType = IDetector;
    virtual HRESULT get_Count(int* count) = 0;
    virtual HRESULT get_Item(unsigned int index, IDetector** item) = 0;
    virtual HRESULT AddScanningDetector(IScanningDetector** detector) = 0;
    virtual HRESULT AddAnalyticalDetector(IAnalyticalDetector** detector) = 0;
    virtual HRESULT AddImagingDetector(IImagingDetector** detector) = 0;

protected:
    ~IDetectors() = default;
};
inline constexpr IID IID_IDetectors = IDetectors::IID_;

NORWEL_DECLARE_PROPERTY_INTERFACE(IGasInjectionSystemItem, IDispatch,
                                  NORWEL_GAS_INJECTION_SYSTEM_ITEM_PROPERTIES,
                                  "B5A4FD8F-9AD3-4205-AD90-CB27E84195AA")
NORWEL_DECLARE_COLLECTION_INTERFACE(IGasInjectionSystemItems, IGasInjectionSystemItem,
                                    "2A60B2E5-E5A8-400C-A41F-C6D5007025F9")
NORWEL_DECLARE_PROPERTY_INTERFACE(IGasInjectionSystem, IDispatch,
                                  NORWEL_GAS_INJECTION_SYSTEM_PROPERTIES,
                                  "80546D33-30F1-44D0-A5E3-6A7F9CBD44F1")
NORWEL_DECLARE_COLLECTION_INTERFACE(IGasInjectionSystems, IGasInjectionSystem,
                                    "FBCEE4CB-B894-418A-A9A8-E1807F7AD422")

// The root's getters, in interface order: M(Interface, Name).
#define NORWEL_METADATA_PARTS(M)                                                                   \
    M(ICustomProperties, CustomProperties)                                                         \
    M(IIdentification, Identification)                                                             \
    M(IInstrument, Instrument)                                                                     \
    M(IAcquisition, Acquisition)                                                                   \
    M(IOptics, Optics)                                                                             \
    M(IAuxiliarySettingsA, AuxiliarySettingsA)                                                     \
    M(IStage, Stage)                                                                               \
    M(IScan, Scan)                                                                                 \
    M(IAuxiliarySettingsB, AuxiliarySettingsB)                                                     \
    M(IResultDescription, ResultDescription)                                                       \
    M(IDetectors, Detectors)                                                                       \
    M(ISample, Sample)                                                                             \
    M(IGasInjectionSystems, GasInjectionSystems)

#define NORWEL_METADATA_PART_GETTER(Interface, Name)                                               \
    virtual HRESULT get_##Name(Interface** value) = 0;

// The root.  Each getter hands out the root's own part (the same object every time).
struct IMetadata : IDispatch {
    NORWEL_INTERFACE_ID(IMetadata, "91D5C340-AFFE-4350-91D1-CA88F034E1D1");
    // Replaces this root's whole content by a deep copy of source's; the parts keep
    // their identity.  E_INVALIDARG for a root of another server.
    virtual HRESULT CopyFrom(IMetadata* source) = 0;
    NORWEL_METADATA_PARTS(NORWEL_METADATA_PART_GETTER)

protected:
    ~IMetadata() = default;
};
inline constexpr IID IID_IMetadata = IMetadata::IID_;
inline constexpr CLSID CLSID_Metadata = MakeGuid("105B0615-F011-41C2-8E1F-80F9C4AC392C");

#undef NORWEL_METADATA_PART_GETTER
#undef NORWEL_DECLARE_COLLECTION_INTERFACE
#undef NORWEL_DECLARE_PROPERTY_INTERFACE
#undef NORWEL_COLLECTION_METHOD
#undef NORWEL_PROPERTY_METHODS

}  // namespace NorwelMetadataLib

// Every interface of the metadata server with its IID, e.g. IMetadata and IID_IMetadata.
#define NORWEL_METADATA_INTERFACES(X)                                                              \
    X(ICustomProperty)                                                                             \
    X(ICustomProperties)                                                                           \
    X(IIdentification)                                                                             \
    X(IInstrument)                                                                                 \
    X(IAcquisition)                                                                                \
    X(IOpticsItem)                                                                                 \
    X(IOpticsItems)                                                                                \
    X(IOptics)                                                                                     \
    X(IAuxiliarySettingsA)                                                                         \
    X(IStage)                                                                                      \
    X(IScan)                                                                                       \
    X(IAuxiliarySettingsB)                                                                         \
    X(IResultDescription)                                                                          \
    X(ISample)                                                                                     \
    X(IImagingDetectorItem)                                                                        \
    X(IImagingDetectorItems)                                                                       \
    X(IDetector)                                                                                   \
    X(IScanningDetector)                                                                           \
    X(IAnalyticalDetector)                                                                         \
    X(IImagingDetector)                                                                            \
    X(IDetectors)                                                                                  \
    X(IGasInjectionSystemItem)                                                                     \
    X(IGasInjectionSystemItems)                                                                    \
    X(IGasInjectionSystem)                                                                         \
    X(IGasInjectionSystems)                                                                        \
    X(IMetadata)

#define NORWEL_USING_METADATA_INTERFACE(I)                                                         \
    using NorwelMetadataLib::I;                                                                    \
    using NorwelMetadataLib::IID_##I;
NORWEL_METADATA_INTERFACES(NORWEL_USING_METADATA_INTERFACE)
#undef NORWEL_USING_METADATA_INTERFACE
using NorwelMetadataLib::CLSID_Metadata;
