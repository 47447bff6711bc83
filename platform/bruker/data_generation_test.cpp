// The library's entry points called directly: statuses for what they name,
// saves that replace a file only when complete, and the files' layout.

#include "platform/bruker/data_generation_api.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bcf/sfs_reader.h"

namespace Norwel::Bruker {
namespace {

namespace fs = std::filesystem;

// Copies v's bytes in host order, while the records are read as little-endian, so these tests
// assume a little-endian host. memcpy places values at unaligned offsets such as 4 or 12.
template <class T>
void Put(std::uint8_t* b, std::size_t at, T v) {
    std::memcpy(b + at, &v, sizeof v);
}

// The text the detector record points to. A variant that does not parse, or that parses without
// this root element, is refused with kInvalidDetector.
const char kDetectorText[] =
    "<TRTDetectorHeader><ClassInstance Type=\"TRTDetectorHeader\"><Type>X</Type></ClassInstance>"
    "</TRTDetectorHeader>";

// The packed records as the writer lays them out.
struct Records {
    // Layout: version at 0 followed by doubles at 4, 12, 20 and 28; ints at 36 and 44; a block at
    // 52 with an int and a double at 56; and the descriptor at 88, which holds a version and four
    // 8-byte pointers at 92, 100, 108 and 116, ending at 124. The layout assumes 64-bit pointers.
    std::uint8_t detector[124]{};
    std::uint8_t microscope[28]{};
    std::uint8_t scan[32]{};
    // Map and profile initialization receive the descriptor block at offset 88, not the record
    // start. Its pointers lead back to the other blocks. Records is used in place: a copy would
    // still point into the original object.
    const void* descriptors[1]{detector + 88};
    std::string text = kDetectorText;

