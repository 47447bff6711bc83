// The input chooses which parts of a good hand-made EMD file to change and
// how: attribute values, dataset shapes and bytes, the spectrum-image stream
// and its chunks (stored chunked and deflated as the library stores it), the
// stream's chunk index, the records' JSON.  The file is written through HDF5 into memory and read
// through the storage library the way the converter reads it.  The library
// may only fail with EmdFileError; what the spectrum model does with a stream
// the library passed on is the model's own concern (it has its fuzzer).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <string>

#include "imaging/spectrum/memory_read_buffer.h"
#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/spectrum/testing/hostile_streams.h"
#include "imaging/thread/thread_pool.h"
#include "metadata/metadata.h"
#include "platform/vaultric/emd_file_storage.h"
#include "platform/vaultric/emd_layout.h"
#include "platform/vaultric/hdf5_layer.h"
#include "platform/vaultric/stream_chunks.h"
#include "platform/vaultric/testing/emd_test_files.h"

namespace {

using namespace Norwel::EmdFileStorage;

std::int64_t Number(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return in.ConsumeIntegralInRange<std::int64_t>(0, 4);
    case 1:
        return in.ConsumeIntegralInRange<std::int64_t>(-2, 70000);
    case 2:
        return in.ConsumeIntegral<std::int32_t>();
    default:
        return in.ConsumeIntegral<std::int64_t>();
    }
}

void Change(FuzzedDataProvider& in, std::string& bytes) {
    const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, bytes.size());
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        bytes.resize(at);
        break;
    case 1: {
        const std::string with = in.ConsumeRandomLengthString(16);
        bytes.replace(at, with.size(), with);
        break;
    }
    case 2:
        bytes.insert(at, in.ConsumeRandomLengthString(64));
        break;
    default:
        bytes = in.ConsumeRandomLengthString(4096);
        break;
    }
}

// A call into the library: only its own error is acceptable.
template <class F>
bool Library(F&& f) {
    try {
        f();
        return true;
    } catch (const EmdFileError&) {
        return false;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the library threw something other than EmdFileError: %s\n", e.what());
        std::abort();
    }
}

void ReadSeries(IImageSeriesObject& series) {
    if (!series.HasData()) return;
    std::vector<unsigned char> buffer(std::size_t(series.GetWidth()) *
                                      std::size_t(series.GetHeight()) *
                                      std::size_t(ImagePixelFormatSize(series.GetPixelFormat())));
    for (int i = 0; i < series.GetFrameCount(); ++i) {
        Norwel::MetadataLib::Metadata record;
        if (!Library([&] {
                series.ReadFrame(ImageWrapper(series.GetWidth(), series.GetHeight(),
                                              series.GetPixelFormat(), buffer.data()),
                                 record, i);
            }))
            return;
    }
}

// The model's image of a stream, its first row read in pieces and at once.
void ReadImage(const std::string& stream) {
    try {
        Norwel::Imaging::Spectrum::MemoryReadBuffer buffer(stream.data(), stream.size());
        std::istream in(&buffer);
        Norwel::Imaging::Thread::SingleThreadedPool pool;
        auto image = Norwel::Imaging::Spectrum::LoadSpectrumImage(pool, in);
        const auto size = image->GetSize();
        const int bins = image->GetBinCount();
        if (size.height <= 0 || size.width <= 0) return;
        // The first row in pieces of up to 4 MiB, as the exporter reads, at
        // most 16 of them; then the whole row in one request, which the
        // model must bound however wide the row is.
        const std::uint64_t pixel =
            std::uint64_t(std::max(bins, 1)) *
            std::uint64_t(Norwel::Imaging::Spectrum::SpectrumEncodingSize(image->GetEncoding()));
        const int step = int(std::max<std::uint64_t>(1, (std::uint64_t(4) << 20) / pixel));
        for (int x = 0, n = 0; x < size.width && n < 16; x += step, ++n)
            image->GetData({x, 0, std::min(size.width, x + step), 1}, {0, bins}, nullptr);
        image->GetData({0, 0, size.width, 1}, {0, bins}, nullptr);
    } catch (const std::exception&) {
    }
}

void ReadSpectrum(IContent& content) {
    std::unique_ptr<ISpectrumData> data;
    bool has = false;
    if (!Library([&] {
            data = content.OpenSpectrumData();
            has = data->HasData();
        }) ||
        !has)
        return;
    std::vector<char> stream;
    Norwel::MetadataLib::Metadata record;
    if (!Library([&] {
            data->GetAcquisitionSettings();
            data->OpenReader()->Read(stream, record);
        }))
        return;
    ReadImage(std::string(stream.begin(), stream.end()));
}

