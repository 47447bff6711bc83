/*
 * Tests the EMD storage API against real files in temporary folders. Spectrum images and STEM
 * series are written through the writers, saved, reopened with CreateEmdFile and compared with the
 * values, records and settings that went in; some tests open HDF5 directly to check the on-disk
 * layout or to hand-edit a file. Helpers at the top build raster settings, write and read a
 * feature's spectrum, decode a stored stream back to dense values, and turn an expected
 * EmdFileError into its text. Further tests cover atomic replacement at Save and its failure
 * paths, unusual file names, and the StemDetector value type.
 */
#include "platform/vaultric/emd_file_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/spectrum/testing/hostile_streams.h"
#include "imaging/thread/thread_pool.h"
#include "metadata/metadata.h"
#include "metadata/testing/metadata_testing.h"
#include "platform/vaultric/emd_layout.h"
#include "platform/vaultric/hdf5_layer.h"
#include "platform/vaultric/spectrum_streams.h"
#include "platform/vaultric/stream_chunks.h"
#include "platform/vaultric/testing/emd_test_files.h"
#include "platform/vaultric/testing/hdf5_file_test_access.h"

namespace Norwel::EmdFileStorage {
namespace {

namespace Model = Norwel::Imaging::Spectrum;
using MetadataLib::Metadata;
using MetadataLib::Testing::FirstDifference;
using MetadataLib::Testing::MakeDistinctMetadata;
using Testing::RandomPixels;
using Testing::RandomSpectrumValues;
using Testing::ReadBytes;
using Testing::TemporaryFolder;

// Always attaches a RasterScanDefinition, which the spectrum writer requires. The spectrum info is
// left unset, so the writer takes the calibration from the record's analytical detector.
SpectrumAcquisitionSettings Settings(SpectrumEncoding encoding, int width, int height, int bins) {
    SpectrumAcquisitionSettings settings;
    settings.SetBinCount(bins);
    settings.SetEncoding(encoding);
    settings.SetScanDefinition(std::make_unique<RasterScanDefinition>(width, height));
    return settings;
}

// Opens a fresh writer through the content chain on each call. The settings must be set before
// Write, which checks them together with the byte count.
void WriteSpectrum(ISIFeature& feature, const SpectrumAcquisitionSettings& settings,
                   const std::vector<char>& values, const Metadata& record) {
    auto writer = feature.OpenContent()->OpenSpectrumData()->OpenWriter();
    writer->SetAcquisitionSettings(settings);
    writer->Write(values, record);
}

// Holds what the tests compare: the stored spectrum-image stream (compressed or sparse, not dense
// values), the record, and the settings the file reports.
struct ReadSpectrum {
    std::vector<char> stream;
    Metadata record;
    SpectrumAcquisitionSettings settings;
};

ReadSpectrum Read(ISIFeature& feature) {
    ReadSpectrum result;
    auto data = feature.OpenContent()->OpenSpectrumData();
    // Fetched before the stream, so a feature without spectrum data fails here with EmdFileError.
    result.settings = data->GetAcquisitionSettings();
    data->OpenReader()->Read(result.stream, result.record);
    return result;
}

// Every value of the image the stream holds, each pixel's bins together.
std::vector<char> DenseValues(const std::vector<char>& stream) {
    // LoadSpectrumImage reads from an istream, so the bytes are copied into a string stream. The
    // single-threaded pool keeps the decoding on this thread.
    std::istringstream in(std::string(stream.begin(), stream.end()));
    Imaging::Thread::SingleThreadedPool pool;
    auto image = Model::LoadSpectrumImage(pool, in);
    const auto size = image->GetSize();
    // Requests the whole raster and every bin as one block. The byte count is width x height x
    // bins x sample size, which is the length of the values written for that shape, so the two
    // vectors compare directly.
    auto block =
        image->GetData({0, 0, size.width, size.height}, {0, image->GetBinCount()}, nullptr);
    return std::vector<char>(block.data, block.data + std::size_t(size.width) * size.height *
                                                          image->GetBinCount() * block.sample_size);
}

// Any other exception propagates and fails the test. When nothing is thrown, a failure is recorded
// and the empty string returned, so a following find on the text fails too.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EmdFileError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no EmdFileError";
    return {};
}

// Uses EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
// returns a value.
ISIFeature* OnlySIFeature(IEmdFile& file) {
    const std::list<IFeature*> features = file.GetFeatures();
    EXPECT_EQ(features.size(), 1u);
    auto* feature = dynamic_cast<ISIFeature*>(features.front());
    EXPECT_NE(feature, nullptr);
    return feature;
}

// ---------------------------------------------------------------- spectrum images

struct SpectrumCase {
    // The element type given to both the settings and RandomSpectrumValues.
    SpectrumEncoding encoding;
    // The fraction of non-zero values passed to RandomSpectrumValues. It decides which stream kind
    // the writer picks.
    double density;
    // The stream's first eight bytes as the test expects them, which shows whether the stream was
    // stored compressed or sparse.
    std::uint64_t magic;
};

class SpectrumRoundTrip : public testing::TestWithParam<SpectrumCase> {};

// Writes a 9 x 5 raster of 64 bins. The file is reopened under another writer name, so the stored
// writer and version must be those given at Save, not at opening.
TEST_P(SpectrumRoundTrip, ValuesRecordAndSettingsComeBackFromDisk) {
    const auto [encoding, density, magic] = GetParam();
    TemporaryFolder folder;
    const std::vector<char> values = RandomSpectrumValues(encoding, 9, 5, 64, density, 21);
    const Metadata record = MakeDistinctMetadata();
    {
        auto file = CreateEmdFile(folder.Wide("map.emd"), "BcfConverter", "1.0");
        WriteSpectrum(*file->AddSIFeature(), Settings(encoding, 9, 5, 64), values, record);
        EXPECT_EQ(file->Save(), 0);
    }
    auto file = CreateEmdFile(folder.Wide("map.emd"), "Pellinor", "1.0");
    EXPECT_EQ(file->GetStoredWriter(), "BcfConverter");
    EXPECT_EQ(file->GetStoredVersion(), "1.0");
    ReadSpectrum back = Read(*OnlySIFeature(*file));

    std::uint64_t storedMagic = 0;
    // The magic sits in the stream's first eight bytes. Filled at 0.8 the values come back
    // compressed, at 0.001 sparse, as the instantiation below pairs them.
    std::memcpy(&storedMagic, back.stream.data(), 8);
    EXPECT_EQ(storedMagic, magic);
    EXPECT_EQ(DenseValues(back.stream), values);
    EXPECT_EQ(FirstDifference(record, back.record), std::nullopt);
    // Checks the custom-property count separately as well as through FirstDifference.
    EXPECT_EQ(back.record.CustomProperties.size(), record.CustomProperties.size());
    EXPECT_EQ(back.settings.GetBinCount(), 64);
    EXPECT_EQ(back.settings.GetEncoding(), encoding);
    const auto* raster =
        dynamic_cast<const RasterScanDefinition*>(back.settings.GetScanDefinition());
    ASSERT_NE(raster, nullptr);
    EXPECT_EQ(raster->GetWidth(), 9);
    EXPECT_EQ(raster->GetHeight(), 5);
}

// Five dense cases and two sparse ones. The name generator yields names such as Float64Sparse,
// which must be distinct because gtest rejects duplicate parameter names.
INSTANTIATE_TEST_SUITE_P(
    EveryEncoding, SpectrumRoundTrip,
    testing::Values(SpectrumCase{SpectrumEncoding::Float32, 0.8, Model::kCompressedStreamMagic},
                    SpectrumCase{SpectrumEncoding::UInt8, 0.8, Model::kCompressedStreamMagic},
                    SpectrumCase{SpectrumEncoding::UInt16, 0.8, Model::kCompressedStreamMagic},
                    SpectrumCase{SpectrumEncoding::UInt32, 0.8, Model::kCompressedStreamMagic},
                    SpectrumCase{SpectrumEncoding::Float64, 0.8, Model::kCompressedStreamMagic},
                    SpectrumCase{SpectrumEncoding::UInt16, 0.001, Model::kSparseStreamMagic},
                    SpectrumCase{SpectrumEncoding::Float64, 0.001, Model::kSparseStreamMagic}),
    [](const auto& info) {
        return std::string(SpectrumEncodingName(info.param.encoding)) +
               (info.param.magic == Model::kSparseStreamMagic ? "Sparse" : "Compressed");
    });

// Streams of several chunks, in every encoding: HDF5's own deflate filter
// reads what the library wrote chunk by chunk, as h5dump and h5py do.
TEST(EmdFile, LargeStreamsAreStoredInDeflatedChunksThatHdf5ReadsItself) {
    for (SpectrumEncoding encoding :
         {SpectrumEncoding::Float32, SpectrumEncoding::UInt8, SpectrumEncoding::UInt16,
          SpectrumEncoding::UInt32, SpectrumEncoding::Float64}) {
        SCOPED_TRACE(SpectrumEncodingName(encoding));
        TemporaryFolder folder;
        // 64 x 48 pixels of 512 bins is 1,572,864 values, which is large enough that the test
        // expects more than one 1 MiB chunk.
        const std::vector<char> values = RandomSpectrumValues(encoding, 64, 48, 512, 0.6, 5);
        {
            auto file = CreateEmdFile(folder.Wide("big.emd"), "w", "1");
            WriteSpectrum(*file->AddSIFeature(), Settings(encoding, 64, 48, 512), values,
                          Metadata{});
            ASSERT_EQ(file->Save(), 0);
        }
        std::vector<char> read;
        {
            auto file = CreateEmdFile(folder.Wide("big.emd"), "w", "1");
            read = Read(*OnlySIFeature(*file)).stream;
            EXPECT_EQ(DenseValues(read), values);
        }
        // Opens the saved file with the HDF5 layer itself, not the EMD reader, to inspect the
        // spectrum dataset of the first feature, group "0".
        auto file = Hdf5::File::OpenReadOnly(folder.Native("big.emd"), "big.emd");
        const Hdf5::Object dataset = file->Root()
                                         .OpenGroup(Layout::kFeaturesGroup)
                                         .OpenGroup("0")
                                         .OpenDataset(Layout::kSpectrumDataset);
        const Hdf5::DatasetInfo info = dataset.Inspect();
        EXPECT_EQ(info.layout, H5D_CHUNKED);
        EXPECT_EQ(info.filters, 1);
        EXPECT_EQ(info.firstFilter, H5Z_FILTER_DEFLATE);
        ASSERT_EQ(info.chunkDims.size(), 1u);
        // The chunks are 1 << 20 = 1,048,576 bytes, and the same size is stored in the chunk-size
        // attribute, read here within 0 to 1 << 30.
        EXPECT_EQ(info.chunkDims[0], hsize_t(1) << 20);
        EXPECT_EQ(dataset.ReadIntAttribute(Layout::kChunkSizeAttribute, 0, 1 << 30), 1 << 20);
        EXPECT_GT(dataset.ChunkCount(), 1u);
        // Storage smaller than the logical byte count shows that deflate actually shrank the
        // chunks.
        EXPECT_LT(info.storageSize, info.dims[0]);
        std::vector<char> throughHdf5(std::size_t(info.dims[0]));
        // Reading through HDF5's own filter pipeline must give the same bytes the EMD reader
        // returned.
        dataset.Read(H5T_NATIVE_UCHAR, throughHdf5.data());
        EXPECT_EQ(throughHdf5, read);
    }
}

// Values sized without zeroing are stored as the same values in a plain
// vector are, in several chunks.
TEST(EmdFile, ValuesSizedWithoutZeroingAreStoredAsAPlainVectorsAre) {
    // The same values are used twice, once as a plain vector and once as an unzeroed
    // SpectrumValues, to drive both Write overloads.
    const std::vector<char> values =
        RandomSpectrumValues(SpectrumEncoding::UInt16, 64, 48, 512, 0.6, 8);
    SpectrumValues unzeroed;
    unzeroed.resize(values.size());
    std::memcpy(unzeroed.data(), values.data(), values.size());
    TemporaryFolder folder;
    std::vector<std::vector<char>> streams;
    // Both rounds save under the same name, each replacing the previous file. streams[0] comes
    // from the plain vector and streams[1] from the unzeroed buffer.
    for (const bool plain : {true, false}) {
        {
            auto file = CreateEmdFile(folder.Wide("values.emd"), "w", "1");
            auto writer = file->AddSIFeature()->OpenContent()->OpenSpectrumData()->OpenWriter();
            writer->SetAcquisitionSettings(Settings(SpectrumEncoding::UInt16, 64, 48, 512));
            if (plain)
                writer->Write(values, Metadata{});
            else
                writer->Write(unzeroed, Metadata{});
            ASSERT_EQ(file->Save(), 0);
        }
        auto file = CreateEmdFile(folder.Wide("values.emd"), "w", "1");
        streams.push_back(Read(*OnlySIFeature(*file)).stream);
    }
    // More than two chunks, so the chunked path is taken in both rounds.
    EXPECT_GT(streams[0].size(), 2 * kStreamChunkBytes);
    EXPECT_EQ(streams[1], streams[0]);
    EXPECT_EQ(DenseValues(streams[1]), values);
}

// Just over one wave of 1 MiB chunks, the last one padded: the second wave
// follows the first into the same stream.
TEST(EmdFile, AStreamOfMoreThanOneWaveOfChunksReadsWhole) {
    namespace Streams = Imaging::Spectrum::Testing;
    // A 1 x 34000 raster of 1024 UInt8 bins, every cell empty, gives a stream built by hand
    // without the writer. Series are left out so that only the stream matters.
    Testing::HandMadeFile parts = Testing::GoodHandMadeFile();
    parts.encoding = static_cast<int>(SpectrumEncoding::UInt8);
    parts.rasterWidth = 1;
    parts.rasterHeight = 34000;
    parts.binCount = 1024;
    parts.withSeries = false;
    parts.stream = Streams::EmptyCellStream(
        Streams::ShapeHeader(Imaging::Spectrum::SpectrumEncoding::UInt8, 1, 34000, 1024),
        34000 * 1024);
    // These preconditions make the stream span beyond the first wave and end in a partly filled
    // chunk.
    ASSERT_GT(parts.stream.size(), kFirstStreamWaveBytes + 1);
    ASSERT_NE(parts.stream.size() % kStreamChunkBytes, 0u);
    const std::vector<unsigned char> image = Testing::MakeFileImage(parts);
    // The image is opened from memory, so no file is written for this test.
    auto file = OpenEmdFileImage(image.data(), image.size(), "waves.emd");
    const std::vector<char> read = Read(*OnlySIFeature(*file)).stream;
    // Compared as one boolean, so a mismatch reports only true or false and not the contents of
    // two large vectors.
    EXPECT_TRUE(read.size() == parts.stream.size() &&
                std::memcmp(read.data(), parts.stream.data(), read.size()) == 0);
}

// A file written before the stream was compressed holds it as one
// contiguous, unfiltered dataset: it reads as it always did, the same stream
// and record as the sample written now.
TEST(EmdFile, StreamStoredWholeByTheEarlierVersionReadsAsBefore) {
    // The file comes from the test data folder that the macro names. It holds the stream in the
    // earlier layout.
    const std::string old = NORWEL_VAULTRIC_TESTING_DIR "/stream_stored_whole.emd";
    {
        auto file = Hdf5::File::OpenReadOnly(old, "old");
        const Hdf5::DatasetInfo info = file->Root()
                                           .OpenGroup(Layout::kFeaturesGroup)
                                           .OpenGroup("0")
                                           .OpenDataset(Layout::kSpectrumDataset)
                                           .Inspect();
        // Asserted first, so the test fails loudly if the file no longer has the contiguous,
        // unfiltered layout it is meant to cover.
        ASSERT_EQ(info.layout, H5D_CONTIGUOUS);
        ASSERT_EQ(info.filters, 0);
    }
    TemporaryFolder folder;
    Testing::WriteSampleFile(folder.Wide("now.emd"));
    auto before = CreateEmdFile(Testing::Widen(old), "w", "1");
    auto now = CreateEmdFile(folder.Wide("now.emd"), "w", "1");
    Testing::ReadEverything(*before);
    const ReadSpectrum a = Read(*dynamic_cast<ISIFeature*>(before->GetFeatures().front()));
    const ReadSpectrum b = Read(*dynamic_cast<ISIFeature*>(now->GetFeatures().front()));
    EXPECT_EQ(a.stream, b.stream);
    EXPECT_EQ(FirstDifference(a.record, b.record), std::nullopt);
    // The sample stream has 32 bins.
    EXPECT_EQ(a.settings.GetBinCount(), 32);
}

// The first feature has no spectrum info, so the writer takes dispersion 10 and offset -480 from
// the record's detector, and end_energy = -480 + 8 x 10 = -400. The second feature is given 5, 1
// and 41, and those are stored as they are.
TEST(EmdFile, CalibrationGivenWithTheSettingsOrFromTheRecordIsInTheStream) {
    TemporaryFolder folder;
    Metadata record;
    auto eds = std::make_unique<MetadataLib::AnalyticalDetector>();
    eds->Dispersion = 10.0;
    eds->Property17 = -480.0;
    record.Detectors.push_back(std::move(eds));
    Model::spectrum_info given;
    given.dispersion = 5;
    given.offset = 1;
    given.end_energy = 41;
    SpectrumAcquisitionSettings withInfo = Settings(SpectrumEncoding::UInt8, 2, 2, 8);
    withInfo.SetSpectrumInfo(given);
    {
        auto file = CreateEmdFile(folder.Wide("c.emd"), "w", "1");
        const auto values = RandomSpectrumValues(SpectrumEncoding::UInt8, 2, 2, 8, 0.5, 1);
        WriteSpectrum(*file->AddSIFeature(), Settings(SpectrumEncoding::UInt8, 2, 2, 8), values,
                      record);
        WriteSpectrum(*file->AddSIFeature(), withInfo, values, record);
        file->Save();
    }
    auto file = CreateEmdFile(folder.Wide("c.emd"), "w", "1");
    std::vector<Model::spectrum_info> infos;
    for (IFeature* feature : file->GetFeatures()) {
        std::istringstream in;
        const ReadSpectrum back = Read(*dynamic_cast<ISIFeature*>(feature));
        in.str(std::string(back.stream.begin(), back.stream.end()));
        // Only the header is parsed, to get the calibration stored inside the stream.
        infos.push_back(Model::ReadSpectrumStreamHeader(in).header.info);
    }
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].dispersion, 10.0);
    EXPECT_EQ(infos[0].offset, -480.0);
    EXPECT_EQ(infos[0].end_energy, -480.0 + 8 * 10.0);
    EXPECT_EQ(infos[1].dispersion, given.dispersion);
    EXPECT_EQ(infos[1].offset, given.offset);
    EXPECT_EQ(infos[1].end_energy, given.end_energy);
}

