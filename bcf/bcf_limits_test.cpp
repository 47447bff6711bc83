// The limits a BCF map may hold, each at the limit and one past it, as the
// writer and the reader check them.

#include "bcf/bcf_limits.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bcf/bcf_metadata_reader.h"
#include "bcf/testing/bcf_test_file.h"

namespace Norwel::Imaging::Spectrum {
namespace {

// The error of f, empty when it passes.
std::string LimitError(const std::function<void()>& f) {
    // Only BcfLimitException is caught and turned into its message; any other exception leaves
    // this function and fails the test that called it.
    try {
        f();
    } catch (const BcfLimitException& e) {
        return e.what();
    }
    return "";
}

TEST(BcfLimits, EachPassesAtItsLimitAndNamesItselfOnePast) {
    // Each case pairs a call at its limit, which must throw nothing, with a call one step past it
    // and the exact message that call must produce; `what` labels a failing case.
    const struct Case {
        const char* what;
        std::function<void()> atLimit, past;
        std::string message;
    } cases[] = {
        {"bins", [] { CheckBcfBinCount(4096); }, [] { CheckBcfBinCount(4097); },
         "Map of 4097 bins: a BCF file holds at most 4096 bins"},
        {"columns", [] { CheckBcfScanSize(65535, 1); }, [] { CheckBcfScanSize(65536, 1); },
         "Map of 65536 x 1 pixels: a BCF file holds at most 65535 columns and rows"},
        {"rows", [] { CheckBcfScanSize(1, 65535); }, [] { CheckBcfScanSize(1, 65536); },
         "Map of 1 x 65536 pixels: a BCF file holds at most 65535 columns and rows"},
        {"decoded size", [] { CheckBcfScanSize(4096, 4096); }, [] { CheckBcfScanSize(4097, 4096); },
         "Map of 4097 x 4096 pixels decodes to 68736253952 bytes at least, more than the "
         "68719476736 bytes a BCF spectrum image may take"},
        {"header bytes", [] { CheckBcfHeaderBytes(kMaxBcfHeaderBytes, "Header"); },
         [] { CheckBcfHeaderBytes(kMaxBcfHeaderBytes + 1, "Header"); },
         "Header: 1073741825 bytes, more than the 1073741824 bytes a BCF header may take"},
        {"header markup", [] { CheckBcfHeaderMarkup(kMaxBcfHeaderMarkup, "Header"); },
         [] { CheckBcfHeaderMarkup(kMaxBcfHeaderMarkup + 1, "Header"); },
         "Header: 524289 tags and attribute values, more than the 524288 a BCF header may hold"},
        {"image size", [] { CheckBcfImageSize("HAADF", 64, 32, 64, 32); },
         [] { CheckBcfImageSize("HAADF", 65, 32, 64, 32); },
         "HAADF of 65 x 32 pixels differs from the map's 64 x 32 pixels: a BCF file holds its "
         "STEM images in the map's size"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LimitError(c.atLimit), "") << c.what;
        EXPECT_EQ(LimitError(c.past), c.message) << c.what;
    }
    // The SFS item limit has no check function, so only its value is pinned here.
    EXPECT_EQ(kMaxSfsItemBytes, 0xFFFFFFFFu);
}

TEST(BcfLimits, MarkupCountsTagsAndAttributeValues) {
    EXPECT_EQ(CountBcfHeaderMarkup(""), 0u);
    // Two '<' and three '=' (two in attributes and one in the element text); quoting makes no
    // difference to the count.
    EXPECT_EQ(CountBcfHeaderMarkup("<a b=\"1\" c='2'>x=y</a>"), 5u);
    EXPECT_EQ(CountBcfHeaderMarkup(std::string(1000, '<')), 1000u);
}

// The reader takes a header of exactly the most tags and values, and
// refuses one more before parsing it.
TEST(BcfLimits, ReaderTakesTheMostMarkupAndRefusesOneMore) {
    // Pads a valid test header with "<a/>" tags, each adding exactly one '<' and no '=', until its
    // count reaches kMaxBcfHeaderMarkup.
    const std::string xml = Testing::TestHeader{}.Xml();
    // Inserting before the closing root tag keeps the padded header well-formed, so any refusal
    // can only come from the markup limit.
    const std::size_t at = xml.rfind("</TRTSpectrumDatabase>");
    const std::uint64_t own = CountBcfHeaderMarkup(xml);
    ASSERT_LT(own, kMaxBcfHeaderMarkup);
    std::string tags;
    for (std::uint64_t i = own; i < kMaxBcfHeaderMarkup; ++i) tags += "<a/>";
    std::string full = xml;
    full.insert(at, tags);
    ASSERT_EQ(CountBcfHeaderMarkup(full), kMaxBcfHeaderMarkup);
    {
        // The first reader lives in its own scope, so its parsed document is released before the
        // second, one-tag-larger header is built and loaded.
        BcfMetadaReader reader;
        EXPECT_NO_THROW(reader.Load(full));
    }
    std::string more = xml;
    more.insert(at, tags + "<a/>");
    BcfMetadaReader reader;
    // The message must come from the count check in Load, with its "BCF header XML" prefix, which
    // runs before any parse.
    EXPECT_EQ(LimitError([&] { reader.Load(more); }),
              "BCF header XML: 524289 tags and attribute values, more than the 524288 a BCF "
              "header may hold");
}

}  // namespace
}  // namespace Norwel::Imaging::Spectrum
