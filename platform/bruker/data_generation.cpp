// The entry points.  The library holds at most one map and one profile, and
// any number of single spectra by handle; a mutex serialises the calls.

#include "platform/bruker/data_generation_api.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "platform/bruker/bcf_xml.h"
#include "platform/bruker/item_bytes.h"
#include "platform/bruker/map_encoder.h"
#include "platform/bruker/pulse_encoder.h"
#include "platform/bruker/records.h"
#include "platform/bruker/sfs_writer.h"
#include "platform/bruker/text.h"
#include "platform/win32/system_info.h"

// C linkage and default visibility keep the entry points exported under plain names even when the
// build hides symbols by default.
#define NORWEL_BRUKER_EXPORT extern "C" __attribute__((visibility("default")))

namespace Norwel::Bruker {

namespace {

// The directory name that WriteSfs places the items under inside the container.
constexpr char kDirectory[] = "EDSDatabase";
// Only the first 16 bytes of this head are set here.
constexpr std::size_t kSpectrumItemHead = 416;

// The library's own threads, sized by the machine as a vendor's would be:
// the map's encoders leave a core to the caller that hands over the pixels,
// at most seven; a saved item is compressed on one thread per core, at most
// eight.
unsigned EncodingThreads() {
    // For example, 2 cores give 1 thread, 4 give 3, and 16 are capped at 7.
    const std::uint32_t cores = Norwel::Win32::GetActiveProcessorCount();
    return unsigned(std::clamp<std::uint32_t>(cores - 1, 1, 7));
}
std::size_t CompressingThreads() {
    return std::min<std::size_t>(Norwel::Win32::GetActiveProcessorCount(), 8);
}

// The pixel-indexed vectors are sized width x height at initialisation. gatheredChannels and
// gatheredValues are binCount-long scratch buffers reused by every AddChannelData call. images has
// one slot per scan.imageCount, and each slot stays empty until SpectrumMapSetImage fills it.
struct Map {
    Detector detector;
    Microscope microscope;
    Scan scan;
    std::uint32_t channels = 0;
    std::unique_ptr<MapEncoder> encoder;
    std::vector<std::uint32_t> gatheredChannels, gatheredValues;
    std::vector<std::uint8_t> seen;
    std::vector<std::uint32_t> pixelTimes;
    std::vector<std::uint64_t> sum;
    std::vector<std::optional<MapImage>> images;
};

struct Profile {
    Detector detector;
    Microscope microscope;
    Scan scan;
    std::uint32_t channels = 0;
};

struct Spectrum {
    Detector detector;
    Microscope microscope;
    std::uint32_t channels = 0;
};

// The single process-wide state. nextHandle starts at 1, so handle 0 is never issued.
struct State {
    std::mutex mutex;
    std::unique_ptr<Map> map;
    std::unique_ptr<Profile> profile;
    std::map<std::uint32_t, Spectrum> spectra;
    std::uint32_t nextHandle = 1;
};

// A function-local static, built on first use, so no entry point depends on static initialisation
// order.
State& TheState() {
    static State state;
    return state;
}

// Runs a call under the lock; an allocation failure or any other exception
// becomes a status instead of crossing the C boundary.  A failed call leaves
// the system's reason in errno (0 when there is none), as the vendor's
// library leaves it in the thread's last error.
template <class F>
std::int32_t Guarded(F&& f) noexcept {
    try {
        State& s = TheState();
        // The lambda runs with the lock held. errno is cleared first so that a status from a check
        // never carries a stale reason.
        std::lock_guard lock(s.mutex);
        errno = 0;
        const std::int32_t status = f(s);
        // Only a path that cannot be written has a reason of the system's.
        if (status != kPathDoesNotExist) errno = 0;
        return status;
    } catch (const std::system_error& e) {
        // Only codes of the generic or system category are taken as errno values; any other
        // category leaves 0.
        errno = e.code().category() == std::generic_category() ||
                        e.code().category() == std::system_category()
                    ? e.code().value()
                    : 0;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    } catch (...) {
        errno = 0;
    }
    return kUnspecified;
}

// The one detector of a detector array.
std::int32_t ReadOneDetector(std::uint32_t count, const void* const* detectors, Detector& out) {
    // Only single-detector arrays are accepted. A null array is a missing parameter, while any
    // count other than 1 is an invalid one.
    if (detectors == nullptr) return kMissingParameter;
    if (count != 1) return kInvalidParameter;
    return ReadDetector(detectors[0], out);
}

// Items whose last byte ends a chunk (plain) or a block (compressed) are
// padded: some readers of the format stumble there.
void PadItem(ItemBytes& data, std::size_t unit, std::uint8_t fill) {
    // For example, with unit 4064 an item of 8128 bytes grows to 8132. An empty item is never
    // padded.
    if (data.Size() != 0 && data.Size() % unit == 0) data.AppendOwned(4, fill);
}

// The pulse-data item: line count, column count, the channel count and a
// detector count in the 416-byte head, then per line its record count and
// records, which stay in the encoder.  Call after the encoder finished.
ItemBytes SpectrumItem(Map& map) {
    ItemBytes item;
    std::uint8_t* head = item.AppendOwned(kSpectrumItemHead);
    Put32(head, std::uint32_t(map.scan.height));
    Put32(head + 4, std::uint32_t(map.scan.width));
    Put32(head + 8, map.channels);
    Put32(head + 12, 1);
    // Lines go in y order, each preceded by its record count, so a reader can walk the item line
    // by line.
    for (std::uint32_t y = 0; y < std::uint32_t(map.scan.height); ++y) {
        Put32(item.AppendOwned(4), map.encoder->LineRecords(y));
        map.encoder->AppendLine(y, item);
    }
    return item;
}

std::int32_t SaveContainer(const std::string& path, bool compress, std::size_t largestRecord,
                           std::vector<SfsItemData>& items) {
    // Plain: every record fits one chunk.  Compressed: the vendor's 4096.
    const std::uint32_t chunkSize = compress ? 4096 : ChunkSizeFor(largestRecord);
    for (SfsItemData& item : items) {
        // The header text is padded with spaces so it stays well-formed text; binary items are
        // padded with zeros.
        const bool text = item.name == "HeaderData";
        PadItem(item.stored, compress ? kCompressedBlockSize : chunkSize - 32, text ? ' ' : 0);
        // Padding happens before compression, against the block size, so it is the uncompressed
        // data that gets padded.
        if (compress) item.stored = CompressItem(item.stored, CompressingThreads());
    }
    std::vector<const SfsItemData*> pointers;
    std::vector<std::uint64_t> sizes;
    for (const SfsItemData& item : items) {
        pointers.push_back(&item);
        sizes.push_back(item.stored.Size());
    }
    // Refused before any file is made: the format's fields cannot hold it.
    if (!FitsSfsFields(chunkSize, sizes)) return kUnspecified;
    // The write goes through SaveAtomically with WriteSfs's result, so a failed write does not
    // leave a half-written file in place of the path.
    return SaveAtomically(
        path, [&](std::FILE* file) { return WriteSfs(file, chunkSize, kDirectory, pointers); });
}

// An item of text that stays put while the item is saved.
ItemBytes TextItem(const std::string& text) {
    ItemBytes item;
    // A view, not a copy: the text must outlive the item. Callers keep the header string alive
    // until SaveContainer returns.
    item.AppendView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return item;
}

}  // namespace

}  // namespace Norwel::Bruker

