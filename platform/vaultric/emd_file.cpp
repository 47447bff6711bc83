// The EMD file object: features read lazily from an HDF5 file, new content
// kept in memory until Save writes it to a temporary file and renames that
// over the target.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <system_error>

#include "imaging/spectrum/spectrum_image_view.h"
#include "imaging/thread/fresh_memory.h"
#include "imaging/thread/thread_pool.h"
#include "metadata/metadata.h"
#include "platform/linux/unique_fd.h"
#include "platform/vaultric/emd_file_storage.h"
#include "platform/vaultric/emd_layout.h"
#include "platform/vaultric/hdf5_layer.h"
#include "platform/vaultric/metadata_json.h"
#include "platform/vaultric/spectrum_streams.h"
#include "platform/vaultric/stream_chunks.h"

namespace Norwel::EmdFileStorage {

namespace {

using namespace Layout;
using Hdf5::Object;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- state

// The frames of one image series, new or as read.
struct SeriesData {
    // One frame as written: its pixels as raw bytes, width × height × the format's byte size, and
    // its metadata record already turned into JSON when the frame was added.
    struct Frame {
        std::vector<unsigned char> pixels;
        std::string metadataJson;
    };
    // Format and size are zero-valued until the first frame sets them; later frames must match
    // them, so they describe every frame in the series.
    ImagePixelFormat format = ImagePixelFormat::UInt8;
    int width = 0;
    int height = 0;
    std::vector<Frame> frames;
};

// A spectrum image kept in memory. It stays unwritten until a writer's Store succeeds, and only
// then do shape, stream and record hold values that belong together.
struct NewSpectrum {
    bool written = false;
    SpectrumShape shape;
    ByteChunks stream;
    std::string metadataJson;
};

// The series data sits behind a unique_ptr so that its address stays fixed when the owning vector
// grows; proxies and series objects keep a raw pointer to it.
struct NewStemSeries {
    StemDetector detector;
    std::unique_ptr<SeriesData> data;
};

// State shared by the file object and everything it hands out: series, spectrum and content
// objects hold a StatePtr. Features hold a raw FileState* and call shared_from_this, which needs
// the state to be owned by a shared_ptr, as make_shared in the factory functions does.
struct FileState : std::enable_shared_from_this<FileState> {
    std::string nativePath;  // UTF-8, for the file system
    std::string label;       // names the file in messages
    std::string writer;
    std::string version;
    // Set only for a file opened from a memory image; Save refuses such a file.
    bool inMemory = false;

    // Null when no file existed at the path or opening failed; in the second case openError holds
    // the failure and GetFeatures rethrows it.
    std::unique_ptr<Hdf5::File> disk;
    std::exception_ptr openError;
    // The writer attributes read from the file's root; they stay empty when nothing was read.
    std::string storedWriter;
    std::string storedVersion;
    // One entry per feature group, in index order, filled by ReadFeatureList and cleared again if
    // reading fails.
    std::vector<std::unique_ptr<IFeature>> diskFeatures;

    // Records that failed to parse, by their dataset's address: series may
    // share one record through hard links, and each would parse it again.
    std::map<haddr_t, std::string> refusedRecords;

    bool fresh = false;  // new content has been started
    // A feature's position in this vector is its number: it names the feature's group at save time
    // and builds the paths shown in messages.
    std::vector<std::unique_ptr<IFeature>> newFeatures;

    // The caller's pool, for work worth its workers; the rest, and all of
    // it until a pool is given, runs on the calling thread.
    Imaging::Thread::ThreadPool* pool = nullptr;
    // Mutable so that the const Pool can return it as a non-const reference.
    mutable Imaging::Thread::SingleThreadedPool serial;
    // Uses the caller's pool only when both the work asks for workers and a pool was given; for
    // example, worthWorkers true with no pool still runs on the serial pool.
    Imaging::Thread::ThreadPool& Pool(bool worthWorkers) const {
        return worthWorkers && pool != nullptr ? *pool : serial;
    }

    // Never returns, so callers use it where they would throw; the message names this file's label
    // and the given object.
    [[noreturn]] void Fail(const std::string& object, const std::string& message) const {
        Hdf5::Fail(label, object, message);
    }
    // Fails for a file that never existed or failed to open, so disk-backed objects report a named
    // error rather than dereferencing null.
    const Hdf5::File& Disk() const {
        if (!disk) Fail("/", "the file is not open");
        return *disk;
    }
};

using StatePtr = std::shared_ptr<FileState>;

// For example, index 3 gives "/" + kFeaturesGroup + "/3", the same group that OpenFeature opens.
std::string FeaturePath(int index) {
    return std::string("/") + kFeaturesGroup + "/" + std::to_string(index);
}

// The group is opened from the root on every call; disk objects keep only indices and paths, never
// open handles.
Object OpenFeature(const FileState& state, int index) {
    return state.Disk().Root().OpenGroup(kFeaturesGroup).OpenGroup(std::to_string(index));
}

// Runs f, turning the model's and the JSON layer's errors into EmdFileErrors
// that name the object.
template <class F>
auto Described(const FileState& state, const std::string& object, F&& f) -> decltype(f()) {
    // EmdFileErrors pass unchanged so the innermost object name is kept. bad_alloc also passes, so
    // a memory shortage is not reported as a fault in the file. Any other std::exception becomes a
    // Fail that names this object.
    try {
        return f();
    } catch (const EmdFileError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        state.Fail(object, e.what());
    }
}

// For records held in memory: these are not cached, because every parse works on a string this
// process wrote itself.
void ParseMetadata(const FileState& state, const std::string& object, const std::string& json,
                   MetadataLib::Metadata& out) {
    Described(state, object, [&] { out = MetadataFromJson(json); });
}

// The record a dataset of the file holds; one that was refused is refused
// again without another parse.
void ParseMetadata(FileState& state, const Object& dataset, MetadataLib::Metadata& out) {
    // Hard-linked datasets share one address, so the address is the key under which a refusal is
    // cached.
    const haddr_t address = dataset.Address();
    const auto refused = state.refusedRecords.find(address);
    // A cached refusal fails with the first parse's message without reading the dataset again.
    if (refused != state.refusedRecords.end()) state.Fail(dataset.Path(), refused->second);
    // The read is bounded by kMaxMetadataJson, so an oversized record is refused before it is
    // parsed.
    const std::string json = dataset.ReadStringDataset(kMaxMetadataJson);
    Described(state, dataset.Path(), [&] {
        try {
            out = MetadataFromJson(json);
        } catch (const MetadataJsonError& e) {
            // Only JSON errors are cached; any other exception from the parse is reported by
            // Described but tried again on the next read.
            state.refusedRecords.emplace(address, e.what());
            throw;
        }
    });
}

// ---------------------------------------------------------------- image series

void CheckWrapperFits(const FileState& state, const std::string& object, const ImageWrapper& image,
                      const SeriesData& series) {
    // Width, height and format must all match exactly, because the copy that follows writes a
    // whole frame's bytes into the buffer.
    if (image.GetWidth() != series.width || image.GetHeight() != series.height ||
        image.GetPixelFormat() != series.format)
        state.Fail(object, "a buffer of " + std::to_string(image.GetWidth()) + " x " +
                               std::to_string(image.GetHeight()) + " " +
                               ImagePixelFormatName(image.GetPixelFormat()) +
                               " pixels cannot take frames of " + std::to_string(series.width) +
                               " x " + std::to_string(series.height) + " " +
                               ImagePixelFormatName(series.format) + " pixels");
    if (image.GetData() == nullptr) state.Fail(object, "the image buffer is null");
}

// A valid index runs from 0 to count − 1, so a series with no frames refuses every index.
void CheckFrameIndex(const FileState& state, const std::string& object, int index, int count) {
    if (index < 0 || index >= count)
        state.Fail(object, "has no frame " + std::to_string(index) + " (it has " +
                               std::to_string(count) + ")");
}

// Appends frames to a series that a feature owns; series_ is not owned here, and the shared state
// only names the file in messages.
class NewImageWriter final : public IImageWriter {
public:
    NewImageWriter(StatePtr state, SeriesData* series, std::string path)
        : state_(std::move(state)), series_(series), path_(std::move(path)) {}