    // The defaults give a 4 by 3 scan announcing one image. Several tests pass 0 images so that no
    // SetImage call is needed.
    Records(std::int32_t width = 4, std::int32_t height = 3, std::int32_t images = 1) {
        Put<std::int32_t>(detector, 0, 1);
        Put<double>(detector, 4, -0.475);
        Put<double>(detector, 12, 0.01);
        Put<double>(detector, 20, 0.1);
        Put<double>(detector, 28, 0.13);
        Put<std::int32_t>(detector, 36, 1);
        // Evaluates to 20000.
        Put<std::int32_t>(detector, 44, -480 + 2048 * 10);
        Put<std::int32_t>(detector, 52, 1);
        // Written to the header as 3.5E1. A value of 91 is refused.
        Put<double>(detector, 56, 35.0);
        Put<std::int32_t>(detector, 88, 1);
        Relink();
        Put<std::int32_t>(microscope, 0, 1);
        // Written to the header as PrimaryEnergy 2E1. A negative value is refused.
        Put<double>(microscope, 4, 20.0);
        Put<std::int32_t>(scan, 0, 1);
        // Scan record: version, image count, width, height, then two doubles. A width of 0 and a
        // height of 70000 are both refused.
        Put<std::int32_t>(scan, 4, images);
        Put<std::int32_t>(scan, 8, width);
        Put<std::int32_t>(scan, 12, height);
        Put<double>(scan, 16, 0.5);
        Put<double>(scan, 24, 0.5);
    }
    // Points the four descriptor pointers at the record start, offset 36, offset 52 and the text.
    // This must run again after text is reassigned, because the new string's c_str address
    // differs.
    void Relink() {
        Put<const void*>(detector, 92, detector);
        Put<const void*>(detector, 100, detector + 36);
        Put<const void*>(detector, 108, detector + 52);
        Put<const char*>(detector, 116, text.c_str());
    }
    // Builds a map with one detector and compress set to 1, passing null for both reserved
    // records.
    std::int32_t InitializeMap(std::uint32_t bins = 2048) {
        return SpectrumMapInitialize(1, descriptors, bins, 1, scan, nullptr, microscope, nullptr);
    }
};

// A unique directory under the system temp path. mkdtemp replaces the XXXXXX in the string's own
// buffer. The directory is removed recursively on destruction, with errors ignored.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "data_generation_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Returns UTF-16 because every path parameter of the entry points is char16_t.
    std::u16string File(const std::string& name) const { return (path_ / name).u16string(); }
    // Counts only direct entries. The tests use it to prove that a save left no temporary file
    // behind.
    std::size_t Entries() const {
        return std::size_t(std::distance(fs::directory_iterator(path_), {}));
    }

private:
    fs::path path_;
};

class DataGeneration : public ::testing::Test {
protected:
    // Releases unconditionally and ignores the statuses, which are "does not exist" when a test
    // already released. This keeps a failed ASSERT from leaving the single allowed map for the
    // next test.
    void TearDown() override {
        SpectrumMapRelease();
        SpectrumProfileRelease();
    }
    Folder folder;
};

TEST_F(DataGeneration, StatusesNameWhatIsWrong) {
    std::vector<std::int32_t> counts(2048, 1);
    // Before any Initialize, each call reports the missing object rather than a parameter fault.
    EXPECT_EQ(SpectrumMapAddChannelData(0, 0, 0, 0, 2048, counts.data()), kMapDoesNotExist);
    EXPECT_EQ(SpectrumMapSaveToFile(folder.File("x.bcf").c_str(), 1, 1), kMapDoesNotExist);
    EXPECT_EQ(SpectrumMapRelease(), kMapDoesNotExist);
    EXPECT_EQ(SpectrumProfileSaveToFile(folder.File("x.rtl").c_str(), 1), kProfileDoesNotExist);
    EXPECT_EQ(SpectrumSaveToFile(12345, folder.File("x.spx").c_str()), kSpectrumDoesNotExist);
    EXPECT_EQ(SpectrumRelease(12345), kSpectrumDoesNotExist);

    // Each case changes one field of an otherwise valid Records and expects one specific status.
    struct Case {
        const char* what;
        void (*spoil)(Records&);
        std::int32_t status;
    };
    const Case cases[] = {
        {"no detector text", [](Records& r) { Put<const char*>(r.detector, 116, nullptr); },
         kMissingParameter},
        {"descriptor version", [](Records& r) { Put<std::int32_t>(r.detector, 88, 2); },
         kInvalidDetector},
        {"detector text not XML",
         [](Records& r) {
             // An unterminated tag, so the text does not parse.
             r.text = "<a";
             r.Relink();
         },
         kInvalidDetector},
        {"detector text without a header",
         [](Records& r) {
             // Well-formed XML, but with no TRTDetectorHeader.
             r.text = "<a/>";
             r.Relink();
         },
         kInvalidDetector},
        {"calibration version", [](Records& r) { Put<std::int32_t>(r.detector, 0, 0); },
         kInvalidCalibration},
        {"dispersion 0", [](Records& r) { Put<double>(r.detector, 12, 0.0); }, kInvalidCalibration},
        {"resolution NaN", [](Records& r) { Put<double>(r.detector, 20, std::nan("")); },
         kInvalidCalibration},
        {"geometry version", [](Records& r) { Put<std::int32_t>(r.detector, 52, 3); },
         kInvalidGeometry},
        {"elevation beyond 90", [](Records& r) { Put<double>(r.detector, 56, 91.0); },
         kInvalidGeometry},
        {"microscope version", [](Records& r) { Put<std::int32_t>(r.microscope, 0, 0); },
         kInvalidMicroscope},
        {"negative energy", [](Records& r) { Put<double>(r.microscope, 4, -1.0); },
         kInvalidMicroscope},
        {"no columns", [](Records& r) { Put<std::int32_t>(r.scan, 8, 0); }, kInvalidParameter},
        {"too many rows", [](Records& r) { Put<std::int32_t>(r.scan, 12, 70000); },
         kInvalidParameter},
    };
    // A fresh Records per case keeps exactly one fault in play. Since every case fails, no map
    // exists when the next case initializes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Records r;
        c.spoil(r);
        EXPECT_EQ(r.InitializeMap(), c.status);
    }
    Records r;
    // Claims two detectors while descriptors holds only one address.
    EXPECT_EQ(
        SpectrumMapInitialize(2, r.descriptors, 2048, 1, r.scan, nullptr, r.microscope, nullptr),
        kInvalidParameter);
    EXPECT_EQ(SpectrumMapInitialize(1, nullptr, 2048, 1, r.scan, nullptr, r.microscope, nullptr),
              kMissingParameter);
    // A binCount of 0.
    EXPECT_EQ(r.InitializeMap(0), kInvalidParameter);
    ASSERT_EQ(r.InitializeMap(), kOk);
    EXPECT_EQ(r.InitializeMap(), kUnspecified);  // one map at a time

