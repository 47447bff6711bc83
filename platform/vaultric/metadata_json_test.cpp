/*
 * Tests the JSON round trip of metadata records and the texts it refuses. Round trips are compared
 * with FirstDifference, then checked for what it leaves out: each custom property's variant
 * alternative and each detector's exact type. A parameterised table edits the JSON of
 * MakeDistinctMetadata in one place and checks that the error names the offending field. Further
 * tests cover a repeated key, many keys in one object and a duplicate custom property name.
 */
#include "platform/vaultric/metadata_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "metadata/testing/metadata_testing.h"

namespace Norwel::EmdFileStorage {
namespace {

using namespace Norwel::MetadataLib;
using MetadataLib::Testing::Clone;
using MetadataLib::Testing::FirstDifference;
using MetadataLib::Testing::MakeDistinctMetadata;

// Encodes and decodes in one step, so a loss in either direction shows up as a difference.
Metadata RoundTrip(const Metadata& record) { return MetadataFromJson(MetadataToJson(record)); }

TEST(MetadataJson, RecordWithEveryFieldSetComesBackFieldByField) {
    const Metadata record = MakeDistinctMetadata();
    const Metadata back = RoundTrip(record);
    EXPECT_EQ(FirstDifference(record, back), std::nullopt);
    // The walk of FirstDifference leaves the custom properties to us: the
    // alternative of each value is part of it.
    ASSERT_EQ(back.CustomProperties.size(), record.CustomProperties.size());
    for (const auto& [name, value] : record.CustomProperties) {
        ASSERT_TRUE(back.CustomProperties.count(name)) << name;
        EXPECT_EQ(back.CustomProperties.at(name).index(), value.index()) << name;
        EXPECT_TRUE(back.CustomProperties.at(name) == value) << name;
    }
    // Detector kinds and their order.
    ASSERT_EQ(back.Detectors.size(), record.Detectors.size());
    for (std::size_t i = 0; i < record.Detectors.size(); ++i)
        EXPECT_EQ(typeid(*back.Detectors[i]), typeid(*record.Detectors[i])) << i;
}

// A default record has its optionals unset, and they must come back unset rather than as default
// values.
TEST(MetadataJson, EmptyRecordKeepsItsUnsetOptionals) {
    const Metadata record;
    const Metadata back = RoundTrip(record);
    EXPECT_EQ(FirstDifference(record, back), std::nullopt);
    EXPECT_FALSE(back.Optics.Magnification.has_value());
    EXPECT_FALSE(back.Identification.Property04.has_value());
    EXPECT_TRUE(back.Detectors.empty());
}

// Each value sits where a plain conversion would lose it: NaN and the infinities, negative zero,
// the smallest denormal, a sum whose double is not 0.3, integer minimums, non-UTF-8 bytes, a lone
// surrogate and the 32-bit limits of Long and UnsignedLong.
TEST(MetadataJson, ValuesAtTheEdgesOfTheirTypesSurvive) {
    Metadata record;
    record.Optics.Property01 = std::numeric_limits<double>::quiet_NaN();
    record.Optics.Property02 = std::numeric_limits<double>::infinity();
    record.Optics.Property03 = -std::numeric_limits<double>::infinity();
    // -0.0 compares equal to 0.0, so its sign is checked separately below with signbit.
    record.Optics.Property07 = -0.0;
    record.Optics.Property09 = std::numeric_limits<double>::denorm_min();
    record.Optics.Property10 = 0.1 + 0.2;
    record.Optics.Property08 = std::numeric_limits<int>::min();
    record.Acquisition.Property02.ticks = std::numeric_limits<std::int64_t>::min();
    // The explicit length of 26 keeps the embedded NUL, "after" and the literal's closing NUL.
    // "\xC3\x28" and "\xFF" make the text invalid UTF-8, so it travels as hex.
    record.Identification.Property01 = std::string("not UTF-8: \xC3\x28 \xFF end\0after", 26);
    record.Detectors.push_back(std::make_unique<Detector>());
    record.Detectors.back()->Name = "base kind";
    record.CustomProperties["lone surrogate"] = std::u16string(u"a\xD800z");
    // A name that is not UTF-8 sends the entry's Name through the hex form.
    record.CustomProperties["\xFE key"] = 1.0f;
    record.CustomProperties["int64 min"] = std::numeric_limits<std::int64_t>::min();
    record.CustomProperties["uint64 max"] = std::numeric_limits<std::uint64_t>::max();
    // float max must pass DecodeFloat, which refuses only finite values strictly beyond it.
    record.CustomProperties["float max"] = std::numeric_limits<float>::max();
    record.CustomProperties["float NaN"] = -std::numeric_limits<float>::quiet_NaN();
    record.CustomProperties["long min"] = Long{std::numeric_limits<std::int32_t>::min()};
    record.CustomProperties["unsigned long max"] = UnsignedLong{0xFFFFFFFFu};

    const Metadata back = RoundTrip(record);
    EXPECT_EQ(FirstDifference(record, back), std::nullopt);
    EXPECT_TRUE(std::signbit(*back.Optics.Property07));
    EXPECT_EQ(back.Identification.Property01, record.Identification.Property01);
    EXPECT_EQ(typeid(*back.Detectors[0]), typeid(Detector));
    for (const auto& [name, value] : record.CustomProperties) {
        ASSERT_TRUE(back.CustomProperties.count(name)) << name;
        const auto& got = back.CustomProperties.at(name);
        ASSERT_EQ(got.index(), value.index()) << name;
        // NaN never compares equal, so the negative float NaN is checked with isnan and its sign
        // bit.
        if (name == "float NaN") {
            EXPECT_TRUE(std::isnan(std::get<float>(got)));
            EXPECT_TRUE(std::signbit(std::get<float>(got)));
        } else {
            EXPECT_TRUE(got == value) << name;
        }
    }
}

// Each pair holds the same number in two alternatives, and only each entry's "Type" keeps them
// apart after decoding.
TEST(MetadataJson, LongStaysApartFromIntAndFloatFromDouble) {
    Metadata record;
    record.CustomProperties["a"] = Long{5};
    record.CustomProperties["b"] = 5;
    record.CustomProperties["c"] = 2.5f;
    record.CustomProperties["d"] = 2.5;
    record.CustomProperties["e"] = std::int64_t{5};
    record.CustomProperties["f"] = std::uint64_t{5};
    const Metadata back = RoundTrip(record);
    EXPECT_TRUE(std::holds_alternative<Long>(back.CustomProperties.at("a")));
    EXPECT_TRUE(std::holds_alternative<int>(back.CustomProperties.at("b")));
    EXPECT_TRUE(std::holds_alternative<float>(back.CustomProperties.at("c")));
    EXPECT_TRUE(std::holds_alternative<double>(back.CustomProperties.at("d")));
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(back.CustomProperties.at("e")));
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(back.CustomProperties.at("f")));
}

