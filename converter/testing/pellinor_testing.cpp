/*
 * Test helpers that build spectrum data, write it to BCF files, and read BCF or EMD files back as
 * SpectrumContent so runs can be compared value by value. RandomSpectrum and MakeTestMap make
 * seeded, repeatable content; WriteTestBcf exports it, and ReadBcf and ReadEmd unpack files into
 * the same form for FirstValueDifference. FakeEmdFile is an in-memory, read-only EMD file: each
 * FakeSIFeature owns its FakeSpectrumFeature, and the content, reader, proxy and series objects
 * opened from it keep references into that feature, so they must not outlive the FakeEmdFile.
 * WriteDeepFile and RemoveDeepFolders make and clear paths longer than PATH_MAX.
 */
#include "converter/testing/pellinor_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

#include "bcf/bcf_com_metadata.h"
#include "bcf/bcf_exporter.h"
#include "bcf/bcf_image_planes.h"
#include "bcf/spectrum_com_records.h"
#include "bcf/testing/test_spectrum_image.h"
#include "com_helpers/create_instance.h"
#include "com_helpers/hresult.h"
#include "converter/bcf_to_pellinor.h"
#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/thread/thread_pool.h"
#include "metadata/testing/metadata_testing.h"
#include "metadata/value_converters.h"
#include "platform/linux/unique_fd.h"
#include "platform/vaultric/spectrum_streams.h"

