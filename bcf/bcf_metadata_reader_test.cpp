/*
 * Tests the BCF header metadata reader against XML headers built in code, plus two sample files
 * when they are present. HeaderParts holds the pieces a test may change; Header assembles them
 * into a full document, and SpectrumSection adds each SpectrumDataN section. Every test creates a
 * reader and calls Load before querying records, channel lists or planes. One test loads a second
 * text into the same reader to show that only the new text is read afterwards. The fault cases
 * distinguish errors raised by Load from those raised later by GetSpectrumRecord.
 */
#include "bcf/bcf_metadata_reader.h"

#include "bcf/sfs_reader.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <filesystem>
#include <functional>
#include <numeric>

using namespace Norwel::Imaging::Spectrum;

namespace {

// A header shaped like the vendor's, with the values a test wants.
struct HeaderParts {
    // DX uses a decimal comma and DY an exponent, so both number forms are exercised; tests
    // replace the whole string to drop or add SEM fields.
    std::string sem =
        "<ClassInstance Type=\"TRTSEMData\"><DX>0,5</DX><DY>2.5E-1</DY></ClassInstance>";
    // Kept as text so a test can give an empty, zero or over-wide value such as "65537".
    std::string width = "4", height = "2";
    // ItemSize 2 is expected to read as PixelDataType 1.
    std::string itemSize = "2";
    // Plane1 has no LineCounter, which the plane tests expect to read as an empty string.
    std::string planes =
        "<PlaneCount>2</PlaneCount><Plane0><Description>AsB</Description><LineCounter>1,1"
        "</LineCounter><Data>AAEC</Data></Plane0><Plane1><Description>SEI</Description>"
        "<Data>AwQF</Data></Plane1>";
    // With the default 4 x 2 image the largest channel 16 gives 2 x 16 / 8 = 4, hence
    // HistogramDataType 0.
    std::string channels = "1,16,3";
    // Appended after SpectrumData0, so tests can add sections with any numbers.
    std::string spectra;  // further SpectrumDataN sections
};

// DetectorAngle is "1" followed by the index digits: index 0 gives 10 and index 12 gives 112. This
// lets a test tell which section was read.
std::string SpectrumSection(int index, const std::string& channels,
                            const std::string& channelCount = "1024") {
    const std::string n = std::to_string(index);
    return "<SpectrumData" + n +
           "><ClassInstance Type=\"TRTSpectrum\"><TRTHeaderedClass><ClassInstance "
           "Type=\"TRTESMAHeader\">"
           "<PrimaryEnergy>2E1</PrimaryEnergy><ElevationAngle>3,5E1</"
           "ElevationAngle><AzimutAngle>9E1</AzimutAngle>"
           "<DetectorAngle>1" +
           n +
           "</DetectorAngle></ClassInstance></TRTHeaderedClass>"
           "<ClassInstance Type=\"TRTSpectrumHeader\"><ChannelCount>" +
           channelCount +
           "</ChannelCount><CalibAbs>-4.7095867E-1</CalibAbs><CalibLin>9.997E-3</CalibLin>"
           "<SigmaAbs>2.920493152E-4</SigmaAbs><SigmaLin>1,5</SigmaLin></ClassInstance>"
           "<Channels>" +
           channels + "</Channels></ClassInstance></SpectrumData" + n + ">";
}

// The second TRTImageData, named "Counter", has Width 99 and PlaneCount 0. The tests still expect
// width 4, so only the first image element counts.
std::string Header(const HeaderParts& p) {
    return "<?xml version=\"1.0\" encoding=\"WINDOWS-1252\" "
           "standalone=\"yes\"?><TRTSpectrumDatabase>"
           "<ClassInstance Type=\"TRTSpectrumDatabase\" Name=\"Map data\">" +
           p.sem +
           "<ClassInstance Type=\"TRTSEMStageData\"><X>1</X><Tilt>-1,25</Tilt></ClassInstance>"
           "<ClassInstance Type=\"TRTImageData\"><ItemSize>" +
           p.itemSize + "</ItemSize><Width>" + p.width + "</Width><Height>" + p.height +
           "</Height>" + p.planes +
           "</ClassInstance><ClassInstance Type=\"TRTImageData\" Name=\"Counter\"><Width>99</Width>"
           "<PlaneCount>0</PlaneCount></ClassInstance>" +
           SpectrumSection(0, p.channels) + p.spectra + "</ClassInstance></TRTSpectrumDatabase>";
}

// Reads every field of SpectrumData0 from the default header, including the SEM stage Tilt
// "-1,25".
TEST(BcfMetadaReader, ReadsTheSpectrumRecord) {
    const std::string text = Header({});
    BcfMetadaReader reader;
    reader.Load(text);
    const BcfSpectrumRecord r = reader.GetSpectrumRecord(0);
    EXPECT_DOUBLE_EQ(r.DX.value(), 0.5);  // decimal comma
    EXPECT_DOUBLE_EQ(r.DY.value(), 0.25);
    EXPECT_EQ(r.Width.value(), 4);
    EXPECT_EQ(r.Height.value(), 2);
    EXPECT_EQ(r.ChannelCount.value(), 1024);
    EXPECT_DOUBLE_EQ(r.CalibAbs.value(), -0.47095867);
    EXPECT_DOUBLE_EQ(r.CalibLin.value(), 0.009997);
    EXPECT_DOUBLE_EQ(r.SigmaAbs.value(), 2.920493152E-4);
    EXPECT_DOUBLE_EQ(r.SigmaLin.value(), 1.5);
    EXPECT_DOUBLE_EQ(r.PrimaryEnergy.value(), 20.0);
    EXPECT_DOUBLE_EQ(r.ElevationAngle.value(), 35.0);
    EXPECT_DOUBLE_EQ(r.AzimutAngle.value(), 90.0);
    EXPECT_DOUBLE_EQ(r.DetectorAngle.value(), 10.0);
    EXPECT_DOUBLE_EQ(r.Tilt.value(), -1.25);
    EXPECT_DOUBLE_EQ(r.Magnification.value(), 0.0);  // absent: 0, but set
    EXPECT_EQ(r.HistogramDataType, 0);
    // The channel list is that of SpectrumData0, parsed in document order.
    EXPECT_EQ(reader.GetChannels(0), (std::vector<uint32_t>{1, 16, 3}));
}

// Most files give the magnification only in the SEM data ("Mag"); the ESMA
// header's own value wins where there is one.
TEST(BcfMetadaReader, MagnificationFromTheEsmaHeaderElseTheSemData) {
    struct Case {
        const char* esma;  // inserted into the ESMA header
        const char* sem;   // inserted into the SEM data
        double expected;
    };
    // Neither source yields a set 0. The ESMA value wins over the SEM "Mag". An empty ESMA element
    // counts as absent, so the SEM value is used.
    const Case cases[] = {
        {"", "", 0.0},
        {"", "<Mag>3138,54272</Mag>", 3138.54272},
        {"<Magnification>2E3</Magnification>", "", 2000.0},
        {"<Magnification>2E3</Magnification>", "<Mag>3138,54272</Mag>", 2000.0},
        {"<Magnification></Magnification>", "<Mag>50</Mag>", 50.0},
    };
    for (const Case& c : cases) {
        HeaderParts p;
        // Only DX and the case's SEM element remain, so DY and anything else the default gave are
        // gone.
        p.sem = std::string("<ClassInstance Type=\"TRTSEMData\"><DX>1</DX>") + c.sem +
                "</ClassInstance>";
        std::string text = Header(p);
        const std::string energy = "<PrimaryEnergy>2E1</PrimaryEnergy>";
        // Inserts the ESMA text right after the first PrimaryEnergy, which belongs to
        // SpectrumData0, the section read below.
        text.replace(text.find(energy), energy.size(), energy + c.esma);
        BcfMetadaReader reader;
        reader.Load(text);
        const BcfSpectrumRecord r = reader.GetSpectrumRecord(0);
        ASSERT_TRUE(r.Magnification.has_value()) << c.esma << c.sem;
        EXPECT_DOUBLE_EQ(*r.Magnification, c.expected) << c.esma << c.sem;
    }
}

// With the SEM section removed, DX and DY still hold a value, 0.
TEST(BcfMetadaReader, MissingSectionsReadAsZero) {
    HeaderParts p;
    p.sem = "";
    const std::string text = Header(p);
    BcfMetadaReader reader;
    reader.Load(text);
    const BcfSpectrumRecord r = reader.GetSpectrumRecord(0);
    ASSERT_TRUE(r.DX.has_value());
    ASSERT_TRUE(r.DY.has_value());
    EXPECT_EQ(*r.DX, 0.0);
    EXPECT_EQ(*r.DY, 0.0);
}

TEST(BcfMetadaReader, SpectrumIndexNamesItsSection) {
    HeaderParts p;
    // Sections 1 and 12 carry channel counts 11 and 12, so each read shows which section it came
    // from.
    p.spectra = SpectrumSection(1, "5", "11") + SpectrumSection(12, "7", "12");
    const std::string text = Header(p);
    BcfMetadaReader reader;
    reader.Load(text);
    // The index picks the section by the number in its tag, not by its position: SpectrumData12 is
    // the third section.
    EXPECT_EQ(reader.GetSpectrumRecord(1).ChannelCount.value(), 11);
    EXPECT_EQ(reader.GetSpectrumRecord(12).ChannelCount.value(), 12);
    // "1" + "12" gives a DetectorAngle of 112.
    EXPECT_DOUBLE_EQ(reader.GetSpectrumRecord(12).DetectorAngle.value(), 112.0);
}

struct TypeCase {
    std::string channels;
    std::string width, height;
    int type;
};

TEST(BcfMetadaReader, HistogramDataTypeFromTheLargestChannel) {
    // The expectations follow twice the largest channel divided by width x height: up to 255 gives
    // 0, up to 65535 gives 1, above that 2. The last row is 8589934590 / 4294836225, just above 2,
    // so 0.
    const TypeCase cases[] = {
        {"10,300,5", "2", "1", 1},     // 600 / 2 = 300
        {"10,300,5", "3", "1", 0},     // 600 / 3 = 200
        {"255", "2", "1", 0},          // 510 / 2 = 255
        {"128", "1", "1", 1},          // 256
        {"32767,32768", "1", "1", 2},  // 65536
        {"65535", "2", "1", 1},        // 65535
        {"2147483748", "1", "1", 2},   // 2 x m needs more than 32 bits
        {"4294967295", "65535", "65535", 0},
    };
    for (const TypeCase& c : cases) {
        HeaderParts p;
        p.channels = c.channels;
        p.width = c.width;
        p.height = c.height;
        const std::string text = Header(p);
        BcfMetadaReader reader;
        reader.Load(text);
        // The failure message names the channel text and width, so a failing row can be found.
        EXPECT_EQ(reader.GetSpectrumRecord(0).HistogramDataType, c.type)
            << c.channels << " " << c.width;
    }
}

struct ChannelListCase {
    const char* text;
    std::vector<uint32_t> values;
    const char* error;  // what() of the failure, or null
};

TEST(BcfMetadaReader, ParseChannelList) {
    // Items are taken as stoul takes them: leading whitespace and '+' are accepted and trailing
    // letters dropped ("12abc" gives 12). Empty items, a leading letter or a minus sign raise
    // invalid_argument. Values above 32 bits raise out_of_range.
    const ChannelListCase cases[] = {
        {"5", {5}, nullptr},
        {"1,2,3", {1, 2, 3}, nullptr},
        {" 7,\t+8,\n9", {7, 8, 9}, nullptr},
        {"12abc,3x", {12, 3}, nullptr},
        {"0,4294967295", {0, 4294967295u}, nullptr},
        {"", {}, "invalid stoul argument"},
        {"1,2,", {}, "invalid stoul argument"},
        {"1,,2", {}, "invalid stoul argument"},
        {"x1", {}, "invalid stoul argument"},
        {"-1", {}, "invalid stoul argument"},
        {"4294967296", {}, "stoul argument out of range"},
        {"1,99999999999999999999999999", {}, "stoul argument out of range"},
    };
    for (const ChannelListCase& c : cases) {
        if (!c.error) {
            EXPECT_EQ(BcfMetadaReader::ParseChannelList(c.text), c.values) << c.text;
            continue;
        }
        // Either exception type may arrive; the second check ties each message to its exception
        // type.
        try {
            BcfMetadaReader::ParseChannelList(c.text);
            ADD_FAILURE() << "no error for '" << c.text << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
            EXPECT_STREQ(c.error, "invalid stoul argument");
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.error);
            EXPECT_STREQ(c.error, "stoul argument out of range");
        }
    }
}

