/*
 * Converts a BCF file into an EMD file. Convert builds a reader and an in-memory EMD file through
 * the two factories, writes the first spectrum image and then the STEM images into one
 * spectrum-image feature, and then saves. The spectrum values go into one dense buffer after a
 * check against available memory; they are read either row by row on the job's workers or through
 * the image's stream. The COM image is released before the spectrum writer opens. STEM images are
 * chosen by detector name and mapped from their encoding and bit count to a storage pixel format.
 * COM getters go through Get and GetObject, so any failing HRESULT becomes an HResultException.
 */
#include "converter/bcf_to_pellinor.h"

#include <algorithm>
#include <climits>
#include <iostream>
#include <set>
#include <stdexcept>

#include "bcf/spectrum_com_records.h"
#include "com_helpers/hresult.h"
#include "converter/pixel_formats.h"
#include "imaging/thread/job_context.h"
#include "metadata/metadata.h"
#include "metadata/metadata_from_com.h"
#include "platform/com/stream.h"
#include "platform/norwel_spectrum/spectrum_image_rows.h"

namespace Norwel::PellinorLib {
namespace {

using ATL::CComPtr;
using Norwel::EmdFileStorage::ImagePixelFormat;
using Norwel::EmdFileStorage::StemDetector;
namespace Storage = Norwel::EmdFileStorage;
namespace Spectrum = Norwel::Imaging::Spectrum;

// Calls a COM getter of the form HRESULT (T*) and returns what it wrote. A failing code throws
// through the HResult, so the value-initialized result is returned only after a successful call.
template <class T, class Object, class Getter>
T Get(Object* object, Getter getter) {
    T value{};
    Norwel::HResult hr = (object->*getter)(&value);
    return value;
}

// Works like Get for interface-valued getters. A call that succeeds but still hands back null is
// refused with E_POINTER and `what` as the description, so callers never receive a null pointer.
template <class I, class Object, class Getter>
CComPtr<I> GetObject(Object* object, Getter getter, const char* what) {
    CComPtr<I> value;
    Norwel::HResult hr = (object->*getter)(&value);
    if (value == nullptr) {
        throw Norwel::HResultException(E_POINTER, what);
    }
    return value;
}

}  // namespace

// The table is built once, on the first call. Lookup is exact and case-sensitive, so "haadf" or
// "BF " gives nullopt.
std::optional<StemDetector> StemDetectorByName(std::string_view name) {
    static const std::map<std::string_view, StemDetector> table{
        {"HAADF", StemDetector::HAADF},
        {"DF4", StemDetector::DF4},
        {"DF2", StemDetector::DF2},
        {"BF", StemDetector::BF},
        {"BFS", StemDetector::BFS},
        {"DFS", StemDetector::DFS},
        {"DF4_A", StemDetector::DF4_A},
        {"DF4_B", StemDetector::DF4_B},
        {"DF4_C", StemDetector::DF4_C},
        {"DF4_D", StemDetector::DF4_D},
        {"DF4_A_MIN_C", StemDetector::DF4_A_MIN_C},
        {"DF4_B_MIN_D", StemDetector::DF4_B_MIN_D},
        {"DF4_SUMMED", StemDetector::DF4_SUMMED},
    };
    const auto found = table.find(name);
    if (found == table.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Encodings 0 and 1 share one pattern, offset by 4. For example, encoding 1 at 12 bits falls in
// the 9 to 16 range and counts as a word, giving 4 + 1 = 5; encoding 0 at 32 bits gives 2. Every
// other bit count must match exactly. Any pair not listed leaves the switch and reaches the throw.
int RawImagePixelCode(unsigned encoding, unsigned bitsPerPixel) {
    const unsigned bits = bitsPerPixel;
    const bool word = bits >= 9 && bits <= 16;
    switch (encoding) {
    case 0:
    case 1: {
        const int base = encoding == 0 ? 0 : 4;
        if (bits == 8) return base;
        if (word) return base + 1;
        if (bits == 32) return base + 2;
        if (bits == 64) return base + 3;
        break;
    }
    case 2:
        if (bits == 32) return 8;
        if (bits == 64) return 9;
        break;
    case 3:
        if (bits == 24) return 16;
        break;
    case 4:
        if (bits == 32) return 17;
        break;
    case 5:
        if (bits == 24) return 18;
        break;
    case 10:
        if (bits == 64) return 10;
        if (bits == 128) return 13;
        break;
    case 12:
        if (bits == 64) return 11;
        if (bits == 128) return 14;
        break;
    case 13:
        if (bits == 32) return 19;
        break;
    case 17:
        if (bits == 64) return 12;
        if (bits == 128) return 15;
        break;
    default:
        break;
    }
    throw std::invalid_argument("Unsupported RawImage encoding/bits");
}

ImagePixelFormat StoragePixelFormat(int pixelCode) {
    const std::optional<ImagePixelFormat> format = FormatOfBcfPixelType(pixelCode);
    if (!format) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return *format;
}

// Only these four COM encodings map to storage encodings; any other value throws.
Storage::SpectrumEncoding StorageSpectrumEncoding(int comEncoding) {
    switch (comEncoding) {
    case SpectrumLib::SpectrumEncoding_UInt8:
        return Storage::SpectrumEncoding::UInt8;
    case SpectrumLib::SpectrumEncoding_UInt16:
        return Storage::SpectrumEncoding::UInt16;
    case SpectrumLib::SpectrumEncoding_UInt32:
        return Storage::SpectrumEncoding::UInt32;
    case SpectrumLib::SpectrumEncoding_Float:
        return Storage::SpectrumEncoding::Float32;
    default:
        throw std::runtime_error("Unknown or unsupported spectrum encoding.");
    }
}

// A missing function, or one that returns nullopt, skips the check. The comparison is in bytes
// with no margin, so a size equal to the available memory passes, while 8 GiB against 6 GiB
// throws.
void CheckDenseCopyFits(std::uint64_t size, const AvailableMemoryFunction& availableMemory) {
    const std::optional<std::uint64_t> available =
        availableMemory ? availableMemory() : std::nullopt;
    if (available && size > *available) {
        throw std::runtime_error("The spectrum image needs " + std::to_string(size) +
                                 " bytes for its dense values, more than the " +
                                 std::to_string(*available) + " bytes of memory available");
    }
}

template <class Bytes>
void ReadWholeStream(ISequentialStream* stream, Bytes& bytes, std::size_t size,
                     const Norwel::Imaging::Thread::FreshBuffers& fresh) {
    // Sized once: this is the one dense copy of the values the job makes.
    fresh.Size(bytes, size);
    // A read may hand back less than asked (or S_FALSE) without being at the
    // end; only a read that moves nothing ends the stream.
    constexpr std::size_t kChunk = std::size_t(1) << 30;
    // Each request is capped at kChunk, 2^30 bytes, so the cast to Read's ULONG count cannot
    // truncate. A 3 GiB size, for example, takes at least three requests.
    std::size_t done = 0;
    while (done < size) {
        const ULONG ask = static_cast<ULONG>(std::min(kChunk, size - done));
        ULONG got = 0;
        Norwel::HResult hr = stream->Read(bytes.data() + done, ask, &got);
        // A count larger than the request would move done past the bytes actually read and push
        // the next offset past the data.
        if (got > ask) {
            throw std::runtime_error("Spectrum stream reported more bytes than asked for");
        }
        if (got == 0) {
            throw std::runtime_error("Spectrum stream ended after " + std::to_string(done) +
                                     " of " + std::to_string(size) + " bytes");
        }
        done += got;
    }
}

template <class Bytes>
void ReadSpectrumValues(SpectrumLib::ISpectrumImage* image, Bytes& bytes, std::size_t size,
                        const Norwel::Imaging::Thread::FreshBuffers& fresh) {
    ATL::CComQIPtr<SpectrumLib::ISpectrumImageRows> rows(image);
    int height = 0;
    if (rows != nullptr) {
        CComPtr<ISize2DInt> scan =
            GetObject<ISize2DInt>(image, &SpectrumLib::ISpectrumImage::get_ScanSize, "ScanSize");
        height = Get<int>(scan.p, &ISize2DInt::get_Height);
    }
    // Falls back to the stream when the image has no ISpectrumImageRows, when the scan height is
    // below 1, or when size does not split into whole rows. For example, 1000 bytes over 3 rows
    // leaves 1 byte over, so that image is read through its stream.
    if (rows == nullptr || height < 1 || size % std::size_t(height) != 0) {
        CComPtr<ISequentialStream> stream;
        // A failing QueryInterface throws through the HResult; the null check covers a success
        // that still gives no stream.
        Norwel::HResult hr =
            image->QueryInterface(uuidof<ISequentialStream>(), reinterpret_cast<void**>(&stream));
        if (stream == nullptr) {
            throw Norwel::HResultException(E_NOINTERFACE, "ISequentialStream");
        }
        ReadWholeStream(stream, bytes, size, fresh);
        return;
    }
    // Each job takes 4 MiB divided by the row size, clamped to between 1 row and the whole height.
    // Rows of 1 MiB give 4 rows per job, and a row over 4 MiB gives 1. A size of 0 is raised to 1
    // for the division and then clamped to the height.
    const std::size_t rowBytes = size / std::size_t(height);
    // Rows of a few MiB each per job.
    const int rowsPerJob = int(std::clamp<std::size_t>(
        (std::size_t(4) << 20) / std::max<std::size_t>(rowBytes, 1), 1, std::size_t(height)));
    fresh.SizeAndFill(
        bytes, size, std::size_t(rowsPerJob) * rowBytes, [&](std::size_t job, char* at) {
            // A job reads rows from top up to bottom, and the last job stops at height. For
            // example, height 10 at 4 rows per job gives rows 0–4, 4–8 and 8–10.
            const int top = int(job) * rowsPerJob;
            const int bottom = std::min(height, top + rowsPerJob);
            Norwel::HResult hr = rows->ReadRows(top, bottom, reinterpret_cast<BYTE*>(at));
        });
}

// The templates are defined only here, so these instantiations supply the two buffer types that
// the header allows.
template void ReadWholeStream(ISequentialStream*, std::vector<char>&, std::size_t,
                              const Norwel::Imaging::Thread::FreshBuffers&);
template void ReadWholeStream(ISequentialStream*, Storage::SpectrumValues&, std::size_t,
                              const Norwel::Imaging::Thread::FreshBuffers&);
template void ReadSpectrumValues(SpectrumLib::ISpectrumImage*, std::vector<char>&, std::size_t,
                                 const Norwel::Imaging::Thread::FreshBuffers&);
template void ReadSpectrumValues(SpectrumLib::ISpectrumImage*, Storage::SpectrumValues&,
                                 std::size_t, const Norwel::Imaging::Thread::FreshBuffers&);

// Delegates to the full constructor with the library reader and file makers; available memory
// takes its default, AvailableMemoryBytes.
BcfToPellinor::BcfToPellinor()
    : BcfToPellinor(
          [](const std::u16string& path, const BcfReadOptions& options,
             Norwel::Imaging::Thread::JobContext& job) {
              return Norwel::Imaging::Spectrum::CreateBcfReader(path, options, job);
          },
          [](const std::u16string& path, const std::string& writer, const std::string& version) {
              return Norwel::EmdFileStorage::CreateEmdFile(path, writer, version);
          }) {}

BcfToPellinor::BcfToPellinor(BcfReaderFactory readerFactory, EmdFileCreator fileCreator,
                             AvailableMemoryFunction availableMemory)
    : readerFactory_(std::move(readerFactory)), fileCreator_(std::move(fileCreator)),
      availableMemory_(std::move(availableMemory)) {}

// Prints nothing for 0 or 1 images; for 3 it reports 2 left out of 3.
void NoteMapsLeftOut(std::size_t maps) {
    if (maps > 1)
        std::cerr << "Left out " << maps - 1 << " of the file's " << maps
                  << " spectrum images: only the first is converted" << std::endl;
}

void BcfToPellinor::Convert(const std::u16string& input, const std::u16string& output,
                            const BcfReadOptions& options) {
    // The job's threads and fresh buffers.
    Norwel::Imaging::Thread::JobContext job(Norwel::Imaging::Thread::HardwareWorkerCount());
    std::unique_ptr<Spectrum::IBcfReader> reader = readerFactory_(input, options, job);
    // An empty file is refused before any output is created.
    if (reader->GetSpectrumImageCount() == 0) {
        throw std::runtime_error("Bcf file contains no spectrum images");
    }
    NoteMapsLeftOut(std::size_t(reader->GetSpectrumImageCount()));
    {
        // Until Save the file lives in memory only: a failure below leaves
        // no file behind and an earlier file of that name as it was.
        std::unique_ptr<Storage::IEmdFile> file =
            fileCreator_(output, kBcfConverterWriter, kBcfConverterVersion);
        if (file == nullptr) {
            throw std::runtime_error("The EMD file could not be created");
        }
        // The file's work uses the same thread pool as the reader.
        file->UsePool(&job.Pool());
        Storage::ISIFeature* feature = file->AddSIFeature();
        if (feature == nullptr) {
            throw std::runtime_error("The EMD file gave no spectrum-image feature");
        }
        WriteSpectrumImage(*reader, *feature, job.Fresh());
        WriteStemImages(*reader, *feature);
        // Any result other than 0 from Save is thrown with that code.
        const int saved = file->Save();
        if (saved != 0) {
            throw std::runtime_error("Saving the EMD file failed with code " +
                                     std::to_string(saved));
        }
    }
    // The file's scope closes first, so the file is destroyed before the reader, and the reader
    // goes before the job it was made with.
    reader.reset();
}

void BcfToPellinor::WriteSpectrumImage(Spectrum::IBcfReader& reader, Storage::ISIFeature& feature,
                                       const Norwel::Imaging::Thread::FreshBuffers& fresh) {
    Spectrum::BcfSpectrumImage spectrum = reader.GetSpectrumImage(0);
    // Both parts are needed: the image for the values and settings, and the metadata for the
    // record written with them.
    if (spectrum.image == nullptr || spectrum.metadata == nullptr) {
        throw Norwel::HResultException(E_POINTER, "BCF spectrum image without image or metadata");
    }
    SpectrumLib::ISpectrumImage* image = spectrum.image.p;

    // Sized without zeroing: the fill writes every byte.
    Storage::SpectrumValues values;
    {
        // A negative size is refused before the cast to std::size_t, where it would wrap into a
        // huge value.
        const LONGLONG size = Get<LONGLONG>(image, &SpectrumLib::ISpectrumImage::get_DataSize);
        if (size < 0) {
            throw std::runtime_error("Spectrum image reports a negative data size");
        }
        // A header may declare a map far larger than its data: a copy that
        // cannot fit is refused before any of it is allocated.
        CheckDenseCopyFits(std::uint64_t(size), availableMemory_);
        ReadSpectrumValues(image, values, static_cast<std::size_t>(size), fresh);
    }

    // Settings come from the image in this order: bin count, encoding, a raster scan of the scan
    // width by height, and its spectrum info.
    Storage::SpectrumAcquisitionSettings settings;
    settings.SetBinCount(
        static_cast<int>(Get<LONG>(image, &SpectrumLib::ISpectrumImage::get_BinCount)));
    settings.SetEncoding(StorageSpectrumEncoding(
        Get<SpectrumLib::SpectrumEncoding>(image, &SpectrumLib::ISpectrumImage::get_Encoding)));
    CComPtr<ISize2DInt> scan =
        GetObject<ISize2DInt>(image, &SpectrumLib::ISpectrumImage::get_ScanSize, "ScanSize");
    settings.SetScanDefinition(std::make_unique<Storage::RasterScanDefinition>(
        Get<int>(scan.p, &ISize2DInt::get_Width), Get<int>(scan.p, &ISize2DInt::get_Height)));
    // The image's own calibration goes with the values, so the EMD file keeps
    // what the spectra were made with, EDX details included.
    CComPtr<SpectrumLib::ISpectrumInfo> info = GetObject<SpectrumLib::ISpectrumInfo>(
        image, &SpectrumLib::ISpectrumImage::get_SpectrumInfo, "SpectrumInfo");
    settings.SetSpectrumInfo(Spectrum::ReadComSpectrumInfo(info));
    // The values are copied: the image goes before the storage library
    // builds its stream, so the copy is all the job holds of them.
    spectrum.image.Release();

    // The writer is opened only after the image has been released, so the values buffer is the
    // only copy left.
    std::unique_ptr<Storage::ISpectrumWriter> writer =
        feature.OpenContent()->OpenSpectrumData()->OpenWriter();
    writer->SetAcquisitionSettings(settings);

    const Norwel::MetadataLib::Metadata record =
        Norwel::MetadataLib::Conversion::Com::ConvertFromCom(spectrum.metadata);
    writer->Write(values, record);
}

void BcfToPellinor::WriteStemImages(Spectrum::IBcfReader& reader, Storage::ISIFeature& feature) {
    // Keeps only the first image of each detector; the set's insert reports whether the detector
    // was new.
    std::set<StemDetector> written;
    const int count = reader.GetImageCount();
    for (int i = 0; i < count; ++i) {
        Spectrum::BcfImage image = reader.GetImage(i);
        const std::optional<StemDetector> detector = StemDetectorByName(image.name);
        if (!detector || !written.insert(*detector).second) {
            continue;  // unknown name, or a later image of a detector already written
        }
        // The null check comes after the name check, so a null image with an unknown or repeated
        // name is skipped silently.
        if (image.image == nullptr) {
            throw std::invalid_argument("null IRawImage2");
        }
        std::unique_ptr<Storage::IImageWriter> writer =
            feature.OpenContent()->GetImageSeries(*detector)->Open()->OpenWriter();

        CComPtr<IRawImageFormat> format =
            GetObject<IRawImageFormat>(image.image.p, &IRawImage2::get_Format, "RawImageFormat");
        const ULONG width = Get<ULONG>(format.p, &IRawImageFormat::get_Width);
        const ULONG height = Get<ULONG>(format.p, &IRawImageFormat::get_Height);
        const ULONG bits = Get<ULONG>(format.p, &IRawImageFormat::get_BitsPerPixel);
        const ULONG encoding = Get<ULONG>(format.p, &IRawImageFormat::get_Encoding);
        // Pairs that are not listed throw invalid_argument here; the optional below catches pixel
        // codes that have no storage format.
        const int pixelCode = RawImagePixelCode(encoding, bits);
        const std::optional<ImagePixelFormat> stored = FormatOfBcfPixelType(pixelCode);
        if (!stored) {
            throw std::runtime_error("STEM image " + image.name + " of " + std::to_string(bits) +
                                     " bits per pixel in encoding " + std::to_string(encoding) +
                                     " cannot be written to an EMD file");
        }
        const ImagePixelFormat pixelFormat = *stored;
        // ImageWrapper takes int sizes, so any dimension above INT_MAX is refused before the
        // casts.
        if (width > ULONG(INT_MAX) || height > ULONG(INT_MAX)) {
            throw std::runtime_error("Raw image too large");
        }

        std::size_t capacity = 0;
        unsigned char* pixels = Spectrum::GetRawImageBuffer(image.image, &capacity);
        // Computed in std::size_t: for example, 1024 × 1024 pixels at a format of 2 bytes per
        // pixel need 2,097,152 bytes, which the buffer's capacity must reach.
        const std::size_t needed = std::size_t(width) * std::size_t(height) *
                                   std::size_t(Storage::ImagePixelFormatSize(pixelFormat));
        if (pixels == nullptr || capacity < needed) {
            throw std::runtime_error("Raw image buffer smaller than its format");
        }
        Storage::ImageWrapper wrapper(static_cast<int>(width), static_cast<int>(height),
                                      pixelFormat, pixels);
        // Each STEM image carries its own metadata, converted from COM just like the spectrum
        // image's.
        const Norwel::MetadataLib::Metadata record =
            Norwel::MetadataLib::Conversion::Com::ConvertFromCom(image.metadata);
        writer->WriteImage(wrapper, record);
    }
}

}  // namespace Norwel::PellinorLib