    void WriteImage(const ImageWrapper& image, const MetadataLib::Metadata& metadata) override {
        // The enum is checked as an int, so a value cast in from outside the known formats is
        // refused before its size or name is looked up.
        const int format = static_cast<int>(image.GetPixelFormat());
        if (format < 0 || format > kMaxPixelFormat)
            state_->Fail(path_, "unknown image pixel format " + std::to_string(format));
        if (image.GetWidth() < 1 || image.GetHeight() < 1)
            state_->Fail(path_, "an image of " + std::to_string(image.GetWidth()) + " x " +
                                    std::to_string(image.GetHeight()) + " pixels");
        if (image.GetData() == nullptr) state_->Fail(path_, "the image buffer is null");
        // The first frame fixes the series' shape; each later frame must repeat it exactly.
        if (!series_->frames.empty() &&
            (image.GetWidth() != series_->width || image.GetHeight() != series_->height ||
             image.GetPixelFormat() != series_->format))
            state_->Fail(path_, "a frame of " + std::to_string(image.GetWidth()) + " x " +
                                    std::to_string(image.GetHeight()) + " " +
                                    ImagePixelFormatName(image.GetPixelFormat()) +
                                    " pixels in a series of " + std::to_string(series_->width) +
                                    " x " + std::to_string(series_->height) + " " +
                                    ImagePixelFormatName(series_->format));
        // The count is kept within int range because GetFrameCount and the frame indices are ints.
        if (series_->frames.size() >= std::size_t(std::numeric_limits<int>::max()))
            state_->Fail(path_, "the series is full");
        // Computed in size_t to avoid int overflow; for example, width 4, height 3 and a 2-byte
        // element give 24 bytes, all copied from the buffer.
        const std::size_t bytes = std::size_t(image.GetWidth()) * std::size_t(image.GetHeight()) *
                                  std::size_t(ImagePixelFormatSize(image.GetPixelFormat()));
        SeriesData::Frame frame;
        // The record is converted before anything is copied or changed, so a metadata error leaves
        // the series as it was.
        frame.metadataJson = Described(*state_, path_, [&] { return MetadataToJson(metadata); });
        const auto* pixels = static_cast<const unsigned char*>(image.GetData());
        frame.pixels.assign(pixels, pixels + bytes);
        // Set again on every frame; after the first frame these assignments change nothing,
        // because the check above made the values equal.
        series_->format = image.GetPixelFormat();
        series_->width = image.GetWidth();
        series_->height = image.GetHeight();
        series_->frames.push_back(std::move(frame));
    }

private:
    StatePtr state_;
    SeriesData* series_;
    std::string path_;
};

// A view on a series in memory: each call reads through the pointer, so frames written after the
// object was opened show up in it.
class NewSeriesObject final : public IImageSeriesObject {
public:
    NewSeriesObject(StatePtr state, SeriesData* series, std::string path)
        : state_(std::move(state)), series_(series), path_(std::move(path)) {}

    ImagePixelFormat GetPixelFormat() override { return series_->format; }
    int GetWidth() override { return series_->width; }
    int GetHeight() override { return series_->height; }
    bool HasData() override { return !series_->frames.empty(); }
    int GetFrameCount() override { return int(series_->frames.size()); }

    void ReadFrame(const ImageWrapper& image, MetadataLib::Metadata& metadata, int index) override {
        CheckFrameIndex(*state_, path_, index, GetFrameCount());
        CheckWrapperFits(*state_, path_, image, *series_);
        // The index has been range-checked above, so the size_t cast cannot wrap.
        const SeriesData::Frame& frame = series_->frames[std::size_t(index)];
        MetadataLib::Metadata record;
        // The record is parsed before the pixels are copied, and metadata is assigned last, so a
        // bad record leaves neither the buffer nor the caller's metadata changed.
        ParseMetadata(*state_, path_, frame.metadataJson, record);
        // The frame's byte count equals the buffer's size, because CheckWrapperFits matched width,
        // height and format.
        std::memcpy(image.GetData(), frame.pixels.data(), frame.pixels.size());
        metadata = std::move(record);
    }

