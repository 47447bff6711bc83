/*
 * Builds the fixtures the EMD storage tests use: a self-removing temporary folder, seeded random
 * spectrum values and pixels, a sample file written through the public writer interfaces, a reader
 * that walks every feature, and HDF5 file images put together attribute by attribute.
 * GoodHandMadeFile and MakeFileImage work as a pair: the first fills a HandMadeFile with values a
 * correct file holds, a test changes some of them, and the second writes each into an in-memory
 * HDF5 file without judging it. The random generators are seeded, so WriteSampleFile and
 * GoodHandMadeFile, called with the same arguments, hold the same spectrum values.
 */
#include "platform/vaultric/testing/emd_test_files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/thread/thread_pool.h"
#include "metadata/metadata.h"
#include "metadata/testing/metadata_testing.h"
#include "platform/vaultric/emd_layout.h"
#include "platform/vaultric/hdf5_layer.h"
#include "platform/vaultric/metadata_json.h"
#include "platform/vaultric/spectrum_streams.h"
#include "platform/vaultric/stream_chunks.h"

namespace Norwel::EmdFileStorage::Testing {

// mkdtemp replaces the trailing XXXXXX of the pattern in place and creates the folder, so the
// string's own buffer is passed and the finished name is read back from it.
TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norwel-emd-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// The folder's native path for the name, converted from UTF-8 to UTF-16, the form a path passed to
// WriteSampleFile takes.
std::u16string TemporaryFolder::Wide(const std::string& name) const { return Widen(Native(name)); }

// directory_iterator yields entries in no set order, so the names are sorted to let a test compare
// them with a fixed list.
std::vector<std::string> TemporaryFolder::Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::u16string Widen(const std::string& utf8) { return Utf8ToUtf16(utf8); }

// Binary mode keeps line endings untranslated; an empty file gives an empty string.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Any file already at the path is truncated; the stream is checked after the write, so a failed
// open and a failed write both throw.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The buffer holds width x height x bins values of the encoding's size: 6 x 4 x 32 UInt16 values
// are 768 values in 1536 bytes.
std::vector<char> RandomSpectrumValues(SpectrumEncoding encoding, int width, int height, int bins,
                                       double density, unsigned seed) {
    const std::size_t count = std::size_t(width) * std::size_t(height) * std::size_t(bins);
    std::vector<char> bytes(count * std::size_t(SpectrumEncodingSize(encoding)));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> chance(0, 1);
    // The lambda runs with T set to the element type the encoding selects, so one loop fills every
    // encoding.
    Imaging::Spectrum::DispatchEncoding(ModelEncoding(encoding), [&](auto tag) {
        using T = typename decltype(tag)::type;
        for (std::size_t i = 0; i < count; ++i) {
            // A second number is drawn only for a non-zero value, so the sequence depends on
            // density as well as seed; non-zero values lie in 1..200.
            const T value = chance(rng) < density ? T(1 + rng() % 200) : T(0);
            // memcpy stores the value at its byte offset without needing the char buffer to be
            // aligned for T.
            std::memcpy(bytes.data() + i * sizeof(T), &value, sizeof(T));
        }
    });
    return bytes;
}

std::vector<unsigned char> RandomPixels(ImagePixelFormat format, int width, int height,
                                        unsigned seed) {
    std::vector<unsigned char> bytes(std::size_t(width) * std::size_t(height) *
                                     std::size_t(ImagePixelFormatSize(format)));
    std::mt19937 rng(seed);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    if (format == ImagePixelFormat::Float32) {
        // Finite floats: NaN patterns would not compare equal.
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            // These overwrite the bytes drawn above, four at a time; rng() % 100000 gives
            // 0..99999, so v runs from -5000 to 7499.875 in steps of 1/8, every one exact in a
            // float.
            const float v = float(rng() % 100000) / 8.0f - 5000.0f;
            std::memcpy(&bytes[i], &v, 4);
        }
    }
    return bytes;
}

namespace {

// Shared by WriteSampleFile and GoodHandMadeFile, so both describe the same spectrum image.
constexpr int kSampleWidth = 6, kSampleHeight = 4, kSampleBins = 32;

// Each frame's record differs in its detector name, so a frame read back with another frame's
// record can be told apart.
MetadataLib::Metadata FrameRecord(int frame) {
    MetadataLib::Metadata record = MetadataLib::Testing::MakeDistinctMetadata();
    record.ResultDescription.DetectorName = "frame " + std::to_string(frame);
    return record;
}

}  // namespace