// The second feature is written first, yet the bins read back are 7 then 4: features are listed in
// the order they were added, not the order written.
TEST(EmdFile, TwoSpectrumImageFeaturesAreListedInTheOrderWritten) {
    TemporaryFolder folder;
    {
        auto file = CreateEmdFile(folder.Wide("two.emd"), "w", "1");
        ISIFeature* first = file->AddSIFeature();
        ISIFeature* second = file->AddSIFeature();
        // Written in the opposite order of adding.
        WriteSpectrum(*second, Settings(SpectrumEncoding::UInt16, 3, 3, 4),
                      RandomSpectrumValues(SpectrumEncoding::UInt16, 3, 3, 4, 0.5, 2), Metadata{});
        WriteSpectrum(*first, Settings(SpectrumEncoding::UInt8, 2, 1, 7),
                      RandomSpectrumValues(SpectrumEncoding::UInt8, 2, 1, 7, 0.5, 1), Metadata{});
        file->Save();
    }
    auto file = CreateEmdFile(folder.Wide("two.emd"), "w", "1");
    const std::list<IFeature*> features = file->GetFeatures();
    ASSERT_EQ(features.size(), 2u);
    std::vector<int> bins;
    for (IFeature* feature : features) {
        EXPECT_EQ(feature->GetKind(), FeatureKind::SpectrumImage);
        bins.push_back(Read(*dynamic_cast<ISIFeature*>(feature)).settings.GetBinCount());
    }
    EXPECT_EQ(bins, (std::vector<int>{7, 4}));
}

