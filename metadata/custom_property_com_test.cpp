/*
 * Exercises the COM custom-property conversions against real server roots from ComTest. Parameter
 * tables check the value-to-VARIANT mapping in both directions; each row pairs an input with a
 * check or an expected alternative, and PrintTo keeps failure output readable. Container tests
 * build a fresh root with NewRoot, write with ConvertToCom or the raw container, and read back
 * with ConvertFromCom. Whole maps are compared, so both the value and the alternative are checked.
 * Later tests cover a detector's SpectrumBeginEnergy key, which travels both as a detector field
 * and as a map entry, and the int helpers.
 */
#include "metadata/custom_property_com.h"
#include "metadata/metadata_from_com.h"
#include "metadata/metadata_to_com.h"
#include "metadata/testing/com_test_support.h"
#include "platform/win32/testing/debug_output_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Norwel::MetadataLib {
namespace {

using namespace Conversion::Com;
using Testing::ComTest;

// ------------------------------------------------ value to VARIANT

struct ToVariantCase {
    CustomPropertyValue value;
    VARTYPE type;
    // Checks the union member that belongs to type, because checking vt alone would pass with a
    // wrong payload.
    std::function<bool(const VARIANT&)> holds;
    friend void PrintTo(const ToVariantCase& c, std::ostream* os) {
        *os << "VARIANT type " << c.type;
    }
};

class CustomPropertyToVariantTest : public ::testing::TestWithParam<ToVariantCase> {};

TEST_P(CustomPropertyToVariantTest, GivesTheVariantTypeOfTheAlternative) {
    // The returned VARIANT may own a BSTR, so the test clears it after checking, as the header
    // asks of callers.
    VARIANT v = CustomPropertyToVariant(GetParam().value);
    EXPECT_EQ(v.vt, GetParam().type);
    EXPECT_TRUE(GetParam().holds(v));
    VariantClear(&v);
}

// Covers each alternative and both bool values, with edge values: 4,000,000,000 is too large for
// int but fits VT_UI4, -(2^40) needs 64 bits, and ~0 is the largest uint64.
INSTANTIATE_TEST_SUITE_P(
    Alternatives, CustomPropertyToVariantTest,
    ::testing::Values(
        ToVariantCase{-5, VT_I4, [](const VARIANT& v) { return v.lVal == -5; }},
        ToVariantCase{4'000'000'000u, VT_UI4,
                      [](const VARIANT& v) { return v.ulVal == 4'000'000'000u; }},
        ToVariantCase{Long{-7}, VT_I4, [](const VARIANT& v) { return v.lVal == -7; }},
        ToVariantCase{UnsignedLong{7}, VT_UI4, [](const VARIANT& v) { return v.ulVal == 7; }},
        ToVariantCase{std::int64_t{-1} << 40, VT_I8,
                      [](const VARIANT& v) { return v.llVal == -(1LL << 40); }},
        ToVariantCase{~std::uint64_t{0}, VT_UI8,
                      [](const VARIANT& v) { return v.ullVal == ~0ULL; }},
        ToVariantCase{0.5f, VT_R4, [](const VARIANT& v) { return v.fltVal == 0.5f; }},
        ToVariantCase{-0.25, VT_R8, [](const VARIANT& v) { return v.dblVal == -0.25; }},
        ToVariantCase{std::u16string(u"ab\0cd", 5), VT_BSTR,
                      [](const VARIANT& v) {
                          // The source holds five units with an embedded NUL; only the two before
                          // it reach the BSTR, so its length is 2.
                          return SysStringLen(v.bstrVal) == 2 && v.bstrVal == std::u16string(u"ab");
                      }},
        ToVariantCase{true, VT_BOOL, [](const VARIANT& v) { return v.boolVal == VARIANT_TRUE; }},
        ToVariantCase{false, VT_BOOL,
                      [](const VARIANT& v) { return v.boolVal == VARIANT_FALSE; }}));

// ------------------------------------------------ VARIANT to value

struct FromVariantCase {
    const char* name;
    std::function<void(VARIANT&)> make;
    int declaredType;
    CustomPropertyValue expected;
    friend void PrintTo(const FromVariantCase& c, std::ostream* os) { *os << c.name; }
};

class VariantToCustomPropertyTest : public ::testing::TestWithParam<FromVariantCase> {};

// Comparing index() separately makes a wrong alternative, such as int where Long is expected, show
// as its own failure.
TEST_P(VariantToCustomPropertyTest, GivesTheAlternativeOfTheTable) {
    VARIANT v;
    VariantInit(&v);
    GetParam().make(v);
    // The VARIANT is cleared right after conversion, so the text alternative must hold its own
    // u16string copy.
    const CustomPropertyValue value = VariantToCustomProperty(v, GetParam().declaredType);
    VariantClear(&v);
    EXPECT_EQ(value.index(), GetParam().expected.index());
    EXPECT_TRUE(value == GetParam().expected);
}

// Builds a setter that tags vt and stores value in the given union member; T must match the
// member's type exactly, hence the SHORT{...} and LONG{...} literals in the table.
template <VARTYPE type, class T>
std::function<void(VARIANT&)> Make(T value, T VARIANT::*member) {
    return [=](VARIANT& v) {
        v.vt = type;
        v.*member = value;
    };
}

// The BSTR allocated here is freed by VariantClear in the test body.
std::function<void(VARIANT&)> Text(const char16_t* text) {
    return [=](VARIANT& v) {
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(text);
    };
}

// VT_I2, I1, UI1 and UI2 come back as plain int, and VT_I4 as Long. Declared type 1 reads a
// leading integer after spaces, so " 42abc" gives 42 and "abc" gives 0. Type 5 accepts only the
// word true, so "1" is false. Type 3 keeps the text, and a null BSTR reads as empty text.
INSTANTIATE_TEST_SUITE_P(
    Types, VariantToCustomPropertyTest,
    ::testing::Values(
        FromVariantCase{"I2", Make<VT_I2>(SHORT{-3}, &VARIANT::iVal), 0, -3},
        FromVariantCase{"I4", Make<VT_I4>(LONG{-4}, &VARIANT::lVal), 0, Long{-4}},
        FromVariantCase{"R4", Make<VT_R4>(1.5f, &VARIANT::fltVal), 0, 1.5f},
        FromVariantCase{"R8", Make<VT_R8>(2.5, &VARIANT::dblVal), 0, 2.5},
        FromVariantCase{"Bool", Make<VT_BOOL>(VARIANT_BOOL{1}, &VARIANT::boolVal), 0, true},
        FromVariantCase{"I1", Make<VT_I1>(CHAR{-2}, &VARIANT::cVal), 0, -2},
        FromVariantCase{"UI1", Make<VT_UI1>(BYTE{200}, &VARIANT::bVal), 0, 200},
        FromVariantCase{"UI2", Make<VT_UI2>(USHORT{60000}, &VARIANT::uiVal), 0, 60000},
        FromVariantCase{"UI4", Make<VT_UI4>(ULONG{4'000'000'000u}, &VARIANT::ulVal), 0,
                        UnsignedLong{4'000'000'000u}},
        FromVariantCase{"I8", Make<VT_I8>(LONGLONG{-1} << 50, &VARIANT::llVal), 0,
                        std::int64_t{-1} << 50},
        FromVariantCase{"UI8", Make<VT_UI8>(~ULONGLONG{0}, &VARIANT::ullVal), 0, ~std::uint64_t{0}},
        FromVariantCase{"INT", Make<VT_INT>(INT{-9}, &VARIANT::intVal), 0, -9},
        FromVariantCase{"UINT", Make<VT_UINT>(UINT{9}, &VARIANT::uintVal), 0, 9u},
        FromVariantCase{"TextAsInteger", Text(u" 42abc"), 1, 42},
        FromVariantCase{"TextNoNumber", Text(u"abc"), 1, 0},
        FromVariantCase{"TextAsReal", Text(u"-2.5e1"), 2, -25.0},
        FromVariantCase{"TextTrue", Text(u"true"), 5, true},
        FromVariantCase{"TextOneIsNoWord", Text(u"1"), 5, false},
        FromVariantCase{"TextOther", Text(u"42"), 0, std::u16string(u"42")},
        FromVariantCase{"TextDeclaredText", Text(u"42 \u00E9\U0001F600"), 3,
                        std::u16string(u"42 \u00E9\U0001F600")},
        FromVariantCase{
            "NullText",
            [](VARIANT& v) {
                // In COM a null BSTR counts as an empty string, and VariantClear accepts it.
                v.vt = VT_BSTR;
                v.bstrVal = nullptr;
            },
            3, std::u16string()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VariantToCustomPropertyTest, OtherTypesAreRefused) {
    // Types outside the header's list, including VT_EMPTY, throw the same runtime_error;
    // ADD_FAILURE names any type that converted instead.
    for (const VARTYPE type : {VT_EMPTY, VT_NULL, VT_DATE, VT_CY, VT_ERROR}) {
        VARIANT v;
        VariantInit(&v);
        v.vt = type;
        try {
            VariantToCustomProperty(v, 0);
            ADD_FAILURE() << type;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported custom property value.");
        }
    }
}

// ------------------------------------------------ container

class CustomPropertyComTest : public ComTest {
protected:
    // Each call fetches the container from the server again.
    static ATL::CComPtr<ICustomProperties> Container(IMetadata* root) {
        ATL::CComPtr<ICustomProperties> container;
        EXPECT_EQ(root->get_CustomProperties(&container), S_OK);
        return container;
    }
    // Writes one raw entry, so a test can store keys and VARIANT types that ConvertToCom never
    // produces.
    static void Set(IMetadata* root, const char16_t* key, const VARIANT& value) {
        BSTR k = SysAllocString(key);
        ATL::CComPtr<ICustomProperty> entry;
        EXPECT_EQ(Container(root)->SetValue(k, value, &entry), S_OK);
        SysFreeString(k);
    }
};

TEST_F(CustomPropertyComTest, IntAndLongBothComeBackAsLong) {
    const auto root = NewRoot();
    // int 1 goes out as VT_I4 and returns as Long; 3u goes out as VT_UI4 and returns as
    // UnsignedLong. The round trip therefore changes the alternative for int and unsigned int.
    ConvertToCom(CustomPropertyMap{{"a", 1}, {"b", Long{2}}, {"c", 3u}}, root);
    CustomPropertyMap back;
    ConvertFromCom(root, back);
    EXPECT_EQ(back, (CustomPropertyMap{{"a", Long{1}}, {"b", Long{2}}, {"c", UnsignedLong{3}}}));
}

TEST_F(CustomPropertyComTest, LaterEntryUnderTheSameKeyWins) {
    // The map starts with k as true; reading the container replaces it with the container's 1.5.
    CustomPropertyMap properties{{"k", true}};
    const auto root = NewRoot();
    ConvertToCom(CustomPropertyMap{{"k", 1.5}}, root);
    ConvertFromCom(root, properties);
    EXPECT_EQ(properties, (CustomPropertyMap{{"k", 1.5}}));
}

// A record of as many properties as a stored record holds (93,500 fit its
// bound) goes into COM and back whole; the detector's entry among them is
// still found by its key.
TEST_F(CustomPropertyComTest, ARecordOfManyPropertiesComesBackWhole) {
    // Odd i stores Long and even i stores double, so both alternatives travel in bulk.
    CustomPropertyMap properties;
    for (int i = 0; i < 93500; ++i)
        properties.emplace("Acquisition.Custom." + std::to_string(i),
                           i % 2 ? CustomPropertyValue(Long{i}) : CustomPropertyValue(double(i)));
    properties.emplace("Detectors[EDS1].SpectrumBeginEnergy", Long{-480});
    const auto root = NewRoot();
    ConvertToCom(properties, root);
    CustomPropertyMap back;
    ConvertFromCom(root, back);
    EXPECT_EQ(back, properties);
    // Among the 93,501 entries, the look-up by exact key still finds the Long -480 and returns it
    // as an int.
    EXPECT_EQ(GetCustomPropertyInt(root, "Detectors[EDS1].SpectrumBeginEnergy"), -480);
}

TEST_F(CustomPropertyComTest, NullKeyIsTheEmptyKey) {
    const auto root = NewRoot();
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = 3.0;
    ATL::CComPtr<ICustomProperty> entry;
    // SetValue accepts a null BSTR key, and it reads back as the empty UTF-8 key.
    ASSERT_EQ(Container(root)->SetValue(nullptr, v, &entry), S_OK);
    CustomPropertyMap back;
    ConvertFromCom(root, back);
    EXPECT_EQ(back, (CustomPropertyMap{{"", 3.0}}));
}

TEST_F(CustomPropertyComTest, UnrepresentableValueNamesItsKey) {
    const auto root = NewRoot();
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DATE;
    v.date = 1.0;
    // The key holds a non-ASCII letter, so the expected message shows the key after conversion to
    // UTF-8, followed by VT_DATE's number.
    Set(root, u"Detectors[EDS \u00C5].When", v);
    CustomPropertyMap back;
    try {
        ConvertFromCom(root, back);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported custom property value. (key \"Detectors[EDS "
                               "\xC3\x85].When\", VARIANT type 7)");
    }
}

TEST_F(CustomPropertyComTest, KeyThatIsNoTextNamesItselfEscaped) {
    const auto root = NewRoot();
    try {
        // The key holds a lone lead byte that is not UTF-8. The range_error from the conversion is
        // extended with the key, with that byte escaped as \xC3 rather than written raw.
        ConvertToCom(CustomPropertyMap{{"bad \xC3 key", 1}}, root);
        ADD_FAILURE();
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(),
                     "bad conversion, converting: 1113 (custom property key \"bad \\xC3 key\")");
    }
}

// A key from COM that is no valid UTF-16 keeps its entry: each unpaired
// surrogate reads as U+FFFD, and one debug line names the key as it came.
TEST_F(CustomPropertyComTest, UnpairedSurrogatesInAKeyFromComReadAsReplacement) {
    struct Case {
        std::u16string key;
        std::string stored;
        const char* logged;  // null: nothing logged
    };
    // The cases are a lone low surrogate; a lone high surrogate between letters; an unpaired high
    // followed by a valid pair, where only the first unit is replaced; a low then a high, where
    // both are replaced; and a valid pair, which converts without a log line.
    const Case cases[] = {
        {{u'k', char16_t(0xDC00)}, "k\xEF\xBF\xBD", "k\\uDC00"},
        {{u'a', char16_t(0xD800), u'b'},
         "a\xEF\xBF\xBD"
         "b",
         "a\\uD800b"},
        {{char16_t(0xD800), char16_t(0xD800), char16_t(0xDE00)},
         "\xEF\xBF\xBD\xF0\x90\x88\x80",
         "\\uD800\\uD800\\uDE00"},
        {{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD", "\\uDE00\\uD83D"},
        {{u'x', char16_t(0xD83D), char16_t(0xDE00)}, "x\xF0\x9F\x98\x80", nullptr},
    };
    for (const Case& c : cases) {
        const auto root = NewRoot();
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BOOL;
        v.boolVal = VARIANT_TRUE;
        Set(root, c.key.c_str(), v);
        CustomPropertyMap back;
        // The recorder starts after Set, so only lines written by ConvertFromCom are counted.
        Norwel::Win32::DebugOutputRecorder log;
        ConvertFromCom(root, back);
        EXPECT_EQ(back, (CustomPropertyMap{{c.stored, true}}));
        const std::vector<std::string> lines = log.Calls();
        if (c.logged == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "Custom property key \"" + std::string(c.logged) +
                                    "\" is no valid UTF-16: its unpaired surrogates read as "
                                    "U+FFFD\n");
        }
    }
}

TEST_F(CustomPropertyComTest, NonAsciiDetectorNameGivesOneKeyEverywhere) {
    AnalyticalDetector detector;
    detector.Name = "EDS [\xC3\x85] \xF0\x9F\x98\x80";  // "EDS [Å] 😀"
    detector.SpectrumBeginEnergy = 120;
    // The key takes the name's UTF-8 bytes unchanged between the brackets.
    const std::string key = MakeDetectorPropertyKey(detector);
    EXPECT_EQ(key, "Detectors[EDS [\xC3\x85] \xF0\x9F\x98\x80].SpectrumBeginEnergy");

    const auto root = NewRoot();
    DetectorList detectors;
    detectors.push_back(std::make_unique<AnalyticalDetector>(detector));
    // Only the detector list is converted, yet the SpectrumBeginEnergy of 120 still lands in the
    // container under the UTF-16 key.
    ConvertToCom(detectors, root);
    // The container holds the UTF-16 form of the same text.
    BSTR comKey = SysAllocString(u"Detectors[EDS [\u00C5] \U0001F600].SpectrumBeginEnergy");
    ATL::CComPtr<ICustomProperty> entry;
    ASSERT_EQ(Container(root)->FindItem(comKey, &entry), S_OK);
    SysFreeString(comKey);
    ASSERT_TRUE(entry);

    // The full reader restores the field from the container entry and also keeps that entry in the
    // map, now as Long 120.
    const Metadata back = ConvertFromCom(root);
    ASSERT_EQ(back.Detectors.size(), 1u);
    EXPECT_EQ(static_cast<const AnalyticalDetector&>(*back.Detectors[0]).SpectrumBeginEnergy, 120);
    EXPECT_EQ(back.CustomProperties, (CustomPropertyMap{{key, Long{120}}}));
}

TEST_F(CustomPropertyComTest, GetCustomPropertyIntReadsConvertsOrGivesNothing) {
    const auto root = NewRoot();
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = 2.5;
    Set(root, u"half", v);  // rounds to even
    v.dblVal = 3.7;
    Set(root, u"real", v);
    v.vt = VT_I4;
    v.lVal = -8;
    Set(root, u"int", v);
    EXPECT_EQ(GetCustomPropertyInt(root, "half"), 2);
    // 3.7 rounds to the nearest int, 4, rather than truncating to 3.
    EXPECT_EQ(GetCustomPropertyInt(root, "real"), 4);
    EXPECT_EQ(GetCustomPropertyInt(root, "int"), -8);
    EXPECT_EQ(GetCustomPropertyInt(root, "missing"), std::nullopt);
    // The failed look-up leaves no error object behind for a later failure.
    IErrorInfo* info = nullptr;
    // GetErrorInfo returns S_FALSE and a null pointer when no error object is set on the thread.
    EXPECT_NE(GetErrorInfo(0, &info), S_OK);
    EXPECT_EQ(info, nullptr);
}

TEST_F(CustomPropertyComTest, GetCustomPropertyIntNamesTheKeyOfAValueThatIsNoInteger) {
    const auto root = NewRoot();
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"many");
    Set(root, u"Detectors[X].SpectrumBeginEnergy", v);
    // The text "many" does not convert to a 32-bit int, so the read must throw with the quoted key
    // in its message.
    VariantClear(&v);
    try {
        GetCustomPropertyInt(root, "Detectors[X].SpectrumBeginEnergy");
        ADD_FAILURE();
    } catch (const Norwel::HResultException& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("\"Detectors[X].SpectrumBeginEnergy\""));
    }
}

TEST_F(CustomPropertyComTest, SetCustomPropertyWithoutValueStillFetchesTheContainer) {
    const auto root = NewRoot();
    // With the count reset, an empty value still costs exactly one server call, the container
    // fetch, and writes no entry.
    NorwelMetadataServers::ResetCallCount();
    SetCustomProperty(std::nullopt, root, "k");
    EXPECT_EQ(NorwelMetadataServers::CallCount(), 1u);
    EXPECT_EQ(GetCustomPropertyInt(root, "k"), std::nullopt);
    // Once a server call fails with E_FAIL, that fetch alone makes SetCustomProperty throw, even
    // with no value to write.
    NorwelMetadataServers::FailCall(1, E_FAIL);
    EXPECT_THROW(SetCustomProperty(std::nullopt, root, "k"), Norwel::HResultException);
}

// ------------------------------------------------ SpectrumBeginEnergy twice

struct BeginEnergyCase {
    const char* name;
    // field and mapEntry are the record's state before the round trip; fieldAfter and
    // mapEntryAfter are what ConvertFromCom must give back.
    std::optional<int> field;
    std::optional<CustomPropertyValue> mapEntry;
    std::optional<int> fieldAfter;
    std::optional<CustomPropertyValue> mapEntryAfter;
    friend void PrintTo(const BeginEnergyCase& c, std::ostream* os) { *os << c.name; }
};

class BeginEnergyTest : public ComTest, public ::testing::WithParamInterface<BeginEnergyCase> {};

// The detector's field is written first and wins over a map entry under the
// same key; without a field the map entry travels and fills the field.
TEST_P(BeginEnergyTest, FieldWinsOverTheMapEntry) {
    const auto& c = GetParam();
    Metadata record;
    auto detector = std::make_unique<AnalyticalDetector>();
    detector->Name = "EDS";
    detector->SpectrumBeginEnergy = c.field;
    // The key is built from the name before the detector moves into the record.
    const std::string key = MakeDetectorPropertyKey(*detector);
    record.Detectors.push_back(std::move(detector));
    if (c.mapEntry) record.CustomProperties.emplace(key, *c.mapEntry);

    const auto root = NewRoot();
    ConvertToCom(record, root);
    const Metadata back = ConvertFromCom(root);
    EXPECT_EQ(static_cast<const AnalyticalDetector&>(*back.Detectors.at(0)).SpectrumBeginEnergy,
              c.fieldAfter);
    const auto entry = back.CustomProperties.find(key);
    if (c.mapEntryAfter) {
        ASSERT_NE(entry, back.CustomProperties.end());
        EXPECT_TRUE(entry->second == *c.mapEntryAfter);
    } else {
        EXPECT_EQ(entry, back.CustomProperties.end());
    }
}

// FieldAndEntry: field 7 beats map 9, and both come back as 7. FieldOnly: the map gains Long 7.
// EntryOnly: int 9 returns as Long 9 and fills the field. RealEntryOnly: 9.6 stays a double in the
// map while the field gets 10. Neither: no field and no entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, BeginEnergyTest,
    ::testing::Values(
        BeginEnergyCase{"FieldAndEntry", 7, CustomPropertyValue(Long{9}), 7,
                        CustomPropertyValue(Long{7})},
        BeginEnergyCase{"FieldOnly", 7, std::nullopt, 7, CustomPropertyValue(Long{7})},
        BeginEnergyCase{"EntryOnly", std::nullopt, CustomPropertyValue(9), 9,
                        CustomPropertyValue(Long{9})},
        BeginEnergyCase{"RealEntryOnly", std::nullopt, CustomPropertyValue(9.6), 10,
                        CustomPropertyValue(9.6)},
        BeginEnergyCase{"Neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CustomPropertyComTest, DetectorWritesItsBeginEnergyRightAfterItsProperties) {
    DetectorList detectors;
    auto first = std::make_unique<AnalyticalDetector>();
    first->Name = "A";
    first->SpectrumBeginEnergy = 1;
    auto second = std::make_unique<AnalyticalDetector>();
    second->Name = "B";
    detectors.push_back(std::move(first));
    detectors.push_back(std::move(second));
    const auto root = NewRoot();
    ConvertToCom(detectors, root);
    CustomPropertyMap back;
    ConvertFromCom(root, back);
    // B has no SpectrumBeginEnergy, so no key is written for it and only A's entry comes back.
    EXPECT_EQ(back, (CustomPropertyMap{{"Detectors[A].SpectrumBeginEnergy", Long{1}}}));
}

}  // namespace
}  // namespace Norwel::MetadataLib