TEST(BcfMetadaReader, ParseDouble) {
    // Comma or dot decimals and exponents are read, and reading stops at the first character that
    // cannot continue ("1,2,3" gives 1). No number gives 0. Overflow keeps its sign as HUGE_VAL,
    // and underflow gives 0.
    const std::pair<const char*, double> cases[] = {
        {"0,966497572879044", 0.966497572879044},
        {"1.66740910949363", 1.66740910949363},
        {"2E1", 20.0},
        {"-4.7095867E-1", -0.47095867},
        {"  +3,5 ", 3.5},
        {"8,7E-1", 0.87},
        {"1,2,3", 1.0},
        {"abc", 0.0},
        {"", 0.0},
        // Beyond a double: no silent 0 for a huge value.
        {"1E999", HUGE_VAL},
        {"-1E999", -HUGE_VAL},
        {"1E-999", 0.0},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_DOUBLE_EQ(BcfMetadaReader::ParseDouble(text), value) << text;
    }
}

// The text is built lazily per case. "what" is a prefix of the expected message, and atLoad says
// whether Load itself must throw.
struct HeaderFault {
    const char* name;
    std::function<std::string()> text;
    const char* what;
    bool atLoad;
};

TEST(BcfMetadaReader, HeaderFaultsGiveClearErrors) {
    const HeaderFault cases[] = {
        {"not xml", [] { return std::string("<TRTSpectrumDatabase><a></TRTSpectrumDatabase>"); },
         "BCF header XML does not parse: Start-end tags mismatch at offset", true},
        {"empty", [] { return std::string(); },
         "BCF header XML does not parse: No document element found", true},
        {"plane count out of range",
         [] {
             HeaderParts p;
             // A negative plane count is refused by Load, not by a later query.
             p.planes = "<PlaneCount>-3</PlaneCount>";
             return Header(p);
         },
         "BCF header gives a plane count of -3", true},
        {"width zero",
         [] {
             HeaderParts p;
             // A zero width passes Load and is refused by GetSpectrumRecord, which names both
             // sizes.
             p.width = "0";
             return Header(p);
         },
         "BCF header gives an image of 0 x 2 pixels; neither may be 0", false},
        {"height missing",
         [] {
             HeaderParts p;
             // An empty Height reads as 0 and so fails like a zero width.
             p.height = "";
             return Header(p);
         },
         "BCF header gives an image of 4 x 0 pixels; neither may be 0", false},
        {"width beyond 16 bits",
         [] {
             HeaderParts p;
             // 65537 is one past the largest 16-bit value, so Width cannot hold it.
             p.width = "65537";
             return Header(p);
         },
         "BCF header value Width = 65537 does not fit 16 bits", false},
        {"empty channel list",
         [] {
             HeaderParts p;
             // The list position in the message counts from 1, and the stoul text is appended in
             // parentheses.
             p.channels = "";
             return Header(p);
         },
         "BCF header SpectrumData0 Channels: value 1 of the list is not a number (invalid stoul "
         "argument)",
         false},
        {"channel list with a word",
         [] {
             HeaderParts p;
             p.channels = "1,2,many";
             return Header(p);
         },
         "BCF header SpectrumData0 Channels: value 3 of the list is not a number", false},
        {"channel beyond 32 bits",
         [] {
             HeaderParts p;
             // 4294967296 is 2^32, one past the largest 32-bit channel.
             p.channels = "1,4294967296";
             return Header(p);
         },
         "BCF header SpectrumData0 Channels: value 2 of the list does not fit 32 bits", false},
    };
    for (const HeaderFault& c : cases) {
        const std::string text = c.text();
        try {
            BcfMetadaReader reader;
            reader.Load(text);
            // If an at-Load fault does not throw, this assertion ends the test rather than running
            // later cases.
            ASSERT_FALSE(c.atLoad) << c.name;
            reader.GetSpectrumRecord(0);
            ADD_FAILURE() << "no error: " << c.name;
        } catch (const std::exception& e) {
            // rfind(..., 0) == 0 checks that the message starts with the expected text, so the XML
            // parser's offset and any other trailing detail may vary.
            EXPECT_EQ(std::string(e.what()).rfind(c.what, 0), 0u) << c.name << ": " << e.what();
            if (c.atLoad) {
                // Only Load's errors must be BcfMetadaReaderException; later errors need only be
                // std::exception.
                EXPECT_NE(dynamic_cast<const BcfMetadaReaderException*>(&e), nullptr) << c.name;
            }
        }
    }
}