using namespace Norwel::Bruker;

// Only one map exists at a time, and a second initialisation fails until SpectrumMapRelease. The
// inputs are checked in the order detector, scan, microscope, bin count, and the first failure's
// status is returned. The unnamed pointers are ignored.
NORWEL_BRUKER_EXPORT std::int32_t
SpectrumMapInitialize(std::uint32_t detectorCount, const void* const* detectors,
                      std::uint32_t binCount, std::uint8_t compress, const void* scan, const void*,
                      const void* microscope, const void*) {
    return Guarded([&](State& s) -> std::int32_t {
        if (s.map) return kUnspecified;
        auto map = std::make_unique<Map>();
        if (std::int32_t r = ReadOneDetector(detectorCount, detectors, map->detector)) return r;
        if (std::int32_t r = ReadScan(scan, map->scan)) return r;
        if (std::int32_t r = ReadMicroscope(microscope, map->microscope)) return r;
        if (binCount < 1 || binCount > std::uint32_t(kMaxChannels)) return kInvalidParameter;
        (void)compress;  // the save call says how to store
        map->channels = binCount;
        // Pixel count of the scan. It sizes the seen flags and the pixel times.
        const std::size_t pixels = std::size_t(map->scan.width) * std::size_t(map->scan.height);
        map->encoder =
            std::make_unique<MapEncoder>(std::uint32_t(map->scan.height), EncodingThreads());
        map->gatheredChannels.resize(binCount);
        map->gatheredValues.resize(binCount);
        map->seen.assign(pixels, 0);
        map->pixelTimes.assign(pixels, 0);
        map->sum.assign(binCount, 0);
        map->images.resize(std::size_t(map->scan.imageCount));
        // The map is published only after every check has passed, so a failed call leaves no map
        // behind.
        s.map = std::move(map);
        return kOk;
    });
}