// Each refusal below must leave the feature empty and the folder untouched.
TEST(EmdFile, WrongNumberOfBytesIsRefusedBeforeAnythingIsStored) {
    TemporaryFolder folder;
    auto file = CreateEmdFile(folder.Wide("w.emd"), "w", "1");
    ISIFeature* feature = file->AddSIFeature();
    auto data = feature->OpenContent()->OpenSpectrumData();
    auto writer = data->OpenWriter();
    EXPECT_NE(ErrorOf([&] {
                  writer->Write(std::vector<char>(10), Metadata{});
              }).find("Write before SetAcquisitionSettings"),
              std::string::npos);
    writer->SetAcquisitionSettings(Settings(SpectrumEncoding::UInt32, 4, 3, 5));
    // 4 x 3 pixels x 5 bins x 4 bytes of UInt32 = 240 bytes, so 239 is refused, with the file's
    // path in the text.
    const std::string text = ErrorOf([&] { writer->Write(std::vector<char>(239), Metadata{}); });
    EXPECT_NE(text.find("EMD file \"" + folder.Native("w.emd") + "\""), std::string::npos) << text;
    EXPECT_NE(
        text.find("239 bytes of spectrum values where 4 x 3 pixels of 5 UInt32 bins need 240"),
        std::string::npos)
        << text;
    EXPECT_FALSE(data->HasData());

    // Bins only and the default UInt16 encoding, but no scan, so Write cannot know the raster.
    SpectrumAcquisitionSettings noScan;
    noScan.SetBinCount(5);
    writer->SetAcquisitionSettings(noScan);
    EXPECT_NE(ErrorOf([&] {
                  writer->Write(std::vector<char>(240), Metadata{});
              }).find("no scan definition"),
              std::string::npos);
    // 9 is outside the five encodings, which gives the same message that SpectrumEncodingSize
    // throws.
    writer->SetAcquisitionSettings(Settings(static_cast<SpectrumEncoding>(9), 4, 3, 5));
    EXPECT_NE(ErrorOf([&] {
                  writer->Write(std::vector<char>(240), Metadata{});
              }).find("unknown spectrum encoding 9"),
              std::string::npos);
    // A width of 0 makes 0 bytes the expected count, so the refusal must come from the dimension
    // check and not the byte count.
    writer->SetAcquisitionSettings(Settings(SpectrumEncoding::UInt8, 0, 3, 5));
    EXPECT_NE(ErrorOf([&] {
                  writer->Write(std::vector<char>(0), Metadata{});
              }).find("must be at least 1"),
              std::string::npos);
    EXPECT_FALSE(data->HasData());
    // No Save was called, so nothing reaches the disk even after failed writes.
    EXPECT_TRUE(folder.Entries().empty());
}

