/*
 * Tests the conversion of a Metadata record into a tree of COM objects with ConvertToCom and back
 * with ConvertFromCom. AfterRoundTrip derives the record a round trip should yield, and
 * FirstDifference compares it with what comes back; nullopt means equal. Two parameterised suites
 * check that sample fields land in their COM properties and that each enumeration accepts only
 * zero to its maximum. Other tests cover writer edge cases, text that is not valid UTF-8 or
 * UTF-16, and an unreadable custom property. The last tests fail every server call in turn and
 * check that no COM object or BSTR stays alive.
 */
#include "metadata/custom_property_com.h"
#include "metadata/metadata_from_com.h"
#include "metadata/metadata_to_com.h"
#include "metadata/testing/com_test_support.h"
#include "metadata/testing/metadata_testing.h"

#include "metadata/com_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Norwel::MetadataLib {
namespace {

using namespace Conversion::Com;
using Testing::ComTest;
using Testing::FirstDifference;

// Merges several lambdas into one callable, so the visitor passed to ForEachValue picks the lambda
// by argument type. Because F is a pack of lambda types, this aggregate is built with braces and
// its template arguments are deduced from them.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// What a record becomes on its way to COM and back, stated in one place:
// - texts end at their first NUL (record texts and custom-property texts);
// - times keep whole seconds, and times before 1970 become 0;
// - a custom int comes back as Long and an unsigned int as UnsignedLong
//   (both travel as 32-bit VARIANTs);
// - an analytical detector's SpectrumBeginEnergy also shows among the custom
//   properties, as Long under its detector key, and wins over a map entry
//   under that key.
Metadata AfterRoundTrip(const Metadata& original) {
    // The caller's record stays untouched; only the clone is normalised.
    Metadata expected = Testing::Clone(original);
    // For a std::string& or TimePoint& argument, the non-template lambda beats the generic auto&
    // one at equal match, so every other value type falls through to the no-op.
    Testing::ForEachValue(
        expected, Overloaded{
                      [](std::string& text) { text.resize(std::strlen(text.c_str())); },
                      [](TimePoint& time) {
                          // Truncates to whole seconds in ticks of 10'000'000: 12'345'678'901
                          // becomes 12'340'000'000, while any negative count becomes 0.
                          time.ticks = time.ticks < 0 ? 0 : time.ticks / 10'000'000 * 10'000'000;
                      },
                      [](auto&) {},
                  });
    // The key is not changed; only the variant value is normalised.
    for (auto& [key, value] : expected.CustomProperties) {
        // std::get_if returns null unless the variant holds that exact alternative, so at most one
        // branch applies to each entry.
        if (const int* i = std::get_if<int>(&value))
            value = Long{*i};
        else if (const unsigned int* u = std::get_if<unsigned int>(&value))
            value = UnsignedLong{*u};
        else if (std::u16string* text = std::get_if<std::u16string>(&value))
            text->resize(std::char_traits<char16_t>::length(text->c_str()));
    }
    // dynamic_cast yields null for every detector that is not analytical, so only analytical
    // detectors with SpectrumBeginEnergy set add an entry. Plain assignment replaces an existing
    // entry under that key, which is how the detector's value wins.
    for (const auto& detector : expected.Detectors)
        if (const auto* analytical = dynamic_cast<const AnalyticalDetector*>(detector.get());
            analytical != nullptr && analytical->SpectrumBeginEnergy)
            expected.CustomProperties[MakeDetectorPropertyKey(*analytical)] =
                Long{*analytical->SpectrumBeginEnergy};
    // Returned by value; the clone owns its own detectors.
    return expected;
}

// The distinct record, plus values that the trip changes.
Metadata RecordWithEdges() {
    // Starts from the distinct record so that every field holds its own value before the edge
    // cases are written over it.
    Metadata record = Testing::MakeDistinctMetadata();
    // The explicit length of 12 keeps the embedded NUL and the text after it; without it the
    // constructor would stop at the NUL. After the trip only "before" is expected.
    record.Identification.Property01 = std::string("before\0after", 12);
    // AfterRoundTrip turns this negative count into 0.
    record.Acquisition.Property02.ticks = -123'456'789'012;  // before 1970
    record.Identification.Property05 = "";  // present and empty: a null BSTR inside
    // The explicit length keeps the NUL here too, so the value is expected back as "kept".
    record.CustomProperties["Text with NUL"] = std::u16string(u"kept\0dropped", 12);
    // A non-ASCII key and value, the value with a character beyond the 16-bit range, so it needs
    // two UTF-16 units on the COM side.
    record.CustomProperties["\xF0\x9F\x94\x91 key \xC3\xA4"] = std::u16string(u"\U0001F511 value");
    return record;
}

// Gives the plain round-trip tests the ComTest fixture and its NewRoot.
class MetadataComTest : public ComTest {};

TEST_F(MetadataComTest, RecordComesBackEqualAfterTheStatedNormalisations) {
    // Built once so that the expected record and the second comparison start from the same input.
    const Metadata original = RecordWithEdges();
    {
        // The inner block ends root's lifetime before the test body returns.
        const auto root = NewRoot();
        ConvertToCom(original, root);
        const Metadata back = ConvertFromCom(root);
        // Compares against the normalised copy, not the input; a difference is reported by its
        // first point.
        EXPECT_EQ(FirstDifference(AfterRoundTrip(original), back), std::nullopt);
        // The normalisations matter: without them the records differ.
        EXPECT_NE(FirstDifference(original, back), std::nullopt);
    }
}

// A default record has none of the values the normalisations change, so it must come back
// unchanged.
TEST_F(MetadataComTest, DefaultRecordComesBackAsItself) {
    const auto root = NewRoot();
    ConvertToCom(Metadata{}, root);
    EXPECT_EQ(FirstDifference(Metadata{}, ConvertFromCom(root)), std::nullopt);
}

// Reads the COM side directly to show what the writer stores for an unset optional and a zero
// time.
TEST_F(MetadataComTest, DefaultRecordSetsOnlyThePlainProperties) {
    const auto root = NewRoot();
    ConvertToCom(Metadata{}, root);
    ATL::CComPtr<IIdentification> identification;
    ASSERT_EQ(root->get_Identification(&identification), S_OK);
    ATL::CComPtr<IOptionalGuid> guid;
    ASSERT_EQ(identification->get_Property04(&guid), S_OK);
    // Starts at VARIANT_TRUE so the check proves that get_HasValue wrote false.
    VARIANT_BOOL hasValue = VARIANT_TRUE;
    ASSERT_EQ(guid->get_HasValue(&hasValue), S_OK);
    EXPECT_EQ(hasValue, VARIANT_FALSE);
    ATL::CComPtr<IAcquisition> acquisition;
    ASSERT_EQ(root->get_Acquisition(&acquisition), S_OK);
    // A zero tick count is written as this DATE.
    DATE date = 0;
    ASSERT_EQ(acquisition->get_Property02(&date), S_OK);
    EXPECT_EQ(date, 25569.0);  // the epoch
}

// Both directions take the sections in the fixed order; the custom properties
// are also fetched for the analytical detector's SpectrumBeginEnergy.
TEST_F(MetadataComTest, BothDirectionsTakeThePartsInTheFixedOrder) {
    // CustomProperties is listed twice: once during the detectors, for SpectrumBeginEnergy, and
    // once at the end for the map itself.
    const std::vector<std::string> order{"Identification",
                                         "Instrument",
                                         "Acquisition",
                                         "Optics",
                                         "AuxiliarySettingsA",
                                         "Stage",
                                         "Scan",
                                         "AuxiliarySettingsB",
                                         "ResultDescription",
                                         "Detectors",
                                         "CustomProperties",
                                         "Sample",
                                         "GasInjectionSystems",
                                         "CustomProperties"};
    // One real root serves both blocks, so the reader sees exactly what the writer stored.
    const auto real = NewRoot();
    {
        // Wraps the real root and records in parts_ each section asked for, and keeps references_,
        // which must be back at zero when each conversion returns.
        Testing::ForwardingRoot root(real);
        ConvertToCom(Testing::MakeDistinctMetadata(), &root);
        EXPECT_EQ(root.parts_, order);
        EXPECT_EQ(root.references_, 0u);
    }
    {
        Testing::ForwardingRoot root(real);
        const Metadata record = ConvertFromCom(&root);
        EXPECT_EQ(root.parts_, order);
        EXPECT_EQ(root.references_, 0u);
    }
}

// ------------------------------------------------ field NN is property NN

template <class Child>
ATL::CComPtr<Child> ChildOf(IMetadata* root, HRESULT (IMetadata::*get)(Child**)) {
    ATL::CComPtr<Child> part;
    EXPECT_EQ((root->*get)(&part), S_OK);
    return part;
}

// Returns 0 when get_Value fails to write a value; the EXPECT_EQ reports the failure.
double OptionalFloat(IOptionalFloat* value) {
    double result = 0;
    EXPECT_EQ(value->get_Value(&result), S_OK);
    return result;
}

// Fetches the detector at index from the root's list and asks it for the Kind interface; a
// detector of another kind fails QueryInterface and leaves the result null.
template <class Kind>
ATL::CComPtr<Kind> DetectorAt(IMetadata* root, unsigned int index) {
    ATL::CComPtr<IDetector> item;
    EXPECT_EQ(ChildOf(root, &IMetadata::get_Detectors)->get_Item(index, &item), S_OK);
    ATL::CComPtr<Kind> kind;
    EXPECT_EQ(item->QueryInterface(&kind), S_OK);
    return kind;
}

// One sample of the field-to-property mapping; name is the test name, and PrintTo makes gtest
// print only that name.
struct PropertySample {
    const char* name;
    // Reads the property from COM and the field from the record, as text.
    std::function<std::pair<std::string, std::string>(IMetadata*, const Metadata&)> read;
    friend void PrintTo(const PropertySample& c, std::ostream* os) { *os << c.name; }
};

// Each parameter is one PropertySample, run against its own root.
class FieldToPropertyTest : public ComTest, public ::testing::WithParamInterface<PropertySample> {};

TEST_P(FieldToPropertyTest, FieldLandsInThePropertyOfItsNumber) {
    const Metadata record = Testing::MakeDistinctMetadata();
    const auto root = NewRoot();
    ConvertToCom(record, root);
    // Each sample reads back one sub-value of the field; the record must hold the fields it
    // dereferences.
    const auto [com, field] = GetParam().read(root, record);
    EXPECT_EQ(com, field);
}

// Takes ownership of the BSTR and frees it after copying, so callers must not free it again.
// SysFreeString on null does nothing.
std::string Text(BSTR text) {
    const std::string result = BstrToUtf8(text);
    SysFreeString(text);
    return result;
}

// The last argument turns each sample's name into the test name, so names must consist of letters,
// digits and underscores and stay distinct.
INSTANTIATE_TEST_SUITE_P(
    Samples, FieldToPropertyTest,
    ::testing::Values(
        PropertySample{"Identification13",
                       [](IMetadata* root, const Metadata& m) {
                           // The optional must be set in the distinct record, or dereferencing
                           // Property13 would fail.
                           ATL::CComPtr<IOptionalString> value;
                           ChildOf(root, &IMetadata::get_Identification)->get_Property13(&value);
                           BSTR text = nullptr;
                           value->get_Value(&text);
                           return std::pair{Text(text), *m.Identification.Property13};
                       }},
        PropertySample{"Instrument07",
                       [](IMetadata* root, const Metadata& m) {
                           ATL::CComPtr<IOptionalString> value;
                           ChildOf(root, &IMetadata::get_Instrument)->get_MicroscopeModel(&value);
                           BSTR text = nullptr;
                           value->get_Value(&text);
                           return std::pair{Text(text), *m.Instrument.MicroscopeModel};
                       }},
        PropertySample{"Optics30",
                       [](IMetadata* root, const Metadata& m) {
                           ATL::CComPtr<IOptionalFloatVector2D> value;
                           ChildOf(root, &IMetadata::get_Optics)->get_FullScanFieldOfView(&value);
                           ATL::CComPtr<IFloatVector2D> vector;
                           value->get_Value(&vector);
                           double x = 0, y = 0;
                           vector->get_X(&x);
                           vector->get_Y(&y);
                           return std::pair{std::to_string(x) + "," + std::to_string(y),
                                            std::to_string(m.Optics.FullScanFieldOfView->x) + "," +
                                                std::to_string(m.Optics.FullScanFieldOfView->y)};
                       }},
        PropertySample{
            "Optics58",
            [](IMetadata* root, const Metadata& m) {
                // -1 lies outside every enumeration range tested below, so an output the getter
                // never wrote cannot match.
                int mode = -1;
                ChildOf(root, &IMetadata::get_Optics)->get_ProbeMode(&mode);
                return std::pair{std::to_string(mode), std::to_string(int(m.Optics.ProbeMode))};
            }},
        PropertySample{"Optics66",
                       [](IMetadata* root, const Metadata& m) {
                           ATL::CComPtr<IOptionalFloat> value;
                           ChildOf(root, &IMetadata::get_Optics)->get_Property66(&value);
                           return std::pair{std::to_string(OptionalFloat(value)),
                                            std::to_string(*m.Optics.Property66)};
                       }},
        PropertySample{"OpticsItem02",
                       [](IMetadata* root, const Metadata& m) {
                           ATL::CComPtr<IOpticsItems> items;
                           ChildOf(root, &IMetadata::get_Optics)->get_OpticsItems(&items);
                           ATL::CComPtr<IOpticsItem> item;
                           // Index 1 needs at least two optics items in the distinct record.
                           items->get_Item(1, &item);
                           int value = 0;
                           item->get_Property02(&value);
                           return std::pair{std::to_string(value),
                                            std::to_string(m.Optics.OpticsItems[1].Property02)};
                       }},
        PropertySample{"Stage01",
                       [](IMetadata* root, const Metadata& m) {
                           ATL::CComPtr<IFloatVector3D> position;
                           ChildOf(root, &IMetadata::get_Stage)->get_Position(&position);
                           double z = 0;
                           position->get_Z(&z);
                           return std::pair{std::to_string(z), std::to_string(m.Stage.Position.z)};
                       }},
        PropertySample{
            "Scan03",
            [](IMetadata* root, const Metadata& m) {
                ATL::CComPtr<IOptionalRectangleFloat> value;
                ChildOf(root, &IMetadata::get_Scan)->get_ScanArea(&value);
                ATL::CComPtr<IRectangleFloat> area;
                value->get_Value(&area);
                double bottom = 0;
                area->get_Bottom(&bottom);
                return std::pair{std::to_string(bottom), std::to_string(m.Scan.ScanArea->bottom)};
            }},
        PropertySample{"ResultDescription33",
                       [](IMetadata* root, const Metadata& m) {
                           ATL::CComPtr<IOptionalTransformationMatrix2D> value;
                           ChildOf(root, &IMetadata::get_ResultDescription)->get_Property33(&value);
                           ATL::CComPtr<ITransformationMatrix2D> matrix;
                           value->get_Value(&matrix);
                           double m21 = 0, offsetY = 0;
                           matrix->get_M21(&m21);
                           matrix->get_OffsetY(&offsetY);
                           return std::pair{
                               std::to_string(m21) + "," + std::to_string(offsetY),
                               std::to_string(m.ResultDescription.Property33->m21) + "," +
                                   std::to_string(m.ResultDescription.Property33->offsetY)};
                       }},
        PropertySample{"Sample05",
                       [](IMetadata* root, const Metadata& m) {
                           ATL::CComPtr<IOptionalString> value;
                           ChildOf(root, &IMetadata::get_Sample)->get_Property05(&value);
                           BSTR text = nullptr;
                           value->get_Value(&text);
                           return std::pair{Text(text), *m.Sample.Property05};
                       }},
        PropertySample{
            "ScanningDetector18",
            [](IMetadata* root, const Metadata& m) {
                ATL::CComPtr<IOptionalRangeFloat> value;
                // The distinct record holds a scanning detector at 0, an analytical one at 1 and
                // an imaging one at 2; the casts here rely on that order.
                DetectorAt<IScanningDetector>(root, 0)->get_Property18(&value);
                ATL::CComPtr<IRangeFloat> range;
                value->get_Value(&range);
                double end = 0;
                range->get_End(&end);
                return std::pair{
                    std::to_string(end),
                    std::to_string(
                        static_cast<const ScanningDetector&>(*m.Detectors[0]).Property18->end)};
            }},
        PropertySample{
            "AnalyticalDetector18",
            [](IMetadata* root, const Metadata& m) {
                ATL::CComPtr<IOptionalFloat> value;
                DetectorAt<IAnalyticalDetector>(root, 1)->get_EnergyResolution(&value);
                return std::pair{
                    std::to_string(OptionalFloat(value)),
                    std::to_string(
                        *static_cast<const AnalyticalDetector&>(*m.Detectors[1]).EnergyResolution)};
            }},
        PropertySample{"ImagingDetector14",
                       [](IMetadata* root, const Metadata& m) {
                           int type = -1;
                           DetectorAt<IImagingDetector>(root, 2)->get_DarkGainCorrectionType(&type);
                           return std::pair{std::to_string(type),
                                            std::to_string(int(
                                                static_cast<const ImagingDetector&>(*m.Detectors[2])
                                                    .DarkGainCorrectionType))};
                       }},
        PropertySample{"GasInjectionSystem05",
                       [](IMetadata* root, const Metadata& m) {
                           ATL::CComPtr<IGasInjectionSystem> system;
                           // Index 1 needs at least two gas injection systems in the distinct
                           // record.
                           ChildOf(root, &IMetadata::get_GasInjectionSystems)->get_Item(1, &system);
                           int state = -1;
                           system->get_NeedleState(&state);
                           return std::pair{
                               std::to_string(state),
                               std::to_string(int(m.GasInjectionSystems[1].NeedleState))};
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------ enumerations

struct EnumerationCase {
    // Test name, also printed by PrintTo.
    const char* name;
    // Largest accepted value; zero is the smallest.
    int max;
    // Exact what() text expected for a value outside zero to max.
    const char* message;
    // Writes the raw int into the COM tree of a fresh root.
    std::function<void(IMetadata*, int)> set;
    // Reads the converted enumeration back as int.
    std::function<int(const Metadata&)> get;
    friend void PrintTo(const EnumerationCase& c, std::ostream* os) { *os << c.name; }
};

// Each parameter is one EnumerationCase.
class EnumerationTest : public ComTest, public ::testing::WithParamInterface<EnumerationCase> {};

TEST_P(EnumerationTest, AcceptsZeroToMaxAndRefusesTheRest) {
    const auto& c = GetParam();
    // Checks both ends of the range and one step past each: for OperatingMode with max 2, 0 and 2
    // come back and -1 and 3 throw "Illegal Optics_OperatingMode".
    for (const int value : {-1, 0, c.max, c.max + 1}) {
        SCOPED_TRACE(value);
        // A fresh root per value keeps one rejected value from affecting the next.
        const auto root = NewRoot();
        c.set(root, value);
        if (value >= 0 && value <= c.max) {
            EXPECT_EQ(c.get(ConvertFromCom(root)), value);
        } else {
            // Only std::runtime_error and types derived from it are caught; any other exception
            // escapes and fails the test.
            try {
                ConvertFromCom(root);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

// Adds a detector of the given kind through a pointer to an IDetectors member; on a fresh root it
// becomes the only detector, at index 0.
template <class Kind>
ATL::CComPtr<Kind> AddDetector(IMetadata* root, HRESULT (IDetectors::*add)(Kind**)) {
    ATL::CComPtr<Kind> detector;
    EXPECT_EQ((ChildOf(root, &IMetadata::get_Detectors)->*add)(&detector), S_OK);
    return detector;
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, EnumerationTest,
    ::testing::Values(
        EnumerationCase{
            "OperatingMode", 2, "Illegal Optics_OperatingMode",
            [](IMetadata* r, int v) { ChildOf(r, &IMetadata::get_Optics)->put_OperatingMode(v); },
            [](const Metadata& m) { return int(m.Optics.OperatingMode); }},
        EnumerationCase{
            "ProjectorMode", 2, "Illegal Optics_ProjectorMode",
            [](IMetadata* r, int v) { ChildOf(r, &IMetadata::get_Optics)->put_ProjectorMode(v); },
            [](const Metadata& m) { return int(m.Optics.ProjectorMode); }},
        EnumerationCase{
            "ProbeMode", 2, "Illegal Optics_ProbeMode",
            [](IMetadata* r, int v) { ChildOf(r, &IMetadata::get_Optics)->put_ProbeMode(v); },
            [](const Metadata& m) { return int(m.Optics.ProbeMode); }},
        EnumerationCase{
            "AnalyticalProperty16", 5, "Illegal AnalyticalDetector_Property16",
            [](IMetadata* r, int v) {
                // The fresh root has no detectors, so the one added here is read back by .at(0),
                // which throws if the reader dropped it.
                AddDetector(r, &IDetectors::AddAnalyticalDetector)->put_Property16(v);
            },
            [](const Metadata& m) {
                return int(static_cast<const AnalyticalDetector&>(*m.Detectors.at(0)).Property16);
            }},
        EnumerationCase{
            "DarkGainCorrectionType", 3, "Illegal ImagingDetector_DarkGainCorrectionType",
            [](IMetadata* r, int v) {
                AddDetector(r, &IDetectors::AddImagingDetector)->put_DarkGainCorrectionType(v);
            },
            [](const Metadata& m) {
                return int(
                    static_cast<const ImagingDetector&>(*m.Detectors.at(0)).DarkGainCorrectionType);
            }},
        EnumerationCase{
            "NeedleState", 9, "Illegal GasInjectionSystem_NeedleState",
            [](IMetadata* r, int v) {
                // Add creates the system; its NeedleState is then set to the value under test.
                ATL::CComPtr<IGasInjectionSystem> system;
                ChildOf(r, &IMetadata::get_GasInjectionSystems)->Add(&system);
                system->put_NeedleState(v);
            },
            [](const Metadata& m) { return int(m.GasInjectionSystems.at(0).NeedleState); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the converters directly, without COM, at one valid value each and one value just outside
// the range.
TEST(OpticsModeTest, ConvertersRefuseValuesOutsideTheirRange) {
    EXPECT_EQ(ToOperatingMode(2), OperatingMode::Value2);
    EXPECT_EQ(ToProjectorMode(0), ProjectorMode::Value0);
    EXPECT_EQ(ToProbeMode(1), ProbeMode::Value1);
    EXPECT_THROW(ToOperatingMode(3), std::runtime_error);
    EXPECT_THROW(ToProjectorMode(-1), std::runtime_error);
    EXPECT_THROW(ToProbeMode(3), std::runtime_error);
}

// ------------------------------------------------ writer cases

struct OtherDetector : Detector {};

// OtherDetector is none of the three known kinds, so it is expected back as an imaging detector
// with only the base fields.
TEST_F(MetadataComTest, UnknownDetectorClassIsWrittenAsImagingDetectorWithBaseFields) {
    Metadata record;
    auto other = std::make_unique<OtherDetector>();
    other->Name = "Other";
    other->Property04 = true;
    record.Detectors.push_back(std::move(other));
    const auto root = NewRoot();
    // Writes only the detector list, so the rest of the root keeps its defaults.
    ConvertToCom(record.Detectors, root);
    const Metadata back = ConvertFromCom(root);
    ASSERT_EQ(back.Detectors.size(), 1u);
    const auto* imaging = dynamic_cast<const ImagingDetector*>(back.Detectors[0].get());
    ASSERT_NE(imaging, nullptr);
    EXPECT_EQ(imaging->Name, "Other");
    EXPECT_EQ(imaging->Property04, true);
    // A field the base class lacks comes back empty.
    EXPECT_EQ(imaging->Property05, "");
}

TEST_F(MetadataComTest, EmptyTextIsWrittenAsNullBstr) {
    Metadata record;
    record.Instrument.Property05 = "something";
    const auto root = NewRoot();
    ConvertToCom(record.Instrument, root);
    // The second write must replace "something", so an empty text is not skipped.
    ConvertToCom(Metadata{}.Instrument, root);  // writes the empty text over it
    // A non-null starting value proves that the getter itself wrote null.
    BSTR text = reinterpret_cast<BSTR>(1);
    ASSERT_EQ(ChildOf(root.p, &IMetadata::get_Instrument)->get_Property05(&text), S_OK);
    EXPECT_EQ(text, nullptr);
    SysFreeString(text);
}

// The text is not valid UTF-8, and the writer must stop with std::range_error instead of writing
// it.
TEST_F(MetadataComTest, TextThatIsNoUtf8StopsTheCopy) {
    Metadata record;
    record.AuxiliarySettingsA.Property07 = "bad \xC3 byte";
    const auto root = NewRoot();
    try {
        ConvertToCom(record, root);
        ADD_FAILURE() << "no exception";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "bad conversion, converting: 1113");
    }
}

TEST_F(MetadataComTest, TextThatIsNoUtf16DiscardsTheRecord) {
    const auto root = NewRoot();
    // An unpaired high surrogate between two letters, ended by a NUL for SysAllocString.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    BSTR text = SysAllocString(lone);
    ASSERT_EQ(ChildOf(root.p, &IMetadata::get_Sample)
                  ->put_Property02(Conversion::Com::CreateOptionalValue<IOptionalString>(text)),
              S_OK);
    // The put call returned S_OK before the local BSTR is freed here.
    SysFreeString(text);
    try {
        const Metadata record = ConvertFromCom(root);
        ADD_FAILURE() << "a record came back";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "bad conversion, converting: 1113");
    }
}

// ------------------------------------------------ discarding and leaks

TEST_F(MetadataComTest, FailureInTheLastCustomPropertyDiscardsTheRecord) {
    // The record is written in full first, so the unsupported entry joins an otherwise valid map.
    const auto root = NewRoot();
    ConvertToCom(Testing::MakeDistinctMetadata(), root);
    // A date cannot be represented; "~" sorts after every other key.
    VARIANT date;
    VariantInit(&date);
    date.vt = VT_DATE;
    // Any VT_DATE value serves; only its type matters.
    date.date = 45000.5;
    ATL::CComPtr<ICustomProperty> entry;
    BSTR key = SysAllocString(u"~last");
    ASSERT_EQ(ChildOf(root.p, &IMetadata::get_CustomProperties)->SetValue(key, date, &entry), S_OK);
    SysFreeString(key);
    try {
        const Metadata record = ConvertFromCom(root);
        ADD_FAILURE() << "a record came back";
    } catch (const std::runtime_error& e) {
        // The message must also name the key, quoted.
        EXPECT_THAT(e.what(), ::testing::StartsWith("Unsupported custom property value."));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("\"~last\""));
    }
}

// Fails every server call of a scenario in turn, before and after the call's
// work, and checks that nothing stays behind.  All but `passing` of the calls
// must end the scenario with the failure.
template <class Scenario>
void FailEachCallInTurn(Scenario scenario, std::uint64_t passing = 0) {
    NorwelMetadataServers::ResetCallCount();
    scenario();
    const std::uint64_t calls = NorwelMetadataServers::CallCount();
    // Guards against a scenario that makes few server calls and so tests almost nothing.
    ASSERT_GT(calls, 100u);
    const long objects = NorwelMetadataServers::LiveObjectCount();
    const long bstrs = NorwelMetadataServers::LiveBstrCount();
    for (const auto point : {NorwelMetadataServers::FailurePoint::BeforeWork,
                             NorwelMetadataServers::FailurePoint::AfterWork}) {
        std::uint64_t passed = 0;
        // ResetCallCount before each run makes k count from the scenario's first call.
        for (std::uint64_t k = 1; k <= calls; ++k) {
            NorwelMetadataServers::ResetCallCount();
            NorwelMetadataServers::FailCall(k, E_FAIL, u"planned failure", point);
            try {
                scenario();
                // Counts runs that ended without the planned failure reaching the caller.
                ++passed;
            } catch (const Norwel::HResultException&) {
            }
            // Cancelled before the counts are read, so the checks themselves are not failed.
            NorwelMetadataServers::CancelFailure();
            ASSERT_EQ(NorwelMetadataServers::LiveObjectCount(), objects) << "call " << k;
            ASSERT_EQ(NorwelMetadataServers::LiveBstrCount(), bstrs) << "call " << k;
        }
        EXPECT_EQ(passed, passing);
    }
}

// A record with every field and optional set and one element per list, so
// that failing each call stays quick.
Metadata SmallFullRecord() {
    // One element per list cuts the number of calls, and so the number of runs, while every path
    // is still taken.
    Metadata record = Testing::MakeDistinctMetadata();
    record.Optics.OpticsItems.resize(1);
    record.GasInjectionSystems.resize(1);
    record.GasInjectionSystems[0].Property07.resize(1);
    // The cast relies on the distinct record holding an imaging detector at index 2.
    static_cast<ImagingDetector&>(*record.Detectors[2]).Property13.resize(1);
    // Looked up before it is written: the detector's field has set it.
    record.CustomProperties[MakeDetectorPropertyKey(*record.Detectors[1])] = Long{5};
    return record;
}

TEST_F(MetadataComTest, FailingEachCallOfTheWriterLeaksNothing) {
    const Metadata record = SmallFullRecord();
    FailEachCallInTurn([&] {
        // Creating the root inside the scenario counts its creation among the calls and releases
        // it at the end of each run, so the live counts can return to the baseline.
        const auto root = Norwel::CreateInstance<IMetadata>(CLSID_Metadata, nullptr, CLSCTX_ALL);
        ConvertToCom(record, root);
    });
}

TEST_F(MetadataComTest, FailingEachCallOfTheReaderLeaksNothing) {
    const auto root = NewRoot();
    // The root is written once, before the loop; each run only reads it.
    ConvertToCom(SmallFullRecord(), root);
    // A failing look-up of the detector's SpectrumBeginEnergy key only means
    // that there is no such key.
    FailEachCallInTurn([&] { const Metadata record = ConvertFromCom(root); }, 1);
}

}  // namespace
}  // namespace Norwel::MetadataLib
