/*
 * Converts the first spectrum-image feature of an EMD file into a BCF file. SetConvertee must be
 * called before Convert. Convert reads the feature's spectrum stream on a job's thread pool and
 * checks its header against BCF limits. It then gathers the last frame of each STEM image series
 * as a plane, loads the spectra and builds the scan geometry from metadata. Finally it hands the
 * spectra, planes, names and COM metadata to BcfExporter. A facts table per pixel format supplies
 * the byte size and BCF pixel type that every image check relies on.
 */
#include "converter/emd_to_bcf_converter.h"

#include <cmath>
#include <iostream>
#include <new>
#include <stdexcept>
#include <streambuf>

#include "bcf/bcf_exporter.h"
#include "bcf/bcf_limits.h"
#include "com_helpers/create_instance.h"
#include "converter/console_text.h"
#include "converter/pixel_formats.h"
#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/thread/job_context.h"
#include "metadata/metadata_to_com.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"

namespace Norwel::PellinorLib {
namespace {

namespace Storage = Norwel::EmdFileStorage;
namespace Spectrum = Norwel::Imaging::Spectrum;
using Storage::ImagePixelFormat;

}  // namespace

// The library name is kept only to be passed to the BcfExporter that Convert builds.
EmdToBcfConverter::EmdToBcfConverter(std::u16string libraryName)
    : libraryName_(std::move(libraryName)) {}

// Convert throws unless this has been given a non-null file.
void EmdToBcfConverter::SetConvertee(Storage::IEmdFile* file) { emdFile_ = file; }

// Formats missing from the facts table, or listed with a size of zero, throw std::out_of_range.
int EmdToBcfConverter::BytesPerPixel(ImagePixelFormat format) {
    const PixelFormatFacts* facts = FactsOfFormat(format);
    if (facts == nullptr || facts->bytesPerPixel == 0) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return facts->bytesPerPixel;
}

// Dereferencing bcfPixelType relies on every format marked written carrying a BCF pixel type.
int EmdToBcfConverter::PixelTypeOf(ImagePixelFormat format) {
    const PixelFormatFacts* facts = FactsOfFormat(format);
    if (facts == nullptr || !facts->written) {
        throw std::runtime_error(std::string("STEM image of pixel format ") +
                                 Storage::ImagePixelFormatName(format) +
                                 " cannot be written to a BCF file");
    }
    return *facts->bcfPixelType;
}

// Every check runs before the frame buffer is allocated, so a refused series never costs memory.
// The returned plane points into the buffer owned by the returned image.
CollectedStemImage EmdToBcfConverter::CollectStemImage(Storage::IImageSeriesProxy& proxy,
                                                       int mapWidth, int mapHeight) {
    // The name is read first so that each error below can quote it.
    const std::string given = proxy.GetName();
    std::unique_ptr<Storage::IImageSeriesObject> series = proxy.Open();
    const ImagePixelFormat format = series->GetPixelFormat();
    // The series is named: a file holds several.  A format without a size
    // here is one the map does not take either.
    const PixelFormatFacts* facts = FactsOfFormat(format);
    const auto refused = [&] {
        return std::runtime_error("STEM series " + given + " of pixel format " +
                                  Storage::ImagePixelFormatName(format) +
                                  " cannot be written to a BCF file");
    };
    // Unknown and zero-size formats are refused before HasData, but unwritable ones after it, so a
    // series with no data and an unwritable format reports the missing data.
    if (facts == nullptr || facts->bytesPerPixel == 0) {
        throw refused();
    }
    if (!series->HasData()) {
        throw std::runtime_error("imageSeriesProxy doesn't have data..");
    }
    if (!facts->written) {
        throw refused();
    }
    const int pixelType = *facts->bcfPixelType;
    const int bytesPerPixel = facts->bytesPerPixel;
    const int width = series->GetWidth();
    const int height = series->GetHeight();
    // Each side must lie in 1..kMaxBcfScanSide on its own; CheckBcfImageSize then relates the
    // image to the map's width and height.
    if (width <= 0 || height <= 0 || width > Spectrum::kMaxBcfScanSide ||
        height > Spectrum::kMaxBcfScanSide) {
        throw std::runtime_error("STEM image of " + std::to_string(width) + " x " +
                                 std::to_string(height) +
                                 " pixels cannot be written to a BCF file");
    }
    Spectrum::CheckBcfImageSize("STEM series " + given, width, height, mapWidth, mapHeight);
    const int frames = series->GetFrameCount();
    if (frames < 1) {
        throw std::runtime_error("imageSeriesProxy doesn't have data..");
    }
    std::u16string name;
    // Only a runtime_error from FromUtf8 is reworded with the raw name; other exception types pass
    // through unchanged.
    try {
        name = Norwel::Pellinor::FromUtf8(given);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("STEM series name is not valid UTF-8: " + given);
    }

    CollectedStemImage image;
    // The product is formed in size_t so it cannot overflow int; 4096 x 4096 at 4 bytes gives
    // 67,108,864.
    const std::size_t size = std::size_t(width) * std::size_t(height) * std::size_t(bytesPerPixel);
    // The contents are left uninitialized, since ReadFrame fills the whole buffer through the
    // wrapper.
    image.buffer = std::make_unique_for_overwrite<unsigned char[]>(size);
    Storage::ImageWrapper wrapper(width, height, format, image.buffer.get());
    Norwel::MetadataLib::Metadata frameMetadata;
    // frames - 1 selects the last frame; its metadata is not kept.
    series->ReadFrame(wrapper, frameMetadata, frames - 1);

    // Described by its own type, so an image of another type than the map
    // goes over whole.
    image.plane.pixelType = pixelType;
    image.plane.width = width;
    image.plane.height = height;
    image.plane.byteOffset = 0;
    image.plane.bytesPerSample = bytesPerPixel;
    // Rows are packed with no padding; int64 keeps width times bytes from overflowing.
    image.plane.bytesPerRow = std::int64_t(width) * bytesPerPixel;
    image.plane.data = wrapper.GetData();
    image.plane.bufferSize = size;
    image.name = std::move(name);
    return image;
}

namespace {

// Reads the bytes in place.
class ViewBuffer : public std::streambuf {
public:
    // No bytes are copied. The vector must outlive the stream and must not be resized while it is
    // read.
    explicit ViewBuffer(std::vector<char>& bytes) {
        setg(bytes.data(), bytes.data(), bytes.data() + bytes.size());
    }
};

// A map that no BCF file may hold is refused from the stream's header,
// before its spectra are loaded.
Spectrum::SpectrumHeader CheckBcfLimitsOfStream(std::vector<char>& stream) {
    // Only the header is parsed. The vector is left untouched, so Convert can still move it into
    // LoadSpectrumImage.
    ViewBuffer buffer(stream);
    std::istream in(&buffer);
    const Spectrum::SpectrumHeader header = Spectrum::ReadSpectrumStreamHeader(in).header;
    Spectrum::CheckBcfScanSize(header.size.width, header.size.height);
    Spectrum::CheckBcfBinCount(header.bin_count);
    return header;
}

}  // namespace

void EmdToBcfConverter::Convert(const std::u16string& output, const std::u16string& detFile,
                                bool compress) {
    if (emdFile_ == nullptr) {
        throw std::runtime_error("m_emdFile is null. \"Call SetConvertee before calling Convert\"");
    }
    // The job's threads and fresh buffers.
    Norwel::Imaging::Thread::JobContext job(Norwel::Imaging::Thread::HardwareWorkerCount());
    std::vector<Storage::ISIFeature*> features;
    // Only features that are ISIFeature count, and only the first of them is converted.
    for (Storage::IFeature* feature : emdFile_->GetFeatures()) {
        if (auto* spectrumImage = dynamic_cast<Storage::ISIFeature*>(feature)) {
            features.push_back(spectrumImage);
        }
    }
    if (features.empty()) {
        throw std::runtime_error("No SIFeatures..");
    }
    NoteMapsLeftOut(features.size());
    Storage::ISIFeature& feature = *features.front();

    std::vector<char> stream;
    Norwel::MetadataLib::Metadata metadata;
    {
        // The stream is read on the job's workers; the file outlives the job.
        struct PoolLent {
            Storage::IEmdFile& file;
            ~PoolLent() { file.UsePool(nullptr); }
        } lent{*emdFile_};
        // The guard is built before UsePool, so the pool is unset again even if UsePool or Read
        // throws.
        emdFile_->UsePool(&job.Pool());
        feature.OpenContent()->OpenSpectrumData()->OpenReader()->Read(stream, metadata);
    }

    std::vector<std::shared_ptr<Storage::IImageSeriesProxy>> proxies;
    feature.OpenContent()->ListImageSeries(proxies);

    // Checking here refuses a map that is too large before any STEM image is read or any spectrum
    // is loaded.
    const Spectrum::SpectrumHeader header = CheckBcfLimitsOfStream(stream);

    // One image that cannot go into the map leaves out that image only; one
    // the map's file would not read back fails the job, before the spectra
    // are loaded.
    std::vector<CollectedStemImage> collected;
    for (const auto& proxy : proxies) {
        try {
            // A null proxy is reported and skipped like any other unreadable image.
            if (proxy == nullptr) {
                throw std::runtime_error("imageSeriesProxy is null..");
            }
            collected.push_back(CollectStemImage(*proxy, header.size.width, header.size.height));
        } catch (const Spectrum::BcfLimitException&) {
            throw;
        } catch (const std::bad_alloc&) {
            std::cout << "not enough memory for a STEM image, writing bcf without StemImage.."
                      << std::endl;
        } catch (const std::exception& e) {
            // The text may quote the file.
            std::cout << Norwel::Pellinor::ShownText(e.what()) << " writing bcf without StemImage.."
                      << std::endl;
        }
    }

    // The stream is moved, so it must not be used after this.
    std::unique_ptr<Spectrum::SpectrumImageView> image =
        Spectrum::LoadSpectrumImage(job.Pool(), std::move(stream));

    Spectrum::ScanGeometry geometry = ReadScanGeometry(metadata);
    const auto scanSize = image->GetSize();
    // The size comes from the loaded spectra and is used only when no FullScanFieldOfView is
    // present.
    FieldOfViewFromPixelSize(metadata, scanSize.width, scanSize.height, geometry);

    Spectrum::BcfExporter exporter(output, detFile, libraryName_);
    std::vector<Spectrum::BcfImagePlane> planes;
    std::vector<std::u16string> names;
    planes.reserve(collected.size());
    names.reserve(collected.size());
    for (const CollectedStemImage& stem : collected) {
        // The copied planes still point into the buffers held by collected, which lives until
        // Convert returns.
        planes.push_back(stem.plane);
        names.push_back(stem.name);
    }

    ATL::CComPtr<IMetadata> root = Norwel::CreateInstance<IMetadata>(CLSID_Metadata);
    Norwel::MetadataLib::Conversion::Com::ConvertToCom(metadata, root);

    exporter.Export(*image, geometry, root, planes, names, compress, job);
    // The COM metadata root and then the spectra are released before the job context is destroyed.
    root.Release();
    image.reset();
}

Spectrum::ScanGeometry
EmdToBcfConverter::ReadScanGeometry(const Norwel::MetadataLib::Metadata& metadata) {
    Spectrum::ScanGeometry geometry;
    if (metadata.Scan.ScanArea) {
        const auto& area = *metadata.Scan.ScanArea;
        geometry.left = area.left;
        geometry.top = area.top;
        geometry.right = area.right;
        geometry.bottom = area.bottom;
    }
    if (metadata.Optics.FullScanFieldOfView) {
        geometry.fieldOfViewX = metadata.Optics.FullScanFieldOfView->x;
        geometry.fieldOfViewY = metadata.Optics.FullScanFieldOfView->y;
        for (const double side : {geometry.fieldOfViewX, geometry.fieldOfViewY}) {
            Spectrum::CheckBcfValue("FullScanFieldOfView", side, side * 1e6,
                                    Norwel::Bruker::kPixelSizeRule, "m");
        }
    }
    // A zero width is refused, which also keeps the magnification division below from dividing by
    // zero.
    if (geometry.fieldOfViewX == 0) {
        throw std::runtime_error("fov.x is null. \"FullScanFieldOfView value cannot be zero!\"");
    }
    // Without a stored magnification, it is derived from the width: 2e-6 gives 0.1 / 2e-6 = 50000.
    geometry.magnification = metadata.Optics.Magnification ? *metadata.Optics.Magnification
                                                           : 0.1 / geometry.fieldOfViewX;
    return geometry;
}

// Acts only when the metadata lacks FullScanFieldOfView but has a PixelSize. The field is the
// pixel size times the pixel count, divided by the scanned fraction. For example, 1e-9 x 512 over
// a width fraction of 0.5 gives 1.024e-6.
void FieldOfViewFromPixelSize(const Norwel::MetadataLib::Metadata& metadata, int width, int height,
                              Spectrum::ScanGeometry& geometry) {
    if (metadata.Optics.FullScanFieldOfView || !metadata.ResultDescription.PixelSize) {
        return;
    }
    const auto& pixel = *metadata.ResultDescription.PixelSize;
    // Zero says nothing; a size that is no size at all is not replaced by the default.
    for (const double side : {pixel.width, pixel.height}) {
        Spectrum::CheckBcfValue("PixelSize", side, side * 1e6, Norwel::Bruker::kPixelSizeRule, "m");
    }
    const double fractionX = geometry.right - geometry.left;
    const double fractionY = geometry.bottom - geometry.top;
    const double x = pixel.width * width / fractionX;
    const double y = pixel.height * height / fractionY;
    // A pixel size of 0 (a BCF file without one) says nothing.
    if (!(std::isfinite(x) && x > 0 && std::isfinite(y) && y > 0)) {
        return;
    }
    geometry.fieldOfViewX = x;
    geometry.fieldOfViewY = y;
    // A stored magnification is kept. Otherwise 0.1 / 1.024e-6 gives about 97656.25.
    if (!metadata.Optics.Magnification) {
        geometry.magnification = 0.1 / x;
    }
}

}  // namespace Norwel::PellinorLib