// Settings go to the writer before its single Write. Frames are numbered across both series, so
// HAADF gets frames 0 and 1 and DF2 frame 2, each frame's pixel seed and record name following
// that number.
void WriteSampleFile(const std::u16string& path) {
    auto file = CreateEmdFile(path, "SampleWriter", "2.5");
    ISIFeature* feature = file->AddSIFeature();
    auto content = feature->OpenContent();
    auto writer = content->OpenSpectrumData()->OpenWriter();
    SpectrumAcquisitionSettings settings;
    settings.SetBinCount(kSampleBins);
    settings.SetEncoding(SpectrumEncoding::UInt16);
    settings.SetScanDefinition(std::make_unique<RasterScanDefinition>(kSampleWidth, kSampleHeight));
    writer->SetAcquisitionSettings(settings);
    writer->Write(RandomSpectrumValues(SpectrumEncoding::UInt16, kSampleWidth, kSampleHeight,
                                       kSampleBins, 0.3, 7),
                  MetadataLib::Testing::MakeDistinctMetadata());
    int frame = 0;
    for (const auto& [detector, frames] :
         {std::pair{StemDetector::HAADF, 2}, {StemDetector::DF2, 1}}) {
        auto images = content->GetImageSeries(detector)->Open()->OpenWriter();
        for (int i = 0; i < frames; ++i, ++frame) {
            std::vector<unsigned char> pixels =
                RandomPixels(ImagePixelFormat::UInt16, 5, 3, unsigned(frame));
            images->WriteImage(ImageWrapper(5, 3, ImagePixelFormat::UInt16, pixels.data()),
                               FrameRecord(frame));
        }
    }
    file->Save();
}

namespace {

// One buffer, sized from width, height and pixel size, serves every frame; pixels and records read
// are dropped, since each read has only to succeed or throw.
void ReadSeries(IImageSeriesObject& series) {
    const std::size_t bytes = std::size_t(series.GetWidth()) * std::size_t(series.GetHeight()) *
                              std::size_t(ImagePixelFormatSize(series.GetPixelFormat()));
    std::vector<unsigned char> buffer(bytes);
    for (int i = 0; i < series.GetFrameCount(); ++i) {
        MetadataLib::Metadata record;
        series.ReadFrame(ImageWrapper(series.GetWidth(), series.GetHeight(),
                                      series.GetPixelFormat(), buffer.data()),
                         record, i);
    }
}

}  // namespace

// A feature that is neither an image nor a spectrum-image feature throws. A spectrum feature has
// its stream read and rebuilt only when HasData is true, but its image series are listed and read
// either way.
void ReadEverything(IEmdFile& file) {
    for (IFeature* feature : file.GetFeatures()) {
        if (auto* image = dynamic_cast<IImageFeature*>(feature)) {
            ReadSeries(*image->OpenImage());
            continue;
        }
        auto* si = dynamic_cast<ISIFeature*>(feature);
        if (si == nullptr) throw std::logic_error("a feature of neither kind");
        auto content = si->OpenContent();
        auto data = content->OpenSpectrumData();
        if (data->HasData()) {
            // The settings returned are dropped; the call only has to not throw.
            data->GetAcquisitionSettings();
            std::vector<char> stream;
            MetadataLib::Metadata record;
            data->OpenReader()->Read(stream, record);
            // The stream is copied into a string stream because LoadSpectrumImage reads from an
            // istream.
            std::istringstream in(std::string(stream.begin(), stream.end()));
            Imaging::Thread::SingleThreadedPool pool;
            auto spectrum = Imaging::Spectrum::LoadSpectrumImage(pool, in);
            const auto size = spectrum->GetSize();
            const std::uint64_t rowBytes =
                std::uint64_t(size.width) * std::uint64_t(spectrum->GetBinCount()) *
                std::uint64_t(Imaging::Spectrum::SpectrumEncodingSize(spectrum->GetEncoding()));
            // The limit is 16 << 20 bytes; a row of 1000 pixels of 2048 four-byte bins is
            // 8,192,000 bytes and is fetched.
            if (rowBytes <= (std::uint64_t(16) << 20)) {
                Imaging::Spectrum::dynamic_spectrum_image_ref block;
                // Rows are fetched one at a time, each after the first passing the block of the
                // row before back to GetData.
                for (int y = 0; y < size.height; ++y)
                    block =
                        spectrum->GetData({0, y, size.width, y + 1}, {0, spectrum->GetBinCount()},
                                          y == 0 ? nullptr : &block);
            }
        }
        std::vector<std::shared_ptr<IImageSeriesProxy>> proxies;
        content->ListImageSeries(proxies);
        for (auto& proxy : proxies) {
            // The name is dropped; the call only has to not throw.
            proxy->GetName();
            ReadSeries(*proxy->Open());
        }
    }
}

