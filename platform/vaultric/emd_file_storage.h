#pragma once

// Stand-in for the maker's EMD storage library: EMD files are HDF5 files laid
// out as platform/vaultric/README.md describes, readable with the HDF5 tools.
//
// Writing (what the BCF-to-EMD road calls):
//
//   auto file = CreateEmdFile(path, "BcfConverter", "1.0");
//   ISIFeature* feature = file->AddSIFeature();
//   auto writer = feature->OpenContent()->OpenSpectrumData()->OpenWriter();
//   SpectrumAcquisitionSettings settings;
//   settings.SetBinCount(4096);
//   settings.SetEncoding(SpectrumEncoding::UInt16);
//   settings.SetScanDefinition(std::make_unique<RasterScanDefinition>(width, height));
//   writer->SetAcquisitionSettings(settings);
//   writer->Write(rawBytes, metadata);
//   auto series = feature->OpenContent()->GetImageSeries(StemDetector::HAADF);
//   series->Open()->OpenWriter()->WriteImage(ImageWrapper(w, h, format, pixels), metadata);
//   file->Save();
//
// Reading (what the EMD-to-BCF road calls):
//
//   for (IFeature* f : file->GetFeatures())
//       if (auto* si = dynamic_cast<ISIFeature*>(f)) ...      // the checked down-cast
//   si->OpenContent()->OpenSpectrumData()->OpenReader()->Read(stream, metadata);
//   std::vector<std::shared_ptr<IImageSeriesProxy>> proxies;
//   si->OpenContent()->ListImageSeries(proxies);
//   auto series = proxies[0]->Open();   // pixel format, width, height, frames
//   series->ReadFrame(ImageWrapper(w, h, format, buffer), metadata, series->GetFrameCount() - 1);
//
// Lifetimes: the IFeature pointers of GetFeatures and AddSIFeature belong to
// the file object and stay valid while it lives.  Every object handed out by
// value (contents, readers, writers, proxies, series) keeps what it needs
// alive by itself and may be kept as long as the caller likes.
//
// Errors: every failure throws EmdFileError (a std::runtime_error) whose text
// names the file and the object inside it.  Nothing is written to disk before
// Save, and Save replaces the target only once the new file is complete.

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "imaging/spectrum/spectrum_header.h"
#include "imaging/thread/thread_pool.h"
#include "imaging/thread/uninitialized_allocator.h"

namespace Norwel::MetadataLib {
struct Metadata;
}

namespace Norwel::EmdFileStorage {

// Spectrum values as a writer takes them without a zeroing pass before the
// caller fills them.
using SpectrumValues = Imaging::Thread::UninitializedVector<char>;

class EmdFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // A failed HDF5 call on an object of the file, with the system's reason
    // when HDF5 gave one ("No space left on device").
    EmdFileError(const std::string& text, std::string object, std::string call,
                 std::string systemReason);

    // Empty for an error that is not a failed call.
    const std::string& Object() const;
    const std::string& Call() const;
    const std::string& SystemReason() const;

private:
    struct CallFailure {
        std::string object, call, systemReason;
    };
    // Shared, so that the error copies without throwing.
    std::shared_ptr<const CallFailure> failure_;
};

// Element type of the spectrum values handed to the spectrum writer.  The
// numbers are part of the file format (attribute "encoding").
enum class SpectrumEncoding : std::int32_t {
    Float32 = 0,
    UInt8 = 1,
    UInt16 = 2,
    UInt32 = 3,
    Float64 = 4,
};

// Bytes per value; throws EmdFileError for a value outside the enumeration.
int SpectrumEncodingSize(SpectrumEncoding encoding);
// "Float32", "UInt8", ...; "unknown" for other values.
const char* SpectrumEncodingName(SpectrumEncoding encoding);

// Element type of the pixels of an image.  The numbers are part of the file
// format (attribute "pixelFormat").  Formats 6 to 11 are the 8- and 16-byte
// pixel kinds of the raw images (encodings 10, 12 and 17 of 64 and 128 bits);
// they are kept as opaque values, byte for byte.
enum class ImagePixelFormat : std::int32_t {
    UInt8 = 0,
    UInt16 = 1,
    Int16 = 2,
    UInt32 = 3,
    Int32 = 4,
    Float32 = 5,
    Opaque64A = 6,
    Opaque64B = 7,
    Opaque64C = 8,
    Opaque128A = 9,
    Opaque128B = 10,
    Opaque128C = 11,
};