NORWEL_BRUKER_EXPORT std::int32_t SpectrumMapAddChannelData(std::uint32_t detector, std::uint32_t x,
                                                            std::uint32_t y,
                                                            std::uint32_t pixelTime,
                                                            std::int32_t channelCount,
                                                            const std::int32_t* counts) {
    return Guarded([&](State& s) -> std::int32_t {
        Map* map = s.map.get();
        if (map == nullptr) return kMapDoesNotExist;
        if (counts == nullptr) return kMissingParameter;
        // Only detector 0 is accepted, and each spectrum must have exactly the bin count given at
        // initialisation.
        if (detector != 0 || x >= std::uint32_t(map->scan.width) ||
            y >= std::uint32_t(map->scan.height) || channelCount != std::int32_t(map->channels))
            return kInvalidParameter;
        // Row-major index. For example, width 512 with x 3 and y 2 gives 1027.
        const std::size_t pixel = std::size_t(y) * std::size_t(map->scan.width) + x;
        if (map->seen[pixel]) return kInvalidParameter;  // one spectrum per pixel
        // The counts are unsigned 32-bit values.
        const auto* values = reinterpret_cast<const std::uint32_t*>(counts);
        std::uint32_t* channels = map->gatheredChannels.data();
        std::uint32_t* nonZero = map->gatheredValues.data();
        // GatherCounts returns how many channels are non-zero and packs their indices and values
        // side by side. An all-zero spectrum gives the encoder nothing, but the pixel is still
        // marked as seen and its time recorded.
        const std::uint32_t n = GatherCounts(values, map->channels, channels, nonZero);
        if (n > 0) map->encoder->Add(x, y, channels, nonZero, n);
        map->seen[pixel] = 1;
        map->pixelTimes[pixel] = pixelTime;
        std::uint64_t* sum = map->sum.data();
        // The sum uses 64-bit totals, so many pixels of large counts add without overflow.
        for (std::uint32_t j = 0; j < n; ++j) sum[channels[j]] += nonZero[j];
        return kOk;
    });
}

NORWEL_BRUKER_EXPORT std::int32_t SpectrumMapSetImage(std::uint32_t index, const void* descriptor,
                                                      const void* pixels, const char16_t* name) {
    return Guarded([&](State& s) -> std::int32_t {
        Map* map = s.map.get();
        if (map == nullptr) return kMapDoesNotExist;
        if (descriptor == nullptr || pixels == nullptr || name == nullptr) return kMissingParameter;
        MapImage image;
        if (std::int32_t r = ReadImageDescriptor(descriptor, image.descriptor)) return r;
        // The slot index is checked only after the descriptor has been read, so a bad descriptor
        // reports its own status first.
        if (index >= map->images.size()) return kInvalidImageSettings;
        const ImageDescriptor& d = image.descriptor;
        // The format gives all images of a map one size.
        for (std::size_t i = 0; i < map->images.size(); ++i)
            if (i != index && map->images[i] &&
                (map->images[i]->descriptor.width != d.width ||
                 map->images[i]->descriptor.height != d.height))
                return kInvalidImageSettings;
        // Rows are bytesPerRow apart and samples bytesPerSample apart, which allows padded rows
        // and interleaved samples. Two-byte pixels are read low byte first, so bytes 34 12 give
        // 0x1234; otherwise only the first byte is kept.
        image.pixels.resize(std::size_t(d.width) * std::size_t(d.height));
        const auto* bytes = static_cast<const std::uint8_t*>(pixels);
        std::uint16_t* out = image.pixels.data();
        for (std::int32_t y = 0; y < d.height; ++y) {
            const std::uint8_t* row = bytes + std::size_t(y) * std::size_t(d.bytesPerRow);
            for (std::int32_t x = 0; x < d.width; ++x) {
                const std::uint8_t* p = row + std::size_t(x) * std::size_t(d.bytesPerSample);
                *out++ = d.bytesPerPixel == 2 ? std::uint16_t(p[0] | p[1] << 8) : p[0];
            }
        }
        image.name = name;
        // Replaces any image already held at this index.
        map->images[index] = std::move(image);
        return kOk;
    });
}