    std::unique_ptr<IImageWriter> OpenWriter() override {
        return std::make_unique<NewImageWriter>(state_, series_, path_);
    }

private:
    StatePtr state_;
    SeriesData* series_;
    std::string path_;
};

// A series as the file holds it, checked when opened: attributes, frame
// datasets (shape, type, storage within the file), frame records present.
class DiskSeriesObject final : public IImageSeriesObject {
public:
    // Every attribute is range-checked as it is read, and the attributes must agree with one
    // another before any frame is looked at.
    DiskSeriesObject(StatePtr state, const Object& group)
        : state_(std::move(state)), path_(group.Path()) {
        const std::int64_t format =
            group.ReadIntAttribute(kPixelFormatAttribute, 0, kMaxPixelFormat);
        constexpr std::int64_t kMaxInt = std::numeric_limits<int>::max();
        const std::int64_t width = group.ReadIntAttribute(kWidthAttribute, 0, kMaxInt);
        const std::int64_t height = group.ReadIntAttribute(kHeightAttribute, 0, kMaxInt);
        const std::int64_t frames = group.ReadIntAttribute(kFrameCountAttribute, 0, kMaxInt);
        // The attribute may only be 0 or 1, so any other value fails in the read rather than being
        // taken as true.
        const bool hasData = group.ReadIntAttribute(kHasDataAttribute, 0, 1) == 1;
        if (hasData && frames == 0) group.Fail("says it has data but holds 0 frames");
        if (!hasData && frames != 0)
            group.Fail("says it has no data but holds " + std::to_string(frames) + " frames");
        if (hasData && (width == 0 || height == 0))
            group.Fail("holds frames of " + std::to_string(width) + " x " + std::to_string(height) +
                       " pixels");
        // Callers size buffers by these before they look at the frames.
        if (!hasData && (width != 0 || height != 0))
            group.Fail("holds no frames but gives them " + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels");
        // The casts are safe because each value was read within the range its type takes.
        format_ = static_cast<ImagePixelFormat>(format);
        width_ = int(width);
        height_ = int(height);
        frameCount_ = int(frames);

        const Object framesGroup = group.OpenGroup(kFramesGroup);
        const Object recordsGroup = group.OpenGroup(kFrameMetadataGroup);
        // Member counts must equal frameCount, so both extra members and missing ones are refused;
        // the loop below then checks that the names are 0 to frameCount − 1.
        if (framesGroup.LinkCount() != std::uint64_t(frames))
            framesGroup.Fail("holds " + std::to_string(framesGroup.LinkCount()) +
                             " members where frameCount is " + std::to_string(frames));
        if (recordsGroup.LinkCount() != std::uint64_t(frames))
            recordsGroup.Fail("holds " + std::to_string(recordsGroup.LinkCount()) +
                              " members where frameCount is " + std::to_string(frames));
        // Each frame's dataset is checked in full here, but its record is only checked to exist;
        // records are parsed when a frame is read.
        for (int i = 0; i < frameCount_; ++i) {
            const Object frame = framesGroup.OpenDataset(std::to_string(i));
            CheckFrame(frame);
            if (!recordsGroup.HasChild(std::to_string(i)))
                recordsGroup.Fail("has no record of frame " + std::to_string(i));
        }
    }

    ImagePixelFormat GetPixelFormat() override { return format_; }
    int GetWidth() override { return width_; }
    int GetHeight() override { return height_; }
    bool HasData() override { return frameCount_ > 0; }
    int GetFrameCount() override { return frameCount_; }

    // The object keeps no handles: each read reopens the group by its path and checks the frame
    // again before reading it.
    void ReadFrame(const ImageWrapper& image, MetadataLib::Metadata& metadata, int index) override {
        CheckFrameIndex(*state_, path_, index, frameCount_);
        // A SeriesData with no frames, used only to carry the shape for CheckWrapperFits.
        SeriesData shape;
        shape.format = format_;
        shape.width = width_;
        shape.height = height_;
        CheckWrapperFits(*state_, path_, image, shape);
        const Object group = OpenGroupAgain();
        const Object frame = group.OpenGroup(kFramesGroup).OpenDataset(std::to_string(index));
        CheckFrame(frame);
        const Object recordDataset =
            group.OpenGroup(kFrameMetadataGroup).OpenDataset(std::to_string(index));
        MetadataLib::Metadata record;
        ParseMetadata(*state_, recordDataset, record);
        Hdf5::QuietErrors quiet;
        Hdf5::Handle memoryType = PixelMemoryType(format_);
        // If the memory type could not be made, the failure is reported as that HDF5 call's.
        if (!memoryType.Valid()) frame.FailCall("H5Tcopy");
        // The pixels are read only after the record has parsed, and metadata is assigned last, so
        // a failing record leaves the caller's buffer and metadata unchanged.
        frame.Read(memoryType.Get(), image.GetData());
        metadata = std::move(record);
    }

    std::unique_ptr<IImageWriter> OpenWriter() override {
        // Always fails: series read from disk take no new frames.
        state_->Fail(path_, "belongs to the file as it was read; add a feature to write images");
    }

private:
    // Walks path_ from the root, one group per component; for example, "/a/b" opens "a" and then
    // "b". The walk starts at 1 to skip the leading '/'.
    Object OpenGroupAgain() const {
        Object object = state_->Disk().Root();
        std::size_t at = 1;
        while (at < path_.size()) {
            const std::size_t next = path_.find('/', at);
            const std::string name =
                path_.substr(at, next == std::string::npos ? std::string::npos : next - at);
            object = object.OpenGroup(name);
            if (next == std::string::npos) break;
            at = next + 1;
        }
        return object;
    }

    // HDF5 gives the dimensions slowest first, so a frame must be exactly [height, width].
    void CheckFrame(const Object& frame) const {
        const Hdf5::DatasetInfo info = frame.Inspect();
        if (info.dims.size() != 2 || info.dims[0] != hsize_t(height_) ||
            info.dims[1] != hsize_t(width_)) {
            std::string shape;
            // Builds the message's shape, for example "2 x 3 x 4" for a 3-D dataset.
            for (hsize_t d : info.dims) shape += (shape.empty() ? "" : " x ") + std::to_string(d);
            frame.Fail("has the shape [" + shape + "] where the series gives [" +
                       std::to_string(height_) + " x " + std::to_string(width_) + "]");
        }
        Hdf5::QuietErrors quiet;
        Hdf5::Handle type(frame.Check(H5Dget_type(frame.Id()), "H5Dget_type"), H5Tclose);
        if (!PixelTypeMatches(format_, type.Get()))
            frame.Fail(std::string("does not hold ") + ImagePixelFormatName(format_) + " pixels");
        frame.CheckStoredWhole(info);
    }

    StatePtr state_;
    std::string path_;
    ImagePixelFormat format_ = ImagePixelFormat::UInt8;
    int width_ = 0;
    int height_ = 0;
    int frameCount_ = 0;
};

// Each Open gives a new object over the same SeriesData, so all the objects opened from one proxy
// see the same frames.
class NewSeriesProxy final : public IImageSeriesProxy {
public:
    NewSeriesProxy(StatePtr state, SeriesData* series, std::string name, std::string path)
        : state_(std::move(state)), series_(series), name_(std::move(name)),
          path_(std::move(path)) {}
    std::unique_ptr<IImageSeriesObject> Open() override {
        return std::make_unique<NewSeriesObject>(state_, series_, path_);
    }
    std::string GetName() override { return name_; }

private:
    StatePtr state_;
    SeriesData* series_;
    std::string name_;
    std::string path_;
};

// Keeps only the feature index and the series name; each Open reopens the group and checks the
// whole series again.
class DiskSeriesProxy final : public IImageSeriesProxy {
public:
    DiskSeriesProxy(StatePtr state, int feature, std::string name)
        : state_(std::move(state)), feature_(feature), name_(std::move(name)) {}
    std::unique_ptr<IImageSeriesObject> Open() override {
        const Object group =
            OpenFeature(*state_, feature_).OpenGroup(kStemImagesGroup).OpenGroup(name_);
        return std::make_unique<DiskSeriesObject>(state_, group);
    }
    std::string GetName() override { return name_; }

private:
    StatePtr state_;
    int feature_;
    std::string name_;
};

// ---------------------------------------------------------------- spectrum data

SpectrumAcquisitionSettings SettingsOf(const SpectrumShape& shape) {
    // Gives a raster scan of the stored width and height; no spectrum info is set, so that part of
    // the settings stays at its default.
    SpectrumAcquisitionSettings settings;
    settings.SetBinCount(shape.binCount);
    settings.SetEncoding(shape.encoding);
    settings.SetScanDefinition(std::make_unique<RasterScanDefinition>(shape.width, shape.height));
    return settings;
}

// Settings must be given before Write; each Write replaces the spectrum's whole content, so the
// last successful Write is the one that is saved.
class NewSpectrumWriter final : public ISpectrumWriter {
public:
    NewSpectrumWriter(StatePtr state, NewSpectrum* spectrum, std::string path)
        : state_(std::move(state)), spectrum_(spectrum), path_(std::move(path)) {}

    void SetAcquisitionSettings(const SpectrumAcquisitionSettings& settings) override {
        settings_ = settings;
    }

    void Write(const std::vector<char>& values, const MetadataLib::Metadata& metadata) override {
        // Both overloads go through Store, which checks the size against the settings.
        Store(values.data(), values.size(), metadata);
    }
    void Write(const SpectrumValues& values, const MetadataLib::Metadata& metadata) override {
        Store(values.data(), values.size(), metadata);
    }

private:
    void Store(const char* values, std::size_t size, const MetadataLib::Metadata& metadata) {
        // settings_ is empty until SetAcquisitionSettings has been called, so a Write with no
        // settings fails here.
        if (!settings_) state_->Fail(path_, "Write before SetAcquisitionSettings");
        // The shape is checked here, and its errors are reported against this spectrum's path.
        const SpectrumShape shape =
            Described(*state_, path_, [&] { return CheckedShape(*settings_); });
        // The byte count must equal RawByteCount exactly, so any short or padded buffer is
        // refused.
        if (size != shape.RawByteCount())
            state_->Fail(path_, std::to_string(size) + " bytes of spectrum values where " +
                                    std::to_string(shape.width) + " x " +
                                    std::to_string(shape.height) + " pixels of " +
                                    std::to_string(shape.binCount) + " " +
                                    SpectrumEncodingName(shape.encoding) + " bins need " +
                                    std::to_string(shape.RawByteCount()));
        std::string json = Described(*state_, path_, [&] { return MetadataToJson(metadata); });
        // The settings' own spectrum info is used when present; otherwise the calibration is taken
        // from the metadata for the given bin count.
        const Imaging::Spectrum::spectrum_info info =
            settings_->GetSpectrumInfo() ? *settings_->GetSpectrumInfo()
                                         : CalibrationFromMetadata(metadata, shape.binCount);
        // The stream is built into a local first, so a failure partway leaves the stored spectrum
        // as it was.
        ByteChunks stream;
        Described(*state_, path_, [&] {
            BuildSpectrumStream(
                values, shape, info, stream,
                state_->Pool(Imaging::Thread::FreshBuffers::OnEveryCore(shape.RawByteCount())));
        });
        spectrum_->shape = shape;
        spectrum_->stream = std::move(stream);
        spectrum_->metadataJson = std::move(json);
        // Set last, after everything else has been stored, so that written always means all four
        // fields belong together.
        spectrum_->written = true;
    }