// ---------------------------------------------------------------- STEM images

TEST(EmdFile, StemSeriesOfSeveralDetectorsInEveryPixelFormatComeBack) {
    TemporaryFolder folder;
    struct Series {
        StemDetector detector;
        ImagePixelFormat format;
        int width;
        int height;
        int frames;
    };
    std::vector<Series> written;
    // f runs over all twelve pixel formats, with detectors from index 12 down to 1. Series are
    // therefore made in reverse detector order, and ListImageSeries must keep that order. At f =
    // 11 this gives DF4, Opaque128C, 14 x 4 pixels and 2 frames.
    for (int f = 0; f <= 11; ++f)
        written.push_back({StemDetector::All()[std::size_t(12 - f)],
                           static_cast<ImagePixelFormat>(f), 3 + f, 2 + f % 3, 1 + f % 2});
    // DetectorName such as "3/1" makes each frame's record distinct, so a frame read with another
    // frame's record fails the comparison.
    auto record = [](int series, int frame) {
        Metadata r = MakeDistinctMetadata();
        r.ResultDescription.DetectorName = std::to_string(series) + "/" + std::to_string(frame);
        return r;
    };
    {
        auto file = CreateEmdFile(folder.Wide("stem.emd"), "w", "1");
        auto content = file->AddSIFeature()->OpenContent();
        for (std::size_t s = 0; s < written.size(); ++s) {
            auto writer = content->GetImageSeries(written[s].detector)->Open()->OpenWriter();
            for (int i = 0; i < written[s].frames; ++i) {
                auto pixels = RandomPixels(written[s].format, written[s].width, written[s].height,
                                           unsigned(s * 10 + std::size_t(i)));
                writer->WriteImage(ImageWrapper(written[s].width, written[s].height,
                                                written[s].format, pixels.data()),
                                   record(int(s), i));
            }
        }
        file->Save();
    }
    auto file = CreateEmdFile(folder.Wide("stem.emd"), "w", "1");
    auto content = OnlySIFeature(*file)->OpenContent();
    EXPECT_FALSE(content->OpenSpectrumData()->HasData());
    std::vector<std::shared_ptr<IImageSeriesProxy>> proxies;
    content->ListImageSeries(proxies);
    ASSERT_EQ(proxies.size(), written.size());
    for (std::size_t s = 0; s < written.size(); ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(proxies[s]->GetName(), written[s].detector.GetName());
        auto series = proxies[s]->Open();
        EXPECT_EQ(series->GetPixelFormat(), written[s].format);
        EXPECT_EQ(series->GetWidth(), written[s].width);
        EXPECT_EQ(series->GetHeight(), written[s].height);
        EXPECT_TRUE(series->HasData());
        ASSERT_EQ(series->GetFrameCount(), written[s].frames);
        for (int i = 0; i < written[s].frames; ++i) {
            // For example Opaque128C at 14 x 4 needs 14 x 4 x 16 = 896 bytes.
            std::vector<unsigned char> buffer(std::size_t(written[s].width * written[s].height *
                                                          ImagePixelFormatSize(written[s].format)));
            Metadata back;
            series->ReadFrame(
                ImageWrapper(written[s].width, written[s].height, written[s].format, buffer.data()),
                back, i);
            EXPECT_EQ(buffer, RandomPixels(written[s].format, written[s].width, written[s].height,
                                           unsigned(s * 10 + std::size_t(i))));
            EXPECT_EQ(FirstDifference(record(int(s), i), back), std::nullopt);
        }
    }
    // The detector's series is found again by its detector.
    EXPECT_EQ(content->GetImageSeries(StemDetector::DF4_SUMMED)->GetName(), "DF4_SUMMED");
}

