/*
 * Checks the field lists and the test helpers against each other. A parameterized test turns each
 * list into byte offsets and checks their count and order against the structure's layout.
 * LeafCollector walks a record from MakeDistinctMetadata through the lists to show that every
 * optional and list is filled and every leaf differs. A second parameterized test changes one
 * field of a clone and expects FirstDifference to start with that field's path. A last test checks
 * that a record owns its detectors and destroys each one through the base.
 */
#include "metadata/metadata.h"
#include "metadata/metadata_fields.h"
#include "metadata/testing/metadata_testing.h"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <set>
#include <sstream>

namespace Norwel::MetadataLib {
namespace {

// Byte offsets of the listed fields, in list order.
template <class S>
std::vector<std::ptrdiff_t> ListedOffsets() {
    // A single value-initialized object per S supplies real addresses to measure from; only its
    // layout is used, never its values.
    static const S object{};
    std::vector<std::ptrdiff_t> offsets;
    ForEachField<S>([&](const auto& field) {
        // Subtracting char pointers gives the byte distance of each member from the start of the
        // object, in the order the list visits them.
        offsets.push_back(reinterpret_cast<const char*>(&(object.*field.member)) -
                          reinterpret_cast<const char*>(&object));
    });
    return offsets;
}

struct FieldListCase {
    const char* name;
    std::size_t count;  // number of COM properties the structure carries
    // Stored as a std::function so each case can hold a different ListedOffsets<S> instantiation
    // while sharing one parameter type.
    std::function<std::vector<std::ptrdiff_t>()> offsets;
    // Lets gtest print the case by its name in failure messages instead of dumping its bytes.
    friend void PrintTo(const FieldListCase& c, std::ostream* os) { *os << c.name; }
};

class FieldListTest : public ::testing::TestWithParam<FieldListCase> {};

// The generic walks rely on the lists naming every field in declaration
// order; the counts are those of the COM interfaces.
TEST_P(FieldListTest, ListsEveryFieldInDeclarationOrder) {
    const auto offsets = GetParam().offsets();
    // A missing or extra entry in a list shows up here as a count mismatch.
    EXPECT_EQ(offsets.size(), GetParam().count);
    // Strictly rising offsets mean the list follows declaration order; a field listed twice in a
    // row gives equal offsets and fails too. If entries 3 and 4 are swapped, the check fails at i
    // = 3 and reports "field 4".
    for (std::size_t i = 1; i < offsets.size(); ++i)
        EXPECT_LT(offsets[i - 1], offsets[i]) << "field " << i + 1;
}

// The name generator labels each case by its structure, so a failure reads as
// Sections/FieldListTest.ListsEveryFieldInDeclarationOrder/Optics.
INSTANTIATE_TEST_SUITE_P(
    Sections, FieldListTest,
    ::testing::Values(FieldListCase{"Identification", 13, ListedOffsets<Identification>},
                      FieldListCase{"Instrument", 9, ListedOffsets<Instrument>},
                      FieldListCase{"Acquisition", 6, ListedOffsets<Acquisition>},
                      FieldListCase{"Optics", 66, ListedOffsets<Optics>},
                      FieldListCase{"OpticsItem", 7, ListedOffsets<OpticsItem>},
                      FieldListCase{"AuxiliarySettingsA", 7, ListedOffsets<AuxiliarySettingsA>},
                      FieldListCase{"Stage", 7, ListedOffsets<Stage>},
                      FieldListCase{"Scan", 10, ListedOffsets<Scan>},
                      FieldListCase{"AuxiliarySettingsB", 7, ListedOffsets<AuxiliarySettingsB>},
                      FieldListCase{"ResultDescription", 34, ListedOffsets<ResultDescription>},
                      FieldListCase{"Sample", 5, ListedOffsets<Sample>},
                      FieldListCase{"GasInjectionSystem", 7, ListedOffsets<GasInjectionSystem>},
                      FieldListCase{"GasInjectionSystemItem", 2,
                                    ListedOffsets<GasInjectionSystemItem>},
                      FieldListCase{"Detector", 4, ListedOffsets<Detector>},
                      FieldListCase{"ScanningDetector", 14, ListedOffsets<ScanningDetector>},
                      // 14 properties and SpectrumBeginEnergy, which travels as a custom property
                      FieldListCase{"AnalyticalDetector", 15, ListedOffsets<AnalyticalDetector>},
                      FieldListCase{"ImagingDetector", 12, ListedOffsets<ImagingDetector>},
                      FieldListCase{"ImagingDetectorItem", 2, ListedOffsets<ImagingDetectorItem>},
                      FieldListCase{"Metadata", 13, ListedOffsets<Metadata>}),
    [](const auto& info) { return std::string(info.param.name); });

// Every leaf of a record as text, for the distinctness check.
class LeafCollector {
public:
    // Each entry starts with its kind, so a text and a number that print the same still count as
    // different leaves.
    std::vector<std::string> leaves;

