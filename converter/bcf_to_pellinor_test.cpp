// BCF to EMD through a reader that hands out given COM objects, into real
// EMD files.

#include "converter/bcf_to_pellinor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "bcf/bcf_com.h"
#include "bcf/spectrum_com_records.h"
#include "com_helpers/com_initializer.h"
#include "com_helpers/create_instance.h"
#include "com_helpers/hresult.h"
#include "converter/testing/pellinor_testing.h"
#include "platform/vaultric/testing/emd_test_files.h"

namespace Norwel::PellinorLib {
namespace {

using ATL::CComPtr;
using Norwel::EmdFileStorage::ImagePixelFormat;
using Norwel::EmdFileStorage::Testing::TemporaryFolder;
using Norwel::Imaging::Spectrum::SpectrumEncoding;
using namespace Norwel::PellinorLib::Testing;

// Byte i is first + 7·i wrapped to a byte, so Pixels(12, 1) runs 1, 8, 15 … 78, and calls with
// different first values differ.
std::vector<unsigned char> Pixels(std::size_t count, unsigned char first) {
    std::vector<unsigned char> p(count);
    for (std::size_t i = 0; i < count; ++i) p[i] = static_cast<unsigned char>(first + i * 7);
    return p;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, because
// its stream buffer gives end of input at once.
std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class BcfToPellinorTest : public ::testing::Test {
public:
    // Reads what the test's reader holds; writes real EMD files.
    BcfToPellinor Converter(EmdFileCreator creator = nullptr,
                            AvailableMemoryFunction availableMemory = AvailableMemoryBytes) {
        // A null creator stands for the real storage library; tests that need a different save
        // pass their own creator instead.
        if (!creator) {
            creator = [](const std::u16string& p, const std::string& w, const std::string& v) {
                return Norwel::EmdFileStorage::CreateEmdFile(p, w, v);
            };
        }
        return BcfToPellinor(
            [this](const std::u16string&, const BcfReadOptions&, Imaging::Thread::JobContext&) {
                auto reader = std::make_unique<FakeBcfReader>();
                *reader = reader_;
                return reader;
            },
            std::move(creator), std::move(availableMemory));
    }

    // Appends one spectrum image with the test calibration and a metadata record; the tests expect
    // only the first spectrum the reader holds to be converted.
    void AddSpectrum(const SpectrumValues& values) {
        reader_.spectra.push_back(
            {MakeComSpectrumImage(values, TestCalibration()), MakeComMetadata()});
    }
    // Every image is 4 by 3 pixels, so the tests pass 12 bytes per byte of depth: 12 at 8 bits, 24
    // at 16 and 48 at 32.
    void AddImage(const std::string& name, unsigned bits, const std::vector<unsigned char>& pixels,
                  unsigned encoding = 0) {
        reader_.images.push_back(
            {MakeRawImage(4, 3, bits, encoding, pixels), name, MakeComMetadata()});
    }

    // Declared first, so COM is initialized before reader_ takes COM pointers and, since members
    // are destroyed in reverse order, shut down only after they are released.
    Norwel::ComInitializer com_{COINIT_MULTITHREADED};
    // Each test writes into this folder and checks its Entries() to prove that no stray or partial
    // file was left.
    TemporaryFolder folder_;
    FakeBcfReader reader_;
};

// Two spectra are offered; the values, encoding, calibration and record of the first must come
// back from the EMD file.
TEST_F(BcfToPellinorTest, FirstSpectrumImageWithItsCalibrationAndRecord) {
    const SpectrumValues first = RandomSpectrum(SpectrumEncoding::UInt16, 4, 3, 64, 1);
    AddSpectrum(first);
    AddSpectrum(RandomSpectrum(SpectrumEncoding::UInt16, 4, 3, 64, 2));
    const std::u16string out = folder_.Wide("out.emd");
    Converter().Convert(u"in.bcf", out, {});

    const SpectrumContent emd = ReadEmd(out);
    EXPECT_EQ(FirstValueDifference(first, emd.values), std::nullopt);
    EXPECT_EQ(emd.values.encoding, SpectrumEncoding::UInt16);
    EXPECT_EQ(emd.info, TestCalibration());
    ASSERT_TRUE(emd.metadata);
    EXPECT_EQ(emd.metadata->Optics.Magnification, 5000.0);
    EXPECT_EQ(emd.metadata->ResultDescription.DetectorName, "HalvardG1");
    EXPECT_TRUE(emd.images.empty());  // a file without images still has its spectra
    // Only the named output exists afterwards, so no temporary or side file remains.
    EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"out.emd"});
}

TEST_F(BcfToPellinorTest, EveryComEncodingKeepsItsValues) {
    for (SpectrumEncoding encoding : {SpectrumEncoding::UInt8, SpectrumEncoding::UInt16,
                                      SpectrumEncoding::UInt32, SpectrumEncoding::Float}) {
        // Clearing keeps one spectrum per round, and each round overwrites the same out.emd.
        reader_.spectra.clear();
        const SpectrumValues values = RandomSpectrum(encoding, 3, 2, 16, 5);
        AddSpectrum(values);
        const std::u16string out = folder_.Wide("out.emd");
        Converter().Convert(u"in.bcf", out, {});
        const SpectrumContent emd = ReadEmd(out);
        EXPECT_EQ(emd.values.encoding, encoding);
        EXPECT_EQ(FirstValueDifference(values, emd.values), std::nullopt);
    }
}

// Of six images only three survive: the first HAADF, BF and DF4_A_MIN_C, while "haadf", the second
// HAADF and SEI are dropped.
TEST_F(BcfToPellinorTest, FirstImageOfEachKnownDetector) {
    AddSpectrum(RandomSpectrum(SpectrumEncoding::UInt8, 4, 3, 8, 3));
    AddImage("HAADF", 8, Pixels(12, 1));
    AddImage("haadf", 8, Pixels(12, 2));  // not a detector name: names are case-sensitive
    AddImage("HAADF", 8, Pixels(12, 3));  // a second HAADF image: the first wins
    AddImage("BF", 16, Pixels(24, 4));
    AddImage("DF4_A_MIN_C", 32, Pixels(48, 5));
    AddImage("SEI", 8, Pixels(12, 6));
    const std::u16string out = folder_.Wide("out.emd");
    Converter().Convert(u"in.bcf", out, {});

    const SpectrumContent emd = ReadEmd(out);
    ASSERT_EQ(emd.images.size(), 3u);
    EXPECT_EQ(emd.images[0].name, "HAADF");
    EXPECT_EQ(emd.images[0].pixels, Pixels(12, 1));
    // Bytes per pixel follow the bit depth: 8 bits give 1, 16 give 2 and 32 give 4.
    EXPECT_EQ(emd.images[0].bytesPerPixel, 1);
    EXPECT_EQ(emd.images[1].name, "BF");
    EXPECT_EQ(emd.images[1].pixels, Pixels(24, 4));
    EXPECT_EQ(emd.images[1].bytesPerPixel, 2);
    EXPECT_EQ(emd.images[2].name, "DF4_A_MIN_C");
    EXPECT_EQ(emd.images[2].pixels, Pixels(48, 5));
    EXPECT_EQ(emd.images[2].bytesPerPixel, 4);
}

TEST(BcfToPellinorTables, PixelCodesAndStorageFormats) {
    struct Case {
        unsigned encoding, bits;
        int code;
    };
    // Each (encoding, bits) pair is pinned to one code; at encoding 0 both 9 and 16 bits give code
    // 1, so the exact bit count is not needed there.
    const Case codes[] = {{0, 8, 0},     {0, 9, 1},    {0, 16, 1},    {0, 32, 2},   {0, 64, 3},
                          {1, 8, 4},     {1, 12, 5},   {1, 32, 6},    {1, 64, 7},   {2, 32, 8},
                          {2, 64, 9},    {3, 24, 16},  {4, 32, 17},   {5, 24, 18},  {10, 64, 10},
                          {10, 128, 13}, {12, 64, 11}, {12, 128, 14}, {13, 32, 19}, {17, 64, 12},
                          {17, 128, 15}};
    for (const Case& c : codes) EXPECT_EQ(RawImagePixelCode(c.encoding, c.bits), c.code);
    // These pairs have no code and must throw std::invalid_argument with the fixed message instead
    // of returning one.
    for (const auto& [encoding, bits] : {std::pair{0u, 7u}, {0u, 17u}, {2u, 16u}, {6u, 8u}}) {
        try {
            RawImagePixelCode(encoding, bits);
            ADD_FAILURE() << encoding << "/" << bits;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unsupported RawImage encoding/bits");
        }
    }
    EXPECT_EQ(StoragePixelFormat(0), ImagePixelFormat::UInt8);
    EXPECT_EQ(StoragePixelFormat(1), ImagePixelFormat::UInt16);
    EXPECT_EQ(StoragePixelFormat(2), ImagePixelFormat::UInt32);
    EXPECT_EQ(StoragePixelFormat(5), ImagePixelFormat::Int16);
    EXPECT_EQ(StoragePixelFormat(8), ImagePixelFormat::Float32);
    EXPECT_EQ(StoragePixelFormat(15), ImagePixelFormat::Opaque128C);
    // These codes have no storage format; the lookup throws std::out_of_range with the standard
    // map's own message, which is pinned here too.
    for (int code : {3, 4, 7, 9, 16, 19}) {
        try {
            StoragePixelFormat(code);
            ADD_FAILURE() << code;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
    // Spectrum encoding 3 has a storage encoding, and 4 has none and throws.
    EXPECT_EQ(StorageSpectrumEncoding(3), Norwel::EmdFileStorage::SpectrumEncoding::Float32);
    EXPECT_THROW(StorageSpectrumEncoding(4), std::runtime_error);
    // Detector names match exactly: "DF4_SUMMED" is one, "Haadf" is not.
    EXPECT_TRUE(StemDetectorByName("DF4_SUMMED"));
    EXPECT_FALSE(StemDetectorByName("Haadf"));
}

// A stream that hands out at most `step` bytes per read and says S_FALSE
// whenever it hands out less than asked; it can end early or fail.
class ChunkyStream final : public ISequentialStream {
public:
    // The bytes are copied in, and each Read hands out at most step of them.
    ChunkyStream(std::vector<char> bytes, ULONG step) : bytes_(std::move(bytes)), step_(step) {}
    // Only Read matters to the code under test; QueryInterface refuses every interface.
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The stream lives on the test's stack, so the count stays fixed at 1 and Release never
    // deletes it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
        // Once failAt_ bytes have been handed out, every further read fails with E_FAIL.
        if (failAt_ >= 0 && position_ >= std::size_t(failAt_)) return E_FAIL;
        // The count is the smallest of what was asked, the step and what is left, so at the end it
        // is 0.
        const std::size_t n = std::min<std::size_t>({size, step_, bytes_.size() - position_});
        std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        *read = ULONG(n);
        // Any short read, including one that returns 0 at the end, reports S_FALSE, so a reader
        // cannot take S_FALSE alone as the end of the stream.
        return n == size ? S_OK : S_FALSE;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }

    // The default of -1 never fails; with failAt_ 300 and step 100, reads fail after 300 bytes.
    long failAt_ = -1;

private:
    std::vector<char> bytes_;
    ULONG step_;
    std::size_t position_ = 0;
};

// Reads as the job does, on a pool of one thread.
void ReadWholeStream(ISequentialStream* stream, std::vector<char>& bytes, std::size_t size) {
    // The pool and its fresh buffers exist only for this one read.
    Norwel::Imaging::Thread::SingleThreadedPool pool;
    Norwel::PellinorLib::ReadWholeStream(stream, bytes, size,
                                         Norwel::Imaging::Thread::FreshBuffers(pool));
}

TEST(ReadWholeStream, ShortReadsAreNotTheEnd) {
    std::vector<char> bytes(1000);
    // The bytes are i·13, so they vary along the buffer and a chunk copied to the wrong place
    // shows.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 13);
    // Step 1 forces 1000 reads, 7 leaves a last read of 6, 999 leaves a last read of 1, and 1000
    // needs a single read.
    for (ULONG step : {1u, 7u, 999u, 1000u}) {
        ChunkyStream stream(bytes, step);
        std::vector<char> read;
        ReadWholeStream(&stream, read, bytes.size());
        EXPECT_EQ(read, bytes) << step;
    }
}

TEST(ReadWholeStream, StreamShorterThanTheImageFails) {
    // 600 bytes in reads of 100 against an image of 1000: the stream ends early, and the message
    // names both counts.
    ChunkyStream shortStream(std::vector<char>(600), 100);
    std::vector<char> read;
    try {
        ReadWholeStream(&shortStream, read, 1000);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Spectrum stream ended after 600 of 1000 bytes");
    }
    ChunkyStream failing(std::vector<char>(1000), 100);
    // With failAt_ 300 the stream fails rather than ends, which surfaces as an HResultException
    // instead of the short-stream text.
    failing.failAt_ = 300;
    EXPECT_THROW(ReadWholeStream(&failing, read, 1000), Norwel::HResultException);
}

// Images alone are not enough: without a spectrum the job throws and writes nothing.
TEST_F(BcfToPellinorTest, NoSpectrumImagesNoOutput) {
    AddImage("HAADF", 8, Pixels(12, 1));
    const std::u16string out = folder_.Wide("out.emd");
    try {
        Converter().Convert(u"in.bcf", out, {});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bcf file contains no spectrum images");
    }
    EXPECT_TRUE(folder_.Entries().empty());
}

// Nothing reaches the disk before the save: a job that fails after making
// its file object leaves no file, and an earlier one of that name as it was.
TEST_F(BcfToPellinorTest, FailedJobLeavesNoPartialOutput) {
    struct Case {
        const char* what;
        std::function<void(BcfToPellinorTest&)> arrange;
        std::string text;
    };
    // Each case makes the job fail on an image after the spectrum has been taken: the reader
    // failing at image 1, a null raw image, or an 8-bit image in encoding 1 that cannot be stored.
    const Case cases[] = {
        {"reader fails on an image", [](BcfToPellinorTest& t) { t.reader_.failAtImage = 1; },
         "fake reader: image 1"},
        {"null raw image",
         [](BcfToPellinorTest& t) {
             t.reader_.images.push_back({nullptr, "DF2", MakeComMetadata()});
         },
         "null IRawImage2"},
        {"signed 8-bit image", [](BcfToPellinorTest& t) { t.AddImage("DF2", 8, Pixels(12, 9), 1); },
         "STEM image DF2 of 8 bits per pixel in encoding 1 cannot be written to an EMD file"},
    };
    for (const Case& c : cases) {
        // Reset, so each case starts from one spectrum and the two good images and then adds its
        // own fault.
        reader_ = {};
        AddSpectrum(RandomSpectrum(SpectrumEncoding::UInt16, 4, 3, 32, 7));
        AddImage("HAADF", 8, Pixels(12, 1));
        AddImage("BF", 8, Pixels(12, 2));
        c.arrange(*this);

        // A sample file already at out.emd is snapshotted, so the test proves the failed job
        // leaves its bytes untouched.
        const std::string earlier = folder_.Native("out.emd");
        Norwel::EmdFileStorage::Testing::WriteSampleFile(folder_.Wide("out.emd"));
        const std::string before = FileBytes(earlier);
        try {
            Converter().Convert(u"in.bcf", folder_.Wide("out.emd"), {});
            ADD_FAILURE() << c.what;
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.text) << c.what;
        }
        EXPECT_EQ(FileBytes(earlier), before) << c.what;
        EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"out.emd"}) << c.what;