// The values come from the same arguments WriteSampleFile uses and go through BuildSpectrumStream,
// so the stream is the one the library builds; the frames use seeds 0 and 1 and FrameRecord, as
// the sample's HAADF frames do.
HandMadeFile GoodHandMadeFile() {
    HandMadeFile parts;
    parts.binCount = kSampleBins;
    parts.encoding = static_cast<int>(SpectrumEncoding::UInt16);
    parts.rasterWidth = kSampleWidth;
    parts.rasterHeight = kSampleHeight;
    SpectrumShape shape;
    shape.encoding = SpectrumEncoding::UInt16;
    shape.binCount = kSampleBins;
    shape.width = kSampleWidth;
    shape.height = kSampleHeight;
    const std::vector<char> values = RandomSpectrumValues(SpectrumEncoding::UInt16, kSampleWidth,
                                                          kSampleHeight, kSampleBins, 0.3, 7);
    ByteChunks stream;
    Imaging::Thread::SingleThreadedPool pool;
    BuildSpectrumStream(values.data(), shape, {}, stream, pool);
    std::vector<char> bytes;
    stream.CopyTo(bytes, pool);
    parts.stream.assign(bytes.begin(), bytes.end());
    parts.metadataJson = MetadataToJson(MetadataLib::Testing::MakeDistinctMetadata());
    parts.pixelFormat = static_cast<int>(ImagePixelFormat::UInt16);
    parts.framePixelFormat = parts.pixelFormat;
    parts.width = 5;
    parts.height = 3;
    parts.frameCount = 2;
    parts.hasData = 1;
    // HDF5 lists dimensions slowest first, so a frame 5 wide and 3 high has dims {3, 5}.
    parts.frameDims = {3, 5};
    for (int i = 0; i < 2; ++i) {
        const std::vector<unsigned char> pixels =
            RandomPixels(ImagePixelFormat::UInt16, 5, 3, unsigned(i));
        parts.frames.emplace_back(pixels.begin(), pixels.end());
        parts.frameMetadata.push_back(MetadataToJson(FrameRecord(i)));
    }
    return parts;
}

// The count is the size over chunkBytes rounded up: a 2,500,000-byte stream in 1 MiB chunks makes
// 3 chunks, the last padded by DeflateChunks. A chunkBytes of 0 gives no chunks instead of
// dividing by zero.
std::vector<std::string> DeflatedStreamChunks(const std::string& stream, std::size_t chunkBytes) {
    ByteChunks bytes;
    bytes.Append(stream.data(), stream.size());
    const std::size_t count = chunkBytes == 0 ? 0 : (stream.size() + chunkBytes - 1) / chunkBytes;
    std::vector<std::vector<unsigned char>> deflated;
    Imaging::Thread::SingleThreadedPool pool;
    DeflateChunks(bytes, chunkBytes, kStreamDeflate, 0, count, deflated, pool);
    std::vector<std::string> chunks;
    for (const auto& one : deflated) chunks.emplace_back(one.begin(), one.end());
    return chunks;
}