TEST(BcfMetadaReader, PlaneDescriptions) {
    const std::string text = Header({});
    BcfMetadaReader reader;
    reader.Load(text);
    ASSERT_EQ(reader.GetPlaneCount(), 2);
    const BcfImagePlaneDescription p0 = reader.GetPlaneDescription(0);
    EXPECT_EQ(p0.Description.value(), "AsB");
    EXPECT_EQ(p0.LineCounter.value(), "1,1");
    EXPECT_EQ(p0.Data.value(), "AAEC");
    // Plane width and height come from the enclosing TRTImageData, not from the plane element.
    EXPECT_EQ(p0.Width.value(), 4);
    EXPECT_EQ(p0.Height.value(), 2);
    EXPECT_EQ(p0.PixelDataType, 1);
    const BcfImagePlaneDescription p1 = reader.GetPlaneDescription(1);
    EXPECT_EQ(p1.Description.value(), "SEI");
    EXPECT_EQ(p1.LineCounter.value(), "");
    // Beyond the count the last plane is used; a negative index keeps its sign.
    EXPECT_EQ(reader.GetPlaneDescription(3).Description.value(), "SEI");
    // The default header has no Plane-1, so its Data reads as empty.
    EXPECT_EQ(reader.GetPlaneDescription(-1).Data.value(), "");
    {
        HeaderParts none;
        // With a plane count of 0, the last plane is count - 1 = -1. Index 1 therefore lands on
        // Plane-1.
        none.planes =
            "<PlaneCount>0</PlaneCount><Plane-1><Description>minus one</Description></Plane-1>";
        const std::string t = Header(none);
        BcfMetadaReader r;
        r.Load(t);
        EXPECT_EQ(r.GetPlaneDescription(1).Description.value(), "minus one");  // count 0: plane -1
    }

    // ItemSize 1, 2 and 4 give types 0, 1 and 2. Any other size, or none, throws only when a plane
    // is asked for, since Load succeeds in the loop below.
    const std::pair<const char*, int> itemSizes[] = {{"1", 0},  {"2", 1}, {"4", 2},
                                                     {"3", -1}, {"", -1}, {"65537", -1}};
    for (const auto& [itemSize, type] : itemSizes) {
        HeaderParts p;
        p.itemSize = itemSize;
        const std::string t = Header(p);
        BcfMetadaReader r;
        r.Load(t);
        if (type >= 0) {
            EXPECT_EQ(r.GetPlaneDescription(0).PixelDataType, type) << itemSize;
            continue;
        }
        try {
            r.GetPlaneDescription(0);
            ADD_FAILURE() << itemSize;
        } catch (const BcfMetadaReaderException& e) {
            EXPECT_STREQ(e.what(), "Unknown data type!! Halting...");
        }
    }
}

