// The interfaces' layout against the property lists the callers rely on: after the
// seven IUnknown/IDispatch slots, property NN takes a getter slot and a setter
// slot (a collection property a getter slot only), in order, with the COM type of
// its kind.  Slots are read from member-function pointers (Itanium C++ ABI: a
// virtual member's pointer holds 1 + its byte offset in the vtable).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/norwel_metadata/norwel_metadata_lib.h"

namespace {

// Reads a member-function pointer through its two-word Itanium representation (pointer,
// this-adjustment) and turns it into a vtable slot index. For a virtual member, the pointer is odd
// and equals 1 plus the byte offset. For example, byte offset 56 with 8-byte pointers gives 57,
// and (57 - 1) / 8 = 7, the first slot after IDispatch. Anything else yields -1, which never
// equals an expected slot.
template <class F>
std::ptrdiff_t Slot(F member) {
    struct Representation {
        std::uintptr_t pointer;
        std::ptrdiff_t adjustment;
    };
    // The memcpy below copies exactly the two words of Representation, so a member-pointer type of
    // any other size must not compile.
    static_assert(sizeof(F) == sizeof(Representation));
    Representation r;
    std::memcpy(&r, &member, sizeof r);
    // An even pointer is a plain function address, not a virtual member. A non-zero adjustment
    // means the member is reached through a shifted base. Neither gives a vtable slot, so both
    // report -1.
    if ((r.pointer & 1) == 0 || r.adjustment != 0) return -1;
    return static_cast<std::ptrdiff_t>((r.pointer - 1) / sizeof(void*));
}

// Three IUnknown methods plus four IDispatch methods, so the first method an interface declares
// sits at index 7.
constexpr std::ptrdiff_t kFirstSlot = 7;  // QueryInterface, AddRef, Release, four IDispatch methods

// Kind letters: plain T text, G GUID, D date, R real, I int or enumeration,
// V FloatVector3D, Z Size2DInt, Q RectangleInt, C collection (getter only);
// optional t text, i int, r real, b bool, d date, g GUID, v FloatVector2D,
// n RangeFloat, s Size2DFloat, q RectangleFloat, m TransformationMatrix2D.
template <class T>
constexpr char Letter() {
    // Maps a getter's parameter type to the letter used in the expected strings. DATE and double
    // are the same type, so a date comes out as 'R'. An unlisted type comes out as '?' so that a
    // wrong kind shows up as a mismatch.
    if constexpr (std::is_same_v<T, BSTR>)
        return 'T';
    else if constexpr (std::is_same_v<T, GUID>)
        return 'G';
    else if constexpr (std::is_same_v<T, double>)
        return 'R';  // DATE is a double too
    else if constexpr (std::is_same_v<T, int>)
        return 'I';
    else if constexpr (std::is_same_v<T, IFloatVector3D*>)
        return 'V';
    else if constexpr (std::is_same_v<T, ISize2DInt*>)
        return 'Z';
    else if constexpr (std::is_same_v<T, IRectangleInt*>)
        return 'Q';
    else if constexpr (std::is_same_v<T, IOptionalString*>)
        return 't';
    else if constexpr (std::is_same_v<T, IOptionalInt*>)
        return 'i';
    else if constexpr (std::is_same_v<T, IOptionalFloat*>)
        return 'r';
    else if constexpr (std::is_same_v<T, IOptionalBool*>)
        return 'b';
    else if constexpr (std::is_same_v<T, IOptionalDate*>)
        return 'd';
    else if constexpr (std::is_same_v<T, IOptionalGuid*>)
        return 'g';
    else if constexpr (std::is_same_v<T, IOptionalFloatVector2D*>)
        return 'v';
    else if constexpr (std::is_same_v<T, IOptionalRangeFloat*>)
        return 'n';
    else if constexpr (std::is_same_v<T, IOptionalSize2DFloat*>)
        return 's';
    else if constexpr (std::is_same_v<T, IOptionalRectangleFloat*>)
        return 'q';
    else if constexpr (std::is_same_v<T, IOptionalTransformationMatrix2D*>)
        return 'm';
    else
        return '?';
}

// One property as the interface actually declares it: the number taken from the table, the letter
// derived from the getter's parameter type, and the slots read from the member pointers.
struct Row {
    int number;
    std::string name;
    char letter;
    std::ptrdiff_t getter;
    std::ptrdiff_t setter;  // -1 for a collection
};

// T is deduced from both the getter and the setter. A table entry whose get_ and put_ disagree on
// the type therefore fails to compile instead of producing a row.
template <class C, class T>
Row PropertyRow(int number, const char* name, HRESULT (C::*get)(T*), HRESULT (C::*put)(T)) {
    return {number, name, Letter<T>(), Slot(get), Slot(put)};
}
// A collection getter takes only one slot. The letter is 'C' only when the pointee type has
// ItemType, as the collection interfaces and IDetectors define. Otherwise it is '?'.
template <class C, class Collection>
Row CollectionRow(int number, const char* name, HRESULT (C::*get)(Collection**)) {
    const bool isCollection = requires { typename Collection::ItemType; };
    return {number, name, isCollection ? 'C' : '?', Slot(get), -1};
}

// NN is two digits, and 08 or 09 would be an ill-formed octal literal. Pasting a 1 in front makes
// a decimal number instead: 08 becomes 108, and 108 - 100 gives 8.
#define NORWEL_PROPERTY_ROW(NN, Kind, Name)                                                        \
    PropertyRow(1##NN - 100, #Name, &I::get_##Name, &I::put_##Name),
#define NORWEL_COLLECTION_ROW(NN, Collection, Item, Name)                                          \
    CollectionRow(1##NN - 100, #Name, &I::get_##Name),
// firstNumber is 1 for most interfaces and 5 for the detector kinds, whose own tables start after
// IDetector's four properties.
struct Layout {
    const char* interface;
    std::vector<Row> rows;
    int firstNumber;
    std::string expected;  // one letter per property, from the callers' tables
};

std::vector<Layout> Layouts() {
#define NORWEL_LAYOUT(Interface, Table, first, letters)                                                                  \
    Layout {                                                                                                             \
#Interface, [] { using I = Interface; return std::vector<Row>{Table(NORWEL_PROPERTY_ROW, NORWEL_COLLECTION_ROW)}; }(), \
        first, letters \
    }
    // The trailing number comments mark which property numbers each string piece covers, so that a
    // letter can be located by its number.
    return {
        NORWEL_LAYOUT(IIdentification, NORWEL_IDENTIFICATION_PROPERTIES, 1, "TTGgtttdttttt"),
        NORWEL_LAYOUT(IInstrument, NORWEL_INSTRUMENT_PROPERTIES, 1, "ttttTTttT"),
        NORWEL_LAYOUT(IAcquisition, NORWEL_ACQUISITION_PROPERTIES, 1, "dDgTtT"),
        NORWEL_LAYOUT(IOptics, NORWEL_OPTICS_PROPERTIES, 1,
                      "rrrvvrri"             // 01-08
                      "rrrrrrrrrrrrrrrrrr"   // 09-26
                      "btrvvrrvvvbr"         // 27-38
                      "vvvvvrrrrrT"          // 39-49
                      "CITtIbTTIrrbrrrvr"),  // 50-66
        NORWEL_LAYOUT(IOpticsItem, NORWEL_OPTICS_ITEM_PROPERTIES, 1, "tITTriv"),
        NORWEL_LAYOUT(IAuxiliarySettingsA, NORWEL_AUXILIARY_SETTINGS_A_PROPERTIES, 1, "rrrrbrT"),
        NORWEL_LAYOUT(IStage, NORWEL_STAGE_PROPERTIES, 1, "Vrrrtrt"),
        NORWEL_LAYOUT(IScan, NORWEL_SCAN_PROPERTIES, 1, "rZqbriirrr"),
        NORWEL_LAYOUT(IAuxiliarySettingsB, NORWEL_AUXILIARY_SETTINGS_B_PROPERTIES, 1, "rTrrrrr"),
        NORWEL_LAYOUT(IResultDescription, NORWEL_RESULT_DESCRIPTION_PROPERTIES, 1,
                      "TTsittristtiivrti"  // 01-17
                      "rrrrrTirrrrr"       // 18-29
                      "trrmq"),            // 30-34
        NORWEL_LAYOUT(ISample, NORWEL_SAMPLE_PROPERTIES, 1, "gtttt"),
        NORWEL_LAYOUT(IDetector, NORWEL_DETECTOR_PROPERTIES, 1, "Ttbb"),
        NORWEL_LAYOUT(IScanningDetector, NORWEL_SCANNING_DETECTOR_PROPERTIES, 5, "rttrrrrrrrrrrn"),
        NORWEL_LAYOUT(IAnalyticalDetector, NORWEL_ANALYTICAL_DETECTOR_PROPERTIES, 5,
                      "rrrrrrrrrrsIrr"),
        NORWEL_LAYOUT(IImagingDetector, NORWEL_IMAGING_DETECTOR_PROPERTIES, 5, "TrZQRrrrCIvr"),
        NORWEL_LAYOUT(IImagingDetectorItem, NORWEL_IMAGING_DETECTOR_ITEM_PROPERTIES, 1, "TT"),
        NORWEL_LAYOUT(IGasInjectionSystem, NORWEL_GAS_INJECTION_SYSTEM_PROPERTIES, 1, "itbbIrC"),
        NORWEL_LAYOUT(IGasInjectionSystemItem, NORWEL_GAS_INJECTION_SYSTEM_ITEM_PROPERTIES, 1,
                      "rT"),
    };
#undef NORWEL_LAYOUT
}

// A single slot counter walks each interface. Each row's getter must take the next slot, and a
// non-collection's setter the one after. For example, IDetector's "Ttbb" fills slots 7 to 14, so
// IScanningDetector's property 05 must start at 15.
TEST(PropertyTableTest, PropertiesSitWhereTheCallersExpectThem) {
    for (const Layout& layout : Layouts()) {
        SCOPED_TRACE(layout.interface);
        // ASSERT ends the whole test on a count mismatch, because indexing expected with k would
        // otherwise run past its end.
        ASSERT_EQ(layout.rows.size(), layout.expected.size());
        // The detector kinds continue after the four base properties (8 slots).
        std::ptrdiff_t slot = kFirstSlot + (layout.firstNumber == 5 ? 8 : 0);
        for (std::size_t k = 0; k < layout.rows.size(); ++k) {
            const Row& row = layout.rows[k];
            SCOPED_TRACE(row.name);
            EXPECT_EQ(row.number, layout.firstNumber + static_cast<int>(k));
            // Letter cannot tell DATE from double, so an expected 'D' is checked as 'R'. Only the
            // setter and getter slots still distinguish it.
            const char expected = layout.expected[k] == 'D' ? 'R' : layout.expected[k];
            EXPECT_EQ(row.letter, expected);
            EXPECT_EQ(row.getter, slot++);
            // Collections have no setter, so the counter advances once. Their recorded setter of
            // -1 is never compared.
            if (row.letter != 'C') {
                EXPECT_EQ(row.setter, slot++);
            }
        }
    }
}

// CopyFrom must sit at slot 7, and the thirteen part getters must fill slots 8 to 20 in the order
// of NORWEL_METADATA_PARTS.
TEST(PropertyTableTest, RootOffersCopyFromThenItsPartsInOrder) {
    EXPECT_EQ(Slot(&IMetadata::CopyFrom), kFirstSlot);
    const std::ptrdiff_t parts[] = {
        Slot(&IMetadata::get_CustomProperties),
        Slot(&IMetadata::get_Identification),
        Slot(&IMetadata::get_Instrument),
        Slot(&IMetadata::get_Acquisition),
        Slot(&IMetadata::get_Optics),
        Slot(&IMetadata::get_AuxiliarySettingsA),
        Slot(&IMetadata::get_Stage),
        Slot(&IMetadata::get_Scan),
        Slot(&IMetadata::get_AuxiliarySettingsB),
        Slot(&IMetadata::get_ResultDescription),
        Slot(&IMetadata::get_Detectors),
        Slot(&IMetadata::get_Sample),
        Slot(&IMetadata::get_GasInjectionSystems),
    };
    // The streamed k names which part is out of place when a check fails.
    for (std::size_t k = 0; k < std::size(parts); ++k)
        EXPECT_EQ(parts[k], kFirstSlot + 1 + static_cast<std::ptrdiff_t>(k)) << k;
}

TEST(PropertyTableTest, OptionalValuesAndValueObjectsHaveTheirShapes) {
    // get_HasValue, get_Value, put_Value, with the value types callers pass.
    EXPECT_EQ(Slot(&IOptionalRangeFloat::get_HasValue), 7);
    // Every optional-value interface is expected to follow this three-method shape. Only
    // IOptionalRangeFloat's slots are checked here, while the others are checked through ValueType
    // alone.
    EXPECT_EQ(Slot(&IOptionalRangeFloat::get_Value), 8);
    EXPECT_EQ(Slot(&IOptionalRangeFloat::put_Value), 9);
    // ValueType must match what callers pass to the optional values' get_Value and put_Value. A
    // changed ValueType stops compilation rather than failing at run time.
    static_assert(std::is_same_v<IOptionalBool::ValueType, VARIANT_BOOL>);
    static_assert(std::is_same_v<IOptionalInt::ValueType, int>);
    static_assert(std::is_same_v<IOptionalFloat::ValueType, double>);
    static_assert(std::is_same_v<IOptionalDate::ValueType, DATE>);
    static_assert(std::is_same_v<IOptionalGuid::ValueType, GUID>);
    static_assert(std::is_same_v<IOptionalString::ValueType, BSTR>);
    static_assert(std::is_same_v<IOptionalFloatVector2D::ValueType, IFloatVector2D*>);
    static_assert(std::is_same_v<IOptionalRangeFloat::ValueType, IRangeFloat*>);
    static_assert(std::is_same_v<IOptionalRectangleFloat::ValueType, IRectangleFloat*>);
    static_assert(std::is_same_v<IOptionalSize2DFloat::ValueType, ISize2DFloat*>);
    static_assert(
        std::is_same_v<IOptionalTransformationMatrix2D::ValueType, ITransformationMatrix2D*>);

    // Components in member order: the first one right after IDispatch.
    EXPECT_EQ(Slot(&IRectangleInt::get_Left), 7);
    // Each component takes a getter slot and a setter slot, so every next component's getter is
    // two slots further on.
    EXPECT_EQ(Slot(&IRectangleInt::put_Left), 8);
    EXPECT_EQ(Slot(&IRectangleInt::get_Top), 9);
    // With Left at 7 and 8 and Top at 9 and 10, Right must be at 11 and Bottom at 13.
    EXPECT_EQ(Slot(&IRectangleInt::get_Right), 11);
    EXPECT_EQ(Slot(&IRectangleInt::get_Bottom), 13);
    EXPECT_EQ(Slot(&ISize2DFloat::get_Height), 9);
    EXPECT_EQ(Slot(&IFloatVector3D::get_Z), 11);
    EXPECT_EQ(Slot(&IRangeInt::get_End), 9);
    // Slot 17 is the sixth component's getter: 7 plus two slots for each of the five components
    // before it.
    EXPECT_EQ(Slot(&ITransformationMatrix2D::get_OffsetY), 17);
}

// Each IID and CLSID is compared with the fixed GUID callers use. Editing an identifier string in
// a declaration makes this test fail.
TEST(PropertyTableTest, IdentifiersAreThoseCallersUse) {
    EXPECT_EQ(uuidof<IMetadata>(), MakeGuid("91D5C340-AFFE-4350-91D1-CA88F034E1D1"));
    EXPECT_EQ(CLSID_Metadata, MakeGuid("105B0615-F011-41C2-8E1F-80F9C4AC392C"));
    EXPECT_EQ(uuidof<IScanningDetector>(), MakeGuid("503751EE-A18D-4D73-B758-18AB8F2AFF24"));
    EXPECT_EQ(uuidof<IAnalyticalDetector>(), MakeGuid("DB468B37-9800-45B4-B88B-43F76AA140FD"));
    EXPECT_EQ(uuidof<IImagingDetector>(), MakeGuid("E25C5858-2F28-45CE-A608-22C5F0989098"));
    EXPECT_EQ(uuidof<NorwelComTypesLib::ISize2DFloat>(),
              MakeGuid("52C6345A-BC86-4226-9F0F-FA9DB190EBA2"));
    EXPECT_EQ(CLSID_OptionalString, MakeGuid("ABE07BAD-C2C4-40F9-9E39-A94332798826"));
    EXPECT_EQ(uuidof<IOptionalTransformationMatrix2D>(),
              MakeGuid("5633A4AF-DAA9-4AAE-B602-0B75004023A5"));
}

}  // namespace