TEST(EmdFile, FramesOfASeriesKeepTheFirstFramesShapeAndBuffersMustFit) {
    TemporaryFolder folder;
    auto file = CreateEmdFile(folder.Wide("f.emd"), "w", "1");
    auto content = file->AddSIFeature()->OpenContent();
    // The first call makes the empty BF series; the second finds the same one.
    auto proxy = content->GetImageSeries(StemDetector::BF);
    EXPECT_EQ(content->GetImageSeries(StemDetector::BF)->GetName(), "BF");
    auto series = proxy->Open();
    EXPECT_FALSE(series->HasData());
    EXPECT_EQ(series->GetFrameCount(), 0);
    auto writer = series->OpenWriter();
    // 64 bytes is more than the 32 that 4 x 4 UInt16 pixels take, so the buffer also fits the
    // Int16 attempt.
    std::vector<unsigned char> pixels(64);
    writer->WriteImage(ImageWrapper(4, 4, ImagePixelFormat::UInt16, pixels.data()), Metadata{});
    EXPECT_NE(ErrorOf([&] {
                  // Int16 has the same size as UInt16 but is refused, because the first frame
                  // fixed the series' format.
                  writer->WriteImage(ImageWrapper(4, 4, ImagePixelFormat::Int16, pixels.data()),
                                     Metadata{});
              }).find("a frame of 4 x 4 Int16 pixels in a series of 4 x 4 UInt16"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] {
                  writer->WriteImage(ImageWrapper(4, 4, ImagePixelFormat::UInt16, nullptr),
                                     Metadata{});
              }).find("the image buffer is null"),
              std::string::npos);
    // Neither refused write added a frame.
    EXPECT_EQ(series->GetFrameCount(), 1);
    Metadata record;
    EXPECT_NE(ErrorOf([&] {
                  // A buffer smaller than the frames is refused, and so is index 1 of a one-frame
                  // series.
                  series->ReadFrame(ImageWrapper(4, 3, ImagePixelFormat::UInt16, pixels.data()),
                                    record, 0);
              }).find("a buffer of 4 x 3 UInt16 pixels cannot take frames of 4 x 4 UInt16"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] {
                  series->ReadFrame(ImageWrapper(4, 4, ImagePixelFormat::UInt16, pixels.data()),
                                    record, 1);
              }).find("has no frame 1 (it has 1)"),
              std::string::npos);
}