using Json = nlohmann::ordered_json;

// The JSON of the distinct record, changed by edit.
std::string Edited(const std::function<void(Json&)>& edit) {
    // Parses the compact text, lets edit change the tree and dumps it again, so each case breaks
    // the distinct record in one place only.
    Json j = Json::parse(MetadataToJson(MakeDistinctMetadata()));
    edit(j);
    return j.dump();
}

// Finds a custom property entry by its "Name". A name missing from the record is an error in the
// table and is thrown as logic_error, not MetadataJsonError.
Json& CustomEntry(Json& j, const std::string& name) {
    for (Json& entry : j["CustomProperties"])
        if (entry["Name"] == name) return entry;
    throw std::logic_error("no custom property " + name);
}

// One refusal case: its test name, the JSON text, and a fragment the error message must contain.
struct BadJson {
    const char* name;
    std::string text;
    const char* message;  // expected in the error text
};

std::vector<BadJson> BadJsonCases() {
    // "CutShort" keeps only the first 200 bytes of valid text. "DetectorFieldOfAnotherKind"
    // relabels detector 0, so its stored fields are read through another kind's list and the first
    // mismatch is reported with its path.
    return {
        {"NotJson", "this is not JSON", "does not parse"},
        {"CutShort", MetadataToJson(MakeDistinctMetadata()).substr(0, 200), "does not parse"},
        {"Array", "[1, 2]", "record: expected an object"},
        {"MissingSection", Edited([](Json& j) { j.erase("Sample"); }),
         "record: misses the field \"Sample\""},
        {"MissingField", Edited([](Json& j) { j["Optics"].erase("Magnification"); }),
         "Optics: misses the field \"Magnification\""},
        {"UnexpectedField", Edited([](Json& j) { j["Identification"]["Extra"] = 1; }),
         "Identification: has the unexpected field \"Extra\""},
        {"FirstUnexpectedFieldAsStored", Edited([](Json& j) {
             // ordered_json appends keys, so "Zulu" is stored before "Alpha". The error must name
             // "Zulu", the first unknown key in stored order, not the first alphabetically.
             j["Zulu"] = 1;
             j["Alpha"] = 2;
         }),
         "record: has the unexpected field \"Zulu\""},
        {"TextWhereNumber", Edited([](Json& j) { j["Optics"]["AccelerationVoltage"] = "x"; }),
         "Optics.AccelerationVoltage: expected a number"},
        {"NestedListElement",
         Edited([](Json& j) { j["Optics"]["OpticsItems"][1]["Property07"]["y"] = false; }),
         "Optics.OpticsItems[1].Property07.y: expected a number"},
        {"EnumOutOfRange", Edited([](Json& j) { j["Optics"]["OperatingMode"] = 7; }),
         "Optics.OperatingMode: Illegal Optics_OperatingMode value 7"},
        {"IntTooLarge", Edited([](Json& j) { j["Optics"]["Property08"] = 4294967296LL; }),
         "Optics.Property08: the number 4294967296 is out of range"},
        {"BadGuid", Edited([](Json& j) { j["Identification"]["Property03"] = "not a guid"; }),
         "Identification.Property03: expected a GUID"},
        {"NullForPlainField", Edited([](Json& j) { j["Identification"]["Property01"] = nullptr; }),
         "Identification.Property01: expected a text"},
        {"UnknownDetectorKind", Edited([](Json& j) { j["Detectors"][0]["Kind"] = "Telescope"; }),
         "Detectors[0].Kind: unknown detector kind \"Telescope\""},
        {"DetectorFieldOfAnotherKind",
         Edited([](Json& j) { j["Detectors"][0]["Kind"] = "ImagingDetector"; }),
         "Detectors[0].Property05: expected a text"},
        {"UnknownCustomType",
         Edited([](Json& j) { CustomEntry(j, "Alternative 2 long")["Type"] = "short"; }),
         "unknown custom property type \"short\""},
        {"FloatOutOfRange",
         Edited([](Json& j) { CustomEntry(j, "Alternative 6 float")["Value"] = 1e300; }),
         "does not fit a float"},
        {"NegativeUnsigned",
         Edited([](Json& j) { CustomEntry(j, "Alternative 1 unsigned int")["Value"] = -1; }),
         "the number -1 is out of range"},
        {"DeepNesting", std::string(40, '[') + std::string(40, ']'), "nests deeper than"},
        {"TooLong", std::string(kMaxMetadataJson + 1, ' '), "more than"},
    };
}