// The first element of a name counts, wherever it stands, and a reader loaded
// again reads its new text only.
TEST(BcfMetadaReader, PlanesTakeTheFirstElementOfEachName) {
    HeaderParts p;
    // The XML comment is skipped, so Width reads as 5 even though the later Width 9 also exists.
    p.width = "<!--3-->5";
    p.planes =
        "<Plane1><Description>first</Description></Plane1><PlaneCount>2</PlaneCount>"
        "<Plane1><Description>second</Description></Plane1><Width>9</Width><ItemSize>4</ItemSize>";
    const std::string text = Header(p);
    BcfMetadaReader reader;
    reader.Load(text);
    const BcfImagePlaneDescription p1 = reader.GetPlaneDescription(1);
    EXPECT_EQ(p1.Description.value(), "first");
    EXPECT_EQ(p1.Width.value(), 5);
    EXPECT_EQ(p1.PixelDataType, 1);  // ItemSize 2
    // Plane0 is absent here, so its Data reads as empty.
    EXPECT_EQ(reader.GetPlaneDescription(0).Data.value(), "");

    const std::string other = Header({});
    // Reloading replaces the earlier text: plane 1 becomes "SEI" and width 4 again.
    reader.Load(other);
    EXPECT_EQ(reader.GetPlaneDescription(1).Description.value(), "SEI");
    EXPECT_EQ(reader.GetPlaneDescription(0).Width.value(), 4);
}