TEST(EmdFile, SeriesWithoutFramesSaysSoAfterReading) {
    TemporaryFolder folder;
    {
        auto file = CreateEmdFile(folder.Wide("e.emd"), "w", "1");
        // The series is only made, with no frame written, yet it is still saved and listed.
        file->AddSIFeature()->OpenContent()->GetImageSeries(StemDetector::DFS);
        file->Save();
    }
    auto file = CreateEmdFile(folder.Wide("e.emd"), "w", "1");
    std::vector<std::shared_ptr<IImageSeriesProxy>> proxies;
    OnlySIFeature(*file)->OpenContent()->ListImageSeries(proxies);
    ASSERT_EQ(proxies.size(), 1u);
    auto series = proxies[0]->Open();
    EXPECT_FALSE(series->HasData());
    EXPECT_EQ(series->GetFrameCount(), 0);
}

// Two series whose frames share one record through hard links: a record that
// is refused is refused for each, named by the path it was reached through.
TEST(EmdFile, RecordSharedBySeriesIsRefusedForEachUnderItsOwnPath) {
    TemporaryFolder folder;
    const std::string path = folder.Native("shared.emd");
    Testing::WriteSampleFile(folder.Wide("shared.emd"));
    const std::string series =
        std::string("/") + Layout::kFeaturesGroup + "/0/" + Layout::kStemImagesGroup + "/";
    const std::string haadf = series + "HAADF/" + Layout::kFrameMetadataGroup;
    const std::string df2 = series + "DF2/" + Layout::kFrameMetadataGroup;
    {
        auto edit = Hdf5::FileTestAccess::OpenReadWrite(path, "edit");
        const hid_t id = edit->Id();
        ASSERT_GE(H5Ldelete(id, (haadf + "/1").c_str(), H5P_DEFAULT), 0);
        edit->Root()
            .OpenGroup(Layout::kFeaturesGroup)
            .OpenGroup("0")
            .OpenGroup(Layout::kStemImagesGroup)
            .OpenGroup("HAADF")
            .OpenGroup(Layout::kFrameMetadataGroup)
            .WriteStringDataset("1", "{\"Zulu\":1}");
        ASSERT_GE(H5Ldelete(id, (df2 + "/0").c_str(), H5P_DEFAULT), 0);
        ASSERT_GE(H5Lcreate_hard(id, (haadf + "/1").c_str(), id, (df2 + "/0").c_str(), H5P_DEFAULT,
                                 H5P_DEFAULT),
                  0);
        edit->Close();
    }
    auto file = CreateEmdFile(folder.Wide("shared.emd"), "w", "1");
    std::vector<std::shared_ptr<IImageSeriesProxy>> proxies;
    OnlySIFeature(*file)->OpenContent()->ListImageSeries(proxies);
    ASSERT_EQ(proxies.size(), 2u);
    std::vector<unsigned char> pixels(5 * 3 * 2);
    const ImageWrapper image(5, 3, ImagePixelFormat::UInt16, pixels.data());
    const std::string refusal = ": metadata JSON, record: misses the field \"Identification\"";
    // Two rounds check that each path keeps its own name in the message on repeated reads, not
    // whichever path reached the shared record first.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [proxy, frame, object] :
             {std::tuple{proxies[0], 1, haadf + "/1"}, {proxies[1], 0, df2 + "/0"}}) {
            Metadata record;
            try {
                proxy->Open()->ReadFrame(image, record, frame);
                ADD_FAILURE() << object << " was read";
            } catch (const EmdFileError& e) {
                EXPECT_EQ(std::string(e.what()), "EMD file \"" + path + "\", " + object + refusal);
            }
        }
    }
    Metadata first;
    // HAADF frame 0 was not edited and must still read; an exception here fails the test.
    proxies[0]->Open()->ReadFrame(image, first, 0);
}

TEST(EmdFile, FileWithOnlyAPlainImageFeatureHasNoSpectrumImageFeature) {
    TemporaryFolder folder;
    const auto pixels = RandomPixels(ImagePixelFormat::Float32, 8, 6, 4);
    {
        auto file = CreateEmdFile(folder.Wide("image.emd"), "w", "1");
        IImageFeature* feature = file->AddImageFeature();
        feature->OpenImage()->OpenWriter()->WriteImage(
            ImageWrapper(8, 6, ImagePixelFormat::Float32,
                         const_cast<unsigned char*>(pixels.data())),
            MakeDistinctMetadata());
        file->Save();
    }
    auto file = CreateEmdFile(folder.Wide("image.emd"), "w", "1");
    const std::list<IFeature*> features = file->GetFeatures();
    ASSERT_EQ(features.size(), 1u);
    // A plain image feature must not cast to a spectrum-image feature.
    EXPECT_EQ(dynamic_cast<ISIFeature*>(features.front()), nullptr);
    auto* image = dynamic_cast<IImageFeature*>(features.front());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetKind(), FeatureKind::Image);
    auto series = image->OpenImage();
    ASSERT_EQ(series->GetFrameCount(), 1);
    std::vector<unsigned char> buffer(pixels.size());
    Metadata record;
    series->ReadFrame(ImageWrapper(8, 6, ImagePixelFormat::Float32, buffer.data()), record, 0);
    EXPECT_EQ(buffer, pixels);
    EXPECT_EQ(FirstDifference(MakeDistinctMetadata(), record), std::nullopt);
}

// ---------------------------------------------------------------- files on disk

TEST(EmdFile, AMissingFileStartsEmptyAndSaveMakesAnEmptyEmdFile) {
    TemporaryFolder folder;
    {
        // Nothing is on disk before Save, even for a new file.
        auto file = CreateEmdFile(folder.Wide("new.emd"), "w", "1");
        EXPECT_TRUE(file->GetFeatures().empty());
        EXPECT_EQ(file->GetStoredWriter(), "");
        EXPECT_TRUE(folder.Entries().empty());
        file->Save();
    }
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"new.emd"}));
    auto file = CreateEmdFile(folder.Wide("new.emd"), "x", "2");
    EXPECT_TRUE(file->GetFeatures().empty());
    // The reopening names writer "x", but the stored writer is the "w" given when the file was
    // saved.
    EXPECT_EQ(file->GetStoredWriter(), "w");
}

