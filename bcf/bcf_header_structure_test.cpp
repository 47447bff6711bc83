// The header XML of the maps we write has every element the vendor's own
// files carry (outside display-only classes), with values of the same kind:
// other readers look those elements up and refuse a file without them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "bcf/bcf_exporter.h"
#include "bcf/testing/bcf_header_paths.h"
#include "bcf/testing/bcf_reader_test_support.h"
#include "bcf/testing/example_map.h"
#include "bcf/testing/temp_folder.h"
#include "bcf/testing/test_spectrum_image.h"

namespace Norwel::Imaging::Spectrum {
namespace {

namespace fs = std::filesystem;
using Testing::HeaderPaths;
using Testing::MissingPaths;
using Testing::ReadHeaderXml;
using Testing::WalkHeaderPaths;

// Path prefixes in the walker's notation: ClassInstance[Type] names a class instance by its Type,
// and # stands for the number in numbered element names, as KindsOfValues shows (Plane0 and
// Plane12 both become Plane#).
constexpr char kDatabase[] = "TRTSpectrumDatabase/ClassInstance[TRTSpectrumDatabase]/";
constexpr char kSpectrum[] = "SpectrumData#/ClassInstance[TRTSpectrum]/";

// Puts each path on its own line, indented two spaces, so a failure message lists every missing
// path.
std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

// The walker sees what the samples hold, so that an empty comparison cannot
// pass by accident.
TEST(HeaderPaths, SamplesShareTheSpectrumAndImageClasses) {
    // One HeaderPaths per vendor sample; with none available the test is skipped instead of
    // failing on an empty comparison.
    const std::vector<HeaderPaths> samples = Testing::SampleHeaderPaths();
    if (samples.empty()) GTEST_SKIP() << "samples missing";
    const std::string database = kDatabase;
    const std::string spectrum = database + kSpectrum;
    for (const HeaderPaths& paths : samples) {
        using Testing::ValueKind;
        // Each entry maps a path to the set of kinds seen there: Parent for an element with
        // children, Empty for a self-closed one.
        const std::pair<std::string, ValueKind> expected[] = {
            {spectrum + "TRTHeaderedClass/ClassInstance[TRTSpectrumHardwareHeader]/ShapingTime",
             ValueKind::Number},
            {spectrum + "TRTHeaderedClass/ClassInstance[TRTDetectorHeader]", ValueKind::Parent},
            {spectrum + "ClassInstance[TRTSpectrumHeader]/Date", ValueKind::Text},
            {spectrum + "Channels", ValueKind::Number},
            {database + "ClassInstance[TRTImageData]/Plane#/Data", ValueKind::Base64},
            {database + "ClassInstance[TRTImageData]/Plane#/Description", ValueKind::Text},
            {database + "ClassInstance[TRTImageData]/ImageRect", ValueKind::Empty},
        };
        for (const auto& [path, kind] : expected) {
            SCOPED_TRACE(path);
            // ASSERT ends the test when a path is absent, so at() below is never called with a
            // missing key.
            ASSERT_EQ(paths.count(path), 1u);
            EXPECT_EQ(paths.at(path).count(kind), 1u);
        }
        // Display-only classes are left out.
        for (const auto& entry : paths) {
            // None of these names may appear anywhere in a path, including as a ClassInstance
            // type.
            EXPECT_EQ(entry.first.find("TRTImageOverlay"), std::string::npos) << entry.first;
            EXPECT_EQ(entry.first.find("Palette"), std::string::npos) << entry.first;
            EXPECT_EQ(entry.first.find("TRTContainerClass"), std::string::npos) << entry.first;
        }
    }
    // A floor on the first sample's size, so a walker that yields only a handful of paths fails
    // here.
    EXPECT_GT(samples[0].size(), 80u);
}

TEST(HeaderPaths, KindsOfValues) {
    using Testing::ValueKind;
    // Exponents, comma decimals, comma-separated lists and negative exponents all count as Number;
    // words and a dotted date count as Text; the ClassInstance keeps its Type and drops its Name.
    const HeaderPaths paths = WalkHeaderPaths(
        "<a><n>2E1</n><c>8,42176</c><l>0.07,0.0058,</l><m>-4.7225277E-1</m><t>AsB</t>"
        "<w>Copy</w><d>12.9.2018</d><b>AAAAAAAAAAAAAAAAAAAAAAAA</b><p>AA==</p><e/>"
        "<ClassInstance Type=\"X\" Name=\"free\"><Plane0/><Plane12/></ClassInstance></a>");
    const std::pair<const char*, ValueKind> expected[] = {
        {"a", ValueKind::Parent},
        {"a/n", ValueKind::Number},
        {"a/c", ValueKind::Number},
        {"a/l", ValueKind::Number},
        {"a/m", ValueKind::Number},
        {"a/t", ValueKind::Text},
        {"a/w", ValueKind::Text},
        {"a/d", ValueKind::Text},
        {"a/b", ValueKind::Base64},
        {"a/p", ValueKind::Base64},
        {"a/e", ValueKind::Empty},
        {"a/ClassInstance[X]", ValueKind::Parent},
        {"a/ClassInstance[X]/Plane#", ValueKind::Empty},
    };
    for (const auto& [path, kind] : expected) {
        SCOPED_TRACE(path);
        ASSERT_EQ(paths.count(path), 1u);
        EXPECT_EQ(paths.at(path), std::set<ValueKind>{kind});
    }
    // Thirteen expected paths and thirteen found, so the walker produces nothing beyond them.
    EXPECT_EQ(paths.size(), std::size(expected));

    const HeaderPaths ours = WalkHeaderPaths("<a><n>x</n><t>AsB</t></a>");
    // The prefix a/ClassInstance excludes both ClassInstance paths, leaving 11 required; a is a
    // Parent in ours, and a/t is Text in both.
    const std::vector<std::string> missing = MissingPaths({paths}, ours, {"a/ClassInstance"});
    EXPECT_EQ(missing.size(), 9u);  // of 11, a and a/t are there
    EXPECT_NE(std::find(missing.begin(), missing.end(), "a/n: number expected, found text"),
              missing.end());
    EXPECT_NE(std::find(missing.begin(), missing.end(), "a/e: missing"), missing.end());
    // Only what every reference carries is asked for.
    EXPECT_TRUE(MissingPaths({paths, ours}, ours).empty());
}

// images is how many of the example map's planes and names are written, so it must not exceed the
// number the map holds (at most 3 here).
struct Case {
    bool compress;
    int images;
};

// Lets gtest print a parameter readably, e.g. "compressed, 3 images".
void PrintTo(const Case& c, std::ostream* out) {
    *out << (c.compress ? "compressed, " : "plain, ") << c.images << " images";
}

class WrittenHeader : public ::testing::TestWithParam<Case> {
protected:
    // Members are built in declaration order, so com_ exists before folder_ and is destroyed after
    // it.
    Testing::ComApartment com_;
    Testing::TempFolder folder_{"bcf_header_structure_test"};
};

// The example map with its first `images` images, written through the
// exporter.
std::u16string WriteMap(const Testing::TempFolder& folder, const Case& c) {
    const Testing::ExampleMap map = Testing::MakeExampleMap();
    auto view = Testing::TestSpectrumImage::Dense<unsigned short>(
        {Testing::ExampleMap::kWidth, Testing::ExampleMap::kHeight}, Testing::ExampleMap::kBins,
        map.info, map.counts);
    // Planes and names are cut to the same length, so every written plane has a name.
    const std::vector<BcfImagePlane> planes(map.planes.begin(), map.planes.begin() + c.images);
    const std::vector<std::u16string> names(map.names.begin(), map.names.begin() + c.images);
    const std::u16string path = folder.File("map.bcf");
    Thread::JobContext job(4);
    BcfExporter(path, u"").Export(view, map.geometry, nullptr, planes, names, c.compress, job);
    return path;
}

TEST_P(WrittenHeader, CarriesEveryElementBothSamplesCarry) {
    const std::vector<HeaderPaths> samples = Testing::SampleHeaderPaths();
    if (samples.empty()) GTEST_SKIP() << "samples missing";
    const Case& c = GetParam();
    // Writes the map, reads its header XML back and walks it into paths.
    const HeaderPaths ours = WalkHeaderPaths(ReadHeaderXml(WriteMap(folder_, c)));
    // Without images there are no image planes and no image names.
    const std::string database = kDatabase;
    std::vector<std::string> notRequired;
    // These act as prefixes, as the a/ClassInstance exclusion in KindsOfValues does, so each
    // numbered ChannelName and every plane description is excused.
    if (c.images == 0)
        notRequired = {database + "ClassInstance[TRTDSPConfiguration]/ChannelName#",
                       database + "ClassInstance[TRTImageData]/Plane#/Description"};
    // With several samples, a path and its kind are required only when every sample carries them.
    const std::vector<std::string> missing = MissingPaths(samples, ours, notRequired);
    EXPECT_TRUE(missing.empty()) << "the header lacks what both samples carry:\n" << Lines(missing);
}

INSTANTIATE_TEST_SUITE_P(Maps, WrittenHeader,
                         ::testing::Values(Case{false, 0}, Case{true, 0}, Case{false, 1},
                                           Case{true, 1}, Case{false, 3}, Case{true, 3}),
                         [](const auto& info) {
                             // Names such as "Compressed3Images" contain only letters and digits,
                             // as gtest requires of test names.
                             return std::string(info.param.compress ? "Compressed" : "Plain") +
                                    std::to_string(info.param.images) + "Images";
                         });

// The repository's example, written by the same library.
TEST(ExampleHeader, CarriesEveryElementBothSamplesCarry) {
    const std::vector<HeaderPaths> samples = Testing::SampleHeaderPaths();
    if (samples.empty()) GTEST_SKIP() << "samples missing";
    // NORWEL_EXAMPLES_DIR is a compile-time macro naming the examples folder.
    const fs::path example = fs::path(NORWEL_EXAMPLES_DIR) / "example_map.bcf";
    const std::vector<std::string> missing =
        MissingPaths(samples, WalkHeaderPaths(ReadHeaderXml(example.u16string())));
    EXPECT_TRUE(missing.empty()) << "the example lacks what both samples carry:\n"
                                 << Lines(missing);
}

}  // namespace
}  // namespace Norwel::Imaging::Spectrum