        // With the earlier file gone, the same failure must leave the folder empty, so no new file
        // is created either.
        std::filesystem::remove(earlier);
        EXPECT_THROW(Converter().Convert(u"in.bcf", folder_.Wide("out.emd"), {}), std::exception);
        EXPECT_TRUE(folder_.Entries().empty()) << c.what;
    }
}

// A map whose dense values need more than the memory available is refused
// before they are allocated (the available figure is the test's); one that
// fits exactly, or with no figure known, converts.
TEST_F(BcfToPellinorTest, DenseCopyBeyondAvailableMemoryRefused) {
    // 4096 x 4096 pixels of 4096 8-bit bins, nothing stored: 64 GiB dense.
    auto factory = Norwel::CreateInstance<SpectrumLib::ISpectrumImageFactory>(
        SpectrumLib::CLSID_SpectrumImageFactory);
    // An image with no stored values, built directly through the COM factory rather than from test
    // values.
    CComPtr<SpectrumLib::ISpectrumImage> empty;
    ASSERT_EQ(factory->CreateSpectrumImage(
                  SpectrumLib::SpectrumEncoding_UInt8, 4096,
                  Norwel::Imaging::Spectrum::ComHelp::CreateSize2DInt(4096, 4096),
                  Norwel::Imaging::Spectrum::MakeComSpectrumInfo(TestCalibration()), 0, &empty),
              S_OK);
    reader_.spectra.push_back({empty, MakeComMetadata()});
    // 4096 × 4096 pixels × 4096 bins × 1 byte is 2^36 = 68,719,476,736 bytes.
    const std::uint64_t dense = std::uint64_t(1) << 36;
    // One byte short of the dense size is refused just as 1 GiB is, so the check uses the exact
    // figure.
    for (const std::uint64_t available : {dense - 1, std::uint64_t(1) << 30}) {
        try {
            Converter(nullptr, [=] {
                return std::optional(available);
            }).Convert(u"in.bcf", folder_.Wide("out.emd"), {});
            ADD_FAILURE() << available;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "The spectrum image needs " + std::to_string(dense) +
                                    " bytes for its dense values, more than the " +
                                    std::to_string(available) + " bytes of memory available");
        }
        // A refusal happens before any file is written.
        EXPECT_TRUE(folder_.Entries().empty());
    }

    reader_ = {};
    const SpectrumValues small = RandomSpectrum(SpectrumEncoding::UInt16, 4, 3, 64, 3);
    AddSpectrum(small);
    const std::uint64_t size = small.bytes.size();
    // An available figure equal to the dense size converts, so only needing more than is available
    // is refused; no figure at all skips the check.
    for (const std::optional<std::uint64_t> available :
         {std::optional(size), std::optional<std::uint64_t>()}) {
        const std::u16string out = folder_.Wide("out.emd");
        Converter(nullptr, [=] { return available; }).Convert(u"in.bcf", out, {});
        EXPECT_EQ(FirstValueDifference(small, ReadEmd(out).values), std::nullopt);
        // Removed so that the next round starts from an empty folder.
        std::filesystem::remove(folder_.Native("out.emd"));
    }
}