NORWEL_BRUKER_EXPORT std::int32_t SpectrumMapSaveToFile(const char16_t* path, std::uint8_t compress,
                                                        std::uint8_t flag) {
    return Guarded([&](State& s) -> std::int32_t {
        Map* map = s.map.get();
        if (map == nullptr) return kMapDoesNotExist;
        if (path == nullptr) return kMissingParameter;
        if (flag > 1) return kInvalidParameter;
        std::string file;
        if (!WideToUtf8(path, file)) return kInvalidParameter;
        std::vector<const MapImage*> images;
        for (const auto& image : map->images)
            if (image) images.push_back(&*image);
        // The header's PixelTime is the mean over all pixels, including unseen ones that hold 0.
        // max(1, …) guards against an empty scan.
        std::uint64_t timeSum = 0;
        for (std::uint32_t t : map->pixelTimes) timeSum += t;
        MapXml xml;
        xml.spectrum = SpectrumValues{&map->detector, &map->microscope, map->channels, &map->sum,
                                      compress == 0};
        xml.scan = &map->scan;
        xml.images = &images;
        xml.pixelTimes = &map->pixelTimes;
        xml.pixelTime = std::uint32_t(timeSum / std::max<std::size_t>(1, map->pixelTimes.size()));
        // SpectrumItem reads the finished encoder lines, so Finish must come first. If it fails,
        // nothing is written.
        if (!map->encoder->Finish()) return kUnspecified;
        const std::string header = MapHeaderXml(xml);
        std::vector<SfsItemData> items(2);
        items[0].name = "HeaderData";
        items[0].stored = TextItem(header);
        items[1].name = "SpectrumData0";
        items[1].stored = SpectrumItem(*map);
        // The largest encoded record decides the chunk size of a plain container.
        return SaveContainer(file, compress != 0, map->encoder->LargestRecord(), items);
    });
}

NORWEL_BRUKER_EXPORT std::int32_t SpectrumMapRelease() {
    return Guarded([&](State& s) -> std::int32_t {
        if (!s.map) return kMapDoesNotExist;
        s.map.reset();
        return kOk;
    });
}

// Unlike the map, a profile takes its channel count from the detector's calibration. A count of 0
// is rejected as kInvalidCalibration.
NORWEL_BRUKER_EXPORT std::int32_t SpectrumProfileInitialize(std::uint32_t detectorCount,
                                                            const void* const* detectors,
                                                            const void* scan,
                                                            const void* microscope, const void*) {
    return Guarded([&](State& s) -> std::int32_t {
        if (s.profile) return kUnspecified;
        auto profile = std::make_unique<Profile>();
        if (std::int32_t r = ReadOneDetector(detectorCount, detectors, profile->detector)) return r;
        if (std::int32_t r = ReadScan(scan, profile->scan)) return r;
        if (std::int32_t r = ReadMicroscope(microscope, profile->microscope)) return r;
        profile->channels = std::uint32_t(ChannelCountOf(profile->detector));
        if (profile->channels == 0) return kInvalidCalibration;
        s.profile = std::move(profile);
        return kOk;
    });
}