class MetadataJsonRefuses : public testing::TestWithParam<BadJson> {};

// Any MetadataJsonError whose text holds the expected fragment passes; any other exception escapes
// and fails the test.
TEST_P(MetadataJsonRefuses, WithTheFieldNamed) {
    try {
        MetadataFromJson(GetParam().text);
        // Reached only when the text was accepted.
        FAIL() << "accepted";
    } catch (const MetadataJsonError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// Names each instance after its case, such as BadGuid.
INSTANTIATE_TEST_SUITE_P(Table, MetadataJsonRefuses, testing::ValuesIn(BadJsonCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A key given twice in one object counts once, with its last value.
TEST(MetadataJson, RepeatedKeyTakesItsLastValue) {
    // The insert puts two Magnification keys at the front of Optics. The builder keeps the key's
    // first place, and the stored field, which comes later, supplies the last and winning value.
    std::string json = MetadataToJson(MakeDistinctMetadata());
    const std::string section = "\"Optics\":{";
    const std::size_t at = json.find(section);
    ASSERT_NE(at, std::string::npos) << json;
    json.insert(at + section.size(), "\"Magnification\":1.5,\"Magnification\":2.5,");
    EXPECT_EQ(MetadataFromJson(json).Optics.Magnification,
              MakeDistinctMetadata().Optics.Magnification);
}

// Many keys in one object: each is looked up by an index, and a text of many
// thousand keys is refused at its first unknown one.
TEST(MetadataJson, ManyKeysAreRefusedAtTheFirstUnknownOne) {
    // pop_back removes the record's closing brace, so that k0 to k49999 and a repeated k7 can be
    // appended before the brace is restored.
    std::string json = MetadataToJson(MakeDistinctMetadata());
    json.pop_back();
    for (int i = 0; i < 50000; ++i) json += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    json += ",\"k7\":0}";
    try {
        MetadataFromJson(json);
        FAIL() << "accepted";
    } catch (const MetadataJsonError& e) {
        // The whole message is compared, and it must name k0, the first unknown key in stored
        // order.
        EXPECT_STREQ(e.what(), "metadata JSON, record: has the unexpected field \"k0\"");
    }
}

// Two entries with the same Name pass every per-entry check, so only the map's emplace can refuse
// the second.
TEST(MetadataJson, DuplicateCustomPropertyNameIsRefused) {
    Metadata record;
    record.CustomProperties["twice"] = 1;
    std::string json = MetadataToJson(record);
    // Fields are written as Name, Type, Value in compact form, so the entry appears in the text
    // exactly like this.
    const std::string entry = "{\"Name\":\"twice\",\"Type\":\"int\",\"Value\":1}";
    const std::size_t at = json.find(entry);
    ASSERT_NE(at, std::string::npos) << json;
    json.insert(at + entry.size(), "," + entry);
    EXPECT_THROW(MetadataFromJson(json), MetadataJsonError);
}

}  // namespace
}  // namespace Norwel::EmdFileStorage