    StatePtr state_;
    NewSpectrum* spectrum_;
    std::string path_;
    std::optional<SpectrumAcquisitionSettings> settings_;
};

// Hands back the built stream, not the raw values given to Write, together with the parsed record.
class NewSpectrumReader final : public ISpectrumReader {
public:
    NewSpectrumReader(StatePtr state, NewSpectrum* spectrum, std::string path)
        : state_(std::move(state)), spectrum_(spectrum), path_(std::move(path)) {}
    void Read(std::vector<char>& stream, MetadataLib::Metadata& metadata) override {
        // A spectrum that was never written has no stream or record to give.
        if (!spectrum_->written) state_->Fail(path_, "no spectrum data has been written");
        MetadataLib::Metadata record;
        ParseMetadata(*state_, path_, spectrum_->metadataJson, record);
        // Copies the stream, so the caller's vector can be changed without touching what Save will
        // write.
        spectrum_->stream.CopyTo(stream, state_->Pool(true));
        metadata = std::move(record);
    }

private:
    StatePtr state_;
    NewSpectrum* spectrum_;
    std::string path_;
};

class NewSpectrumData final : public ISpectrumData {
public:
    NewSpectrumData(StatePtr state, NewSpectrum* spectrum, std::string path)
        : state_(std::move(state)), spectrum_(spectrum), path_(std::move(path)) {}
    // Reports only whether a Write has succeeded so far.
    bool HasData() override { return spectrum_->written; }
    SpectrumAcquisitionSettings GetAcquisitionSettings() override {
        // Settings exist only once a Write has fixed the shape.
        if (!spectrum_->written) state_->Fail(path_, "no spectrum data has been written");
        return SettingsOf(spectrum_->shape);
    }
    std::unique_ptr<ISpectrumWriter> OpenWriter() override {
        return std::make_unique<NewSpectrumWriter>(state_, spectrum_, path_);
    }
    std::unique_ptr<ISpectrumReader> OpenReader() override {
        return std::make_unique<NewSpectrumReader>(state_, spectrum_, path_);
    }

private:
    StatePtr state_;
    NewSpectrum* spectrum_;
    std::string path_;
};

// The stream dataset's attributes, checked.
SpectrumShape ReadShape(const FileState& state, const Object& dataset) {
    // Bin count runs from 1 to kMaxBinCount, encoding from 0 to 4, and raster sides from 1 to
    // kMaxScanExtent. CheckShape then checks the shape as a whole, and its errors are named by the
    // dataset's path.
    SpectrumShape shape;
    shape.binCount =
        int(dataset.ReadIntAttribute(kBinCountAttribute, 1, Imaging::Spectrum::kMaxBinCount));
    shape.encoding =
        static_cast<SpectrumEncoding>(dataset.ReadIntAttribute(kEncodingAttribute, 0, 4));
    shape.width =
        int(dataset.ReadIntAttribute(kRasterWidthAttribute, 1, Imaging::Spectrum::kMaxScanExtent));
    shape.height =
        int(dataset.ReadIntAttribute(kRasterHeightAttribute, 1, Imaging::Spectrum::kMaxScanExtent));
    Described(state, dataset.Path(), [&] { CheckShape(shape); });
    return shape;
}

// The stream's chunks as the file's index gives them, each checked against
// the dataset's attributes and the file's size before anything is allocated
// for them; none for a stream stored whole (files written before the stream
// was compressed), which is checked as any contiguous dataset.
std::vector<Hdf5::ChunkInfo> CheckedStreamChunks(const Object& dataset,
                                                 const Hdf5::DatasetInfo& info,
                                                 const SpectrumShape& shape) {
    // A contiguous stream gives no chunk list; the reader then reads it in one piece.
    if (info.layout != H5D_CHUNKED) {
        dataset.CheckStoredWhole(info);
        return {};
    }
    if (info.externalFiles != 0) dataset.Fail("keeps its data in other files");
    // Exactly one filter, deflate, is accepted, so ReadStreamChunks can inflate raw chunks itself.
    if (info.filters != 1 || info.firstFilter != H5Z_FILTER_DEFLATE)
        dataset.Fail("is stored through " + std::to_string(info.filters) +
                     " filters; the stream is read through the deflate filter alone");
    // The attribute must agree with the dataset's actual one-dimensional chunk size, and it is
    // bounded so that no allocation derived from it runs past kMaxStreamChunkBytes.
    const std::uint64_t chunk = std::uint64_t(
        dataset.ReadIntAttribute(kChunkSizeAttribute, 1, std::int64_t(kMaxStreamChunkBytes)));
    if (info.chunkDims.size() != 1 || info.chunkDims[0] != chunk)
        dataset.Fail("is stored in chunks of " +
                     (info.chunkDims.size() == 1 ? std::to_string(info.chunkDims[0]) : "other") +
                     " bytes where its attribute \"chunkSize\" gives " + std::to_string(chunk));
    // The caller has already checked that the dataset is 1-D.
    const std::uint64_t size = info.dims[0];
    const std::uint64_t most = MaxStreamBytes(shape);
    if (size == 0 || size > most)
        dataset.Fail("claims a stream of " + std::to_string(size) + " bytes where " +
                     std::to_string(shape.width) + " x " + std::to_string(shape.height) +
                     " pixels of " + std::to_string(shape.binCount) + " " +
                     SpectrumEncodingName(shape.encoding) + " bins need at most " +
                     std::to_string(most));
    // Rounds up, so a partial last chunk counts; for example, 10 bytes in 4-byte chunks give 3
    // chunks.
    const std::uint64_t count = (size + chunk - 1) / chunk;
    if (count > kMaxStreamChunks)
        dataset.Fail("claims a stream of " + std::to_string(size) + " bytes in " +
                     std::to_string(count) + " chunks of " + std::to_string(chunk) +
                     ", more than the " + std::to_string(kMaxStreamChunks) + " chunks read");
    const hsize_t stored = dataset.ChunkCount();
    if (stored != count)
        dataset.Fail("holds " + std::to_string(stored) + " chunks where a stream of " +
                     std::to_string(size) + " bytes in chunks of " + std::to_string(chunk) +
                     " needs " + std::to_string(count));
    const std::uint64_t fileSize = dataset.GetFile().Size();
    const std::uint64_t bound = DeflatedChunkBound(std::size_t(chunk));
    // The smallest size a chunk may compress to, ceil(chunk / kMaxDeflateRatio); for example, a
    // 1000-byte chunk with a ratio of 100 may hold no fewer than 10 bytes.
    const std::uint64_t least = (chunk + kMaxDeflateRatio - 1) / kMaxDeflateRatio;
    std::vector<Hdf5::ChunkInfo> chunks;
    chunks.reserve(std::size_t(count));
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const Hdf5::ChunkInfo one = dataset.GetChunkInfo(i);
        const std::string name = "chunk " + std::to_string(i) + " of " + std::to_string(count);
        // Chunk i must begin at stream byte i × chunk, so the chunks come in order with none
        // missing or repeated.
        if (one.offset != i * chunk)
            dataset.Fail(name + " starts at stream byte " + std::to_string(one.offset) +
                         " instead of " + std::to_string(i * chunk));
        // In HDF5's filter mask a set bit marks a skipped filter, so any nonzero mask means the
        // chunk was not deflated.
        if (one.filterMask != 0) dataset.Fail(name + " is stored without its deflate filter");
        if (one.size < least || one.size > bound)
            dataset.Fail(name + " holds " + std::to_string(one.size) +
                         " compressed bytes; a chunk of " + std::to_string(chunk) +
                         " bytes compresses to " + std::to_string(least) + " to " +
                         std::to_string(bound));
        // Compared as size > fileSize − address rather than address + size > fileSize, so that no
        // sum can overflow; the address check before it keeps the subtraction from wrapping.
        if (one.address == HADDR_UNDEF || one.address > fileSize ||
            one.size > fileSize - one.address)
            dataset.Fail(name + " lies at bytes " + std::to_string(one.address) + " to " +
                         std::to_string(one.address + one.size) + ", beyond the end of the file (" +
                         std::to_string(fileSize) + " bytes)");
        total += one.size;
        chunks.push_back(one);
    }
    // The total becomes the size of the compressed buffer allocated by ReadStreamChunks, so it is
    // bounded by the file's size.
    if (total > fileSize)
        dataset.Fail("its chunks hold " + std::to_string(total) + " bytes, more than the file's " +
                     std::to_string(fileSize));
    return chunks;
}

// The checked chunks read one after another (HDF5 is called from one thread)
// and inflated on every core in waves (kFirstStreamWaveBytes): when the
// stream claims more than kMaxUncheckedStreamRatio times its compressed
// bytes, its first chunks are checked into scratch space before the stream's
// capacity is reserved (whole, as address space only); then each wave's part of the
// stream, as large as what has been checked, is faulted in, sized, inflated
// and checked before the next wave's is.  So chunks claiming more than they
// hold cost a wave, not the claim.  The compressed buffer is only read into.
void ReadStreamChunks(const FileState& state, const Object& dataset, const Hdf5::DatasetInfo& info,
                      const std::vector<Hdf5::ChunkInfo>& chunks, std::vector<char>& out) {
    // The stream's size and chunk size have both been checked by CheckedStreamChunks, which this
    // function needs to run first.
    const std::uint64_t size = info.dims[0];
    const std::size_t chunk = std::size_t(info.chunkDims[0]);
    std::uint64_t total = 0;
    for (const Hdf5::ChunkInfo& one : chunks) total += one.size;
    // Left uninitialised, because ReadRawChunk fills every byte: the chunks are packed back to
    // back and their sizes sum to total.
    const auto deflated = std::make_unique_for_overwrite<unsigned char[]>(std::size_t(total));
    Imaging::Thread::FreshBuffers::AdvisePages(deflated.get(), std::size_t(total));
    std::vector<StoredChunk> stored;
    stored.reserve(chunks.size());
    // at advances by each chunk's size, so each stored entry points at its own chunk inside the
    // one buffer.
    std::size_t at = 0;
    for (const Hdf5::ChunkInfo& one : chunks) {
        dataset.ReadRawChunk(one, deflated.get() + at);
        stored.push_back({deflated.get() + at, std::size_t(one.size)});
        at += std::size_t(one.size);
    }
    Imaging::Thread::ThreadPool* const pool =
        &state.Pool(Imaging::Thread::FreshBuffers::PartsOnEveryCore(chunks.size()));
    // The first wave covers kFirstStreamWaveBytes of chunks, at least one and at most all of them;
    // for example, with 100 chunks and room for 8, waveEnd starts at 8.
    std::size_t waveEnd =
        std::min(chunks.size(), std::max<std::size_t>(1, kFirstStreamWaveBytes / chunk));
    // The library's Huffman codes take a bit a byte at least: a stream that
    // claims more over its compressed bytes is checked first.
    if (waveEnd < chunks.size() && size > kMaxUncheckedStreamRatio * total) {
        Described(state, dataset.Path(),
                  [&] { CheckChunks(stored, 0, waveEnd, chunk, size, *pool); });
        // The checked chunks and as many more make the first wave sized.
        waveEnd = std::min(chunks.size(), 2 * waveEnd);
    }
    try {
        // Reserves the full claimed size up front; a failure to reserve becomes a named error
        // rather than a bad_alloc.
        Imaging::Thread::FreshBuffers::Reserve(out, std::size_t(size));
    } catch (const std::bad_alloc&) {
        dataset.Fail("claims a stream of " + std::to_string(size) +
                     " bytes, more than the system can reserve");
    }
    // Waves double until the last chunk: with 100 chunks starting at 8, they cover chunks 0–8,
    // 8–16, 16–32, 32–64 and 64–100.
    for (std::size_t first = 0;;) {
        // The wave's pages faulted in, a large wave's on the pool's workers.
        const std::size_t from = out.size();
        // The last wave is capped at the stream's size, since the final chunk may be partial.
        const std::size_t to =
            std::size_t(std::min<std::uint64_t>(size, std::uint64_t(waveEnd) * chunk));
        Imaging::Thread::FreshBuffers(*pool).Touch(out.data() + from, to - from);
        // The vector grows only after its new pages are touched, and only to the end of this wave.
        out.resize(to);
        Described(state, dataset.Path(),
                  [&] { InflateChunks(stored, first, waveEnd, chunk, out.data(), size, *pool); });
        // Stops after the wave that ends at the last chunk.
        if (waveEnd == chunks.size()) break;
        first = waveEnd;
        waveEnd = std::min(chunks.size(), 2 * waveEnd);
    }
}

class DiskSpectrumReader final : public ISpectrumReader {
public:
    DiskSpectrumReader(StatePtr state, int feature) : state_(std::move(state)), feature_(feature) {}