    // The scan is 4 by 3, so x must be 0..3 and y 0..2. Detector 1 exceeds the single detector,
    // and 2047 channels differ from the 2048 bins.
    EXPECT_EQ(SpectrumMapAddChannelData(0, 4, 0, 0, 2048, counts.data()), kInvalidParameter);
    EXPECT_EQ(SpectrumMapAddChannelData(0, 0, 3, 0, 2048, counts.data()), kInvalidParameter);
    EXPECT_EQ(SpectrumMapAddChannelData(1, 0, 0, 0, 2048, counts.data()), kInvalidParameter);
    EXPECT_EQ(SpectrumMapAddChannelData(0, 0, 0, 0, 2047, counts.data()), kInvalidParameter);
    EXPECT_EQ(SpectrumMapAddChannelData(0, 0, 0, 0, 2048, nullptr), kMissingParameter);
    EXPECT_EQ(SpectrumMapAddChannelData(0, 0, 0, 0, 2048, counts.data()), kOk);
    EXPECT_EQ(SpectrumMapAddChannelData(0, 0, 0, 0, 2048, counts.data()),
              kInvalidParameter);  // twice

    // Descriptor: version, width, height, then three ints. The pixel buffer is larger than the 4
    // by 3 by 2 = 24 bytes the accepted settings need.
    std::uint8_t descriptor[24]{};
    std::uint8_t pixels[64]{};
    auto image = [&](std::int32_t w, std::int32_t h, std::int32_t bpp, std::int32_t bps,
                     std::int32_t bpr) {
        Put<std::int32_t>(descriptor, 0, 1);
        Put<std::int32_t>(descriptor, 4, w);
        Put<std::int32_t>(descriptor, 8, h);
        Put<std::int32_t>(descriptor, 12, bpp);
        Put<std::int32_t>(descriptor, 16, bps);
        Put<std::int32_t>(descriptor, 20, bpr);
    };
    // With the last int equal to width times the fourth (4 x 2 = 8), the settings pass. 12 with a
    // fourth of 3 fails on format, and 8 with a fifth of 1, or 7, fails on settings.
    image(4, 3, 3, 3, 12);
    EXPECT_EQ(SpectrumMapSetImage(0, descriptor, pixels, u"A"), kInvalidImageFormat);
    image(4, 3, 2, 1, 8);
    EXPECT_EQ(SpectrumMapSetImage(0, descriptor, pixels, u"A"), kInvalidImageSettings);
    image(4, 3, 2, 2, 7);
    EXPECT_EQ(SpectrumMapSetImage(0, descriptor, pixels, u"A"), kInvalidImageSettings);
    image(4, 3, 2, 2, 8);
    // Index 1 fails because the default Records announces one image.
    EXPECT_EQ(SpectrumMapSetImage(1, descriptor, pixels, u"A"),
              kInvalidImageSettings);  // one announced
    EXPECT_EQ(SpectrumMapSetImage(0, descriptor, pixels, nullptr), kMissingParameter);
    EXPECT_EQ(SpectrumMapSetImage(0, descriptor, pixels, u"A"), kOk);

    // The folder "missing" was never created.
    EXPECT_EQ(SpectrumMapSaveToFile(folder.File("missing/x.bcf").c_str(), 1, 1), kPathDoesNotExist);
    EXPECT_EQ(SpectrumMapSaveToFile(nullptr, 1, 1), kMissingParameter);
    // The failed saves left the map intact, so Release still succeeds.
    EXPECT_EQ(SpectrumMapRelease(), kOk);
    std::int32_t handle = 0;
    EXPECT_EQ(SpectrumInitialize(r.descriptors[0], r.microscope, 0, nullptr), kMissingParameter);
    ASSERT_EQ(SpectrumInitialize(r.descriptors[0], r.microscope, 0, &handle), kOk);
    // A released handle is gone, so a second Release reports it missing.
    EXPECT_EQ(SpectrumRelease(std::uint32_t(handle)), kOk);
    EXPECT_EQ(SpectrumRelease(std::uint32_t(handle)), kSpectrumDoesNotExist);
}