    template <class T>
    void Visit(const T& value) {
        // Structures with a list are visited recursively, so nested vectors, rectangles and
        // matrices each contribute their own leaves.
        if constexpr (HasFields<T>) {
            ForEachField<T>([&](const auto& field) { Visit(value.*field.member); });
        } else if constexpr (std::is_same_v<T, GUID>) {
            // Only Data1 is recorded, so two GUIDs that differ only in later parts produce the
            // same leaf here.
            leaves.push_back("guid " + std::to_string(value.Data1));
        } else if constexpr (std::is_same_v<T, TimePoint>) {
            leaves.push_back("time " + std::to_string(value.ticks));
        } else if constexpr (std::is_same_v<T, std::string>) {
            leaves.push_back("text " + value);
        } else if constexpr (std::is_arithmetic_v<T>) {
            std::ostringstream out;
            out << value;
            leaves.push_back("number " + out.str());
        }
        // bools and enumerations have too few values to be distinct
    }
    template <class T>
    void Visit(const std::optional<T>& value) {
        // An ASSERT inside a void helper only returns from this Visit. The test notices the
        // failure afterwards through HasFailure.
        ASSERT_TRUE(value.has_value()) << "an optional was left empty";
        Visit(*value);
    }
    template <class T>
    void Visit(const std::vector<T>& list) {
        // An empty vector would hide its element fields from the distinctness check, so each one
        // must hold at least one element.
        ASSERT_FALSE(list.empty());
        for (const auto& element : list) Visit(element);
    }
    // Needed because bool counts as arithmetic and would otherwise be recorded as the number 0 or
    // 1.
    void Visit(const bool&) {}
    // Each detector is visited with Detector's list first, then with the list of whichever kind
    // the casts find. The three checks are independent ifs, not an else chain.
    void Visit(const DetectorList& detectors) {
        for (const auto& d : detectors) {
            Visit(static_cast<const Detector&>(*d));
            if (auto* s = dynamic_cast<const ScanningDetector*>(d.get()))
                ForEachField<ScanningDetector>([&](const auto& f) { Visit(s->*f.member); });
            if (auto* a = dynamic_cast<const AnalyticalDetector*>(d.get()))
                ForEachField<AnalyticalDetector>([&](const auto& f) { Visit(a->*f.member); });
            if (auto* i = dynamic_cast<const ImagingDetector*>(d.get()))
                ForEachField<ImagingDetector>([&](const auto& f) { Visit(i->*f.member); });
        }
    }
    // Custom properties are skipped here; the test checks them separately, through the variant
    // alternatives their values hold.
    void Visit(const CustomPropertyMap&) {}
};

TEST(DistinctMetadataTest, SetsEveryOptionalToAValueNoOtherFieldHolds) {
    const Metadata record = Testing::MakeDistinctMetadata();
    LeafCollector collector;
    collector.Visit(record);
    // Stops before any counting if an optional was empty or a vector was empty, since the counts
    // below would then mislead.
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::set<std::string> unique(collector.leaves.begin(), collector.leaves.end());
    // A single repeated leaf makes the set smaller than the list.
    EXPECT_EQ(unique.size(), collector.leaves.size());
    // Guards against a walk that quietly visits only a few fields.
    EXPECT_GT(collector.leaves.size(), 250u);

    // The cases below index detectors by position, so the helper's order must be scanning,
    // analytical, imaging.
    ASSERT_EQ(record.Detectors.size(), 3u);
    EXPECT_NE(dynamic_cast<const ScanningDetector*>(record.Detectors[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<const AnalyticalDetector*>(record.Detectors[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<const ImagingDetector*>(record.Detectors[2].get()), nullptr);

    std::set<std::size_t> alternatives;
    for (const auto& [key, value] : record.CustomProperties) alternatives.insert(value.index());
    // Every alternative of CustomPropertyValue must appear among the values at least once.
    EXPECT_EQ(alternatives.size(), std::variant_size_v<CustomPropertyValue>);
}

struct MutationCase {
    const char* path;  // start of the expected difference text
    std::function<void(Metadata&)> mutate;
    friend void PrintTo(const MutationCase& c, std::ostream* os) { *os << c.path; }
};

class FirstDifferenceTest : public ::testing::TestWithParam<MutationCase> {};

TEST_P(FirstDifferenceTest, NamesTheChangedField) {
    const Metadata original = Testing::MakeDistinctMetadata();
    // Deep copy made through the helper. The next assertion confirms that the copy compares equal
    // before anything is changed.
    Metadata changed = Testing::Clone(original);
    ASSERT_EQ(Testing::FirstDifference(original, changed), std::nullopt);
    GetParam().mutate(changed);
    const auto difference = Testing::FirstDifference(original, changed);
    ASSERT_TRUE(difference.has_value());
    // rfind with position 0 only matches at the start, so this checks that the text begins with
    // the expected path; whatever follows the path is not compared.
    EXPECT_EQ(difference->rfind(GetParam().path, 0), 0u) << *difference;
}

// The cases cover a GUID byte, a time, a field inside an optional of a list element, an
// enumeration, an emptied optional, a matrix field, a change of detector kind, a derived detector
// field, list lengths, a custom value's alternative and an extra key.
INSTANTIATE_TEST_SUITE_P(
    Fields, FirstDifferenceTest,
    ::testing::Values(
        MutationCase{"Identification.Property03: ",
                     [](Metadata& m) { m.Identification.Property03.Data4[7] ^= 1; }},
        MutationCase{"Acquisition.Property02: ",
                     [](Metadata& m) { m.Acquisition.Property02.ticks += 1; }},
        MutationCase{"Optics.OpticsItems[1].Property07.y: ",
                     [](Metadata& m) { m.Optics.OpticsItems[1].Property07->y += 1; }},
        MutationCase{"Optics.ProbeMode: ",
                     [](Metadata& m) { m.Optics.ProbeMode = ProbeMode::Value0; }},
        MutationCase{"Stage.Tilt: present != absent", [](Metadata& m) { m.Stage.Tilt.reset(); }},
        MutationCase{"ResultDescription.Property33.offsetY: ",
                     [](Metadata& m) { m.ResultDescription.Property33->offsetY = 0; }},
        MutationCase{"Detectors[0]: kind ",
                     [](Metadata& m) { m.Detectors[0] = std::make_unique<ImagingDetector>(); }},
        MutationCase{"Detectors[1].SpectrumBeginEnergy: ",
                     [](Metadata& m) {
                         *static_cast<AnalyticalDetector&>(*m.Detectors[1]).SpectrumBeginEnergy +=
                             1;
                     }},
        MutationCase{"Detectors[2].Property13[0].Property02: ",
                     [](Metadata& m) {
                         // Appends to a text field of the first element of a list inside the third
                         // detector, giving the path Detectors[2].Property13[0].Property02.
                         static_cast<ImagingDetector&>(*m.Detectors[2]).Property13[0].Property02 +=
                             "x";
                     }},
        MutationCase{"Detectors: 3 detectors != 2", [](Metadata& m) { m.Detectors.pop_back(); }},
        MutationCase{"GasInjectionSystems[1].Property07: 2 elements != 3",
                     [](Metadata& m) { m.GasInjectionSystems[1].Property07.emplace_back(); }},
        MutationCase{"CustomProperties[\"Alternative 2 long\"]: alternative 2 != 0",
                     [](Metadata& m) { m.CustomProperties["Alternative 2 long"] = -123456; }},
        MutationCase{"CustomProperties: unexpected key \"zzz\"",
                     [](Metadata& m) { m.CustomProperties["zzz"] = true; }}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Derived detector classes that count their destruction.
template <class Base>
struct Counted : Base {
    // Holds a reference to a counter outside the record, so the count survives the objects it
    // counts.
    explicit Counted(int& destroyed) : destroyed_(destroyed) {}
    // override compiles only if the base destructor is virtual, so destroying through a base
    // pointer still runs this and adds one.
    ~Counted() override { ++destroyed_; }
    // The referenced counter must outlive every Counted object; the test declares it outside the
    // scope that holds the records.
    int& destroyed_;
};

TEST(MetadataTest, OwnsItsDetectorsInListOrderAndDestroysThemThroughTheBase) {
    int destroyed = 0;
    {
        Metadata record;
        record.Detectors.push_back(std::make_unique<Counted<ScanningDetector>>(destroyed));
        record.Detectors.push_back(std::make_unique<Counted<AnalyticalDetector>>(destroyed));
        record.Detectors.push_back(std::make_unique<Counted<ImagingDetector>>(destroyed));
        // Moving the record hands over the detector pointers. The check below expects that no
        // detector has been destroyed yet.
        Metadata moved = std::move(record);
        EXPECT_NE(dynamic_cast<ScanningDetector*>(moved.Detectors[0].get()), nullptr);
        EXPECT_NE(dynamic_cast<AnalyticalDetector*>(moved.Detectors[1].get()), nullptr);
        EXPECT_NE(dynamic_cast<ImagingDetector*>(moved.Detectors[2].get()), nullptr);
        EXPECT_EQ(destroyed, 0);
    }
    // Leaving the scope destroys both records. A count of exactly three means each detector was
    // destroyed once, through the list's base pointers.
    EXPECT_EQ(destroyed, 3);
}

}  // namespace
}  // namespace Norwel::MetadataLib