// A header claiming a long list of detector locations that store no bytes,
// behind up to 32 MiB of archive, straight to the model: files that large
// cost HDF5 more time than a fuzz input may take.
void ReadLongLocationList(FuzzedDataProvider& in) {
    const auto count = in.ConsumeIntegral<std::uint32_t>();
    ReadImage(Norwel::Imaging::Spectrum::Testing::LongLocationListStream(
        count, in.ConsumeIntegralInRange<std::size_t>(0, std::size_t(1) << 25)));
}

// A stream the input shapes: any width, height, bins and encoding over
// cells without data, or a header claiming a long list of detector
// locations that store no bytes.
std::string HostileStream(FuzzedDataProvider& in, Testing::HandMadeFile& parts) {
    namespace Streams = Norwel::Imaging::Spectrum::Testing;
    if (in.ConsumeBool()) {
        const auto count = in.ConsumeIntegral<std::uint32_t>();
        return Streams::LongLocationListStream(
            count, in.ConsumeIntegralInRange<std::size_t>(0, std::size_t(1) << 20));
    }
    const auto width = int(std::clamp<std::int64_t>(Number(in), -1, 0x7FFFFFFF));
    const auto height = int(std::clamp<std::int64_t>(Number(in), -1, 0x7FFFFFFF));
    const auto bins = int(std::clamp<std::int64_t>(Number(in), -1, 0x7FFFFFFF));
    const auto encoding = in.ConsumeIntegralInRange(0, 4);
    parts.rasterWidth = width;
    parts.rasterHeight = height;
    parts.binCount = bins;
    parts.encoding = encoding == 0   ? 1
                     : encoding == 1 ? 2
                     : encoding == 2 ? 3
                     : encoding == 3 ? 0
                                     : 4;
    return Streams::EmptyCellStream(
        Streams::ShapeHeader(Norwel::Imaging::Spectrum::SpectrumEncoding(encoding), width, height,
                             bins),
        in.ConsumeIntegralInRange<std::size_t>(0, 1 << 16));
}

// The stream's chunks as the library would store them, then some of them
// changed, dropped, added or made anew from changed bytes, and the size
// they claim changed (within what one allocation of the fuzzer may take).
// A contiguous stream has no chunks: a claimed size would only make the
// file that large, which costs HDF5 more time than a fuzz input may take.
void ChangeChunks(FuzzedDataProvider& in, Testing::HandMadeFile& parts) {
    if (parts.stream.empty() || !parts.streamChunked) return;
    const std::size_t chunk = parts.streamChunkBytes != 0 ? std::size_t(parts.streamChunkBytes)
                                                          : StreamChunkBytes(parts.stream.size());
    parts.streamChunkBytes = chunk;
    std::vector<std::string>& chunks = parts.storedChunks;
    chunks = Testing::DeflatedStreamChunks(parts.stream, chunk);
    for (int n = in.ConsumeIntegralInRange(1, 4); n > 0 && !chunks.empty(); --n) {
        const std::size_t i = in.ConsumeIntegralInRange<std::size_t>(0, chunks.size() - 1);
        switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            Change(in, chunks[i]);
            break;
        case 1:
            chunks.erase(chunks.begin() + std::ptrdiff_t(i));
            break;
        case 2:
            chunks.push_back(in.ConsumeRandomLengthString(4096));
            break;
        case 3:
            parts.claimedStreamSize =
                in.ConsumeIntegralInRange<std::uint64_t>(1, std::uint64_t(256) << 20);
            break;
        default: {
            // Bytes of another size, deflated as the library does.
            std::string bytes =
                parts.stream.substr(std::min(parts.stream.size(), i * chunk), chunk);
            Change(in, bytes);
            if (!bytes.empty())
                chunks[i] = Testing::DeflatedStreamChunks(bytes, bytes.size()).at(0);
            break;
        }
        }
    }
    if (chunks.empty()) parts.claimedStreamSize = parts.stream.size();
}