// A profile is saved with no images, all-zero pixel times and no sum, so its spectrum lists only
// zeros. It is always stored uncompressed, with the half-channel plain calibration shift.
NORWEL_BRUKER_EXPORT std::int32_t SpectrumProfileSaveToFile(const char16_t* path,
                                                            std::uint8_t flag) {
    return Guarded([&](State& s) -> std::int32_t {
        Profile* profile = s.profile.get();
        if (profile == nullptr) return kProfileDoesNotExist;
        if (path == nullptr) return kMissingParameter;
        if (flag > 1) return kInvalidParameter;
        std::string file;
        if (!WideToUtf8(path, file)) return kInvalidParameter;
        const std::vector<const MapImage*> images;
        const std::vector<std::uint32_t> times(
            std::size_t(profile->scan.width) * profile->scan.height, 0);
        MapXml xml;
        xml.spectrum = SpectrumValues{&profile->detector, &profile->microscope, profile->channels,
                                      nullptr, true};
        xml.scan = &profile->scan;
        xml.images = &images;
        xml.pixelTimes = &times;
        xml.name = "Profile data";
        const std::string header = MapHeaderXml(xml);
        std::vector<SfsItemData> items(2);
        items[0].name = "HeaderData";
        items[0].stored = TextItem(header);
        // Point count, channel count, then per point its pulse count: the
        // entry points give a profile no pulses, so every point has none.
        const std::uint32_t points =
            std::uint32_t(profile->scan.width) * std::uint32_t(profile->scan.height);
        items[1].name = "ProfileData";
        // The item is 8 bytes of head plus 4 per point; for example, a 100 x 1 scan gives 408
        // bytes.
        std::uint8_t* data = items[1].stored.AppendOwned(8 + std::size_t(points) * 4);
        Put32(data, points);
        Put32(data + 4, profile->channels);
        // A largest record of 0 lets ChunkSizeFor choose the chunk size from the item sizes.
        return SaveContainer(file, false, 0, items);
    });
}

NORWEL_BRUKER_EXPORT std::int32_t SpectrumProfileRelease() {
    return Guarded([&](State& s) -> std::int32_t {
        if (!s.profile) return kProfileDoesNotExist;
        s.profile.reset();
        return kOk;
    });
}

// Each call adds a new spectrum under a fresh handle; several can be held at once.
NORWEL_BRUKER_EXPORT std::int32_t SpectrumInitialize(const void* detector, const void* microscope,
                                                     std::uint64_t, std::int32_t* handle) {
    return Guarded([&](State& s) -> std::int32_t {
        if (handle == nullptr) return kMissingParameter;
        Spectrum spectrum;
        if (std::int32_t r = ReadDetector(detector, spectrum.detector)) return r;
        if (std::int32_t r = ReadMicroscope(microscope, spectrum.microscope)) return r;
        spectrum.channels = std::uint32_t(ChannelCountOf(spectrum.detector));
        if (spectrum.channels == 0) return kInvalidCalibration;
        // Handles stop below 2^31 so that each one stays positive when returned as an int32.
        if (s.nextHandle > 0x7FFFFFFF) return kUnspecified;
        const std::uint32_t id = s.nextHandle++;
        s.spectra.emplace(id, std::move(spectrum));
        *handle = std::int32_t(id);
        return kOk;
    });
}

// Writes only the XML text, with no container around it. It has no sum, so every channel is
// written as 0, and it uses the unshifted calibration.
NORWEL_BRUKER_EXPORT std::int32_t SpectrumSaveToFile(std::uint32_t handle, const char16_t* path) {
    return Guarded([&](State& s) -> std::int32_t {
        const auto it = s.spectra.find(handle);
        if (it == s.spectra.end()) return kSpectrumDoesNotExist;
        if (path == nullptr) return kMissingParameter;
        std::string file;
        if (!WideToUtf8(path, file)) return kInvalidParameter;
        const Spectrum& spectrum = it->second;
        const std::string xml = SpectrumFileXml(SpectrumValues{
            &spectrum.detector, &spectrum.microscope, spectrum.channels, nullptr, false});
        return SaveAtomically(file, [&](std::FILE* f) {
            return std::fwrite(xml.data(), 1, xml.size(), f) == xml.size();
        });
    });
}

NORWEL_BRUKER_EXPORT std::int32_t SpectrumRelease(std::uint32_t handle) {
    return Guarded([&](State& s) -> std::int32_t {
        // Erasing an unknown or already released handle reports kSpectrumDoesNotExist.
        if (s.spectra.erase(handle) == 0) return kSpectrumDoesNotExist;
        return kOk;
    });
}