// Each attribute, dataset and group is written from the parts with no check of its own, so counts,
// kinds and shapes can be made to contradict one another.
std::vector<unsigned char> MakeFileImage(const HandMadeFile& parts) {
    using namespace Layout;
    auto file = Hdf5::File::CreateInMemory("hand-made.emd");
    const Hdf5::Object root = file->Root();
    root.WriteStringAttribute(kFormatAttribute, parts.format);
    root.WriteIntAttribute(kFormatVersionAttribute, parts.formatVersion);
    root.WriteStringAttribute(kWriterAttribute, parts.writer);
    root.WriteStringAttribute(kWriterVersionAttribute, parts.writerVersion);
    {
        const Hdf5::Object features = root.CreateGroup(kFeaturesGroup);
        features.WriteIntAttribute(kCountAttribute, parts.featureCount);
        const Hdf5::Object feature = features.CreateGroup("0");
        feature.WriteStringAttribute(kKindAttribute, parts.kind);
        if (parts.withSpectrum) {
            // A non-zero claim sets the dataset's length, so a stream longer or shorter than its
            // claim can be built.
            const std::uint64_t size =
                parts.claimedStreamSize != 0 ? parts.claimedStreamSize : parts.stream.size();
            // A size of 0 always makes a contiguous dataset. Otherwise the chunk is
            // streamChunkBytes when set, else StreamChunkBytes(size): the sample's stream, far
            // below 1 MiB, becomes a single chunk of its own size.
            const bool chunked = parts.streamChunked && size != 0;
            const std::uint64_t chunk = !chunked                      ? 0
                                        : parts.streamChunkBytes != 0 ? parts.streamChunkBytes
                                                                      : StreamChunkBytes(size);
            const Hdf5::Object dataset =
                chunked ? feature.CreateDeflatedDataset(kSpectrumDataset, H5T_STD_U8LE, size, chunk,
                                                        kStreamDeflate.level)
                        : feature.CreateDataset(kSpectrumDataset, H5T_STD_U8LE, {hsize_t(size)});
            dataset.WriteIntAttribute(kBinCountAttribute, parts.binCount);
            dataset.WriteIntAttribute(kEncodingAttribute, parts.encoding);
            dataset.WriteIntAttribute(kRasterWidthAttribute, parts.rasterWidth);
            dataset.WriteIntAttribute(kRasterHeightAttribute, parts.rasterHeight);
            if (chunked) {
                // The chunk size is recorded as an attribute as well as in the dataset's chunked
                // layout.
                dataset.WriteIntAttribute(kChunkSizeAttribute, std::int64_t(chunk));
                const std::vector<std::string> chunks =
                    parts.storedChunks.empty()
                        ? DeflatedStreamChunks(parts.stream, std::size_t(chunk))
                        : parts.storedChunks;
                // Chunk i goes at offset i x chunk and is written raw, so storedChunks can put
                // damaged or wrongly sized compressed data in place.
                for (std::size_t i = 0; i < chunks.size(); ++i)
                    dataset.WriteRawChunk(hsize_t(i * chunk), chunks[i].data(), chunks[i].size());
            } else {
                dataset.WriteBytesAt(0, parts.stream.data(), parts.stream.size());
            }
            feature.WriteStringDataset(kMetadataDataset, parts.metadataJson);
        }
        // Each frame's bytes are cut or zero-padded to the element count times the element size,
        // so the write always has what the shape needs. A framePixelFormat for which PixelFileType
        // gives no valid type falls back to one-byte unsigned elements.
        auto writeSeries = [&](const Hdf5::Object& series) {
            series.WriteIntAttribute(kPixelFormatAttribute, parts.pixelFormat);
            series.WriteIntAttribute(kWidthAttribute, parts.width);
            series.WriteIntAttribute(kHeightAttribute, parts.height);
            series.WriteIntAttribute(kFrameCountAttribute, parts.frameCount);
            series.WriteIntAttribute(kHasDataAttribute, parts.hasData);
            const Hdf5::Object frames = series.CreateGroup(kFramesGroup);
            const Hdf5::Object records = series.CreateGroup(kFrameMetadataGroup);
            const auto format = static_cast<ImagePixelFormat>(parts.framePixelFormat);
            Hdf5::Handle type = PixelFileType(format);
            if (!type.Valid()) type = Hdf5::CopyType(H5T_STD_U8LE);
            const std::size_t elementSize = H5Tget_size(type.Get());
            std::uint64_t elements = 1;
            // {3, 5} gives 15 elements, 30 bytes for UInt16; an empty frameDims gives 1 element.
            for (hsize_t d : parts.frameDims) elements *= d;
            for (std::size_t i = 0; i < parts.frames.size(); ++i) {
                const Hdf5::Object frame =
                    frames.CreateDataset(std::to_string(i), type.Get(), parts.frameDims);
                std::string bytes = parts.frames[i];
                bytes.resize(std::size_t(elements * elementSize));
                frame.Write(type.Get(), bytes.data());
            }
            // As many records are written as frameMetadata holds, apart from frames and
            // frameCount, so the three counts can be made to differ.
            for (std::size_t i = 0; i < parts.frameMetadata.size(); ++i)
                records.WriteStringDataset(std::to_string(i), parts.frameMetadata[i]);
        };
        // An image feature holds its series itself; any other kind gets the STEM images group with
        // the series under the detector's name.
        if (parts.kind == kImageKind) {
            if (parts.withSeries) writeSeries(feature);
        } else {
            const Hdf5::Object stem = feature.CreateGroup(kStemImagesGroup, true);
            if (parts.withSeries) writeSeries(stem.CreateGroup(parts.detector));
        }
    }
    return file->Image();
}

}  // namespace Norwel::EmdFileStorage::Testing