namespace Norwel::PellinorLib::Testing {
namespace {

using ATL::CComPtr;
namespace Values = Norwel::MetadataLib::Conversion::Com;

// memcpy reads a value at any byte offset of a char buffer with no alignment or aliasing limits;
// WriteAs does the same in the other direction.
template <class T>
T ReadAs(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void WriteAs(char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Routes a COM call's result through a Norwel::HResult conversion and drops the value, so every
// call site stays a single expression.
void Check(HRESULT hr) { Norwel::HResult checked = hr; }

// ---- the in-memory EMD file

class FakeSeriesObject final : public Storage::IImageSeriesObject {
public:
    explicit FakeSeriesObject(const FakeSeries& s) : s_(s) {}
    Storage::ImagePixelFormat GetPixelFormat() override { return s_.format; }
    int GetWidth() override { return s_.width; }
    int GetHeight() override { return s_.height; }
    bool HasData() override { return s_.hasData; }
    // With no data, the count is 0, so a caller asking for frame count - 1 asks for index -1,
    // which ReadFrame refuses.
    int GetFrameCount() override { return s_.hasData ? s_.frames : 0; }
    void ReadFrame(const Storage::ImageWrapper& image, Norwel::MetadataLib::Metadata&,
                   int index) override {
        // Only the last frame, read at exactly the series' own size and format, is served, which
        // matches how ReadEmd calls it; it copies pixels.size() bytes into the caller's buffer.
        if (image.GetWidth() != s_.width || image.GetHeight() != s_.height ||
            image.GetPixelFormat() != s_.format || index != s_.frames - 1) {
            throw Storage::EmdFileError("fake series: frame read with another shape");
        }
        std::memcpy(image.GetData(), s_.pixels.data(), s_.pixels.size());
    }
    std::unique_ptr<Storage::IImageWriter> OpenWriter() override {
        throw Storage::EmdFileError("fake series: read only");
    }

private:
    // Points into the series vector of the feature a FakeSIFeature owns.
    const FakeSeries& s_;
};

class FakeProxy final : public Storage::IImageSeriesProxy {
public:
    explicit FakeProxy(const FakeSeries& s) : s_(s) {}
    std::unique_ptr<Storage::IImageSeriesObject> Open() override {
        return std::make_unique<FakeSeriesObject>(s_);
    }
    std::string GetName() override { return s_.name; }

private:
    const FakeSeries& s_;
};

class FakeReader final : public Storage::ISpectrumReader {
public:
    explicit FakeReader(const FakeSpectrumFeature& f) : f_(f) {}
    void Read(std::vector<char>& stream, Norwel::MetadataLib::Metadata& metadata) override {
        stream = f_.stream;
        // Each Read hands out a Clone of the feature's metadata, so whatever the caller does with
        // it leaves the feature unchanged.
        metadata = Norwel::MetadataLib::Testing::Clone(f_.metadata);
    }

private:
    const FakeSpectrumFeature& f_;
};

class FakeSpectrumData final : public Storage::ISpectrumData {
public:
    explicit FakeSpectrumData(const FakeSpectrumFeature& f) : f_(f) {}
    bool HasData() override { return true; }
    Storage::SpectrumAcquisitionSettings GetAcquisitionSettings() override {
        // Code under test that asks for acquisition settings fails here, because the fake has
        // none.
        throw Storage::EmdFileError("fake spectrum data: no settings");
    }
    std::unique_ptr<Storage::ISpectrumWriter> OpenWriter() override {
        throw Storage::EmdFileError("fake spectrum data: read only");
    }
    std::unique_ptr<Storage::ISpectrumReader> OpenReader() override {
        return std::make_unique<FakeReader>(f_);
    }

private:
    const FakeSpectrumFeature& f_;
};

class FakeContent final : public Storage::IContent {
public:
    explicit FakeContent(const FakeSpectrumFeature& f) : f_(f) {}
    std::unique_ptr<Storage::ISpectrumData> OpenSpectrumData() override {
        return std::make_unique<FakeSpectrumData>(f_);
    }
    std::shared_ptr<Storage::IImageSeriesProxy>
    GetImageSeries(const Storage::StemDetector&) override {
        throw Storage::EmdFileError("fake content: read only");
    }
    // Clears out first, then adds one proxy per series in feature order, each opened fresh on
    // request.
    void ListImageSeries(std::vector<std::shared_ptr<Storage::IImageSeriesProxy>>& out) override {
        out.clear();
        for (const FakeSeries& s : f_.series) out.push_back(std::make_shared<FakeProxy>(s));
    }

private:
    const FakeSpectrumFeature& f_;
};

class FakeSIFeature final : public Storage::ISIFeature {
public:
    // Takes the feature by value and moves it in; this member is the storage that every other fake
    // object references.
    explicit FakeSIFeature(FakeSpectrumFeature f) : f_(std::move(f)) {}
    Storage::FeatureKind GetKind() const override { return Storage::FeatureKind::SpectrumImage; }
    std::unique_ptr<Storage::IContent> OpenContent() override {
        return std::make_unique<FakeContent>(f_);
    }

private:
    FakeSpectrumFeature f_;
};

class FakeImageFeature final : public Storage::IImageFeature {
public:
    Storage::FeatureKind GetKind() const override { return Storage::FeatureKind::Image; }
    // Exists only so GetFeatures can list a feature that is not a spectrum image; opening it
    // fails.
    std::unique_ptr<Storage::IImageSeriesObject> OpenImage() override {
        throw Storage::EmdFileError("fake image feature: empty");
    }
};

}  // namespace

// Value i starts at i times the encoding's byte size, e.g. UInt16 value 5 occupies bytes 10 and
// 11; i must be below ValueCount(). Each encoding widens to double for comparison.
double SpectrumValues::At(std::size_t i) const {
    const char* p = bytes.data() + i * std::size_t(Spectrum::SpectrumEncodingSize(encoding));
    switch (encoding) {
    case Spectrum::SpectrumEncoding::UInt8:
        return ReadAs<std::uint8_t>(p);
    case Spectrum::SpectrumEncoding::UInt16:
        return ReadAs<std::uint16_t>(p);
    case Spectrum::SpectrumEncoding::UInt32:
        return ReadAs<std::uint32_t>(p);
    case Spectrum::SpectrumEncoding::Float:
        return ReadAs<float>(p);
    case Spectrum::SpectrumEncoding::Double:
        return ReadAs<double>(p);
    }
    // Reached only for an encoding value outside the five handled cases.
    throw std::runtime_error("bad encoding");
}

// A given seed always gives the same bytes. Each value is nonzero with chance about one in
// sparseness, which must be positive because it is used as a divisor; e.g. 9 leaves roughly eight
// of nine values at zero.
SpectrumValues RandomSpectrum(Spectrum::SpectrumEncoding encoding, int width, int height, int bins,
                              unsigned seed, int sparseness) {
    SpectrumValues v{encoding, width, height, bins, {}};
    const std::size_t size = std::size_t(Spectrum::SpectrumEncodingSize(encoding));
    v.bytes.assign(v.ValueCount() * size, 0);
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < v.ValueCount(); ++i) {
        // Skipped values keep the zero written by assign.
        if (random() % unsigned(sparseness) != 0) continue;
        // Counts run from 1 to 200, so every chosen value is nonzero.
        const unsigned count = 1 + random() % 200;
        char* p = v.bytes.data() + i * size;
        switch (encoding) {
        case Spectrum::SpectrumEncoding::UInt8:
            WriteAs(p, std::uint8_t(count));
            break;
        case Spectrum::SpectrumEncoding::UInt16:
            // The scaling stretches values toward each type's range: UInt16 at most 200 * 37 =
            // 7400, and UInt32 up to 200200, past the 16-bit range.
            WriteAs(p, std::uint16_t(count * 37));
            break;
        case Spectrum::SpectrumEncoding::UInt32:
            WriteAs(p, std::uint32_t(count * 1001));
            break;
        case Spectrum::SpectrumEncoding::Float:
            WriteAs(p, float(count));
            break;
        case Spectrum::SpectrumEncoding::Double:
            WriteAs(p, double(count));
            break;
        }
    }
    return v;
}

// The end energy follows from the other fields: -475 + 4096 * 10 = 40485.
Spectrum::spectrum_info TestCalibration() {
    Spectrum::spectrum_info info;
    info.dispersion = 10;
    info.offset = -475;
    info.end_energy = info.offset + 4096 * info.dispersion;
    info.acquisition.quantity_a = 200000;
    Spectrum::EdxSpectrumAcquisitionInfo edx;
    edx.resolution_sigma = 55.5;
    edx.acquisition_time = 12.5;
    edx.detector_locations = {{0.35, 0.78, 0.1, 0.012, 0}};
    info.acquisition.edx.set_value(edx);
    return info;
}

// The factory makes the image; for non-empty values, one block spanning the whole scan and all
// bins is read, its buffer is filled from values.bytes, and the block is written back.
CComPtr<SpectrumLib::ISpectrumImage> MakeComSpectrumImage(const SpectrumValues& values,
                                                          const Spectrum::spectrum_info& info) {
    auto factory = Norwel::CreateInstance<SpectrumLib::ISpectrumImageFactory>(
        SpectrumLib::CLSID_SpectrumImageFactory);
    auto size = Values::CreateSize2DInt({values.width, values.height});
    auto comInfo = Spectrum::MakeComSpectrumInfo(info);
    CComPtr<SpectrumLib::ISpectrumImage> image;
    Check(factory->CreateSpectrumImage(SpectrumLib::SpectrumEncoding(values.encoding), values.bins,
                                       size, comInfo, 0, &image));
    // A zero width, height or bin count leaves nothing to copy, so the image is returned as the
    // factory made it.
    if (values.ValueCount() == 0) return image;
    auto area = Values::CreateRectangleInt({0, 0, values.width, values.height});
    auto range = Values::CreateRangeInt(0, values.bins);
    CComPtr<SpectrumLib::ISpectrumImageBlock> block;
    Check(image->ReadBlock(area, range, &block));
    CComPtr<SpectrumLib::ISpectrumData> data;
    Check(block->get_Data(&data));
    BYTE* address = nullptr;
    Check(data->GetBuffer(0, &address));
    std::memcpy(address, values.bytes.data(), values.bytes.size());
    // The counts copied into the block's buffer reach the image through this write.
    Check(image->WriteBlock(area, range, block));
    return image;
}

// Pixels smaller than the buffer fill only its start; larger ones are refused before any copy.
CComPtr<IRawImage2> MakeRawImage(unsigned width, unsigned height, unsigned bits, unsigned encoding,
                                 const std::vector<unsigned char>& pixels) {
    CComPtr<IRawImage2> image = Spectrum::CreateRawImage(width, height, bits, encoding);
    std::size_t capacity = 0;
    unsigned char* buffer = Spectrum::GetRawImageBuffer(image, &capacity);
    if (capacity < pixels.size()) throw std::runtime_error("raw image smaller than its pixels");
    std::memcpy(buffer, pixels.data(), pixels.size());
    return image;
}

// A fixed record describing a 4 by 3 scan of 4096 channels, so repeated calls give equal metadata.
CComPtr<IMetadata> MakeComMetadata() {
    Spectrum::BcfSpectrumRecord r;
    r.PrimaryEnergy = 20;
    r.Magnification = 5000;
    r.DX = 0.25;
    r.DY = 0.5;
    r.CalibLin = 0.01;
    r.CalibAbs = -0.47;
    r.SigmaAbs = 0.0003;
    r.SigmaLin = 0.0004;
    r.DetectorAngle = 10;
    r.Tilt = 3;
    r.AzimutAngle = 90;
    r.ElevationAngle = 35;
    r.Width = 4;
    r.Height = 3;
    r.ChannelCount = 4096;
    return Spectrum::CreateComMetadata(r, {0, 2, 0}, Spectrum::SfsCompression::Zlib);
}

// at() throws std::out_of_range for an index with no entry.
Spectrum::BcfSpectrumImage FakeBcfReader::GetSpectrumImage(int index) {
    return spectra.at(std::size_t(index));
}

Spectrum::BcfImage FakeBcfReader::GetImage(int index) {
    // failAtImage lets a test make one chosen image read fail while the others succeed.
    if (index == failAtImage)
        throw std::runtime_error("fake reader: image " + std::to_string(index));
    return images.at(std::size_t(index));
}

FakeEmdFile::FakeEmdFile() = default;
FakeEmdFile::~FakeEmdFile() = default;

void FakeEmdFile::AddSpectrumFeature(FakeSpectrumFeature feature) {
    features_.push_back(std::make_unique<FakeSIFeature>(std::move(feature)));
}

void FakeEmdFile::AddPlainImageFeature() {
    features_.push_back(std::make_unique<FakeImageFeature>());
}

// The pointers are owned by features_ and stay valid only while this FakeEmdFile lives.
std::list<Storage::IFeature*> FakeEmdFile::GetFeatures() {
    std::list<Storage::IFeature*> out;
    for (auto& f : features_) out.push_back(f.get());
    return out;
}

// Both adders throw, so nothing can be written into the fake.
Storage::ISIFeature* FakeEmdFile::AddSIFeature() { throw Storage::EmdFileError("fake: read only"); }
Storage::IImageFeature* FakeEmdFile::AddImageFeature() {
    throw Storage::EmdFileError("fake: read only");
}

// The stream is built in chunks on a single-threaded pool and then flattened into one vector; the
// encoding is cast straight across, so the two enums must share their values.
std::vector<char> SpectrumStream(const SpectrumValues& values,
                                 const Spectrum::spectrum_info& info) {
    Storage::SpectrumShape shape;
    shape.encoding = Storage::StorageEncoding(values.encoding);
    shape.binCount = values.bins;
    shape.width = values.width;
    shape.height = values.height;
    Storage::ByteChunks chunks;
    Norwel::Imaging::Thread::SingleThreadedPool pool;
    Storage::BuildSpectrumStream(values.bytes.data(), shape, info, chunks, pool);
    std::vector<char> out;
    chunks.CopyTo(out, pool);
    return out;
}

// Spectra are 16-bit with 4096 bins, about one count in nine nonzero. Each pixel spans 0.1 µm, so
// width 4 gives a 0.4 µm field and a magnification of 0.1 / 4e-7 = 250000. The images use a
// generator seeded with seed + 1, so they never repeat the spectrum's random sequence.
TestMap MakeTestMap(int width, int height, unsigned seed, std::vector<std::u16string> names) {
    TestMap m;
    m.values = RandomSpectrum(Spectrum::SpectrumEncoding::UInt16, width, height, 4096, seed, 9);
    m.info = TestCalibration();
    m.geometry.fieldOfViewX = 0.1e-6 * width;
    m.geometry.fieldOfViewY = 0.1e-6 * height;
    m.geometry.magnification = 0.1 / m.geometry.fieldOfViewX;
    std::mt19937 random(seed + 1);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The image named BF gets two bytes per pixel, and every other name gets one.
        const int bytes = names[i] == u"BF" ? 2 : 1;
        std::vector<unsigned char> image(std::size_t(width) * height * bytes);
        // Pixel bytes run from 1 to 250, so no pixel is zero.
        for (auto& b : image) b = static_cast<unsigned char>(1 + random() % 250);
        m.images.push_back(std::move(image));
        m.bytesPerPixel.push_back(bytes);
    }
    m.names = std::move(names);
    return m;
}

void WriteTestBcf(const std::u16string& path, const TestMap& map, IMetadata* metadata) {
    const SpectrumValues& v = map.values;
    // The copy into uint16_t counts below is only right for 16-bit values.
    if (v.encoding != Spectrum::SpectrumEncoding::UInt16) {
        throw std::invalid_argument("test maps hold 16-bit counts");
    }
    std::vector<std::uint16_t> counts(v.ValueCount());
    std::memcpy(counts.data(), v.bytes.data(), v.bytes.size());
    auto image = Spectrum::Testing::TestSpectrumImage::Dense<std::uint16_t>(
        {v.width, v.height}, v.bins, map.info, std::move(counts));
    std::vector<Spectrum::BcfImagePlane> planes;
    for (std::size_t i = 0; i < map.images.size(); ++i) {
        const int bytes = map.bytesPerPixel[i];
        // Pixel type 1 for two-byte images and 0 for one-byte images are the types pixel_formats
        // reads back as UInt16 and UInt8; the row stride of width * bytes means rows are unpadded.
        planes.push_back(Spectrum::BcfImagePlane{bytes == 2 ? 1 : 0, v.width, v.height, 0, bytes,
                                                 std::int64_t(v.width) * bytes,
                                                 map.images[i].data(), map.images[i].size()});
    }
    Spectrum::BcfExporter exporter(path, u"");
    Imaging::Thread::JobContext job(4);
    exporter.Export(image, map.geometry, metadata, planes, map.names, true, job);
}

// Reads only the first spectrum image and every raw image, in index order.
SpectrumContent ReadBcf(const std::u16string& path) {
    SpectrumContent c;
    Imaging::Thread::JobContext job(4);
    auto reader = Spectrum::CreateBcfReader(path, {0, 2, 0}, job);
    Spectrum::BcfSpectrumImage spectrum = reader->GetSpectrumImage(0);
    SpectrumLib::ISpectrumImage* image = spectrum.image;
    SpectrumLib::SpectrumEncoding encoding{};
    LONG bins = 0;
    LONGLONG size = 0;
    CComPtr<ISize2DInt> scan;
    CComPtr<SpectrumLib::ISpectrumInfo> info;
    Check(image->get_Encoding(&encoding));
    Check(image->get_BinCount(&bins));
    Check(image->get_ScanSize(&scan));
    Check(image->get_DataSize(&size));
    Check(image->get_SpectrumInfo(&info));
    const auto scanSize = Values::ToSize2DInt(scan);
    c.values = {
        Spectrum::SpectrumEncoding(encoding), scanSize.width, scanSize.height, int(bins), {}};
    CComPtr<ISequentialStream> stream;
    // The whole data block is read through the image's ISequentialStream, using the byte count
    // from get_DataSize.
    Check(image->QueryInterface(uuidof<ISequentialStream>(), reinterpret_cast<void**>(&stream)));
    Norwel::Imaging::Thread::SingleThreadedPool pool;
    ReadWholeStream(stream, c.values.bytes, std::size_t(size),
                    Norwel::Imaging::Thread::FreshBuffers(pool));
    c.info = Spectrum::ReadComSpectrumInfo(info);
    for (int i = 0; i < reader->GetImageCount(); ++i) {
        Spectrum::BcfImage raw = reader->GetImage(i);
        CComPtr<IRawImageFormat> format;
        Check(raw.image->get_Format(&format));
        ULONG w = 0, h = 0, bits = 0;
        Check(format->get_Width(&w));
        Check(format->get_Height(&h));
        Check(format->get_BitsPerPixel(&bits));
        // Bytes per pixel come from the bit depth, e.g. 16 bits gives 2; the copy assumes rows
        // packed with no padding.
        StemImage stem{raw.name, int(w), int(h), int(bits / 8), {}};
        const unsigned char* pixels = Spectrum::GetRawImageBuffer(raw.image);
        stem.pixels.assign(pixels, pixels + std::size_t(w) * h * (bits / 8));
        c.images.push_back(std::move(stem));
    }
    return c;
}

SpectrumContent ReadEmd(const std::u16string& path) {
    SpectrumContent c;
    auto file = Storage::CreateEmdFile(path, "PellinorTest", "1.0");
    Storage::ISIFeature* feature = nullptr;
    for (Storage::IFeature* f : file->GetFeatures()) {
        // The loop stops at the first feature that is a spectrum image; if none is, feature stays
        // null.
        if ((feature = dynamic_cast<Storage::ISIFeature*>(f)) != nullptr) break;
    }
    if (feature == nullptr) throw std::runtime_error("EMD file without spectrum image");
    std::vector<char> stream;
    Norwel::MetadataLib::Metadata metadata;
    feature->OpenContent()->OpenSpectrumData()->OpenReader()->Read(stream, metadata);
    c.metadata = std::move(metadata);
    Norwel::Imaging::Thread::SingleThreadedPool pool;
    std::string text(stream.begin(), stream.end());
    std::istringstream in(text);
    // The raw stream is parsed back into a spectrum image and then packed by ValuesOf into the
    // same layout RandomSpectrum makes.
    auto image = Spectrum::LoadSpectrumImage(pool, in);
    c.values = ValuesOf(*image);
    c.info = image->GetSpectrumInfo();
    std::vector<std::shared_ptr<Storage::IImageSeriesProxy>> proxies;
    // OpenContent is called again here, so the series are listed from a second content object.
    feature->OpenContent()->ListImageSeries(proxies);
    for (const auto& proxy : proxies) {
        auto series = proxy->Open();
        StemImage stem{proxy->GetName(),
                       series->GetWidth(),
                       series->GetHeight(),
                       Storage::ImagePixelFormatSize(series->GetPixelFormat()),
                       {}};
        stem.pixels.resize(std::size_t(stem.width) * stem.height * stem.bytesPerPixel);
        Norwel::MetadataLib::Metadata frame;
        // Each series is read at its own size and format, and only its last frame is kept.
        series->ReadFrame(Storage::ImageWrapper(stem.width, stem.height, series->GetPixelFormat(),
                                                stem.pixels.data()),
                          frame, series->GetFrameCount() - 1);
        c.images.push_back(std::move(stem));
    }
    return c;
}

// Copies one scan row at a time into a packed pixel-major buffer, taking each pixel at its
// pixel_stride so any gaps in the view are dropped. With width 4 and 4096 UInt16 bins, a pixel
// holds 8192 bytes, and pixel (1, 2) starts at (2 * 4 + 1) * 8192.
SpectrumValues ValuesOf(Spectrum::SpectrumImageView& image) {
    const auto size = image.GetSize();
    SpectrumValues v{image.GetEncoding(), size.width, size.height, image.GetBinCount(), {}};
    const std::size_t sample = std::size_t(Spectrum::SpectrumEncodingSize(v.encoding));
    v.bytes.resize(v.ValueCount() * sample);
    const std::size_t pixelBytes = std::size_t(v.bins) * sample;
    for (int y = 0; y < v.height; ++y) {
        const auto block = image.GetData({0, y, v.width, y + 1}, {0, v.bins}, nullptr);
        for (int x = 0; x < v.width; ++x) {
            std::memcpy(v.bytes.data() + (std::size_t(y) * v.width + x) * pixelBytes,
                        block.data + std::size_t(x) * block.pixel_stride, pixelBytes);
        }
    }
    return v;
}

// A size mismatch is reported first; after that, values are compared as doubles, so images in
// different encodings can still match.
std::optional<std::string> FirstValueDifference(const SpectrumValues& a, const SpectrumValues& b) {
    if (a.width != b.width || a.height != b.height || a.bins != b.bins) {
        return "size " + std::to_string(a.width) + " x " + std::to_string(a.height) + " x " +
               std::to_string(a.bins) + " != " + std::to_string(b.width) + " x " +
               std::to_string(b.height) + " x " + std::to_string(b.bins);
    }
    for (std::size_t i = 0; i < a.ValueCount(); ++i) {
        if (a.At(i) != b.At(i)) {
            // With width 4 and 4096 bins, value 40965 lies in pixel 10, which is (2, 2), bin 5.
            const std::size_t pixel = i / std::size_t(a.bins);
            return "pixel (" + std::to_string(pixel % std::size_t(a.width)) + ", " +
                   std::to_string(pixel / std::size_t(a.width)) + ") bin " +
                   std::to_string(i % std::size_t(a.bins)) + ": " + std::to_string(a.At(i)) +
                   " != " + std::to_string(b.At(i));
        }
    }
    return std::nullopt;
}

// Each step creates the next 250-character folder and opens it relative to the current descriptor,
// so no call ever receives the full long path. A failing mkdirat is ignored, which lets an
// existing folder be reused. Nesting stops once the path is longer than PATH_MAX.
std::filesystem::path WriteDeepFile(const std::filesystem::path& base, const std::string& name,
                                    const std::string& bytes) {
    const std::string level(250, 'd');
    Norwel::Linux::UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY));
    std::filesystem::path path = base;
    while (path.native().size() <= PATH_MAX) {
        ::mkdirat(fd.Get(), level.c_str(), 0755);
        fd.Reset(::openat(fd.Get(), level.c_str(), O_RDONLY | O_DIRECTORY));
        path /= level;
    }
    Norwel::Linux::UniqueFd file(
        ::openat(fd.Get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    // A missing file or a short write both count as failure.
    const bool written =
        file && ::write(file.Get(), bytes.data(), bytes.size()) == ssize_t(bytes.size());
    // Both descriptors are closed before any throw, so a failure leaves none open.
    file.Reset();
    fd.Reset();
    if (!written) throw std::runtime_error("could not write the deep file " + name);
    return path / name;
}

// Recurses to the deepest level first. At each level it unlinks the entries, which are plain files
// because deeper folders are already gone, then removes the level itself; it returns once no level
// is found.
void RemoveDeepFolders(int folder) {
    const std::string level(250, 'd');
    Norwel::Linux::UniqueFd fd(::openat(folder, level.c_str(), O_RDONLY | O_DIRECTORY));
    if (!fd) return;
    RemoveDeepFolders(fd.Get());
    // fdopendir takes over the descriptor it is given, so it receives a duplicate and fd stays
    // usable for unlinkat.
    Norwel::Linux::UniqueFd copy(::dup(fd.Get()));
    if (DIR* listing = ::fdopendir(copy.Get())) {
        (void)copy.Release();  // the listing's from here: closedir closes it
        while (const dirent* d = ::readdir(listing)) ::unlinkat(fd.Get(), d->d_name, 0);
        ::closedir(listing);
    }
    // The level's descriptor is closed before the level is removed from its parent.
    fd.Reset();
    ::unlinkat(folder, level.c_str(), AT_REMOVEDIR);
}

}  // namespace Norwel::PellinorLib::Testing