TEST_F(DataGeneration, FailedSaveKeepsTheOldFileAndLeavesNothingBehind) {
    // 64 by 64 pixels with no images, so the map can be saved without SetImage.
    Records r(64, 64, 0);
    ASSERT_EQ(r.InitializeMap(), kOk);
    std::vector<std::int32_t> counts(2048);
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) {
            // Values 0..4 that shift with x and y, so every pixel carries counts and the file
            // grows large.
            for (std::size_t c = 0; c < counts.size(); ++c)
                counts[c] = std::int32_t((c * 7 + x + y) % 5);
            ASSERT_EQ(SpectrumMapAddChannelData(0, x, y, 0, 2048, counts.data()), kOk);
        }
    const std::u16string path = folder.File("map.bcf");
    // Puts a file at the target whose content must survive the failed save.
    std::ofstream(fs::path(path)) << "old";
    // A file-size limit makes the writing fail halfway.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    // A 20000-byte soft limit, which the uncompressed map for 4096 pixels exceeds.
    small.rlim_cur = 20000;
    setrlimit(RLIMIT_FSIZE, &small);
    const std::int32_t failed = SpectrumMapSaveToFile(path.c_str(), 0, 1);
    // The limit is restored before any check, so that later writes in this process are not cut.
    setrlimit(RLIMIT_FSIZE, &previous);
    EXPECT_EQ(failed, kPathDoesNotExist);
    std::string content;
    // >> reads the first word, which is the whole of "old".
    std::ifstream(fs::path(path)) >> content;
    EXPECT_EQ(content, "old");
    EXPECT_EQ(folder.Entries(), 1u);  // no temporary file left

    // A folder of that name is not replaced either.
    fs::create_directory(fs::path(folder.File("dir.bcf")));
    // Writing to a path that names a directory also counts as a failed write.
    EXPECT_EQ(SpectrumMapSaveToFile(folder.File("dir.bcf").c_str(), 0, 1), kPathDoesNotExist);
    EXPECT_TRUE(fs::is_directory(fs::path(folder.File("dir.bcf"))));

    // The map is still there: saving elsewhere works and replaces the old file.
    ASSERT_EQ(SpectrumMapSaveToFile(path.c_str(), 0, 1), kOk);
    // Opening the saved file confirms it is complete: plain compression and both items present.
    Norwel::Imaging::Spectrum::SFSreader reader(path);
    EXPECT_EQ(reader.GetCompression(), Norwel::Imaging::Spectrum::SfsCompression::Plain);
    EXPECT_EQ(reader.GetItems().count("/EDSDatabase/HeaderData"), 1u);
    EXPECT_EQ(reader.GetItems().count("/EDSDatabase/SpectrumData0"), 1u);
    // Only map.bcf and dir.bcf remain.
    EXPECT_EQ(folder.Entries(), 2u);
}

// Names up to the longest a folder takes save: the temporary name beside
// the file is cut to fit.
TEST_F(DataGeneration, NamesOfEveryLegalLengthSave) {
    Records r(4, 4, 0);
    ASSERT_EQ(r.InitializeMap(), kOk);
    std::size_t saved = 0;
    // 244 characters is 240 n's plus ".bcf". The set runs up to 255, a common limit for one name.
    for (const std::size_t length : {244u, 245u, 255u}) {
        const std::u16string path = folder.File(std::string(length - 4, 'n') + ".bcf");
        ASSERT_EQ(SpectrumMapSaveToFile(path.c_str(), 0, 1), kOk) << length;
        Norwel::Imaging::Spectrum::SFSreader reader(path);
        EXPECT_EQ(reader.GetItems().count("/EDSDatabase/HeaderData"), 1u) << length;
        // The count rises by exactly one per save, so no temporary name is left beside the file.
        EXPECT_EQ(folder.Entries(), ++saved);  // no temporary file left
    }
}