// One field of one entry of the stream's chunk index changed in the file's
// bytes: its stored size, filter mask, stream offset or file address.
void ChangeChunkIndex(FuzzedDataProvider& in, std::vector<unsigned char>& image) {
    std::vector<Hdf5::ChunkInfo> chunks;
    try {
        auto file = Hdf5::File::OpenImage(image.data(), image.size(), "fuzz.emd");
        const Hdf5::Object stream = file->Root()
                                        .OpenGroup(Layout::kFeaturesGroup)
                                        .OpenGroup("0")
                                        .OpenDataset(Layout::kSpectrumDataset);
        for (hsize_t i = 0, n = std::min<hsize_t>(stream.ChunkCount(), 64); i < n; ++i)
            chunks.push_back(stream.GetChunkInfo(i));
    } catch (const EmdFileError&) {
        return;
    }
    if (chunks.empty()) return;
    const Hdf5::ChunkInfo& chunk =
        chunks[in.ConsumeIntegralInRange<std::size_t>(0, chunks.size() - 1)];
    // The entry as the index stores it: size, mask, offset, 0, address.
    unsigned char entry[32] = {};
    auto put = [&entry](std::size_t at, std::uint64_t value, std::size_t bytes) {
        for (std::size_t b = 0; b < bytes; ++b) entry[at + b] = (unsigned char)(value >> (8 * b));
    };
    put(0, chunk.size, 4);
    put(4, chunk.filterMask, 4);
    put(8, chunk.offset, 8);
    put(24, chunk.address, 8);
    const auto at = std::search(image.begin(), image.end(), entry, entry + sizeof entry);
    if (at == image.end()) return;
    const std::size_t field = in.PickValueInArray<std::size_t>({0, 4, 8, 24});
    const std::uint64_t value = std::uint64_t(Number(in));
    for (std::size_t b = 0; b < (field < 8 ? 4 : 8); ++b)
        at[std::ptrdiff_t(field + b)] = (unsigned char)(value >> (8 * b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Testing::HandMadeFile good = Testing::GoodHandMadeFile();
    FuzzedDataProvider in(data, size);
    Testing::HandMadeFile parts = good;
    const auto mask = in.ConsumeIntegral<std::uint32_t>();
    auto bit = [mask](int i) { return ((mask >> i) & 1) != 0; };
    if (bit(0)) parts.format = in.ConsumeRandomLengthString(16);
    if (bit(1)) parts.formatVersion = Number(in);
    if (bit(2)) parts.featureCount = Number(in);
    if (bit(3)) parts.kind = in.PickValueInArray({"SpectrumImage", "Image", "", "Other"});
    if (bit(4)) parts.binCount = Number(in);
    if (bit(5)) parts.encoding = Number(in);
    if (bit(6)) parts.rasterWidth = Number(in);
    if (bit(7)) parts.rasterHeight = Number(in);
    if (bit(22)) parts.stream = HostileStream(in, parts);
    if (bit(23)) ReadLongLocationList(in);
    if (bit(8)) Change(in, parts.stream);
    if (bit(9)) Change(in, parts.metadataJson);
    if (bit(10)) parts.withSpectrum = in.ConsumeBool();
    if (bit(11)) parts.withSeries = in.ConsumeBool();
    if (bit(12))
        parts.detector = in.PickValueInArray({"HAADF", "DF4_SUMMED", "BF", "haadf", "x y"});
    if (bit(13)) parts.pixelFormat = Number(in);
    if (bit(14)) parts.width = Number(in);
    if (bit(15)) parts.height = Number(in);
    if (bit(16)) parts.frameCount = Number(in);
    if (bit(17)) parts.hasData = Number(in);
    if (bit(18)) {
        parts.frameDims.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
        for (hsize_t& d : parts.frameDims) d = in.ConsumeIntegralInRange<hsize_t>(0, 64);
    }
    if (bit(19)) parts.framePixelFormat = in.ConsumeIntegralInRange<std::int64_t>(0, 12);
    if (bit(20)) {
        parts.frames.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
        for (std::string& frame : parts.frames)
            if (in.ConsumeBool()) Change(in, frame);
    }
    if (bit(21)) {
        parts.frameMetadata.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
        for (std::string& record : parts.frameMetadata) Change(in, record);
    }

    // The stream's chunked layout.
    if (bit(24)) parts.streamChunked = in.ConsumeBool();
    if (bit(25)) parts.streamChunkBytes = std::size_t(1) << in.ConsumeIntegralInRange(4, 22);
    if (bit(26)) ChangeChunks(in, parts);

    std::vector<unsigned char> image;
    try {
        image = Testing::MakeFileImage(parts);
    } catch (const EmdFileError&) {
        return 0;  // parts HDF5 itself refuses to write
    }
    if (bit(27)) ChangeChunkIndex(in, image);
    std::unique_ptr<IEmdFile> file;
    std::list<IFeature*> features;
    if (!Library([&] {
            file = OpenEmdFileImage(image.data(), image.size(), "fuzz.emd");
            features = file->GetFeatures();
        }))
        return 0;
    for (IFeature* feature : features) {
        if (auto* plain = dynamic_cast<IImageFeature*>(feature)) {
            std::unique_ptr<IImageSeriesObject> series;
            if (Library([&] { series = plain->OpenImage(); })) ReadSeries(*series);
            continue;
        }
        auto* si = dynamic_cast<ISIFeature*>(feature);
        std::unique_ptr<IContent> content;
        if (!Library([&] { content = si->OpenContent(); })) continue;
        ReadSpectrum(*content);
        std::vector<std::shared_ptr<IImageSeriesProxy>> proxies;
        if (!Library([&] { content->ListImageSeries(proxies); })) continue;
        for (auto& proxy : proxies) {
            std::unique_ptr<IImageSeriesObject> series;
            if (Library([&] { series = proxy->Open(); })) ReadSeries(*series);
        }
    }
    return 0;
}