// Bytes per pixel; throws EmdFileError for a value outside the enumeration.
int ImagePixelFormatSize(ImagePixelFormat format);
// "UInt8", "UInt16", ...; "unknown" for other values.
const char* ImagePixelFormatName(ImagePixelFormat format);

// One of the thirteen STEM detectors an image series can belong to.  A value
// type: copyable, ordered (by the order of the constants below), and known by
// its name, which is the name of the constant.
class StemDetector {
public:
    static const StemDetector HAADF;
    static const StemDetector DF4;
    static const StemDetector DF2;
    static const StemDetector BF;
    static const StemDetector BFS;
    static const StemDetector DFS;
    static const StemDetector DF4_A;
    static const StemDetector DF4_B;
    static const StemDetector DF4_C;
    static const StemDetector DF4_D;
    static const StemDetector DF4_A_MIN_C;
    static const StemDetector DF4_B_MIN_D;
    static const StemDetector DF4_SUMMED;
    static constexpr int kCount = 13;

    StemDetector(const StemDetector&) = default;
    StemDetector& operator=(const StemDetector&) = default;
    ~StemDetector() = default;

    // "HAADF", "DF4_A_MIN_C", ...
    const char* GetName() const;
    // The detector of that exact (case-sensitive) name, if any.
    static std::optional<StemDetector> FromName(std::string_view name);
    // All thirteen, in their order.
    static const std::array<StemDetector, kCount>& All();

    friend bool operator<(const StemDetector& a, const StemDetector& b) {
        return a.index_ < b.index_;
    }
    friend bool operator==(const StemDetector& a, const StemDetector& b) {
        return a.index_ == b.index_;
    }

private:
    constexpr explicit StemDetector(int index) : index_(index) {}
    int index_;
};

inline constexpr StemDetector StemDetector::HAADF{0};
inline constexpr StemDetector StemDetector::DF4{1};
inline constexpr StemDetector StemDetector::DF2{2};
inline constexpr StemDetector StemDetector::BF{3};
inline constexpr StemDetector StemDetector::BFS{4};
inline constexpr StemDetector StemDetector::DFS{5};
inline constexpr StemDetector StemDetector::DF4_A{6};
inline constexpr StemDetector StemDetector::DF4_B{7};
inline constexpr StemDetector StemDetector::DF4_C{8};
inline constexpr StemDetector StemDetector::DF4_D{9};
inline constexpr StemDetector StemDetector::DF4_A_MIN_C{10};
inline constexpr StemDetector StemDetector::DF4_B_MIN_D{11};
inline constexpr StemDetector StemDetector::DF4_SUMMED{12};

// How the beam scanned the specimen.
class ScanDefinition {
public:
    virtual ~ScanDefinition() = default;
    virtual std::unique_ptr<ScanDefinition> Clone() const = 0;
};

// A raster of width x height pixels, row after row.
class RasterScanDefinition : public ScanDefinition {
public:
    RasterScanDefinition(int width, int height) : width_(width), height_(height) {}
    std::unique_ptr<ScanDefinition> Clone() const override {
        return std::make_unique<RasterScanDefinition>(width_, height_);
    }
    int GetWidth() const { return width_; }
    int GetHeight() const { return height_; }

private:
    int width_;
    int height_;
};

// What the spectrum writer needs to know about the values it is given.
class SpectrumAcquisitionSettings {
public:
    SpectrumAcquisitionSettings() = default;
    SpectrumAcquisitionSettings(const SpectrumAcquisitionSettings& other);
    SpectrumAcquisitionSettings& operator=(const SpectrumAcquisitionSettings& other);
    SpectrumAcquisitionSettings(SpectrumAcquisitionSettings&&) noexcept = default;
    SpectrumAcquisitionSettings& operator=(SpectrumAcquisitionSettings&&) noexcept = default;
    ~SpectrumAcquisitionSettings() = default;

