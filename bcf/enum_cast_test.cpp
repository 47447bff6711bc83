/*
 * The tests check every cast table in both directions. For each table, every listed row must
 * convert, and each bad value must throw the exception of that pair with the right value and text.
 * A second test checks the order of the message: target, then source, then value. It also checks
 * that the text stays the same when what() is called again, on a copy, and through the base
 * references.
 */
#include "bcf/enum_cast.h"

#include <gtest/gtest.h>

#include <string>

namespace Norwel {
namespace {

namespace S = Norwel::Imaging::Spectrum;

// A bad value must throw exactly enum_cast_exception<From, To>. Any other exception escapes and
// fails the test, and no throw at all is reported by ADD_FAILURE.
template <typename From, typename To>
void ExpectTable(std::initializer_list<std::pair<int, int>> rows, std::initializer_list<int> bad,
                 const std::string& toName, const std::string& fromName) {
    for (auto [from, to] : rows)
        EXPECT_EQ(int(enum_cast<To>(static_cast<From>(from))), to) << "from " << from;
    for (int v : bad) {
        try {
            enum_cast<To>(static_cast<From>(v));
            ADD_FAILURE() << "no throw for " << v;
        } catch (const enum_cast_exception<From, To>& e) {
            EXPECT_EQ(e.value, v);
            // Names are passed without the "enum " prefix, which the helper adds here.
            EXPECT_EQ(std::string(e.what()), "bad_enum_cast: enum_cast<enum " + toName + ">(enum " +
                                                 fromName + "(" + std::to_string(v) + "))");
        }
    }
}

TEST(EnumCastTest, TablesOfEveryPair) {
    ExpectTable<SpectrumLib::SpectrumEncoding, S::SpectrumEncoding>(
        {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, {5, -1},
        "Norwel::Imaging::Spectrum::SpectrumEncoding", "SpectrumLib::SpectrumEncoding");
    ExpectTable<SpectrumLib::SpectrumEELSDetectorType, S::SpectrumEELSDetectorType>(
        {{0, 0}, {1, 1}, {2, 2}}, {3, -1}, "Norwel::Imaging::Spectrum::SpectrumEELSDetectorType",
        "SpectrumLib::SpectrumEELSDetectorType");
    ExpectTable<S::SpectrumEELSDetectorType, SpectrumLib::SpectrumEELSDetectorType>(
        {{0, 0}, {1, 1}, {2, 2}}, {3}, "SpectrumLib::SpectrumEELSDetectorType",
        "Norwel::Imaging::Spectrum::SpectrumEELSDetectorType");
    ExpectTable<SpectrumLib::SampleHolder, S::SampleHolder::type>(
        {{0, 0}, {1, 1}, {2, 2}}, {3}, "Norwel::Imaging::Spectrum::SampleHolder::type",
        "SpectrumLib::SampleHolder");
    ExpectTable<S::SampleHolder::type, SpectrumLib::SampleHolder>(
        {{0, 0}, {1, 1}, {2, 2}}, {3}, "SpectrumLib::SampleHolder",
        "Norwel::Imaging::Spectrum::SampleHolder::type");
    ExpectTable<SpectrumLib::SpectrumEdxDetectorPreset, S::EdxDetectorPreset::type>(
        {{0, -1}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 6}}, {6, -1},
        "Norwel::Imaging::Spectrum::EdxDetectorPreset::type",
        "SpectrumLib::SpectrumEdxDetectorPreset");
    // 4, 5 and 7 have no row in the reverse table, although 4 and 5 are targets in the forward
    // table.
    ExpectTable<S::EdxDetectorPreset::type, SpectrumLib::SpectrumEdxDetectorPreset>(
        {{-1, 0}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {6, 5}}, {4, 5, 7},
        "SpectrumLib::SpectrumEdxDetectorPreset",
        "Norwel::Imaging::Spectrum::EdxDetectorPreset::type");
}

TEST(EnumCastTest, TextNamesTargetThenSourceThenValue) {
    try {
        enum_cast<SpectrumLib::SampleHolder>(static_cast<S::SampleHolder::type>(3));
        FAIL();
    } catch (const bad_enum_cast& e) {
        const std::string expected = "bad_enum_cast: enum_cast<enum SpectrumLib::SampleHolder>"
                                     "(enum Norwel::Imaging::Spectrum::SampleHolder::type(3))";
        EXPECT_EQ(std::string(e.what()), expected);
        // what() rebuilds the message on every call, so a second call must give the same text.
        EXPECT_EQ(std::string(e.what()), expected);  // a second call gives the same text
        const auto* typed = dynamic_cast<
            const enum_cast_exception<S::SampleHolder::type, SpectrumLib::SampleHolder>*>(&e);
        ASSERT_NE(typed, nullptr);
        // The copy keeps value and builds its own text from it.
        const auto copy = *typed;
        EXPECT_EQ(std::string(copy.what()), expected);
        const std::bad_cast& base = e;  // caught as a standard exception too
        EXPECT_EQ(std::string(base.what()), expected);
    }
}

}  // namespace
}  // namespace Norwel
