// The reader over small files built in memory: pairing of items and XML
// sections, index checks, element widths, hostile pulse data and image
// planes.

#include "bcf/bcf_reader.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "bcf/spectrum_image_parser.h"
#include "bcf/testing/bcf_reader_test_support.h"
#include "bcf/testing/bcf_test_file.h"
#include "bcf/testing/pulse_item_builder.h"

namespace Norwel::Imaging::Spectrum {
namespace {

using Testing::Bytes;
using Testing::ComApartment;
using Testing::MakeBcfFile;
using Testing::PulseItemBuilder;
using Testing::ReadValues;
using Testing::TestHeader;
using Testing::TestPlane;
using Testing::TestSpectrumSection;

// The job every reader of these tests decodes on.
Thread::JobContext& Job() {
    // A function-local static, so it is built on first use and every reader in these tests decodes
    // on the same job.
    static Thread::JobContext job(4);
    return job;
}

// Reads from an in-memory source with the options the other BCF tests use. The default `{}` gives
// the reader's built-in limits; a test passes its own limits to lower them.
BcfReader Open(const Bytes& file, const BcfReaderLimits& limits = {}) {
    return BcfReader(MakeSfsMemorySource(file), BcfReadOptions{0, 2, 0}, Job(), limits);
}

// A 2 x 1 item with one pulse on channel `channel` of pixel (0, 0).
Bytes OnePulseItem(std::uint16_t channel, std::uint32_t width = 2) {
    // The header's map is 2 x 1 by default, so passing width 3 builds an item whose own map header
    // disagrees with it. The "item width 3" case of ClearErrors relies on this.
    PulseItemBuilder b(width, 1);
    b.Line(1);
    b.PulseList(0, {channel});
    return b.bytes;
}

// The parameter chooses zlib blocks (true) or plain storage (false) for MakeBcfFile, so each test
// runs on both containers. `com_` holds a COM apartment for the length of each test.
class ReaderTest : public ::testing::TestWithParam<bool> {
protected:
    ComApartment com_;
};

// Eleven sections 0 to 10 and eleven items; item k has its pulse on channel k. A reader that
// paired items with sections by text order would give SpectrumData10 the record of section 2.
TEST_P(ReaderTest, ItemsGoWithTheSectionTheirPathNames) {
    TestHeader header;
    header.spectra.clear();
    std::vector<std::pair<std::string, Bytes>> items;
    for (int k = 0; k <= 10; ++k) {
        TestSpectrumSection s;
        s.number = k;
        s.channelCount = 4096 - 100 * k;
        header.spectra.push_back(s);
        items.emplace_back("SpectrumData" + std::to_string(k), OnePulseItem(std::uint16_t(k)));
    }
    BcfReader reader = Open(MakeBcfFile(header.Xml(), items, GetParam()));
    ASSERT_EQ(reader.GetSpectrumImageCount(), 11);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(reader.GetSpectrumSection(i), i);
        EXPECT_EQ(reader.GetSpectrumPath(i), "/EDSDatabase/SpectrumData" + std::to_string(i));
        EXPECT_EQ(*reader.GetSpectrumRecord(i).ChannelCount, 4096 - 100 * i);
    }
    // SpectrumData10 comes after SpectrumData1 in text order; item k has its
    // pulse on channel k, which lies after the 100 k bins its own section's
    // channel count leaves free.
    for (int k : {2, 10}) {
        const auto values = ReadValues(reader.GetSpectrumImage(k).image);
        // Section k's channel count of 4096 - 100 k leaves its first 100 k bins empty, so channel
        // k lands at bin 100 k + k. For k = 10 that is 3096 channels, 1000 free bins, and the
        // count at bin 1010.
        EXPECT_EQ(values[size_t(100 * k + k)], 1u) << k;
        EXPECT_EQ(std::accumulate(values.begin(), values.end(), std::uint64_t(0)), 1u);
    }
}

// Items whose paths name one section share its record: the section (with
// its channel list) is read once, not once per item.
TEST_P(ReaderTest, ItemsOfOneSectionShareItsRecord) {
    // SpectrumData0, 00 and 000 all name section 0. The test compares record addresses to show
    // that the three items share one record.
    TestHeader header;
    header.spectra.clear();
    for (int k = 0; k <= 1; ++k) {
        TestSpectrumSection s;
        s.number = k;
        s.channelCount = 4000 - 100 * k;
        s.calibAbs = -0.5 - k;
        // The largest listed count decides the header's width. 700 exceeds 255, so section 0 is
        // 16-bit (type 1); 3 fits, so section 1 is 8-bit (type 0).
        s.channels = k == 0 ? "1,700,3" : "1,2,3";  // 16-bit and 8-bit by the header
        header.spectra.push_back(s);
    }
    const std::vector<std::pair<std::string, Bytes>> items{
        {"SpectrumData0", OnePulseItem(0)},
        {"SpectrumData00", OnePulseItem(1)},
        {"SpectrumData000", OnePulseItem(2)},
        {"SpectrumData1", OnePulseItem(3)},
    };
    BcfReader reader = Open(MakeBcfFile(header.Xml(), items, GetParam()));
    ASSERT_EQ(reader.GetSpectrumImageCount(), 4);
    // One record per section, read once: the items of section 0 share its record.
    EXPECT_EQ(&reader.GetSpectrumRecord(1), &reader.GetSpectrumRecord(0));
    EXPECT_EQ(&reader.GetSpectrumRecord(2), &reader.GetSpectrumRecord(0));
    EXPECT_NE(&reader.GetSpectrumRecord(3), &reader.GetSpectrumRecord(0));
    for (int i = 0; i < 4; ++i) {
        const int section = i == 3 ? 1 : 0;
        EXPECT_EQ(reader.GetSpectrumSection(i), section) << i;
        const BcfSpectrumRecord& r = reader.GetSpectrumRecord(i);
        EXPECT_EQ(*r.ChannelCount, 4000 - 100 * section) << i;
        EXPECT_DOUBLE_EQ(*r.CalibAbs, -0.5 - section) << i;
        EXPECT_EQ(r.HistogramDataType, section == 0 ? 1 : 0) << i;
        // Each item still decodes its own pulses.
        const auto values = ReadValues(reader.GetSpectrumImage(i).image);
        // Section 0 has 4000 channels and leaves 96 free bins; section 1 has 3900 and leaves 196.
        // Item i pulses on channel i, so item 3 of section 1 lands at 196 + 3 = 199.
        EXPECT_EQ(values[size_t(96 + 100 * section + i)], 1u) << i;
        EXPECT_EQ(std::accumulate(values.begin(), values.end(), std::uint64_t(0)), 1u) << i;
    }
}

// The header says 8-bit, but pixel 0 gets 300 pulses on channel 5. The decoder must widen to 16
// bits even though the record keeps type 0.
TEST_P(ReaderTest, OverflowingCountsAreDecodedWider) {
    TestHeader header;
    header.spectra[0].channels = "1,2,3";  // 8-bit by the header
    PulseItemBuilder b(2, 1);
    b.Line(2);
    b.PulseList(0, std::vector<std::uint16_t>(300, 5));
    b.PulseList(1, {5});
    BcfReader reader = Open(MakeBcfFile(header.Xml(), {{"SpectrumData0", b.bytes}}, GetParam()));
    ASSERT_EQ(reader.GetSpectrumRecord(0).HistogramDataType, 0);
    const auto si = reader.GetSpectrumImage(0);
    SpectrumLib::SpectrumEncoding encoding{};
    si.image->get_Encoding(&encoding);
    EXPECT_EQ(encoding, SpectrumLib::SpectrumEncoding_UInt16);
    const auto values = ReadValues(si.image);
    // Each pixel holds 4096 bins, so pixel 1's channel 5 sits at 4096 + 5.
    EXPECT_EQ(values[5], 300u);
    EXPECT_EQ(values[4096 + 5], 1u);
    // A second request decodes the item again from its start.
    EXPECT_EQ(ReadValues(reader.GetSpectrumImage(0).image), values);
}

INSTANTIATE_TEST_SUITE_P(Storage, ReaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Zlib" : "Plain"; });

// One item that must fail: the header's channel count, the item's bytes, and a fragment of the
// expected error text.
struct FailureCase {
    const char* name;
    int channelCount;
    Bytes item;
    const char* message;
};

// `outside` puts a pulse list on column 2 of a map two columns wide. `truncated` announces three
// pulse lists in its line but holds only one, so the read runs past the item's end.
TEST(ReaderFailureTest, ClearErrors) {
    ComApartment com;
    PulseItemBuilder outside(2, 1);
    outside.Line(1);
    outside.PulseList(2, {1});
    PulseItemBuilder truncated(2, 1);
    truncated.Line(3);
    truncated.PulseList(0, {1});
    const FailureCase cases[] = {
        {"channel count 4097", 4097, OnePulseItem(0), "Bin count is too large."},
        {"item width 3", 4096, OnePulseItem(0, 3), "mismatch"},
        {"column outside", 4096, outside.bytes, "beyond the image width"},
        {"truncated", 4096, truncated.bytes,
         "SfsItemStream: reading 22 bytes at offset 444 runs past the end of SFS item "
         "'/EDSDatabase/SpectrumData0' (444 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHeader header;
        header.spectra[0].channelCount = c.channelCount;
        BcfReader reader = Open(MakeBcfFile(header.Xml(), {{"SpectrumData0", c.item}}));
        try {
            reader.GetSpectrumImage(0);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            // Only a fragment is matched, so each case pins just the part of the message that
            // names its fault.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A listed count of 1000000 makes the header 32-bit (type 2). A group value of 2^32 still cannot
// fit, so the data is refused as corrupt instead of being widened.
TEST(ReaderFailureTest, ValueBeyondThirtyTwoBits) {
    ComApartment com;
    TestHeader header;
    header.spectra[0].channels = "1000000";  // 32-bit by the header
    PulseItemBuilder b(2, 1);
    b.Line(1);
    b.Groups(0, Testing::Group(8, std::uint64_t(1) << 32, {1}), {});
    BcfReader reader = Open(MakeBcfFile(header.Xml(), {{"SpectrumData0", b.bytes}}));
    ASSERT_EQ(reader.GetSpectrumRecord(0).HistogramDataType, 2);
    EXPECT_THROW(reader.GetSpectrumImage(0), SpectrumImageParserCorruptDataException);
}

TEST(ReaderFailureTest, IndexesAndLimits) {
    ComApartment com;
    TestHeader header;
    BcfReader reader = Open(MakeBcfFile(header.Xml(), {{"SpectrumData0", OnePulseItem(0)}}));
    // -1 and 1 both lie outside a list of one item. Spectrum images and image planes must refuse
    // them with the same exception.
    for (int bad : {-1, 1}) {
        try {
            reader.GetSpectrumImage(bad);
            ADD_FAILURE();
        } catch (const BcfReaderNotInTheListException& e) {
            EXPECT_STREQ(e.what(), "Requested item is not in the list. Halting...");
        }
        EXPECT_THROW(reader.GetImage(bad), BcfReaderNotInTheListException);
    }
    EXPECT_NO_THROW(reader.GetSpectrumImage(0));
    // The first field is the spectrum image byte limit. 1000 bytes is below the 8192 an 8-bit 2 x
    // 1 map needs, so opening succeeds and only decoding throws.
    BcfReader small = Open(MakeBcfFile(header.Xml(), {{"SpectrumData0", OnePulseItem(0)}}),
                           BcfReaderLimits{1000});
    EXPECT_THROW(small.GetSpectrumImage(0), BcfReaderException);
}

// The limit holds for the wider decoding too: a 2 x 1 map needs 8192 bytes
// in 8 bits, 16384 once a count overflows them.
TEST(ReaderFailureTest, LimitHoldsForWiderDecoding) {
    ComApartment com;
    TestHeader header;
    PulseItemBuilder b(2, 1);
    b.Line(1);
    b.PulseList(0, std::vector<std::uint16_t>(256, 5));
    const Bytes file = MakeBcfFile(header.Xml(), {{"SpectrumData0", b.bytes}});
    BcfReader fits = Open(file, BcfReaderLimits{16384});
    EXPECT_EQ(ReadValues(fits.GetSpectrumImage(0).image)[5], 256u);
    BcfReader narrow = Open(file, BcfReaderLimits{10000});
    EXPECT_THROW(narrow.GetSpectrumImage(0), BcfReaderException);
}

// A header that claims a map larger than the machine's memory is refused
// before anything is allocated, whatever the item holds.
TEST(ReaderFailureTest, MapBeyondMemoryRefused) {
    // One row of a 65535-pixel-wide 8-bit map takes 65535 x 4096 = 268431360 bytes.
    ComApartment com;
    const std::uint64_t row = std::uint64_t(65535) * 4096;  // 8-bit by the header
    // The figure is read once: it moves while the test runs.
    const std::optional<std::uint64_t> memory = Norwel::Linux::AvailableMemoryBytes();
    ASSERT_TRUE(memory.has_value());
    // One more row than the reported memory holds. With 16 GiB (17179869184 bytes) that is 64 + 1
    // = 65 rows, or 17448038400 bytes.
    const std::uint64_t rows = *memory / row + 1;
    // If the byte limit would already refuse the map, the memory check is never reached, so the
    // test would prove nothing.
    if (rows > 65535 || rows * row > BcfReaderLimits{}.maxSpectrumImageBytes)
        GTEST_SKIP() << "the size limit already refuses maps of this machine's memory";
    TestHeader header;
    header.width = 65535;
    header.height = int(rows);
    // The builder is given no lines, so the item holds only its map header. Any refusal must come
    // from the size alone.
    PulseItemBuilder b(65535, std::uint32_t(rows));
    BcfReaderLimits limits;
    // The reader sees the same figure the test computed, not a fresh one that may have changed.
    limits.availableMemory = [memory] { return memory; };
    BcfReader reader = Open(MakeBcfFile(header.Xml(), {{"SpectrumData0", b.bytes}}), limits);
    try {
        reader.GetSpectrumImage(0);
        FAIL() << "no error";
    } catch (const BcfReaderException& e) {
        EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    }
}

TEST(ReaderFailureTest, UnknownHistogramTypeRefused) {
    ComApartment com;
    TestHeader header;
    BcfReader reader = Open(MakeBcfFile(header.Xml(), {{"SpectrumData0", OnePulseItem(0)}}));
    // The parser is built directly on the item, bypassing the reader's choice of type. The shown
    // tests cover types 0, 1 and 2 (8, 16 and 32 bits); Parse(3) must reject anything else.
    SpectrumImageParser parser(reader.GetFile("/EDSDatabase/SpectrumData0"),
                               BcfSpectrumSizes{1, 2, 4096}, reader.GetSpectrumImage(0).metadata);
    EXPECT_EQ(parser.SlotOffset(), 0);
    try {
        parser.Parse(3);
        FAIL();
    } catch (const BcfReaderUndefinedSpectDataTypeException& e) {
        EXPECT_STREQ(e.what(), "Undefined spectrum data type. Halting...");
    }
}

// Base64 of 2 x 1 8-bit pixels.
constexpr char kZeroPixels[] = "AAA=";
constexpr char kSomePixels[] = "AAc=";  // 0x00 0x07

// "Empty" decodes to zeros and "NoData" has no text. Only BF is kept and counted. The spectrum
// image's metadata keeps its own detector name rather than taking the plane's.
TEST(ImagePlaneTest, KeptPlanesAndTheirMetadata) {
    ComApartment com;
    TestHeader header;
    header.planes = {{"Empty", kZeroPixels}, {"BF", kSomePixels}, {"NoData", ""}};
    BcfReader reader = Open(MakeBcfFile(header.Xml(), {{"SpectrumData0", OnePulseItem(0)}}));
    ASSERT_EQ(reader.GetImageCount(), 1);
    const BcfImage image = reader.GetImage(0);
    EXPECT_EQ(image.name, "BF");
    EXPECT_EQ(Testing::DetectorNameOf(image.metadata), "BF");
    EXPECT_EQ(Testing::DetectorNameOf(reader.GetSpectrumImage(0).metadata), "HalvardG1");
    const unsigned char* pixels = GetRawImageBuffer(image.image);
    EXPECT_EQ(pixels[0], 0);
    EXPECT_EQ(pixels[1], 7);
}

// Plane errors are thrown while the reader is being built, so Open itself fails. Messages are
// compared whole, including the plane's index and name.
TEST(ImagePlaneTest, BadPlaneDataEndsTheOpening) {
    ComApartment com;
    const struct {
        const char* name;
        const char* data;
        int itemSize;
        const char* message;
    } cases[] = {
        {"too long", "AAAAAAAA", 1,
         "Image plane 0 ('BF'): Image plane data of 6 bytes does not match its size of 2 x 1 "
         "pixels of 1 bytes (2 bytes). Halting..."},
        {"too short", "AA==", 2,
         "Image plane 0 ('BF'): Image plane data of 1 bytes does not match its size of 2 x 1 "
         "pixels of 2 bytes (4 bytes). Halting..."},
        {"outside alphabet", "AA*=", 1,
         "Image plane 0 ('BF'): Base64 text holds a character outside its alphabet."},
        {"length not multiple of 4", "AAA", 1,
         "Image plane 0 ('BF'): Base64 requires multiple of 4."},
        {"padding inside", "AQ==AQ==", 2,
         "Image plane 0 ('BF'): Base64 padding '=' inside the data, before its character 5; "
         "padding may only end it"},
        {"item size 3", kSomePixels, 3, "Unknown data type!! Halting..."},
    };
    // "AAAAAAAA" decodes to 6 bytes against the 2 x 1 x 1 = 2 expected. "AA==" decodes to 1 byte
    // against 2 x 1 x 2 = 4. Item size 3 is not a pixel type the reader knows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHeader header;
        header.itemSize = c.itemSize;
        header.planes = {{"BF", c.data}};
        const Bytes file = MakeBcfFile(header.Xml(), {{"SpectrumData0", OnePulseItem(0)}});
        try {
            Open(file);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Every description searches the planes' section anew: thousands of planes
// in one section would take minutes, and are refused at once.
TEST(ImagePlaneTest, PlaneSearchIsBounded) {
    ComApartment com;
    TestHeader many;
    // 3200 planes in one section are refused by count before any plane is searched.
    many.planes.assign(3200, TestPlane{"BF", ""});
    try {
        Open(MakeBcfFile(many.Xml(), {{"SpectrumData0", OnePulseItem(0)}}));
        FAIL() << "no error";
    } catch (const SpetrumImageReaderException& e) {
        EXPECT_STREQ(e.what(), "BCF header holds too many image planes (3200) to read");
    }
    // A plane count alone costs nothing: absent planes hold no image.
    TestHeader claimed;
    claimed.planes = {{"Empty", kZeroPixels}, {"BF", kSomePixels}};
    std::string xml = claimed.Xml();
    const std::string count = "<PlaneCount>2</PlaneCount>";
    // The count is raised to 30000 while only two planes exist. The reader must still build just
    // the one non-empty plane and not spend time on the claimed rest.
    xml.replace(xml.find(count), count.size(), "<PlaneCount>30000</PlaneCount>");
    BcfReader reader = Open(MakeBcfFile(xml, {{"SpectrumData0", OnePulseItem(0)}}));
    ASSERT_EQ(reader.GetImageCount(), 1);
    EXPECT_EQ(reader.GetImage(0).name, "BF");
}

TEST(ImagePlaneTest, ImageWithoutSpectrumImages) {
    ComApartment com;
    TestHeader header;
    header.planes = {{"BF", kSomePixels}};
    // An empty item list gives a container with only the header; its plane is still counted.
    BcfReader reader = Open(MakeBcfFile(header.Xml(), {}));
    EXPECT_EQ(reader.GetSpectrumImageCount(), 0);
    ASSERT_EQ(reader.GetImageCount(), 1);
    try {
        reader.GetImage(0);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
    }
}

}  // namespace
}  // namespace Norwel::Imaging::Spectrum

namespace Norwel::Imaging::Spectrum {
namespace {

TEST(ReaderLifetimeTest, EverythingIsReleased) {
    ComApartment com;
    // Live COM objects, BSTRs and SAFEARRAYs are counted before the reader exists.
    const long objects = comrt::LiveObjectCount();
    const long bstrs = comrt::LiveBstrCount();
    const long arrays = comrt::LiveSafeArrayCount();
    {
        TestHeader header;
        header.planes = {{"BF", kSomePixels}};
        BcfReader reader =
            Open(MakeBcfFile(header.Xml(), {{"SpectrumData0", OnePulseItem(3)}}, true));
        const auto si = reader.GetSpectrumImage(0);
        const auto image = reader.GetImage(0);
        EXPECT_EQ(ReadValues(si.image)[3], 1u);
    }
    EXPECT_EQ(comrt::LiveObjectCount(), objects);
    EXPECT_EQ(comrt::LiveBstrCount(), bstrs);
    EXPECT_EQ(comrt::LiveSafeArrayCount(), arrays);
}

}  // namespace
}  // namespace Norwel::Imaging::Spectrum

namespace Norwel::Imaging::Spectrum {
namespace {

TEST(Base64Test, DecodesIntoExactBuffers) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {{"", ""},
                 {"QUJD", "ABC"},
                 {"QUI=", "AB"},
                 {"QQ==", "A"},
                 {"QUJDRA==", "ABCD"},
                 // White space is skipped, as encoders break lines.
                 {"QUJD\r\nRA==\r\n", "ABCD"},
                 {" Q U\tJ\nD ", "ABC"},
                 {" \n", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(Base64DecodedSize(c.text), c.bytes.size());
        // The buffer is filled with '?' beforehand, so any byte the decoder leaves unwritten shows
        // up in the comparison.
        std::string out(c.bytes.size(), '?');
        Base64Decode(c.text, reinterpret_cast<unsigned char*>(out.data()), out.size());
        EXPECT_EQ(out, c.bytes);
    }
    unsigned char small[2];
    // "QUJD" decodes to 3 bytes, which do not fit a buffer of 2.
    EXPECT_THROW(Base64Decode("QUJD", small, sizeof small), std::invalid_argument);
    unsigned char three[3];
    // With the newline skipped, only three characters remain, which do not form a whole group of
    // 4.
    EXPECT_THROW(Base64Decode("QU\nD", three, sizeof three), std::invalid_argument);
    // Padding ends the data: inside it, or more than a group takes, is refused.
    for (const char* text : {"QU=D", "QQ==QUJD", "QQ= =QUJD", "Q===", "QUJD===="})
        EXPECT_THROW(Base64DecodedSize(text), std::invalid_argument) << text;
    try {
        // Five characters leave a partial group, and the error text says so exactly.
        Base64DecodedSize("QUJDR");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Base64 requires multiple of 4.");
    }
}

}  // namespace
}  // namespace Norwel::Imaging::Spectrum
