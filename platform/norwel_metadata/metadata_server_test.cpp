/*
 * Tests the metadata server through its COM interfaces only. Each test creates a root by class ID
 * and reaches sections, detectors, gas injection systems and custom properties through its
 * getters. The generic checks expand the same property tables the server uses, so every generated
 * getter and setter is run: default first, then a set value, then clearing for optional kinds.
 * Fill and Dump set and read one sample of every part, which lets the copy tests compare two roots
 * as text, including after a copy that fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/com/testing/bstr_allocation_failure.h"
#include "platform/norwel_metadata/testing/server_test_support.h"

namespace NorwelMetadataServers::testing {
namespace {

// The fixture creates a fresh root for each test and releases it before the base TearDown runs.
class MetadataServerTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // Created objects are attached rather than copied, so root_ holds the only reference this
        // fixture adds.
        root_.Attach(Create<IMetadata>(CLSID_Metadata).Detach());
        ASSERT_TRUE(root_);
    }
    void TearDown() override {
        root_.Release();
        ServerTest::TearDown();
    }

    template <class Child>
    CComPtr<Child> Get(HRESULT (IMetadata::*getter)(Child**), IMetadata* root = nullptr) {
        CComPtr<Child> part;
        EXPECT_EQ(((root != nullptr ? root : root_.p)->*getter)(&part), S_OK);
        EXPECT_TRUE(part);
        return part;
    }
    template <class Item, class Collection>
    static CComPtr<Item> AddTo(Collection* collection) {
        CComPtr<Item> item;
        EXPECT_EQ(collection->Add(&item), S_OK);
        return item;
    }

    CComPtr<IMetadata> root_;
};

// What a getter of a text, scalar or optional property hands out before any setter ran.
template <class T>
std::string Default() {
    // An optional kind exposes ValueType, and its getter hands out an empty optional, shown as
    // "none". Any other kind is expected to describe like a value-initialized T.
    if constexpr (requires { typename std::remove_pointer_t<T>::ValueType; }) {
        return "none";
    } else {
        return Probe<T>::Describe(T{});
    }
}

template <class T>
std::string Describe(const T& value) {
    return Probe<T>::Describe(value);
}

// Property n: the default first, then the value set, then (optional kinds) an
// empty optional value clearing it again.
template <class Object, class C, class T>
void CheckRoundTrip(Object* object, HRESULT (C::*get)(T*), HRESULT (C::*put)(T), int n,
                    const char* name) {
    SCOPED_TRACE(name);
    // Three branches: optional kinds (a pointer to an object with ValueType), value objects (any
    // other interface pointer except BSTR), and plain values including BSTR.
    constexpr bool kOptional = requires { typename std::remove_pointer_t<T>::ValueType; };
    constexpr bool kValueObject = std::is_pointer_v<T> && !std::is_same_v<T, BSTR> && !kOptional;

    T initial{};
    ASSERT_EQ((object->*get)(&initial), S_OK);
    if constexpr (kValueObject) {
        ASSERT_NE(initial, nullptr);
        // A value object must exist before any setter ran, and every component must be zero; for
        // example "FloatVector3D(0,0,0,)" matches.
        EXPECT_THAT(Probe<T>::Describe(initial),
                    ::testing::MatchesRegex("[A-Za-z0-9]+\\((0,)+\\)"));
    } else {
        EXPECT_EQ(Probe<T>::Describe(initial), Default<T>());
    }
    Probe<T>::Drop(initial);

    // n is the row's number, so each property gets a different value from Probe.
    T value = Probe<T>::Make(n);
    ASSERT_EQ((object->*put)(value), S_OK);
    const std::string expected = Probe<T>::Describe(value);
    // Freeing the test's value before reading back checks that the setter stored its own copy
    // rather than the caller's object.
    Probe<T>::Drop(value);  // the object keeps its own copy

    T got{};
    ASSERT_EQ((object->*get)(&got), S_OK);
    EXPECT_EQ(Probe<T>::Describe(got), expected);
    Probe<T>::Drop(got);

    // Optional kinds must also accept an empty optional and report "none" afterwards.
    if constexpr (kOptional) {
        T empty = Probe<T>::MakeEmpty();
        ASSERT_EQ((object->*put)(empty), S_OK);
        Probe<T>::Drop(empty);
        T cleared{};
        ASSERT_EQ((object->*get)(&cleared), S_OK);
        EXPECT_EQ(Probe<T>::Describe(cleared), "none");
        Probe<T>::Drop(cleared);
    }
    // Every getter refuses a null out-pointer.
    EXPECT_EQ((object->*get)(nullptr), E_POINTER);
}

// A collection property hands out the same, initially empty collection each time.
template <class Object, class C, class Collection>
void CheckCollection(Object* object, HRESULT (C::*get)(Collection**), const char* name) {
    SCOPED_TRACE(name);
    CComPtr<Collection> first, second;
    ASSERT_EQ((object->*get)(&first), S_OK);
    ASSERT_EQ((object->*get)(&second), S_OK);
    // Both calls must return the same collection object, not just equal contents.
    EXPECT_TRUE(first.IsEqualObject(second));
    int count = -1;
    EXPECT_EQ(first->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ((object->*get)(nullptr), E_POINTER);
}

// The row number is written as NN with a leading 1 in front, minus 100. For NN = 08, 108 - 100
// gives 8, whereas a bare 08 would be an invalid octal literal in C++.
#define NORWEL_ROUND_TRIP(NN, Kind, Name)                                                          \
    CheckRoundTrip(object, &I::get_##Name, &I::put_##Name, 1##NN - 100, #Name);
#define NORWEL_COLLECTION(NN, Collection, Item, Name)                                              \
    CheckCollection(object, &I::get_##Name, #Name);
#define NORWEL_ROUND_TRIP_TABLE(pointer, Interface, Table)                                         \
    {                                                                                              \
        using I = Interface;                                                                       \
        I* object = pointer;                                                                       \
        ASSERT_NE(object, nullptr);                                                                \
        Table(NORWEL_ROUND_TRIP, NORWEL_COLLECTION)                                                \
    }

TEST_F(MetadataServerTest, EverySectionPropertyKeepsWhatItWasGiven){
    // Covers every section table directly under the root. Optics items, detectors and gas
    // injection systems need elements first and are tested separately.
    NORWEL_ROUND_TRIP_TABLE(Get(&IMetadata::get_Identification), IIdentification,
                            NORWEL_IDENTIFICATION_PROPERTIES)
        NORWEL_ROUND_TRIP_TABLE(Get(&IMetadata::get_Instrument), IInstrument,
                                NORWEL_INSTRUMENT_PROPERTIES)
            NORWEL_ROUND_TRIP_TABLE(Get(&IMetadata::get_Acquisition), IAcquisition,
                                    NORWEL_ACQUISITION_PROPERTIES)
                NORWEL_ROUND_TRIP_TABLE(Get(&IMetadata::get_Optics), IOptics,
                                        NORWEL_OPTICS_PROPERTIES)
                    NORWEL_ROUND_TRIP_TABLE(Get(&IMetadata::get_AuxiliarySettingsA),
                                            IAuxiliarySettingsA,
                                            NORWEL_AUXILIARY_SETTINGS_A_PROPERTIES)
                        NORWEL_ROUND_TRIP_TABLE(Get(&IMetadata::get_Stage), IStage,
                                                NORWEL_STAGE_PROPERTIES)
                            NORWEL_ROUND_TRIP_TABLE(Get(&IMetadata::get_Scan), IScan,
                                                    NORWEL_SCAN_PROPERTIES)
                                NORWEL_ROUND_TRIP_TABLE(Get(&IMetadata::get_AuxiliarySettingsB),
                                                        IAuxiliarySettingsB,
                                                        NORWEL_AUXILIARY_SETTINGS_B_PROPERTIES)
                                    NORWEL_ROUND_TRIP_TABLE(Get(&IMetadata::get_ResultDescription),
                                                            IResultDescription,
                                                            NORWEL_RESULT_DESCRIPTION_PROPERTIES)
                                        NORWEL_ROUND_TRIP_TABLE(Get(&IMetadata::get_Sample),
                                                                ISample, NORWEL_SAMPLE_PROPERTIES)}

TEST_F(MetadataServerTest, EveryElementPropertyKeepsWhatItWasGiven) {
    CComPtr<IOpticsItems> opticsItems;
    ASSERT_EQ(Get(&IMetadata::get_Optics)->get_OpticsItems(&opticsItems), S_OK);
    // Element tables need an element, so one is added to each collection before its rows run.
    NORWEL_ROUND_TRIP_TABLE(AddTo<IOpticsItem>(opticsItems.p), IOpticsItem,
                            NORWEL_OPTICS_ITEM_PROPERTIES)

    auto detectors = Get(&IMetadata::get_Detectors);
    CComPtr<IScanningDetector> scanning;
    CComPtr<IAnalyticalDetector> analytical;
    CComPtr<IImagingDetector> imaging;
    ASSERT_EQ(detectors->AddScanningDetector(&scanning), S_OK);
    ASSERT_EQ(detectors->AddAnalyticalDetector(&analytical), S_OK);
    ASSERT_EQ(detectors->AddImagingDetector(&imaging), S_OK);
    // Each detector is checked against the shared base table and then its own table, through its
    // kind's interface.
    NORWEL_ROUND_TRIP_TABLE(scanning.p, IScanningDetector, NORWEL_DETECTOR_PROPERTIES)
    NORWEL_ROUND_TRIP_TABLE(scanning.p, IScanningDetector, NORWEL_SCANNING_DETECTOR_PROPERTIES)
    NORWEL_ROUND_TRIP_TABLE(analytical.p, IAnalyticalDetector, NORWEL_DETECTOR_PROPERTIES)
    NORWEL_ROUND_TRIP_TABLE(analytical.p, IAnalyticalDetector,
                            NORWEL_ANALYTICAL_DETECTOR_PROPERTIES)
    NORWEL_ROUND_TRIP_TABLE(imaging.p, IImagingDetector, NORWEL_DETECTOR_PROPERTIES)
    NORWEL_ROUND_TRIP_TABLE(imaging.p, IImagingDetector, NORWEL_IMAGING_DETECTOR_PROPERTIES)
    CComPtr<IImagingDetectorItems> imagingItems;
    // Property13 and Property07 are the collections inside imaging detectors and gas injection
    // systems, per the getters used here.
    ASSERT_EQ(imaging->get_Property13(&imagingItems), S_OK);
    NORWEL_ROUND_TRIP_TABLE(AddTo<IImagingDetectorItem>(imagingItems.p), IImagingDetectorItem,
                            NORWEL_IMAGING_DETECTOR_ITEM_PROPERTIES)

    auto systems = Get(&IMetadata::get_GasInjectionSystems);
    auto system = AddTo<IGasInjectionSystem>(systems.p);
    NORWEL_ROUND_TRIP_TABLE(system.p, IGasInjectionSystem, NORWEL_GAS_INJECTION_SYSTEM_PROPERTIES)
    CComPtr<IGasInjectionSystemItems> systemItems;
    ASSERT_EQ(system->get_Property07(&systemItems), S_OK);
    NORWEL_ROUND_TRIP_TABLE(AddTo<IGasInjectionSystemItem>(systemItems.p), IGasInjectionSystemItem,
                            NORWEL_GAS_INJECTION_SYSTEM_ITEM_PROPERTIES)
}

TEST_F(MetadataServerTest, RootHandsOutTheSamePartsEveryTime) {
#define NORWEL_SAME_PART(Interface, Name)                                                          \
    EXPECT_TRUE(Get(&IMetadata::get_##Name).IsEqualObject(Get(&IMetadata::get_##Name))) << #Name;  \
    EXPECT_EQ(root_->get_##Name(nullptr), E_POINTER) << #Name;
    // Each part getter returns the same object twice and refuses a null out-pointer.
    NORWEL_METADATA_PARTS(NORWEL_SAME_PART)
#undef NORWEL_SAME_PART
    // A setter on a part changes what the root hands out later.
    auto tilt = MakeOwned<IOptionalFloat>(4);
    // Two separate Get calls show that the root returns the very object the setter changed.
    ASSERT_EQ(Get(&IMetadata::get_Stage)->put_Tilt(tilt), S_OK);
    CComPtr<IOptionalFloat> read;
    ASSERT_EQ(Get(&IMetadata::get_Stage)->get_Tilt(&read), S_OK);
    EXPECT_EQ(Describe<IOptionalFloat*>(read), "some 4.25");
}

TEST_F(MetadataServerTest, SettersRefuseNullObjectsAndKeepTheirValue) {
    auto stage = Get(&IMetadata::get_Stage);
    auto position = MakeOwned<IFloatVector3D>(1);
    // A valid position is stored first, so the later check can show that the refused calls left it
    // unchanged.
    ASSERT_EQ(stage->put_Position(position), S_OK);
    EXPECT_EQ(stage->put_Position(nullptr), E_POINTER);
    EXPECT_EQ(stage->put_Tilt(nullptr), E_POINTER);
    // The error info names the interface and method that refused the call.
    EXPECT_TRUE(Contains(TakeErrorInfo().first, u"IStage::put_Tilt"));
    // An optional value that claims a value but holds no object.
    CComPtr<IOptionalFloatVector2D> hollow =
        TestOptional<IOptionalFloatVector2D>::Make(true, nullptr);
    auto optics = Get(&IMetadata::get_Optics);
    EXPECT_EQ(optics->put_FullScanFieldOfView(hollow), E_POINTER);
    CComPtr<IFloatVector3D> kept;
    ASSERT_EQ(stage->get_Position(&kept), S_OK);
    EXPECT_EQ(Describe<IFloatVector3D*>(kept), "FloatVector3D(1,2,3,)");
}

TEST_F(MetadataServerTest, CollectionsKeepTheirElementsInOrder) {
    CComPtr<IOpticsItems> items;
    ASSERT_EQ(Get(&IMetadata::get_Optics)->get_OpticsItems(&items), S_OK);
    std::vector<CComPtr<IOpticsItem>> added;
    // Each element gets a distinct value, 10, 11 and 12, so both order and identity can be
    // checked.
    for (int i = 0; i < 3; ++i) {
        added.push_back(AddTo<IOpticsItem>(items.p));
        ASSERT_EQ(added.back()->put_Property02(10 + i), S_OK);
    }
    int count = 0;
    ASSERT_EQ(items->get_Count(&count), S_OK);
    EXPECT_EQ(count, 3);
    for (unsigned i = 0; i < 3; ++i) {
        CComPtr<IOpticsItem> item;
        ASSERT_EQ(items->get_Item(i, &item), S_OK);
        EXPECT_TRUE(item.IsEqualObject(added[i]));
        int value = 0;
        EXPECT_EQ(item->get_Property02(&value), S_OK);
        EXPECT_EQ(value, 10 + static_cast<int>(i));
    }
    // beyond starts as a non-null garbage pointer, which shows that a refused get_Item still nulls
    // its out-parameter.
    IOpticsItem* beyond = reinterpret_cast<IOpticsItem*>(&count);
    EXPECT_EQ(items->get_Item(3, &beyond), E_INVALIDARG);
    EXPECT_EQ(beyond, nullptr);
    EXPECT_TRUE(Contains(TakeErrorInfo().first, u"index out of range"));
    EXPECT_EQ(items->get_Item(0, nullptr), E_POINTER);
    // Refused calls must not change the count.
    EXPECT_EQ(items->Add(nullptr), E_POINTER);
    EXPECT_EQ(items->get_Count(nullptr), E_POINTER);
    ASSERT_EQ(items->get_Count(&count), S_OK);
    EXPECT_EQ(count, 3);
}

TEST_F(MetadataServerTest, DetectorsAnswerForTheirOwnKindOnly) {
    auto detectors = Get(&IMetadata::get_Detectors);
    CComPtr<IScanningDetector> scanning;
    CComPtr<IAnalyticalDetector> analytical;
    CComPtr<IImagingDetector> imaging;
    // Added out of kind order, so kinds[i] lists the kind expected at index i.
    ASSERT_EQ(detectors->AddImagingDetector(&imaging), S_OK);
    ASSERT_EQ(detectors->AddScanningDetector(&scanning), S_OK);
    ASSERT_EQ(detectors->AddAnalyticalDetector(&analytical), S_OK);
    EXPECT_EQ(detectors->AddScanningDetector(nullptr), E_POINTER);

    // Item 0 answers only IImagingDetector, item 1 only IScanningDetector, item 2 only
    // IAnalyticalDetector, and every item answers IDetector.
    const IID kinds[] = {IID_IImagingDetector, IID_IScanningDetector, IID_IAnalyticalDetector};
    int count = 0;
    ASSERT_EQ(detectors->get_Count(&count), S_OK);
    ASSERT_EQ(count, 3);
    for (unsigned i = 0; i < 3; ++i) {
        CComPtr<IDetector> detector;
        ASSERT_EQ(detectors->get_Item(i, &detector), S_OK);
        for (unsigned k = 0; k < 3; ++k) {
            IUnknown* answer = nullptr;
            const HRESULT hr =
                detector->QueryInterface(kinds[k], reinterpret_cast<void**>(&answer));
            EXPECT_EQ(hr, k == i ? S_OK : E_NOINTERFACE) << i << " " << k;
            if (answer != nullptr) answer->Release();
        }
        CComPtr<IDetector> base;
        EXPECT_EQ(detector->QueryInterface(&base), S_OK);
    }
    // The base properties set through the kind's interface are those of IDetector.
    BSTR name = SysAllocString(u"EDS1");
    // Item 2 is the analytical detector, so the name set through IAnalyticalDetector must be read
    // back through IDetector.
    ASSERT_EQ(analytical->put_Name(name), S_OK);
    SysFreeString(name);
    CComPtr<IDetector> third;
    ASSERT_EQ(detectors->get_Item(2, &third), S_OK);
    ATL::CComBSTR read;
    ASSERT_EQ(third->get_Name(&read), S_OK);
    EXPECT_EQ(read.View(), u"EDS1");
}

// VARIANT helpers for the custom-property tests.
ATL::CComVariant Text(std::u16string_view text) { return ATL::CComVariant(text); }

// Fixture that also holds the root's custom properties, with helpers that set a value by key and
// read the count.
class CustomPropertiesTest : public MetadataServerTest {
protected:
    void SetUp() override {
        MetadataServerTest::SetUp();
        properties_.Attach(Get(&IMetadata::get_CustomProperties).Detach());
    }
    void TearDown() override {
        properties_.Release();
        MetadataServerTest::TearDown();
    }
    // Expects success and an entry. The same entry object comes back when the key already exists.
    CComPtr<ICustomProperty> Set(std::u16string_view key, const VARIANT& value) {
        ATL::CComBSTR k(key);
        CComPtr<ICustomProperty> entry;
        EXPECT_EQ(properties_->SetValue(k, value, &entry), S_OK);
        EXPECT_TRUE(entry);
        return entry;
    }
    int Count() {
        int count = -1;
        EXPECT_EQ(properties_->get_Count(&count), S_OK);
        return count;
    }
    CComPtr<ICustomProperties> properties_;
};

TEST_F(CustomPropertiesTest, SetValueReplacesTheValueOfAnExistingKey) {
    // Keys are plain text to the server; brackets and dots have no meaning.
    auto first = Set(u"Detectors[EDS1].SpectrumBeginEnergy", ATL::CComVariant(120));
    auto other = Set(u"Detectors[EDS1].IncidentAngle", ATL::CComVariant(0.094));
    // Replacing with a text value must also change the declared type to Text.
    auto again = Set(u"Detectors[EDS1].SpectrumBeginEnergy", Text(u"-480"));
    EXPECT_TRUE(again.IsEqualObject(first));
    EXPECT_EQ(Count(), 2);

    CComPtr<ICustomProperty> item;
    ASSERT_EQ(properties_->get_Item(0, &item), S_OK);
    EXPECT_TRUE(item.IsEqualObject(first));  // keeps its place
    ATL::CComVariant value;
    ASSERT_EQ(item->get_Value(&value), S_OK);
    ASSERT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(std::u16string_view(value.bstrVal), u"-480");
    int type = 0;
    ASSERT_EQ(item->get_Type(&type), S_OK);
    EXPECT_EQ(type, NorwelMetadataLib::CustomPropertyText);
    ATL::CComBSTR key;
    ASSERT_EQ(item->get_Key(&key), S_OK);
    EXPECT_EQ(key.View(), u"Detectors[EDS1].SpectrumBeginEnergy");
}

TEST_F(CustomPropertiesTest, DeclaredTypeFollowsTheValue) {
    struct Case {
        ATL::CComVariant value;
        int type;
    };
    // Built by hand because these types have no direct CComVariant constructor used here.
    VARIANT date;
    VariantInit(&date);
    date.vt = VT_DATE;
    date.date = 25569.0;
    VARIANT i2;
    VariantInit(&i2);
    i2.vt = VT_I2;
    i2.iVal = -3;
    // Every case reuses the key "key", so each Set replaces the previous value and the count stays
    // 1.
    const Case cases[] = {
        {ATL::CComVariant(5), NorwelMetadataLib::CustomPropertyInteger},
        {ATL::CComVariant(5u), NorwelMetadataLib::CustomPropertyInteger},
        {ATL::CComVariant(5ull), NorwelMetadataLib::CustomPropertyInteger},
        {ATL::CComVariant(i2), NorwelMetadataLib::CustomPropertyInteger},
        {ATL::CComVariant(2.5f), NorwelMetadataLib::CustomPropertyReal},
        {ATL::CComVariant(2.5), NorwelMetadataLib::CustomPropertyReal},
        {Text(u"x"), NorwelMetadataLib::CustomPropertyText},
        {ATL::CComVariant(true), NorwelMetadataLib::CustomPropertyBoolean},
        {ATL::CComVariant(date), NorwelMetadataLib::CustomPropertyDate},
        {ATL::CComVariant(), NorwelMetadataLib::CustomPropertyOther},
    };
    for (const Case& c : cases) {
        auto entry = Set(u"key", c.value);
        int type = -1;
        ASSERT_EQ(entry->get_Type(&type), S_OK);
        EXPECT_EQ(type, c.type) << "vt " << c.value.vt;
    }
    // put_Type overrides it; put_Value sets it again from the new value.
    auto entry = Set(u"key", Text(u"12"));
    ASSERT_EQ(entry->put_Type(NorwelMetadataLib::CustomPropertyInteger), S_OK);
    int type = -1;
    ASSERT_EQ(entry->get_Type(&type), S_OK);
    EXPECT_EQ(type, NorwelMetadataLib::CustomPropertyInteger);
    ASSERT_EQ(entry->put_Value(ATL::CComVariant(true)), S_OK);
    ASSERT_EQ(entry->get_Type(&type), S_OK);
    EXPECT_EQ(type, NorwelMetadataLib::CustomPropertyBoolean);
    EXPECT_EQ(Count(), 1);
}

TEST_F(CustomPropertiesTest, GetValueAndFindItemByKey) {
    // Brackets and spaces inside a key are matched like any other characters.
    Set(u"Detectors[Halvard G1 [2]].IncidentAngle", ATL::CComVariant(-0.349));
    ATL::CComBSTR key(u"Detectors[Halvard G1 [2]].IncidentAngle");
    ATL::CComVariant value;
    ASSERT_EQ(properties_->GetValue(key, &value), S_OK);
    ASSERT_EQ(value.vt, VT_R8);
    EXPECT_EQ(value.dblVal, -0.349);
    CComPtr<ICustomProperty> found;
    ASSERT_EQ(properties_->FindItem(key, &found), S_OK);
    EXPECT_TRUE(found);

    // Keys match whole: a prefix, another case or a longer key are other keys.
    for (std::u16string_view other :
         {u"Detectors[Halvard G1 [2]]", u"detectors[Halvard G1 [2]].IncidentAngle",
          u"Detectors[Halvard G1 [2]].IncidentAngle2"}) {
        ATL::CComBSTR missing(other);
        ATL::CComVariant none;
        EXPECT_EQ(properties_->GetValue(missing, &none), TYPE_E_ELEMENTNOTFOUND);
        EXPECT_EQ(none.vt, VT_EMPTY);
        const auto [description, source] = TakeErrorInfo();
        EXPECT_TRUE(Contains(description, other));
        EXPECT_EQ(source, kErrorSource);
        CComPtr<ICustomProperty> absent;
        EXPECT_EQ(properties_->FindItem(missing, &absent), S_OK);
        EXPECT_FALSE(absent);
    }
    EXPECT_EQ(properties_->GetValue(key, nullptr), E_POINTER);
    EXPECT_EQ(properties_->FindItem(key, nullptr), E_POINTER);
    EXPECT_EQ(properties_->SetValue(key, value, nullptr), E_POINTER);
}

TEST_F(CustomPropertiesTest, NullKeyIsTheEmptyKeyAndEmbeddedNulsCount) {
    // A null key and the empty key are one key, so the second SetValue replaces the value and the
    // count stays 1.
    Set(u"", ATL::CComVariant(1));
    CComPtr<ICustomProperty> entry;
    ASSERT_EQ(properties_->SetValue(nullptr, ATL::CComVariant(2), &entry), S_OK);
    EXPECT_EQ(Count(), 1);
    // The three-unit key with an embedded nul and the one-unit key "a" must be two separate
    // entries.
    const char16_t withNul[] = {u'a', u'\0', u'b'};
    ATL::CComBSTR longKey(std::u16string_view(withNul, 3));
    ATL::CComBSTR shortKey(u"a");
    CComPtr<ICustomProperty> a, b;
    ASSERT_EQ(properties_->SetValue(longKey, ATL::CComVariant(3), &a), S_OK);
    ASSERT_EQ(properties_->SetValue(shortKey, ATL::CComVariant(4), &b), S_OK);
    EXPECT_FALSE(a.IsEqualObject(b));
    EXPECT_EQ(Count(), 3);
}

// Keys in no sorted order keep the order they were first set in; each is
// found again, in the root and in a copy, and a copy's old keys are gone.
TEST_F(CustomPropertiesTest, ManyKeysKeepTheirOrderAndAreFoundInACopy) {
    constexpr int kKeys = 3000;
    // Key i is "Key " followed by (i * 7919) % 3000. For example, i = 0, 1, 2 give keys 0, 1919
    // and 838. Because 7919 shares no factor with 3000, the 3000 keys are distinct and their
    // insertion order is not sorted.
    auto key = [](int i) {
        const std::string digits = std::to_string((i * 7919) % kKeys);
        return u"Key " + std::u16string(digits.begin(), digits.end());
    };
    for (int i = 0; i < kKeys; ++i) Set(key(i), ATL::CComVariant(i));
    // Every third key is set again with -i, which must replace the value without moving the entry
    // or adding one.
    for (int i = 0; i < kKeys; i += 3) Set(key(i), ATL::CComVariant(-i));
    ASSERT_EQ(Count(), kKeys);

    auto copy = Create<IMetadata>(CLSID_Metadata);
    CComPtr<ICustomProperties> copied = Get(&IMetadata::get_CustomProperties, copy);
    CComPtr<ICustomProperty> old;
    // The copy target first gets its own key, "old", which CopyFrom must remove.
    ASSERT_EQ(copied->SetValue(ATL::CComBSTR(u"old"), ATL::CComVariant(1), &old), S_OK);
    ASSERT_EQ(copy->CopyFrom(root_), S_OK);
    CComPtr<ICustomProperty> absent;
    EXPECT_EQ(copied->FindItem(ATL::CComBSTR(u"old"), &absent), S_OK);
    EXPECT_FALSE(absent);

    // The same walk is run on the source and on the copy: index order, the key at each index, and
    // lookup by key all have to agree.
    for (ICustomProperties* properties : {properties_.p, copied.p}) {
        for (int i = 0; i < kKeys; ++i) {
            CComPtr<ICustomProperty> item;
            ASSERT_EQ(properties->get_Item(static_cast<unsigned>(i), &item), S_OK);
            ATL::CComBSTR stored;
            ASSERT_EQ(item->get_Key(&stored), S_OK);
            ASSERT_EQ(stored.View(), key(i)) << i;
            ATL::CComVariant value;
            ASSERT_EQ(properties->GetValue(ATL::CComBSTR(key(i)), &value), S_OK);
            ASSERT_EQ(value.vt, VT_I4);
            EXPECT_EQ(value.lVal, i % 3 == 0 ? -i : i);
        }
    }
}

TEST_F(CustomPropertiesTest, ValuesAreCopiedInAndOut) {
    // A BSTR passed in stays the caller's; a reference is followed to its value.
    BSTR text = SysAllocString(u"Norwel Double Tilt");
    VARIANT byValue;
    VariantInit(&byValue);
    byValue.vt = VT_BSTR;
    byValue.bstrVal = text;
    Set(u"holder", byValue);
    SysFreeString(text);
    double angle = 0.264;
    VARIANT byReference;
    VariantInit(&byReference);
    byReference.vt = VT_R8 | VT_BYREF;
    byReference.pdblVal = &angle;
    Set(u"angle", byReference);
    // Changed after the call; the stored value must keep 0.264 because the reference was followed
    // when the value was set.
    angle = 1.0;

    ATL::CComVariant holder, stored;
    ASSERT_EQ(properties_->GetValue(ATL::CComBSTR(u"holder"), &holder), S_OK);
    ASSERT_EQ(properties_->GetValue(ATL::CComBSTR(u"angle"), &stored), S_OK);
    ASSERT_EQ(holder.vt, VT_BSTR);
    EXPECT_EQ(std::u16string_view(holder.bstrVal), u"Norwel Double Tilt");
    ASSERT_EQ(stored.vt, VT_R8);
    EXPECT_EQ(stored.dblVal, 0.264);
}

// Fills a root with at least one value of every kind of part.
void Fill(IMetadata* root, int n) {
    CComPtr<IInstrument> instrument;
    ASSERT_EQ(root->get_Instrument(&instrument), S_OK);
    auto model = MakeOwned<IOptionalString>(n);
    ASSERT_EQ(instrument->put_MicroscopeModel(model), S_OK);
    CComPtr<IScan> scan;
    ASSERT_EQ(root->get_Scan(&scan), S_OK);
    auto area = MakeOwned<IOptionalRectangleFloat>(n);
    ASSERT_EQ(scan->put_ScanArea(area), S_OK);

    CComPtr<IOptics> optics;
    ASSERT_EQ(root->get_Optics(&optics), S_OK);
    CComPtr<IOpticsItems> opticsItems;
    ASSERT_EQ(optics->get_OpticsItems(&opticsItems), S_OK);
    CComPtr<IOpticsItem> opticsItem;
    ASSERT_EQ(opticsItems->Add(&opticsItem), S_OK);
    ASSERT_EQ(opticsItem->put_Property02(n), S_OK);

    CComPtr<IDetectors> detectors;
    ASSERT_EQ(root->get_Detectors(&detectors), S_OK);
    CComPtr<IAnalyticalDetector> analytical;
    ASSERT_EQ(detectors->AddAnalyticalDetector(&analytical), S_OK);
    auto dispersion = MakeOwned<IOptionalFloat>(n);
    ASSERT_EQ(analytical->put_Dispersion(dispersion), S_OK);
    CComPtr<IImagingDetector> imaging;
    ASSERT_EQ(detectors->AddImagingDetector(&imaging), S_OK);
    CComPtr<IImagingDetectorItems> imagingItems;
    ASSERT_EQ(imaging->get_Property13(&imagingItems), S_OK);
    CComPtr<IImagingDetectorItem> imagingItem;
    ASSERT_EQ(imagingItems->Add(&imagingItem), S_OK);
    ATL::CComBSTR itemText(u"gain");
    ASSERT_EQ(imagingItem->put_Property02(itemText), S_OK);
    CComPtr<IScanningDetector> scanning;
    ASSERT_EQ(detectors->AddScanningDetector(&scanning), S_OK);

    CComPtr<IGasInjectionSystems> systems;
    ASSERT_EQ(root->get_GasInjectionSystems(&systems), S_OK);
    CComPtr<IGasInjectionSystem> system;
    ASSERT_EQ(systems->Add(&system), S_OK);
    ASSERT_EQ(system->put_NeedleState(n % 10), S_OK);
    CComPtr<IGasInjectionSystemItems> systemItems;
    ASSERT_EQ(system->get_Property07(&systemItems), S_OK);
    CComPtr<IGasInjectionSystemItem> systemItem;
    ASSERT_EQ(systemItems->Add(&systemItem), S_OK);

    CComPtr<ICustomProperties> properties;
    ASSERT_EQ(root->get_CustomProperties(&properties), S_OK);
    CComPtr<ICustomProperty> entry;
    ASSERT_EQ(properties->SetValue(ATL::CComBSTR(u"Detectors[EDS1].SpectrumBeginEnergy"),
                                   ATL::CComVariant(n), &entry),
              S_OK);
}

// The content of a root as text, through its interfaces only.
std::string Dump(IMetadata* root) {
    // Return codes are ignored; an empty or missing value shows up as a difference in the text.
    std::string out;
    CComPtr<IInstrument> instrument;
    root->get_Instrument(&instrument);
    CComPtr<IOptionalString> model;
    instrument->get_MicroscopeModel(&model);
    out += "model " + Describe<IOptionalString*>(model) + "\n";
    CComPtr<IScan> scan;
    root->get_Scan(&scan);
    CComPtr<IOptionalRectangleFloat> area;
    scan->get_ScanArea(&area);
    out += "area " + Describe<IOptionalRectangleFloat*>(area) + "\n";

    CComPtr<IOptics> optics;
    root->get_Optics(&optics);
    CComPtr<IOpticsItems> opticsItems;
    optics->get_OpticsItems(&opticsItems);
    int count = 0;
    opticsItems->get_Count(&count);
    // Writes elements in index order, so a copy that lost the order would produce a different
    // dump.
    for (int i = 0; i < count; ++i) {
        CComPtr<IOpticsItem> item;
        opticsItems->get_Item(static_cast<unsigned>(i), &item);
        int value = 0;
        item->get_Property02(&value);
        out += "optics item " + std::to_string(value) + "\n";
    }

    CComPtr<IDetectors> detectors;
    root->get_Detectors(&detectors);
    detectors->get_Count(&count);
    for (int i = 0; i < count; ++i) {
        CComPtr<IDetector> detector;
        detectors->get_Item(static_cast<unsigned>(i), &detector);
        // Exactly one of the three kinds answers, so the first matching branch identifies the
        // detector.
        CComQIPtr<IAnalyticalDetector> analytical(detector.p);
        CComQIPtr<IImagingDetector> imaging(detector.p);
        CComQIPtr<IScanningDetector> scanning(detector.p);
        if (analytical) {
            CComPtr<IOptionalFloat> dispersion;
            analytical->get_Dispersion(&dispersion);
            out += "analytical " + Describe<IOptionalFloat*>(dispersion) + "\n";
        } else if (imaging) {
            CComPtr<IImagingDetectorItems> items;
            imaging->get_Property13(&items);
            int itemCount = 0;
            items->get_Count(&itemCount);
            out += "imaging with " + std::to_string(itemCount) + " items\n";
            for (int k = 0; k < itemCount; ++k) {
                CComPtr<IImagingDetectorItem> item;
                items->get_Item(static_cast<unsigned>(k), &item);
                BSTR text = nullptr;
                item->get_Property02(&text);
                out += "  item " + Describe<BSTR>(text) + "\n";
                SysFreeString(text);
            }
        } else if (scanning) {
            out += "scanning\n";
        }
    }

    CComPtr<IGasInjectionSystems> systems;
    root->get_GasInjectionSystems(&systems);
    systems->get_Count(&count);
    for (int i = 0; i < count; ++i) {
        CComPtr<IGasInjectionSystem> system;
        systems->get_Item(static_cast<unsigned>(i), &system);
        int state = 0;
        system->get_NeedleState(&state);
        CComPtr<IGasInjectionSystemItems> items;
        system->get_Property07(&items);
        int itemCount = 0;
        items->get_Count(&itemCount);
        out += "gas " + std::to_string(state) + " with " + std::to_string(itemCount) + " items\n";
    }

    CComPtr<ICustomProperties> properties;
    root->get_CustomProperties(&properties);
    properties->get_Count(&count);
    for (int i = 0; i < count; ++i) {
        CComPtr<ICustomProperty> entry;
        properties->get_Item(static_cast<unsigned>(i), &entry);
        ATL::CComBSTR key;
        entry->get_Key(&key);
        ATL::CComVariant value;
        entry->get_Value(&value);
        // lVal is printed because Fill only stores VT_I4 custom values.
        out += "custom " + Describe<BSTR>(key) + " vt " + std::to_string(value.vt) + " " +
               std::to_string(value.lVal) + "\n";
    }
    return out;
}

TEST_F(MetadataServerTest, CopyFromIsADeepCopy) {
    Fill(root_, 7);
    const std::string original = Dump(root_);
    // Checks that Fill really produced an imaging detector with an item, so the comparisons below
    // cover nested collections.
    ASSERT_NE(original.find("imaging with 1 items"), std::string::npos) << original;

    auto copy = Create<IMetadata>(CLSID_Metadata);
    Fill(copy, 2);  // replaced entirely, not merged
    // Held from before the copy to show that the copy fills the existing part rather than
    // replacing it.
    auto partBefore = Get(&IMetadata::get_Detectors, copy);
    ASSERT_EQ(copy->CopyFrom(root_), S_OK);
    EXPECT_EQ(Dump(copy), original);
    EXPECT_TRUE(partBefore.IsEqualObject(Get(&IMetadata::get_Detectors, copy)));

    // Changing the source afterwards leaves the copy alone, and the other way round.
    Fill(root_, 3);
    EXPECT_EQ(Dump(copy), original);
    const std::string changed = Dump(root_);
    Fill(copy, 5);
    EXPECT_EQ(Dump(root_), changed);

    // A root copied from itself keeps its content.
    const std::string before = Dump(copy);
    // Copying a root into itself goes through the fresh-root path and keeps its content.
    ASSERT_EQ(copy->CopyFrom(copy), S_OK);
    EXPECT_EQ(Dump(copy), before);
    EXPECT_EQ(copy->CopyFrom(nullptr), E_POINTER);
}

TEST_F(MetadataServerTest, FailedCopyLeavesTheTargetAsItWas) {
    Fill(root_, 7);
    CComPtr<ICustomProperties> properties = Get(&IMetadata::get_CustomProperties);
    CComPtr<ICustomProperty> entry;
    // A text custom value needs a new BSTR when copied, so with BSTR allocation failing the copy
    // stops part way.
    ASSERT_EQ(properties->SetValue(ATL::CComBSTR(u"holder"),
                                   ATL::CComVariant(u"Norwel Double Tilt"), &entry),
              S_OK);
    auto target = Create<IMetadata>(CLSID_Metadata);
    Fill(target, 2);
    const std::string before = Dump(target);
    {
        comrt::testing::ScopedBstrAllocationFailure noMoreBstrs;  // the text value cannot be copied
        // The copy is made into a fresh root and never swapped in, so the target's dump must be
        // unchanged.
        EXPECT_EQ(target->CopyFrom(root_), E_OUTOFMEMORY);
    }
    EXPECT_EQ(Dump(target), before);
}

TEST_F(MetadataServerTest, CopyFromRefusesARootOfAnotherServer) {
    // An IMetadata of some other implementation, never called by CopyFrom.
    struct Foreign final
        : IMetadata{HRESULT QueryInterface(REFIID, void**) override{return E_NOINTERFACE;
}
// Fixed reference counts suit an object that lives on the stack and is never really released.
ULONG AddRef() override { return 2; }
ULONG Release() override { return 1; }
HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
}
HRESULT CopyFrom(IMetadata*) override { return E_NOTIMPL; }
#define NORWEL_FOREIGN_PART(Interface, Name)                                                       \
    HRESULT get_##Name(Interface**) override { return E_NOTIMPL; }
NORWEL_METADATA_PARTS(NORWEL_FOREIGN_PART)
#undef NORWEL_FOREIGN_PART
}  // namespace
foreign;
Fill(root_, 1);
const std::string before = Dump(root_);
// Refused as not being this server's root, with the root's content left unchanged.
EXPECT_EQ(root_->CopyFrom(&foreign), E_INVALIDARG);
EXPECT_EQ(Dump(root_), before);
}  // namespace NorwelMetadataServers::testing

}  // namespace
}  // namespace NorwelMetadataServers::testing