TEST_F(DataGeneration, PlainChunksHoldTheLargestRecord) {
    // Two pixels with 4096 bins. Only pixel 0,0 gets counts, and the other stays empty.
    Records r(2, 1, 0);
    ASSERT_EQ(r.InitializeMap(4096), kOk);
    std::vector<std::int32_t> counts(4096);
    for (std::size_t c = 0; c < counts.size(); ++c)
        counts[c] = std::int32_t(100000 + c * 977 % 70000);
    ASSERT_EQ(SpectrumMapAddChannelData(0, 0, 0, 0, 4096, counts.data()), kOk);
    const std::u16string path = folder.File("big.bcf");
    ASSERT_EQ(SpectrumMapSaveToFile(path.c_str(), 0, 1), kOk);
    Norwel::Imaging::Spectrum::SFSreader reader(path);
    // 4096 channels of 16-bit values above a base: more than 8 KB in one record.
    EXPECT_EQ(reader.GetChunkSize(), 16384u);
}

// Maps whose pulse data would end exactly at the end of a chunk (plain) or of
// a compressed block: the item is padded past it.
TEST_F(DataGeneration, NoItemEndsExactlyAtAChunkOrBlockEnd) {
    // unit is the boundary the item must not end on: a chunk's data size when plain, a compressed
    // block when compressed.
    struct Case {
        std::int32_t width, height, count;  // one channel with counts per pixel
        bool compress;
        std::size_t unit;
    };
    // Plain case: 1078 x 26 = 28028, plus 416 + 4 = 28448, which is exactly 7 x 4064. Compressed
    // case: 303 x 72 x 24 = 523584, plus 416 + 288 = 524288, one whole block.
    const Case cases[] = {{1078, 1, 2, false, 4064}, {303, 72, 1, true, 524288}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compress);
        Records r(c.width, c.height, 0);
        ASSERT_EQ(r.InitializeMap(16), kOk);
        std::vector<std::int32_t> counts(16, 0);
        // Only channel 3 has counts. A count of 2 makes a 26-byte pixel record and 1 makes a
        // 24-byte one, as computed below.
        counts[3] = c.count;
        for (std::int32_t y = 0; y < c.height; ++y)
            for (std::int32_t x = 0; x < c.width; ++x)
                ASSERT_EQ(SpectrumMapAddChannelData(0, std::uint32_t(x), std::uint32_t(y), 0, 16,
                                                    counts.data()),
                          kOk);
        const std::u16string path = folder.File(c.compress ? "z.bcf" : "p.bcf");
        ASSERT_EQ(SpectrumMapSaveToFile(path.c_str(), c.compress, 1), kOk);
        ASSERT_EQ(SpectrumMapRelease(), kOk);
        Norwel::Imaging::Spectrum::SFSreader reader(path);
        auto& item = reader.GetFile("/EDSDatabase/SpectrumData0");
        const std::size_t records =
            std::size_t(c.width) * c.height * std::size_t(c.count == 1 ? 24 : 26);
        // 416 fixed bytes plus 4 per line, then the pixel records.
        const std::size_t unpadded = 416 + 4 * std::size_t(c.height) + records;
        ASSERT_EQ(unpadded % c.unit, 0u);  // the case is the one it means to be
        const std::string data = item.ReadAll(false);
        // The padding is 4 bytes, added after the size that would have ended on the boundary.
        EXPECT_EQ(data.size(), unpadded + 4);
        if (!c.compress) {
            // The stored plain item must not be a whole number of chunk data sizes, taken here as
            // chunk size minus 32.
            EXPECT_NE(item.GetSize() % (reader.GetChunkSize() - 32), 0u);
        }
    }
}