    void SetBinCount(int binCount) { binCount_ = binCount; }
    int GetBinCount() const { return binCount_; }
    void SetEncoding(SpectrumEncoding encoding) { encoding_ = encoding; }
    SpectrumEncoding GetEncoding() const { return encoding_; }
    // Takes ownership.  The spectrum writer needs a RasterScanDefinition.
    void SetScanDefinition(std::unique_ptr<ScanDefinition> scan) { scan_ = std::move(scan); }
    const ScanDefinition* GetScanDefinition() const { return scan_.get(); }

    // The energy calibration stored in the spectrum-image stream.  Optional:
    // without it the writer takes dispersion and begin energy from the
    // record's analytical detector (the one the result names, else the last).
    void SetSpectrumInfo(const Imaging::Spectrum::spectrum_info& info) { info_ = info; }
    const std::optional<Imaging::Spectrum::spectrum_info>& GetSpectrumInfo() const { return info_; }

private:
    int binCount_ = 0;
    SpectrumEncoding encoding_ = SpectrumEncoding::UInt16;
    std::unique_ptr<ScanDefinition> scan_;
    std::optional<Imaging::Spectrum::spectrum_info> info_;
};

// A caller's pixel buffer of width x height pixels of the format, row after
// row, without owning it.
class ImageWrapper {
public:
    ImageWrapper(int width, int height, ImagePixelFormat format, void* data)
        : width_(width), height_(height), format_(format), data_(data) {}
    virtual ~ImageWrapper() = default;

    int GetWidth() const { return width_; }
    int GetHeight() const { return height_; }
    ImagePixelFormat GetPixelFormat() const { return format_; }
    void* GetData() const { return data_; }

private:
    int width_;
    int height_;
    ImagePixelFormat format_;
    void* data_;
};

// Stores the spectrum image of a spectrum-image feature.
class ISpectrumWriter {
public:
    virtual ~ISpectrumWriter() = default;
    // Called before Write.  Checked by Write.
    virtual void SetAcquisitionSettings(const SpectrumAcquisitionSettings& settings) = 0;
    // The values pixel after pixel, row after row, each pixel's bins together,
    // in the settings' encoding: exactly width x height x bins x the encoding's
    // size bytes, else refused before anything is stored.  Kept as a
    // spectrum-image stream with a copy of the record; a second Write
    // replaces the first.
    virtual void Write(const std::vector<char>& values, const MetadataLib::Metadata& metadata) = 0;
    // The same for values sized without being zeroed.
    virtual void Write(const SpectrumValues& values, const MetadataLib::Metadata& metadata) = 0;
};

// Reads the spectrum image of a spectrum-image feature.
class ISpectrumReader {
public:
    virtual ~ISpectrumReader() = default;
    // The whole spectrum-image stream (LoadSpectrumImage reads it) and the
    // feature's record, both replacing what the arguments held.
    virtual void Read(std::vector<char>& stream, MetadataLib::Metadata& metadata) = 0;
};

class ISpectrumData {
public:
    virtual ~ISpectrumData() = default;
    // True once spectrum data has been written (or the file holds some).
    virtual bool HasData() = 0;
    // Bin count, encoding and raster of the stored data; EmdFileError when
    // there is none.
    virtual SpectrumAcquisitionSettings GetAcquisitionSettings() = 0;
    // Only on features added to this file object; EmdFileError otherwise.
    virtual std::unique_ptr<ISpectrumWriter> OpenWriter() = 0;
    virtual std::unique_ptr<ISpectrumReader> OpenReader() = 0;
};

// Appends frames to an image series.
class IImageWriter {
public:
    virtual ~IImageWriter() = default;
    // Copies width x height pixels of the wrapper's format from its buffer
    // during the call, with a copy of the record.  Every frame of a series has
    // the size and format of its first one.
    virtual void WriteImage(const ImageWrapper& image, const MetadataLib::Metadata& metadata) = 0;
};