    // Checks shape, layout and chunks, then parses the record, all before any stream bytes are
    // allocated or read.
    void Read(std::vector<char>& stream, MetadataLib::Metadata& metadata) override {
        const Object group = OpenFeature(*state_, feature_);
        const Object dataset = group.OpenDataset(kSpectrumDataset);
        const SpectrumShape shape = ReadShape(*state_, dataset);
        const Hdf5::DatasetInfo info = dataset.Inspect();
        // The stream must be a 1-D dataset of single-byte integers, read as unsigned char.
        if (info.dims.size() != 1 || info.typeClass != H5T_INTEGER || info.typeSize != 1)
            dataset.Fail("is not a 1-D dataset of bytes");
        const std::vector<Hdf5::ChunkInfo> chunks = CheckedStreamChunks(dataset, info, shape);

        const Object recordDataset = group.OpenDataset(kMetadataDataset);
        MetadataLib::Metadata record;
        ParseMetadata(*state_, recordDataset, record);

        std::vector<char> bytes;
        if (info.layout == H5D_CHUNKED) {
            ReadStreamChunks(*state_, dataset, info, chunks, bytes);
        } else {
            // A contiguous stream is sized and read whole, because it has no chunks to take in
            // waves.
            Imaging::Thread::FreshBuffers(state_->Pool(true))
                .Size(bytes, std::size_t(info.dims[0]));
            dataset.Read(H5T_NATIVE_UCHAR, bytes.data());
        }
        // The stream is swapped in only after it passes the check, and metadata is assigned last,
        // so a failure leaves both of the caller's values unchanged.
        Described(*state_, dataset.Path(), [&] { CheckSpectrumStream(bytes, shape); });
        stream.swap(bytes);
        metadata = std::move(record);
    }

private:
    StatePtr state_;
    int feature_;
};

class DiskSpectrumData final : public ISpectrumData {
public:
    DiskSpectrumData(StatePtr state, int feature) : state_(std::move(state)), feature_(feature) {}

    // Checks only that the dataset exists; its attributes are checked when settings or data are
    // read.
    bool HasData() override { return OpenFeature(*state_, feature_).HasChild(kSpectrumDataset); }
    SpectrumAcquisitionSettings GetAcquisitionSettings() override {
        const Object dataset = OpenFeature(*state_, feature_).OpenDataset(kSpectrumDataset);
        return SettingsOf(ReadShape(*state_, dataset));
    }
    std::unique_ptr<ISpectrumWriter> OpenWriter() override {
        // Always fails: spectra read from disk cannot be rewritten in place.
        state_->Fail(FeaturePath(feature_),
                     "belongs to the file as it was read; add a feature to write a spectrum image");
    }
    std::unique_ptr<ISpectrumReader> OpenReader() override {
        return std::make_unique<DiskSpectrumReader>(state_, feature_);
    }

private:
    StatePtr state_;
    int feature_;
};

// ---------------------------------------------------------------- contents

struct NewContentData {
    // Everything a spectrum-image feature holds until Save: one spectrum and its STEM series, in
    // the order they were first asked for.
    NewSpectrum spectrum;
    std::vector<NewStemSeries> series;
};

// The path of one series inside a spectrum-image feature, used in messages and in the order
// WriteContent stores it.
std::string SeriesPath(int feature, const std::string& name) {
    return FeaturePath(feature) + "/" + kStemImagesGroup + "/" + name;
}

class NewContent final : public IContent {
public:
    NewContent(StatePtr state, NewContentData* data, int feature)
        : state_(std::move(state)), data_(data), feature_(feature) {}