// The pulse-data item exactly as stored (plain chunks or zlib blocks),
// against checksums of what the library wrote when it still assembled the
// item in one piece: maps of every record form, lines in several batches
// with some arriving backwards or empty, several compressed blocks, large
// chunks, and items that end exactly at a chunk's or block's end.
TEST_F(DataGeneration, PulseDataIsStoredAsBefore) {
    // kOneChannel: two pulses in one channel per pixel, kOnePulse: one.
    enum Content { kNone, kMixed, kOneChannel, kOnePulse, kWide };
    // size and checksum are the stored item's length and its FNV-1a value. For "no counts plain",
    // 424 = 416 + 4 x 2: empty pixels add nothing and no padding is added.
    struct Case {
        const char* what;
        std::int32_t width, height;
        std::uint32_t bins;
        Content content;
        bool compress;
        std::uint64_t size, checksum;
    };
    const Case cases[] = {
        {"mixed plain", 97, 23, 4608, kMixed, false, 581640, 8608363869930291313ull},
        {"mixed compressed", 97, 23, 4608, kMixed, true, 359773, 7446789754749517405ull},
        {"blocks compressed", 160, 90, 4608, kMixed, true, 2279991, 2625793996896716285ull},
        {"blocks plain", 160, 90, 4608, kMixed, false, 3684022, 11727147448454411608ull},
        {"chunk end plain", 1078, 1, 16, kOneChannel, false, 28452, 7695234894961766428ull},
        {"block end compressed", 303, 72, 16, kOnePulse, true, 36912, 17836443596830375704ull},
        {"wide plain", 2, 1, 4096, kWide, false, 18236, 7748300220105966589ull},
        {"wide compressed", 2, 1, 4096, kWide, true, 1173, 11741166482467259451ull},
        {"no counts plain", 3, 2, 16, kNone, false, 424, 16876031033525105973ull},
        {"no counts compressed", 3, 2, 16, kNone, true, 168, 789292009127518635ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Records r(c.width, c.height, 0);
        ASSERT_EQ(r.InitializeMap(c.bins), kOk);
        // xorshift64, reseeded for each case so the data, and thus the expected checksums, can be
        // reproduced. Changing the seed, the shifts or the order of random calls changes every
        // expected value.
        std::uint64_t seed = 88172645463325252ull;
        auto random = [&seed](std::uint32_t below) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            return std::uint32_t(seed % below);
        };
        std::vector<std::int32_t> counts(c.bins);
        for (std::int32_t y = 0; y < c.height; ++y)
            for (std::int32_t i = 0; i < c.width; ++i) {
                // Every other line arrives backwards.
                const std::int32_t x = y % 2 ? c.width - 1 - i : i;
                std::fill(counts.begin(), counts.end(), 0);
                // Drawn for every pixel in every case, whatever the content, so the random
                // sequence stays the same across cases.
                const std::uint32_t form = random(5);
                if (c.content == kOneChannel || c.content == kOnePulse)
                    counts[3] = c.content == kOneChannel ? 2 : 1;
                if (c.content == kWide)
                    for (std::size_t k = 0; k < counts.size(); ++k)
                        counts[k] = std::int32_t(100000 + k * 977 % 70000 + std::size_t(x));
                // Few pulses below channel 4096, a few above, many counts, none.
                if (c.content == kMixed && y % 7 != 5 && form < 4)
                    for (std::uint32_t k = 0, n = 1 + random(form == 2 ? 400 : 12); k < n; ++k)
                        counts[form == 1 ? 4000 + random(600) : random(form == 2 ? 2000 : 4096)] +=
                            std::int32_t(form == 2 ? random(70000) : 1 + random(3));
                ASSERT_EQ(SpectrumMapAddChannelData(0, std::uint32_t(x), std::uint32_t(y), 0,
                                                    std::int32_t(c.bins), counts.data()),
                          kOk);
            }
        const std::u16string path = folder.File("map.bcf");
        ASSERT_EQ(SpectrumMapSaveToFile(path.c_str(), c.compress, 1), kOk);
        ASSERT_EQ(SpectrumMapRelease(), kOk);
        Norwel::Imaging::Spectrum::SFSreader reader(path);
        auto& item = reader.GetFile("/EDSDatabase/SpectrumData0");
        // Reads the item's whole stored length from offset 0, so compressed cases hash the
        // compressed bytes.
        const auto stored = item.ReadAt(0, std::uint32_t(item.GetSize()));
        std::uint64_t checksum = 14695981039346656037ull;  // FNV-1a
        // The standard 64-bit FNV-1a offset basis and prime.
        for (std::uint8_t b : stored.Bytes()) checksum = (checksum ^ b) * 1099511628211ull;
        EXPECT_EQ(item.GetSize(), c.size);
        EXPECT_EQ(checksum, c.checksum);
    }
}

std::string HeaderOf(const std::u16string& path) {
    Norwel::Imaging::Spectrum::SFSreader reader(path);
    return reader.GetFile("/EDSDatabase/HeaderData").ReadAll(true);
}

// When nothing matches, pugixml's empty node yields "", so a missing element fails the comparison
// instead of crashing.
std::string TextAt(const pugi::xml_node& node, const char* path) {
    return node.select_node(path).node().text().get();
}