// The frames of one image series.
class IImageSeriesObject {
public:
    virtual ~IImageSeriesObject() = default;
    // Format, width and height of the frames (UInt8, 0, 0 before the first).
    virtual ImagePixelFormat GetPixelFormat() = 0;
    virtual int GetWidth() = 0;
    virtual int GetHeight() = 0;
    virtual bool HasData() = 0;
    // At least 1 when HasData.
    virtual int GetFrameCount() = 0;
    // Writes frame index's pixels into the wrapper's buffer, which must be of
    // the series' width, height and format (EmdFileError otherwise), and its
    // record into metadata.
    virtual void ReadFrame(const ImageWrapper& image, MetadataLib::Metadata& metadata,
                           int index) = 0;
    // Only on series of features added to this file object.
    virtual std::unique_ptr<IImageWriter> OpenWriter() = 0;
};

// One STEM image series of a spectrum-image feature.
class IImageSeriesProxy {
public:
    virtual ~IImageSeriesProxy() = default;
    virtual std::unique_ptr<IImageSeriesObject> Open() = 0;
    // The detector's name: "HAADF", "DF2", ...
    virtual std::string GetName() = 0;
};

// What a spectrum-image feature holds: the spectrum data and the STEM image
// series, one per detector.
class IContent {
public:
    virtual ~IContent() = default;
    virtual std::unique_ptr<ISpectrumData> OpenSpectrumData() = 0;
    // The series of the detector, made (empty) when there is none yet; on a
    // feature read from the file only an existing series is found.
    virtual std::shared_ptr<IImageSeriesProxy> GetImageSeries(const StemDetector& detector) = 0;
    // Replaces the list's contents with one proxy per series, in the order
    // the series were made.
    virtual void ListImageSeries(std::vector<std::shared_ptr<IImageSeriesProxy>>& series) = 0;
};

enum class FeatureKind {
    SpectrumImage,
    Image,
};

class IFeature {
public:
    virtual ~IFeature() = default;
    virtual FeatureKind GetKind() const = 0;
};

// A spectrum image with its STEM images.
class ISIFeature : public IFeature {
public:
    virtual std::unique_ptr<IContent> OpenContent() = 0;
};

// A plain image (one image series of its own, no detector), for files
// without a spectrum image.
class IImageFeature : public IFeature {
public:
    virtual std::unique_ptr<IImageSeriesObject> OpenImage() = 0;
};

class IEmdFile {
public:
    virtual ~IEmdFile() = default;

    // The features of the file's content, in the order they were added: those
    // read from the file until the first Add, afterwards the new ones.
    // EmdFileError when the file on disk could not be read.
    virtual std::list<IFeature*> GetFeatures() = 0;
    // Adds a spectrum-image feature for writing.  The first Add starts new
    // content, which replaces the file's at Save.
    virtual ISIFeature* AddSIFeature() = 0;
    // Adds a plain image feature for writing.
    virtual IImageFeature* AddImageFeature() = 0;

    // Writes the content to a temporary file beside the target and renames it
    // over the target; returns 0.  Throws EmdFileError on failure, leaving the
    // target as it was.  Without new content and with an existing file it
    // changes nothing.
    virtual int Save() = 0;

    // Writer name and version stored in the file as read (empty for a new file).
    virtual std::string GetStoredWriter() = 0;
    virtual std::string GetStoredVersion() = 0;

    // The pool that work worth several threads runs on (building, compressing
    // and inflating the spectrum stream, sizing its buffers) from now on,
    // until another is given.  Without one (null), all of it runs on the
    // calling thread.
    virtual void UsePool(Imaging::Thread::ThreadPool* pool) = 0;
};

// Opens the EMD file at path for reading when it exists (errors show at
// GetFeatures), else starts an empty one; writer and version name the program
// and are stored with what Save writes.
std::unique_ptr<IEmdFile> CreateEmdFile(const std::u16string& path, const std::string& writer,
                                        const std::string& version);

// True once a failed Save left a file that HDF5 could not close (writes
// refused by the process's file-size limit).  HDF5 closes it again at its
// own shutdown, in the exit handlers, and crashes there: the program must
// then flush its output and end with _exit.
bool SaveLeftFileUnclosed();

}  // namespace Norwel::EmdFileStorage