// --------------------------------------------------------------- samples

struct SampleValues {
    const char* file;
    double dx, dy;
    // Used as both width and height; the samples are square.
    uint16_t size;
    double calibAbs, calibLin, sigmaAbs;
    int type;
    uint64_t channelSum;
    uint32_t channelMax;
    // Compared as text, exactly as the file holds it.
    const char* plane0Data;  // first 24 Base64 characters of Plane0
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SampleValues& c, std::ostream* os) { *os << c.file; }

class BcfMetadaReaderSamples : public testing::TestWithParam<SampleValues> {};

// Values checked by hand against the XML text of the samples.
TEST_P(BcfMetadaReaderSamples, ReadAsTheFilesHoldThem) {
    const SampleValues& s = GetParam();
    // NORWEL_SAMPLES_DIR comes from the build. Absent samples skip the test rather than fail it.
    const std::string path = std::string(NORWEL_SAMPLES_DIR) + "/bcf/" + s.file;
    if (!std::filesystem::exists(path)) {
        GTEST_SKIP() << "sample not present: " << path;
    }
    SFSreader container(std::filesystem::path(path).u16string());
    // The header is the container's HeaderData item, read whole.
    const std::string text = container.GetFile("/EDSDatabase/HeaderData").ReadAll(false);
    BcfMetadaReader reader;
    reader.Load(text);
    const BcfSpectrumRecord r = reader.GetSpectrumRecord(0);
    EXPECT_DOUBLE_EQ(r.DX.value(), s.dx);
    EXPECT_DOUBLE_EQ(r.DY.value(), s.dy);
    EXPECT_EQ(r.Width.value(), s.size);
    EXPECT_EQ(r.Height.value(), s.size);
    EXPECT_EQ(r.ChannelCount.value(), 2048);
    EXPECT_DOUBLE_EQ(r.CalibAbs.value(), s.calibAbs);
    EXPECT_DOUBLE_EQ(r.CalibLin.value(), s.calibLin);
    EXPECT_DOUBLE_EQ(r.SigmaAbs.value(), s.sigmaAbs);
    EXPECT_DOUBLE_EQ(r.PrimaryEnergy.value(), 20.0);
    EXPECT_DOUBLE_EQ(r.ElevationAngle.value(), 35.0);
    EXPECT_DOUBLE_EQ(r.AzimutAngle.value(), 90.0);
    EXPECT_EQ(r.HistogramDataType, s.type);

    const std::vector<uint32_t> channels = reader.GetChannels(0);
    ASSERT_EQ(channels.size(), 2048u);
    // The uint64_t start value makes the sum 64-bit, so large totals do not wrap.
    EXPECT_EQ(std::accumulate(channels.begin(), channels.end(), uint64_t{0}), s.channelSum);
    EXPECT_EQ(*std::max_element(channels.begin(), channels.end()), s.channelMax);

    ASSERT_EQ(reader.GetPlaneCount(), 2);
    const BcfImagePlaneDescription p0 = reader.GetPlaneDescription(0);
    const BcfImagePlaneDescription p1 = reader.GetPlaneDescription(1);
    EXPECT_EQ(p0.Description.value(), "AsB");
    EXPECT_EQ(p1.Description.value(), "SEI");
    EXPECT_EQ(p0.Width.value(), s.size);
    EXPECT_EQ(p0.PixelDataType, 1);  // ItemSize 2
    // 16-bit pixels in Base64: 4 characters per 3 bytes.
    EXPECT_EQ(p0.Data->size(), (size_t{s.size} * s.size * 2 + 2) / 3 * 4);
    EXPECT_EQ(p0.Data->substr(0, 24), s.plane0Data);
    EXPECT_EQ(p1.Data->substr(0, 24), std::string(24, 'A'));  // SEI: zero pixels
    // One "1" per line, comma separated: 16 ones for the 16 x 16 sample.
    std::string lines = "1";
    for (int i = 1; i < s.size; ++i) {
        lines += ",1";
    }
    EXPECT_EQ(p0.LineCounter.value(), lines);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, BcfMetadaReaderSamples,
    testing::Values(SampleValues{"16x16_12bit_packed_8bit.bcf", 0.966497572879044,
                                 0.966497572879043, 16, -0.47095867, 9.997E-3, 2.920493152E-4, 0,
                                 20198, 460, "QKyQszC78K2AsSCuILTAu7C1"},
                    SampleValues{"30x30_instructively_packed_16bit_compressed.bcf",
                                 1.66740910949363, 1.66740910949362, 30, -0.47225277, 9.999E-3,
                                 3.067640955E-4, 1, 18621587, 766546, "4FkwScBhIFDwZ0BzIOvw//D/"}));

}  // namespace