TEST(EmdFile, ExistingFileIsReadAndReplacedOnlyAtSave) {
    TemporaryFolder folder;
    const std::string path = folder.Native("out.emd");
    Testing::WriteSampleFile(folder.Wide("out.emd"));
    const std::string before = ReadBytes(path);

    auto file = CreateEmdFile(folder.Wide("out.emd"), "BcfConverter", "1.0");
    std::list<IFeature*> features = file->GetFeatures();
    ASSERT_EQ(features.size(), 1u);
    IFeature* old = features.front();
    std::vector<std::shared_ptr<IImageSeriesProxy>> proxies;
    dynamic_cast<ISIFeature*>(old)->OpenContent()->ListImageSeries(proxies);
    ASSERT_EQ(proxies.size(), 2u);
    EXPECT_EQ(proxies[0]->GetName(), "HAADF");
    EXPECT_EQ(proxies[1]->GetName(), "DF2");

    // The file as read takes no writing.
    EXPECT_NE(ErrorOf([&] {
                  // Features read from disk refuse writers; only features added to this file
                  // object take writes.
                  dynamic_cast<ISIFeature*>(old)->OpenContent()->OpenSpectrumData()->OpenWriter();
              }).find("belongs to the file as it was read"),
              std::string::npos);

    // The first Add starts new content, so GetFeatures now lists only the fresh feature.
    ISIFeature* fresh = file->AddSIFeature();
    const auto values = RandomSpectrumValues(SpectrumEncoding::UInt8, 2, 2, 3, 0.5, 9);
    WriteSpectrum(*fresh, Settings(SpectrumEncoding::UInt8, 2, 2, 3), values, Metadata{});
    features = file->GetFeatures();
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features.front(), fresh);
    // The new content reads back before it is saved, and the old feature stays usable.
    EXPECT_EQ(DenseValues(Read(*fresh).stream), values);
    // The old proxy still reads HAADF's 2 frames, and the file's bytes are unchanged until Save.
    EXPECT_EQ(proxies[0]->Open()->GetFrameCount(), 2);
    EXPECT_EQ(ReadBytes(path), before);

    // After the rename, the replaced file must keep the owner read and write permissions set here.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    file->Save();
    EXPECT_NE(ReadBytes(path), before);
    // No temporary file is left beside the target.
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"out.emd"}));
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto again = CreateEmdFile(folder.Wide("out.emd"), "Pellinor", "1.0");
    EXPECT_EQ(again->GetStoredWriter(), "BcfConverter");
    ReadSpectrum back = Read(*OnlySIFeature(*again));
    EXPECT_EQ(DenseValues(back.stream), values);
    // The new content has no series, so the old HAADF and DF2 series are gone after Save.
    std::vector<std::shared_ptr<IImageSeriesProxy>> none;
    dynamic_cast<ISIFeature*>(again->GetFeatures().front())->OpenContent()->ListImageSeries(none);
    EXPECT_TRUE(none.empty());
}

TEST(EmdFile, FailureBeforeSaveLeavesTheEarlierFileByteForByte) {
    TemporaryFolder folder;
    const std::string path = folder.Native("keep.emd");
    Testing::WriteSampleFile(folder.Wide("keep.emd"));
    const std::string before = ReadBytes(path);
    {
        // 2 x 2 pixels x 2 bins x 2 bytes of UInt16 need 8 bytes, so 3 bytes are refused.
        auto file = CreateEmdFile(folder.Wide("keep.emd"), "BcfConverter", "1.0");
        ISIFeature* feature = file->AddSIFeature();
        auto content = feature->OpenContent();
        auto writer = content->GetImageSeries(StemDetector::HAADF)->Open()->OpenWriter();
        std::vector<unsigned char> pixels(4);
        writer->WriteImage(ImageWrapper(2, 2, ImagePixelFormat::UInt8, pixels.data()), Metadata{});
        auto spectrum = content->OpenSpectrumData()->OpenWriter();
        spectrum->SetAcquisitionSettings(Settings(SpectrumEncoding::UInt16, 2, 2, 2));
        // The conversion fails here and the file object goes away unsaved.
        EXPECT_THROW(spectrum->Write(std::vector<char>(3), Metadata{}), EmdFileError);
    }
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"keep.emd"}));
}

TEST(EmdFile, FailingSaveLeavesNoTemporaryFileAndTheTargetAsItWas) {
    TemporaryFolder folder;
    // The target is a folder with something in it: the rename must fail.
    std::filesystem::create_directory(folder.Path() / "busy.emd");
    Testing::WriteBytes(folder.Native("busy.emd/inside"), "x");
    auto file = CreateEmdFile(folder.Wide("busy.emd"), "w", "1");
    EXPECT_THROW(file->GetFeatures(), EmdFileError);
    file->AddImageFeature();
    const std::string text = ErrorOf([&] { file->Save(); });
    EXPECT_NE(text.find("could not replace the file"), std::string::npos) << text;
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"busy.emd"}));
    EXPECT_EQ(ReadBytes(folder.Native("busy.emd/inside")), "x");
}

TEST(EmdFile, SaveWithoutNewContentChangesNothing) {
    TemporaryFolder folder;
    Testing::WriteSampleFile(folder.Wide("same.emd"));
    const std::string before = ReadBytes(folder.Native("same.emd"));
    // The unchanged modification time shows the file was not even rewritten.
    const auto time = std::filesystem::last_write_time(folder.Path() / "same.emd");
    auto file = CreateEmdFile(folder.Wide("same.emd"), "w", "1");
    Testing::ReadEverything(*file);
    EXPECT_EQ(file->Save(), 0);
    EXPECT_EQ(ReadBytes(folder.Native("same.emd")), before);
    EXPECT_EQ(std::filesystem::last_write_time(folder.Path() / "same.emd"), time);
}