    std::unique_ptr<ISpectrumData> OpenSpectrumData() override {
        return std::make_unique<NewSpectrumData>(state_, &data_->spectrum,
                                                 FeaturePath(feature_) + "/" + kSpectrumDataset);
    }

    // Finds a series by detector equality; otherwise it adds an empty one, which Save writes with
    // hasData 0 even if no frames are written to it.
    std::shared_ptr<IImageSeriesProxy> GetImageSeries(const StemDetector& detector) override {
        for (NewStemSeries& series : data_->series)
            if (series.detector == detector) return Proxy(series);
        // push_back may move the vector's elements, but each SeriesData stays put behind its
        // unique_ptr, so earlier proxies remain valid.
        data_->series.push_back({detector, std::make_unique<SeriesData>()});
        return Proxy(data_->series.back());
    }

    void ListImageSeries(std::vector<std::shared_ptr<IImageSeriesProxy>>& series) override {
        // The caller's vector is cleared first, then filled in the order the series were added.
        series.clear();
        for (NewStemSeries& one : data_->series) series.push_back(Proxy(one));
    }

private:
    std::shared_ptr<IImageSeriesProxy> Proxy(NewStemSeries& series) {
        const std::string name = series.detector.GetName();
        // Each call gives a new proxy over the same SeriesData.
        return std::make_shared<NewSeriesProxy>(state_, series.data.get(), name,
                                                SeriesPath(feature_, name));
    }

    StatePtr state_;
    NewContentData* data_;
    int feature_;
};

class DiskContent final : public IContent {
public:
    DiskContent(StatePtr state, int feature) : state_(std::move(state)), feature_(feature) {}

    std::unique_ptr<ISpectrumData> OpenSpectrumData() override {
        return std::make_unique<DiskSpectrumData>(state_, feature_);
    }

    // Lists all the series (so every name is checked) and matches by detector name; it never adds
    // a series.
    std::shared_ptr<IImageSeriesProxy> GetImageSeries(const StemDetector& detector) override {
        std::vector<std::shared_ptr<IImageSeriesProxy>> all;
        ListImageSeries(all);
        for (auto& series : all)
            if (series->GetName() == detector.GetName()) return series;
        state_->Fail(FeaturePath(feature_) + "/" + kStemImagesGroup,
                     std::string("has no series of ") + detector.GetName() +
                         ", and the file as read takes none; add a feature to write images");
    }