// The storage library's file with a save that reports a failure by code.
class SaveFails final : public Norwel::EmdFileStorage::IEmdFile {
public:
    // Wraps a real file object and forwards every call to it except Save.
    explicit SaveFails(std::unique_ptr<IEmdFile> file) : file_(std::move(file)) {}
    std::list<Norwel::EmdFileStorage::IFeature*> GetFeatures() override {
        return file_->GetFeatures();
    }
    Norwel::EmdFileStorage::ISIFeature* AddSIFeature() override { return file_->AddSIFeature(); }
    Norwel::EmdFileStorage::IImageFeature* AddImageFeature() override {
        return file_->AddImageFeature();
    }
    // Reports failure by returning 1 without saving, so nothing reaches the disk.
    int Save() override { return 1; }
    std::string GetStoredWriter() override { return file_->GetStoredWriter(); }
    std::string GetStoredVersion() override { return file_->GetStoredVersion(); }
    void UsePool(Norwel::Imaging::Thread::ThreadPool* pool) override { file_->UsePool(pool); }

private:
    std::unique_ptr<IEmdFile> file_;
};

TEST_F(BcfToPellinorTest, FailedSaveFailsTheJob) {
    AddSpectrum(RandomSpectrum(SpectrumEncoding::UInt16, 4, 3, 32, 8));
    // The converter's file creator wraps each real file in SaveFails.
    BcfToPellinor converter =
        Converter([](const std::u16string& p, const std::string& w, const std::string& v) {
            return std::make_unique<SaveFails>(Norwel::EmdFileStorage::CreateEmdFile(p, w, v));
        });
    // A nonzero save code must become a runtime_error that quotes the code.
    try {
        converter.Convert(u"in.bcf", folder_.Wide("out.emd"), {});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Saving the EMD file failed with code 1");
    }
    // A save that throws (no such folder) fails it too.
    EXPECT_THROW(Converter().Convert(u"in.bcf", folder_.Wide("missing/out.emd"), {}),
                 std::runtime_error);
    // Neither failure leaves a file, and the missing folder is not created.
    EXPECT_TRUE(folder_.Entries().empty());
}

}  // namespace
}  // namespace Norwel::PellinorLib