TEST(EmdFile, DamagedExistingOutputCanStillBeReplaced) {
    TemporaryFolder folder;
    // The unreadable file makes GetFeatures fail with H5Fopen on object "/", but new content can
    // still be added and saved over it.
    Testing::WriteBytes(folder.Native("broken.emd"), "not an HDF5 file at all");
    auto file = CreateEmdFile(folder.Wide("broken.emd"), "BcfConverter", "1.0");
    const std::string text = ErrorOf([&] { file->GetFeatures(); });
    EXPECT_NE(text.find("EMD file \"" + folder.Native("broken.emd") + "\", /: H5Fopen failed"),
              std::string::npos)
        << text;
    WriteSpectrum(*file->AddSIFeature(), Settings(SpectrumEncoding::UInt8, 1, 1, 1),
                  std::vector<char>{5}, Metadata{});
    file->Save();
    auto again = CreateEmdFile(folder.Wide("broken.emd"), "w", "1");
    EXPECT_EQ(DenseValues(Read(*OnlySIFeature(*again)).stream), std::vector<char>{5});
}

TEST(EmdFile, PathsOutsideAsciiWork) {
    TemporaryFolder folder;
    // The name contains non-ASCII UTF-8 bytes, to check that the wide path converts both when
    // writing and when reading.
    const std::string name = "Gr\xC3\xBC\xC3\x9F"
                             "e \xF0\x9F\x98\x80.emd";
    Testing::WriteSampleFile(Testing::Widen(folder.Native(name)));
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{name}));
    auto file = CreateEmdFile(Testing::Widen(folder.Native(name)), "w", "1");
    Testing::ReadEverything(*file);
    // A path that cannot be converted is refused at once by CreateEmdFile, not later at
    // GetFeatures.
    EXPECT_THROW(CreateEmdFile(u"bad \xD800 path.emd", "w", "1"), EmdFileError);
}

// Names up to the longest a folder takes save: the temporary name beside
// the file is cut to fit, between characters.
TEST(EmdFile, NamesOfEveryLegalLengthSave) {
    TemporaryFolder folder;
    std::vector<std::string> names;
    // Each added pair is two bytes, and odd lengths begin with "x", so the lengths land exactly:
    // 255 = 1 + 125 x 2 + 4 and 238 = 117 x 2 + 4.
    for (const std::size_t length : {237u, 238u, 254u, 255u}) {
        std::string name(length % 2 == 1 ? "x" : "");
        while (name.size() + 4 < length) name += "\xC3\xA9";
        name += ".emd";
        ASSERT_EQ(name.size(), length);
        names.push_back(name);
        Testing::WriteSampleFile(Testing::Widen(folder.Native(name)));
        Testing::ReadEverything(*CreateEmdFile(Testing::Widen(folder.Native(name)), "w", "1"));
    }
    // After sorting, the entries must be exactly these names, so no temporary file was left by any
    // Save.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(folder.Entries(), names);
}

TEST(EmdFile, FilesAreWrittenInTheChecksummedFormat) {
    TemporaryFolder folder;
    Testing::WriteSampleFile(folder.Wide("v.emd"));
    const std::string bytes = ReadBytes(folder.Native("v.emd"));
    ASSERT_GT(bytes.size(), 9u);
    // The first eight bytes are the HDF5 file signature.
    EXPECT_EQ(bytes.substr(0, 8), "\x89HDF\r\n\x1a\n");
    EXPECT_EQ(int(bytes[8]), 2);  // superblock version of the 1.8 format
}

TEST(EmdFile, WriterAndVersionAreRootAttributes) {
    TemporaryFolder folder;
    Testing::WriteSampleFile(folder.Wide("a.emd"));
    auto file = Hdf5::File::OpenReadOnly(folder.Native("a.emd"), "a.emd");
    const Hdf5::Object root = file->Root();
    // WriteSampleFile saves under writer "SampleWriter", version "2.5".
    EXPECT_EQ(root.ReadStringAttribute(Layout::kWriterAttribute), "SampleWriter");
    EXPECT_EQ(root.ReadStringAttribute(Layout::kWriterVersionAttribute), "2.5");
    EXPECT_EQ(root.ReadStringAttribute(Layout::kFormatAttribute), "Norwel EMD");
}

TEST(StemDetector, ThirteenNamedConstantsInAStrictOrder) {
    const char* names[] = {"HAADF",       "DF4",         "DF2",       "BF",    "BFS",
                           "DFS",         "DF4_A",       "DF4_B",     "DF4_C", "DF4_D",
                           "DF4_A_MIN_C", "DF4_B_MIN_D", "DF4_SUMMED"};
    const auto& all = StemDetector::All();
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_STREQ(all[i].GetName(), names[i]);
        EXPECT_EQ(StemDetector::FromName(names[i]), all[i]);
        // operator< must follow the index order for every pair, which std::set relies on.
        for (std::size_t j = 0; j < all.size(); ++j) EXPECT_EQ(all[i] < all[j], i < j);
    }
    // The lookup is case-sensitive, and the empty name matches nothing.
    EXPECT_EQ(StemDetector::FromName("haadf"), std::nullopt);
    EXPECT_EQ(StemDetector::FromName(""), std::nullopt);
    StemDetector copy = StemDetector::DF4_B_MIN_D;
    copy = StemDetector::BF;
    EXPECT_EQ(copy, StemDetector::BF);
    // The duplicate HAADF collapses under operator<, leaving 2 elements.
    std::set<StemDetector> written{StemDetector::HAADF, StemDetector::HAADF, StemDetector::DF2};
    EXPECT_EQ(written.size(), 2u);
}

}  // namespace
}  // namespace Norwel::EmdFileStorage
