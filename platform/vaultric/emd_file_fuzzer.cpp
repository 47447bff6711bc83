// The input chooses which parts of a good hand-made EMD file to change and
// how: attribute values, dataset shapes and bytes, the spectrum-image stream,
// the records' JSON.  The file is written through HDF5 into memory and read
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

    std::vector<unsigned char> image;
    try {
        image = Testing::MakeFileImage(parts);
    } catch (const EmdFileError&) {
        return 0;  // parts HDF5 itself refuses to write
    }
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