    void ListImageSeries(std::vector<std::shared_ptr<IImageSeriesProxy>>& series) override {
        // Every stored name must parse as a detector, and no stored series may sit under two
        // names.
        const Object group = OpenFeature(*state_, feature_).OpenGroup(kStemImagesGroup);
        std::vector<std::shared_ptr<IImageSeriesProxy>> found;
        // One stored series linked under several detectors would be read and
        // written out once per link.
        std::map<haddr_t, std::string> stored;
        for (const std::string& name : group.LinkNamesInCreationOrder()) {
            if (!StemDetector::FromName(name))
                group.Fail("holds \"" + name + "\", which names no STEM detector");
            // Keys by the member's address, so two links to one object are caught; for example,
            // links "A" and "B" to the same group fail naming both.
            const auto [first, fresh] = stored.emplace(group.MemberAddress(name), name);
            if (!fresh)
                group.Fail("holds \"" + name + "\" and \"" + first->second +
                           "\" as links to one stored series; each series is stored once");
            found.push_back(std::make_shared<DiskSeriesProxy>(state_, feature_, name));
        }
        // Swapped in only at the end, so a failure leaves the caller's list unchanged.
        series.swap(found);
    }

private:
    StatePtr state_;
    int feature_;
};

// ---------------------------------------------------------------- features

class NewSIFeature final : public ISIFeature {
public:
    // Owns its content; the raw state pointer is turned into a StatePtr for each content object it
    // hands out.
    NewSIFeature(FileState* state, int index) : state_(state), index_(index) {}
    FeatureKind GetKind() const override { return FeatureKind::SpectrumImage; }
    std::unique_ptr<IContent> OpenContent() override {
        return std::make_unique<NewContent>(state_->shared_from_this(), &data_, index_);
    }
    // Read by WriteContent to store this feature.
    const NewContentData& Data() const { return data_; }

private:
    FileState* state_;
    int index_;
    NewContentData data_;
};

class NewImageFeature final : public IImageFeature {
public:
    NewImageFeature(FileState* state, int index) : state_(state), index_(index) {}
    FeatureKind GetKind() const override { return FeatureKind::Image; }
    // An image feature's series is stored directly in the feature's group, so its path is the
    // feature's own path.
    std::unique_ptr<IImageSeriesObject> OpenImage() override {
        return std::make_unique<NewSeriesObject>(state_->shared_from_this(), &series_,
                                                 FeaturePath(index_));
    }
    const SeriesData& Series() const { return series_; }

private:
    FileState* state_;
    int index_;
    SeriesData series_;
};

class DiskSIFeature final : public ISIFeature {
public:
    DiskSIFeature(FileState* state, int index) : state_(state), index_(index) {}
    FeatureKind GetKind() const override { return FeatureKind::SpectrumImage; }
    std::unique_ptr<IContent> OpenContent() override {
        return std::make_unique<DiskContent>(state_->shared_from_this(), index_);
    }

private:
    FileState* state_;
    int index_;
};

class DiskImageFeature final : public IImageFeature {
public:
    DiskImageFeature(FileState* state, int index) : state_(state), index_(index) {}
    FeatureKind GetKind() const override { return FeatureKind::Image; }
    std::unique_ptr<IImageSeriesObject> OpenImage() override {
        // The feature group itself is the series group, as WriteContent stores it.
        return std::make_unique<DiskSeriesObject>(state_->shared_from_this(),
                                                  OpenFeature(*state_, index_));
    }

private:
    FileState* state_;
    int index_;
};

// ---------------------------------------------------------------- reading

void ReadFeatureList(FileState& state) {
    // The format name and version are checked before anything else is read, so a foreign file
    // fails on its root.
    const Object root = state.Disk().Root();
    if (!root.HasAttribute(kFormatAttribute))
        root.Fail("is not an EMD file: it has no attribute \"format\"");
    const std::string format = root.ReadStringAttribute(kFormatAttribute);
    if (format != kFormatName)
        root.Fail("is not an EMD file of this library: its format is \"" + format + "\"");
    // Read over the full int64 range and compared here, so a newer file and an out-of-range one
    // each get their own message.
    const std::int64_t version =
        root.ReadIntAttribute(kFormatVersionAttribute, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max());
    if (version > kFormatVersion)
        root.Fail("was written by a newer version (" + std::to_string(version) +
                  ") of this program");
    if (version < kOldestFormatVersion)
        root.Fail("attribute \"" + std::string(kFormatVersionAttribute) + "\" is " +
                  std::to_string(version) + ", outside " + std::to_string(kOldestFormatVersion) +
                  " to " + std::to_string(kFormatVersion));
    state.storedWriter = root.ReadStringAttribute(kWriterAttribute);
    state.storedVersion = root.ReadStringAttribute(kWriterVersionAttribute);
    const Object features = root.OpenGroup(kFeaturesGroup);
    const std::uint64_t links = features.LinkCount();
    // The count is read within 0 to the number of links, then must equal it exactly.
    const std::int64_t count = features.ReadIntAttribute(kCountAttribute, 0, std::int64_t(links));
    if (std::uint64_t(count) != links)
        features.Fail("holds " + std::to_string(links) + " members where its count is " +
                      std::to_string(count));
    // Features are the groups "0" to count − 1; the kind attribute picks the class, and any other
    // kind fails.
    for (int i = 0; i < int(count); ++i) {
        const Object feature = features.OpenGroup(std::to_string(i));
        const std::string kind = feature.ReadStringAttribute(kKindAttribute);
        if (kind == kSpectrumImageKind)
            state.diskFeatures.push_back(std::make_unique<DiskSIFeature>(&state, i));
        else if (kind == kImageKind)
            state.diskFeatures.push_back(std::make_unique<DiskImageFeature>(&state, i));
        else
            feature.Fail("is a feature of the unknown kind \"" + kind + "\"");
    }
}

// Any failure is stored rather than thrown, and the partly read state is dropped, so the object is
// still made; GetFeatures rethrows the stored error.
void OpenForReading(FileState& state, const std::function<std::unique_ptr<Hdf5::File>()>& open) {
    try {
        state.disk = open();
        ReadFeatureList(state);
    } catch (...) {
        state.openError = std::current_exception();
        state.diskFeatures.clear();
        state.disk.reset();
    }
}

// ---------------------------------------------------------------- writing

void WriteSeries(const Object& group, const SeriesData& series) {
    Hdf5::QuietErrors quiet;
    group.WriteIntAttribute(kPixelFormatAttribute, static_cast<int>(series.format));
    group.WriteIntAttribute(kWidthAttribute, series.width);
    group.WriteIntAttribute(kHeightAttribute, series.height);
    group.WriteIntAttribute(kFrameCountAttribute, std::int64_t(series.frames.size()));
    // Written so that DiskSeriesObject's check holds: hasData is 1 exactly when there are frames,
    // and an empty series has width and height 0.
    group.WriteIntAttribute(kHasDataAttribute, series.frames.empty() ? 0 : 1);
    const Object frames = group.CreateGroup(kFramesGroup);
    const Object records = group.CreateGroup(kFrameMetadataGroup);
    Hdf5::Handle fileType = PixelFileType(series.format);
    Hdf5::Handle memoryType = PixelMemoryType(series.format);
    if (!fileType.Valid() || !memoryType.Valid()) group.FailCall("H5Tcopy");
    for (std::size_t i = 0; i < series.frames.size(); ++i) {
        const std::string name = std::to_string(i);
        // Dimensions are [height, width], the order CheckFrame expects.
        const Object frame = frames.CreateDataset(name, fileType.Get(),
                                                  {hsize_t(series.height), hsize_t(series.width)});
        frame.Write(memoryType.Get(), series.frames[i].pixels.data());
        // Each frame's record is stored under the same name as the frame, which DiskSeriesObject
        // checks for.
        records.WriteStringDataset(name, series.frames[i].metadataJson);
    }
}

void WriteSpectrum(const FileState& state, const Object& feature, const NewSpectrum& spectrum) {
    // An unwritten spectrum leaves no dataset, so DiskSpectrumData::HasData reports false for this
    // feature once it is read back.
    if (!spectrum.written) return;
    const ByteChunks& stream = spectrum.stream;
    const std::uint64_t size = stream.Size();
    if (size == 0) feature.Fail("the spectrum-image stream is empty");
    std::size_t chunk = 0;
    try {
        // A stream too large for the chunk rules becomes a named error on the feature.
        chunk = StreamChunkBytes(size);
    } catch (const std::runtime_error& e) {
        feature.Fail(e.what());
    }
    const Object dataset = feature.CreateDeflatedDataset(kSpectrumDataset, H5T_STD_U8LE, size,
                                                         chunk, kStreamDeflate.level);
    dataset.WriteIntAttribute(kBinCountAttribute, spectrum.shape.binCount);
    dataset.WriteIntAttribute(kEncodingAttribute, static_cast<int>(spectrum.shape.encoding));
    dataset.WriteIntAttribute(kRasterWidthAttribute, spectrum.shape.width);
    dataset.WriteIntAttribute(kRasterHeightAttribute, spectrum.shape.height);
    // Stored so that CheckedStreamChunks can compare it with the dataset's real chunk size.
    dataset.WriteIntAttribute(kChunkSizeAttribute, std::int64_t(chunk));
    // A wave of chunks is compressed on every core, then written in order.
    const std::size_t count = std::size_t((size + chunk - 1) / chunk);
    Imaging::Thread::ThreadPool* const pool =
        &state.Pool(Imaging::Thread::FreshBuffers::PartsOnEveryCore(count));
    // Each wave has four chunks per thread, at least four; for example, 8 threads give 32 chunks
    // per wave, and deflated is refilled for each wave.
    const std::size_t wave = 4 * std::size_t(std::max(pool->GetThreadCount(), 1));
    std::vector<std::vector<unsigned char>> deflated;
    for (std::size_t first = 0; first < count; first += wave) {
        const std::size_t n = std::min(wave, count - first);
        DeflateChunks(stream, chunk, kStreamDeflate, first, n, deflated, *pool);
        for (std::size_t i = 0; i < n; ++i)
            dataset.WriteRawChunk(hsize_t(first + i) * chunk, deflated[i].data(),
                                  deflated[i].size());
    }
    feature.WriteStringDataset(kMetadataDataset, spectrum.metadataJson);
}

// Stores the root attributes ReadFeatureList checks, then each new feature under its position's
// number, with the kind attribute that selects its class when it is read back.
void WriteContent(const FileState& state, const Hdf5::File& file) {
    const Object root = file.Root();
    root.WriteStringAttribute(kFormatAttribute, kFormatName);
    root.WriteIntAttribute(kFormatVersionAttribute, kFormatVersion);
    root.WriteStringAttribute(kWriterAttribute, state.writer);
    root.WriteStringAttribute(kWriterVersionAttribute, state.version);
    const Object features = root.CreateGroup(kFeaturesGroup);
    features.WriteIntAttribute(kCountAttribute, std::int64_t(state.newFeatures.size()));
    for (std::size_t i = 0; i < state.newFeatures.size(); ++i) {
        const Object group = features.CreateGroup(std::to_string(i));
        const IFeature* feature = state.newFeatures[i].get();
        if (const auto* si = dynamic_cast<const NewSIFeature*>(feature)) {
            group.WriteStringAttribute(kKindAttribute, kSpectrumImageKind);
            WriteSpectrum(state, group, si->Data().spectrum);
            const Object stem = group.CreateGroup(kStemImagesGroup, true);
            for (const NewStemSeries& series : si->Data().series)
                WriteSeries(stem.CreateGroup(series.detector.GetName()), *series.data);
        } else if (const auto* image = dynamic_cast<const NewImageFeature*>(feature)) {
            group.WriteStringAttribute(kKindAttribute, kImageKind);
            WriteSeries(group, image->Series());
        }
    }
}

// Builds 12 hex digits from the low 48 bits of a 64-bit value made from two random_device draws,
// least significant digit first.
std::string RandomSuffix() {
    std::random_device device;
    const std::uint64_t value = (std::uint64_t(device()) << 32) ^ device();
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 12; ++i) out += digits[(value >> (4 * i)) & 15];
    return out;
}

// The longest name the folder takes (NAME_MAX where it does not say).
std::size_t LongestName(const fs::path& folder) {
    // pathconf gives −1 when the folder sets no limit or the call fails; NAME_MAX is used then.
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return longest > 0 ? std::size_t(longest) : std::size_t(NAME_MAX);
}

// The file's name cut to at most `limit` bytes, not inside a UTF-8 sequence.
std::string NamePrefix(const std::string& name, std::size_t limit) {
    // Cuts back from limit while the byte there continues a UTF-8 sequence. For example, "résumé"
    // with limit 2: byte 2 is the second byte of "é", so the cut moves to 1 and gives "r".
    if (name.size() <= limit) return name;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

// A failed save's error said as the system's reason first: HDF5 gives it
// deep inside its text ("errno = 28, error message = 'No space left on
// device'").  Other errors stay as they are.
EmdFileError SaveError(const EmdFileError& error, const std::string& label,
                       const std::string& folder) {
    // Only errors that carry a system reason are rewritten; all others are returned as they are.
    if (error.SystemReason().empty()) return error;
    const std::string object = error.Object().empty() ? "/" : error.Object();
    const std::string call = error.Call().empty() ? "" : " (" + error.Call() + " failed)";
    return EmdFileError("EMD file \"" + label + "\", " + object + ": cannot save in the folder \"" +
                        folder + "\": " + error.SystemReason() + call);
}

// When the open fails nothing is synced and no error is raised.
void SyncPath(const std::string& path, int flags) {
    const Norwel::Linux::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (fd) ::fsync(fd.Get());
}

// ---------------------------------------------------------------- the file

class EmdFile final : public IEmdFile {
public:
    explicit EmdFile(StatePtr state) : state_(std::move(state)) {}

    // New content, once begun, takes the place of what was read; otherwise a failed open is
    // rethrown here, and a file that did not exist gives an empty list.
    std::list<IFeature*> GetFeatures() override {
        std::list<IFeature*> list;
        if (state_->fresh) {
            for (auto& feature : state_->newFeatures) list.push_back(feature.get());
            return list;
        }
        if (state_->openError) std::rethrow_exception(state_->openError);
        for (auto& feature : state_->diskFeatures) list.push_back(feature.get());
        return list;
    }

    ISIFeature* AddSIFeature() override {
        StartContent();
        // The new feature's number is its position in newFeatures.
        auto feature =
            std::make_unique<NewSIFeature>(state_.get(), int(state_->newFeatures.size()));
        ISIFeature* result = feature.get();
        state_->newFeatures.push_back(std::move(feature));
        return result;
    }

    IImageFeature* AddImageFeature() override {
        StartContent();
        auto feature =
            std::make_unique<NewImageFeature>(state_.get(), int(state_->newFeatures.size()));
        IImageFeature* result = feature.get();
        state_->newFeatures.push_back(std::move(feature));
        return result;
    }

    int Save() override {
        // A memory image has no path to write to.
        if (state_->inMemory) state_->Fail("/", "a file opened from memory cannot be saved");
        std::error_code ignored;
        // With no new content and something already at the path, Save writes nothing and returns
        // 0. With no new content and nothing at the path, it writes a file with zero features.
        if (!state_->fresh &&
            fs::symlink_status(state_->nativePath, ignored).type() != fs::file_type::not_found)
            return 0;
        const fs::path target(state_->nativePath);
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        // ".<name>.<12 digits>.tmp", the name shortened so that it fits.
        const std::string suffix = ".tmp";
        // One dot before the name, one before the digits, 12 digits and ".tmp": 18 bytes.
        const std::size_t added = 1 + 1 + 12 + suffix.size();
        try {
            return SaveInto(folder, target, added, suffix);
        } catch (const EmdFileError& e) {
            // A system error such as a full disk is restated with its reason first and the folder
            // named.
            throw SaveError(e, state_->label, folder.string());
        }
    }

    std::string GetStoredWriter() override { return state_->storedWriter; }
    std::string GetStoredVersion() override { return state_->storedVersion; }
    void UsePool(Imaging::Thread::ThreadPool* pool) override { state_->pool = pool; }

private:
    int SaveInto(const fs::path& folder, const fs::path& target, std::size_t added,
                 const std::string& suffix) {
        std::error_code ignored;
        std::string temporary;
        std::unique_ptr<Hdf5::File> file;
        // The name is cut so that the whole temporary name fits; for example, a limit of 255
        // leaves 237 bytes for the name, and at least 1 byte is always kept.
        const std::size_t longest = LongestName(folder);
        const std::string stem =
            NamePrefix(target.filename().string(), longest > added ? longest - added : 1);
        // Up to 16 tries. Names already taken, dangling symlinks included, are skipped, and
        // CreateExclusive fails for a name taken in the meantime.
        for (int attempt = 0; attempt < 16 && !file; ++attempt) {
            std::string name(1, '.');
            name += stem;
            name += '.';
            name += RandomSuffix();
            name += suffix;
            temporary = (folder / name).string();
            if (fs::symlink_status(temporary, ignored).type() != fs::file_type::not_found) continue;
            file = Hdf5::File::CreateExclusive(temporary, state_->label);
        }
        if (!file)
            state_->Fail("/",
                         "found no free name for a temporary file in \"" + folder.string() + "\"");
        try {
            WriteContent(*state_, *file);
            file->Close();
            // A replaced file keeps who may read it.
            const fs::file_status old = fs::status(state_->nativePath, ignored);
            if (old.type() == fs::file_type::regular)
                fs::permissions(temporary, old.permissions(), ignored);
            // Synced before the rename, so the name never points at data not yet on disk.
            SyncPath(temporary, O_RDONLY);
            // The rename replaces the target in one step, so readers see either the old file or
            // the new one, never a partial write.
            if (::rename(temporary.c_str(), state_->nativePath.c_str()) != 0)
                state_->Fail("/",
                             "could not replace the file: " + std::string(std::strerror(errno)));
            // Syncing the folder makes the rename itself persistent.
            SyncPath(folder.string(), O_RDONLY | O_DIRECTORY);
        } catch (...) {
            // On any failure the temporary file is discarded and removed, then the error is
            // rethrown unchanged.
            if (file) file->Discard();
            file.reset();
            std::error_code error;
            fs::remove(temporary, error);
            throw;
        }
        return 0;
    }

    void StartContent() {
        // Only the first add switches to new content and clears it; the features read from disk
        // stay in diskFeatures but are no longer listed.
        if (!state_->fresh) {
            state_->fresh = true;
            state_->newFeatures.clear();
        }
    }

    StatePtr state_;
};

// A path that cannot be converted is labelled with its ASCII characters kept and '?' for each
// other UTF-16 unit.
std::string Label(const std::u16string& path) {
    std::string utf8;
    if (Utf16ToUtf8(path, utf8)) return utf8;
    std::string label;
    for (char16_t c : path) label += c < 0x80 ? static_cast<char>(c) : '?';
    return label;
}

}  // namespace

bool SaveLeftFileUnclosed() { return Hdf5::FilesLeftUnclosed(); }

// Checks and converts the path, then opens any file already at it for reading; an open error is
// kept in the state and only comes out of GetFeatures.
std::unique_ptr<IEmdFile> CreateEmdFile(const std::u16string& path, const std::string& writer,
                                        const std::string& version) {
    auto state = std::make_shared<FileState>();
    state->label = Label(path);
    state->writer = writer;
    state->version = version;
    if (!Utf16ToUtf8(path, state->nativePath))
        state->Fail("/", "the path holds an unpaired UTF-16 surrogate");
    if (path.empty()) state->Fail("/", "the path is empty");
    std::error_code error;
    const fs::file_type type = fs::symlink_status(state->nativePath, error).type();
    if (type != fs::file_type::not_found) {
        const std::string native = state->nativePath;
        const std::string label = state->label;
        OpenForReading(*state, [&] { return Hdf5::File::OpenReadOnly(native, label); });
    }
    return std::make_unique<EmdFile>(std::move(state));
}

// The label names the file in messages; the state is marked in-memory, so Save refuses it.
std::unique_ptr<IEmdFile> OpenEmdFileImage(const void* data, std::size_t size, std::string label) {
    auto state = std::make_shared<FileState>();
    state->label = std::move(label);
    state->inMemory = true;
    const std::string name = state->label;
    OpenForReading(*state, [&] { return Hdf5::File::OpenImage(data, size, name); });
    return std::make_unique<EmdFile>(std::move(state));
}

}  // namespace Norwel::EmdFileStorage