// The elements other readers look up, in the vendor's forms: values from the
// records where they carry them, otherwise what the vendor's acquisitions
// write.
TEST_F(DataGeneration, HeaderCarriesTheVendorsElements) {
    // The PixelTimes plane is expected to be valid only when a nonzero pixel time was passed.
    for (std::uint32_t pixelTime : {0u, 7u}) {
        SCOPED_TRACE(pixelTime);
        Records r(4, 3, 2);
        ASSERT_EQ(r.InitializeMap(), kOk);
        std::vector<std::int32_t> counts(2048, 0);
        counts[5] = 3;
        for (std::uint32_t y = 0; y < 3; ++y)
            for (std::uint32_t x = 0; x < 4; ++x)
                ASSERT_EQ(SpectrumMapAddChannelData(0, x, y, pixelTime, 2048, counts.data()), kOk);
        // Width 4, height 3, then 1, 1 and 4: one byte per pixel, with rows of 4 = 4 x 1 bytes.
        std::uint8_t descriptor[24]{};
        Put<std::int32_t>(descriptor, 0, 1);
        Put<std::int32_t>(descriptor, 4, 4);
        Put<std::int32_t>(descriptor, 8, 3);
        Put<std::int32_t>(descriptor, 12, 1);
        Put<std::int32_t>(descriptor, 16, 1);
        Put<std::int32_t>(descriptor, 20, 4);
        // bright has one nonzero byte and dark has none. The header marks plane 0 valid and plane
        // 1 not valid, so an all-zero image counts as not valid.
        const std::uint8_t bright[12] = {0, 0, 9}, dark[12] = {};
        ASSERT_EQ(SpectrumMapSetImage(0, descriptor, bright, u"A"), kOk);
        ASSERT_EQ(SpectrumMapSetImage(1, descriptor, dark, u"B"), kOk);
        const std::u16string path = folder.File("map.bcf");
        ASSERT_EQ(SpectrumMapSaveToFile(path.c_str(), 1, 1), kOk);
        ASSERT_EQ(SpectrumMapRelease(), kOk);

        const std::string xml = HeaderOf(path);
        pugi::xml_document document;
        ASSERT_TRUE(document.load_buffer(xml.data(), xml.size()));
        const pugi::xml_node database =
            document.select_node("/TRTSpectrumDatabase/ClassInstance[@Type='TRTSpectrumDatabase']")
                .node();
        const pugi::xml_node stage =
            database.select_node("ClassInstance[@Type='TRTSEMStageData']").node();
        // The records carry no stage position, and each axis is expected as "0".
        for (const char* axis : {"X", "Y", "Z", "Rotation"}) EXPECT_EQ(TextAt(stage, axis), "0");
        EXPECT_EQ(TextAt(database, "ClassInstance[@Type='TRTDSPConfiguration']/Channel0"), "1");
        EXPECT_EQ(TextAt(database, "ChannelFactor0"), "1");
        // ChCount follows the 2048 bins given at initialization.
        EXPECT_EQ(TextAt(database, "ChCount"), "2048");
        EXPECT_EQ(TextAt(database, "ClassInstance[@Type='TRTImageData'][not(@Name)]/Plane0/Valid"),
                  "1");
        EXPECT_EQ(TextAt(database, "ClassInstance[@Type='TRTImageData'][not(@Name)]/Plane1/Valid"),
                  "0");
        EXPECT_EQ(TextAt(database, "ClassInstance[@Name='PixelTimes']/Plane0/Valid"),
                  pixelTime != 0 ? "1" : "0");

        const pugi::xml_node spectrum =
            database.select_node("SpectrumData0/ClassInstance[@Type='TRTSpectrum']").node();
        const pugi::xml_node headered = spectrum.child("TRTHeaderedClass");
        const pugi::xml_node hardware = headered.first_child();
        EXPECT_STREQ(hardware.attribute("Type").value(), "TRTSpectrumHardwareHeader");
        EXPECT_EQ(TextAt(hardware, "TRTKnownHeader/Type"), "RTHardware");
        EXPECT_EQ(TextAt(hardware, "TRTKnownHeader/Size"), "137");
        EXPECT_EQ(TextAt(hardware, "ZeroPeakPosition"), "95");
        EXPECT_EQ(TextAt(hardware, "ZeroPeakFrequency"), "66666");
        EXPECT_EQ(TextAt(hardware, "Amplification"), "2E4");
        EXPECT_EQ(TextAt(hardware, "ShapingTime"), "275000");
        EXPECT_STREQ(hardware.next_sibling().attribute("Type").value(), "TRTDetectorHeader");
        const pugi::xml_node esma =
            headered.select_node("ClassInstance[@Type='TRTESMAHeader']").node();
        EXPECT_EQ(TextAt(esma, "BaseRefStdDev"), "0");
        EXPECT_EQ(TextAt(esma, "PrimaryEnergy"), "2E1");
        // Values appear in mantissa-exponent form: 35 becomes 3.5E1 and 20 becomes 2E1.
        EXPECT_EQ(TextAt(esma, "ElevationAngle"), "3.5E1");
        const pugi::xml_node header =
            spectrum.select_node("ClassInstance[@Type='TRTSpectrumHeader']").node();
        // Size must be the first child of the spectrum header, not just present in it.
        EXPECT_STREQ(header.first_child().name(), "Size");
        EXPECT_EQ(TextAt(header, "Size"), "82");
        EXPECT_EQ(TextAt(header, "ChannelCount"), "2048");
    }
}

TEST_F(DataGeneration, SpectraAndProfilesAreWritten) {
    // The width of 5 becomes the profile's point count, and the height of 1 is not checked here.
    Records r(5, 1);
    std::int32_t handle = 0;
    // A single spectrum needs only the descriptor and the microscope record, with no scan record.
    ASSERT_EQ(SpectrumInitialize(r.descriptors[0], r.microscope, 0, &handle), kOk);
    const std::u16string spx = folder.File("point.spx");
    ASSERT_EQ(SpectrumSaveToFile(std::uint32_t(handle), spx.c_str()), kOk);
    EXPECT_EQ(SpectrumRelease(std::uint32_t(handle)), kOk);
    pugi::xml_document document;
    ASSERT_TRUE(document.load_file(fs::path(spx).c_str()));
    const pugi::xml_node spectrum =
        document.select_node("/TRTSpectrum/ClassInstance[@Type='TRTSpectrum']").node();
    ASSERT_TRUE(spectrum);
    EXPECT_EQ(spectrum.select_node("ClassInstance[@Type='TRTSpectrumHeader']/ChannelCount")
                  .node()
                  .text()
                  .as_int(),
              2048);
    // CalibAbs comes from the double at detector offset 4.
    EXPECT_DOUBLE_EQ(spectrum.select_node("ClassInstance[@Type='TRTSpectrumHeader']/CalibAbs")
                         .node()
                         .text()
                         .as_double(),
                     -0.475);
    EXPECT_TRUE(
        spectrum.select_node("TRTHeaderedClass/ClassInstance[@Type='TRTDetectorHeader']/Type")
            .node());
    EXPECT_EQ(
        TextAt(spectrum,
               "TRTHeaderedClass/ClassInstance[@Type='TRTSpectrumHardwareHeader']/ShapingTime"),
        "275000");
    EXPECT_DOUBLE_EQ(
        spectrum.select_node("TRTHeaderedClass/ClassInstance[@Type='TRTESMAHeader']/PrimaryEnergy")
            .node()
            .text()
            .as_double(),
        20.0);

    ASSERT_EQ(SpectrumProfileInitialize(1, r.descriptors, r.scan, r.microscope, nullptr), kOk);
    const std::u16string rtl = folder.File("line.rtl");
    ASSERT_EQ(SpectrumProfileSaveToFile(rtl.c_str(), 1), kOk);
    EXPECT_EQ(SpectrumProfileRelease(), kOk);
    Norwel::Imaging::Spectrum::SFSreader reader(rtl);
    const std::string data = reader.GetFile("/EDSDatabase/ProfileData").ReadAll(false);
    // An 8-byte head holding the point and channel counts, then 4 bytes for each of the 5 points:
    // 8 + 20 = 28.
    ASSERT_EQ(data.size(), 8u + 5 * 4);
    std::uint32_t points = 0, channels = 0;
    std::memcpy(&points, data.data(), 4);
    std::memcpy(&channels, data.data() + 4, 4);
    EXPECT_EQ(points, 5u);
    EXPECT_EQ(channels, 2048u);
}

}  // namespace
}  // namespace Norwel::Bruker
