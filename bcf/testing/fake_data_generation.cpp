// A stand-in for the data-generation library that records every call with
// its arguments: scalars as they came, records as their bytes.  Statuses can
// be set per entry point.  Built twice: once whole, once without the map's
// save entry point.

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// C linkage and default visibility let each entry point be looked up by its plain name.
#define NORWEL_FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ints hold scalars and pointer addresses widened to 64 bits, and blobs hold copies of the bytes
// behind pointers, each in the order its entry point pushes them.
struct Call {
    std::string name;
    std::vector<std::uint64_t> ints;
    std::vector<std::vector<std::uint8_t>> blobs;
};

// Shared by all entry points. The mutex guards calls and statuses, which last until FakeReset.
struct Log {
    std::mutex mutex;
    std::vector<Call> calls;
    std::map<std::string, std::int32_t> statuses;
};

// A function-local static, built on first use, so every entry point sees the same log.
Log& TheLog() {
    static Log log;
    return log;
}

// A null pointer gives an empty blob whatever n is, so a null argument and a zero-length one
// record alike.
std::vector<std::uint8_t> Bytes(const void* p, std::size_t n) {
    if (p == nullptr) return {};
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::vector<std::uint8_t>(b, b + n);
}

std::vector<std::uint8_t> Text(const char* p) {
    return p == nullptr ? std::vector<std::uint8_t>{} : Bytes(p, std::strlen(p));
}

// Copies the UTF-16 units before the terminating 0, two bytes each, and leaves the terminator out;
// u"ab" gives 4 bytes.
std::vector<std::uint8_t> Wide(const char16_t* p) {
    if (p == nullptr) return {};
    std::size_t n = 0;
    while (p[n] != 0) ++n;
    return Bytes(p, n * 2);
}

std::uint64_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The 124 bytes of the detector record behind its descriptor, and its text.
void AddDetector(Call& call, const void* descriptor) {
    // Always adds one int and two blobs (empty for a null descriptor), so the blobs recorded after
    // them keep fixed positions.
    call.ints.push_back(Address(descriptor));
    if (descriptor == nullptr) {
        call.blobs.emplace_back();
        call.blobs.emplace_back();
        return;
    }
    // Reads 124 bytes starting 88 bytes before the descriptor, so the descriptor must point that
    // far into such a record. The text pointer is taken from offset 116 with memcpy, whatever its
    // alignment, and is null-checked by Text.
    const auto* record = static_cast<const std::uint8_t*>(descriptor) - 88;
    call.blobs.push_back(Bytes(record, 124));
    const char* text = nullptr;
    std::memcpy(&text, record + 116, sizeof text);
    call.blobs.push_back(Text(text));
}

// Looks up the status set for the call's name (0 when none) and appends the call under one lock,
// so each call gets the status that held when it was logged.
std::int32_t Record(Call call) {
    Log& log = TheLog();
    std::lock_guard lock(log.mutex);
    const auto it = log.statuses.find(call.name);
    const std::int32_t status = it == log.statuses.end() ? 0 : it->second;
    log.calls.push_back(std::move(call));
    return status;
}

}  // namespace

NORWEL_FAKE_EXPORT std::int32_t
SpectrumMapInitialize(std::uint32_t detectorCount, const void* const* detectors,
                      std::uint32_t binCount, std::uint8_t compress, const void* scan,
                      const void* reserved1, const void* microscope, const void* reserved2) {
    // ints come out as detectorCount, binCount, compress, the two reserved addresses, then the
    // detector address that AddDetector appends. blobs come out as the two detector blobs, 32
    // bytes of scan and 28 of microscope.
    Call call{"SpectrumMapInitialize",
              {detectorCount, binCount, compress, Address(reserved1), Address(reserved2)},
              {}};
    // Only the first detector is recorded, whatever detectorCount is.
    AddDetector(call, detectors == nullptr ? nullptr : detectors[0]);
    call.blobs.push_back(Bytes(scan, 32));
    call.blobs.push_back(Bytes(microscope, 28));
    return Record(std::move(call));
}

NORWEL_FAKE_EXPORT std::int32_t SpectrumMapAddChannelData(std::uint32_t detector, std::uint32_t x,
                                                          std::uint32_t y, std::uint32_t pixelTime,
                                                          std::int32_t channelCount,
                                                          const std::int32_t* counts) {
    Call call{"SpectrumMapAddChannelData",
              {detector, x, y, pixelTime, std::uint64_t(std::int64_t(channelCount))},
              {}};
    // A count of 0 or less gives an empty blob; otherwise the blob holds channelCount 32-bit
    // values.
    call.blobs.push_back(Bytes(counts, channelCount > 0 ? std::size_t(channelCount) * 4 : 0));
    return Record(std::move(call));
}

NORWEL_FAKE_EXPORT std::int32_t SpectrumMapSetImage(std::uint32_t index, const void* descriptor,
                                                    const void* pixels, const char16_t* name) {
    Call call{"SpectrumMapSetImage", {index, Address(pixels)}, {}};
    call.blobs.push_back(Bytes(descriptor, 24));
    std::vector<std::uint8_t> image;
    if (descriptor != nullptr && pixels != nullptr) {
        // Reads the descriptor as six 32-bit values and copies d[3] bytes from each of d[1] x d[2]
        // pixels, found at y * d[5] + x * d[4], into one packed blob. Bytes between pixels or rows
        // are dropped: d = {_, 2, 1, 1, 1, 4} gives a 2-byte blob.
        std::int32_t d[6];
        std::memcpy(d, descriptor, sizeof d);
        const auto* p = static_cast<const std::uint8_t*>(pixels);
        for (std::int32_t y = 0; y < d[2]; ++y)
            for (std::int32_t x = 0; x < d[1]; ++x)
                for (std::int32_t b = 0; b < d[3]; ++b)
                    image.push_back(p[std::size_t(y) * std::size_t(d[5]) +
                                      std::size_t(x) * std::size_t(d[4]) + b]);
    }
    call.blobs.push_back(std::move(image));
    call.blobs.push_back(Wide(name));
    return Record(std::move(call));
}

#ifndef NORWEL_FAKE_WITHOUT_MAP_SAVE
// Compiled only when NORWEL_FAKE_WITHOUT_MAP_SAVE is undefined, so the other build exports no
// SpectrumMapSaveToFile and a lookup of that name fails there.
NORWEL_FAKE_EXPORT std::int32_t SpectrumMapSaveToFile(const char16_t* path, std::uint8_t compress,
                                                      std::uint8_t flag) {
    return Record(Call{"SpectrumMapSaveToFile", {compress, flag}, {Wide(path)}});
}
#endif

NORWEL_FAKE_EXPORT std::int32_t SpectrumMapRelease() {
    return Record(Call{"SpectrumMapRelease", {}, {}});
}

NORWEL_FAKE_EXPORT std::int32_t SpectrumProfileInitialize(std::uint32_t detectorCount,
                                                          const void* const* detectors,
                                                          const void* scan, const void* microscope,
                                                          const void* reserved) {
    Call call{"SpectrumProfileInitialize", {detectorCount, Address(reserved)}, {}};
    AddDetector(call, detectors == nullptr ? nullptr : detectors[0]);
    call.blobs.push_back(Bytes(scan, 32));
    call.blobs.push_back(Bytes(microscope, 28));
    return Record(std::move(call));
}

NORWEL_FAKE_EXPORT std::int32_t SpectrumProfileSaveToFile(const char16_t* path, std::uint8_t flag) {
    return Record(Call{"SpectrumProfileSaveToFile", {flag}, {Wide(path)}});
}

NORWEL_FAKE_EXPORT std::int32_t SpectrumProfileRelease() {
    return Record(Call{"SpectrumProfileRelease", {}, {}});
}

NORWEL_FAKE_EXPORT std::int32_t SpectrumInitialize(const void* detector, const void* microscope,
                                                   std::uint64_t reserved, std::int32_t* handle) {
    Call call{"SpectrumInitialize", {reserved}, {}};
    AddDetector(call, detector);
    call.blobs.push_back(Bytes(microscope, 28));
    // Hands out 7 on every call, so a caller that passes the handle on records 7 in
    // SpectrumSaveToFile and SpectrumRelease.
    if (handle != nullptr) *handle = 7;
    return Record(std::move(call));
}

NORWEL_FAKE_EXPORT std::int32_t SpectrumSaveToFile(std::uint32_t handle, const char16_t* path) {
    return Record(Call{"SpectrumSaveToFile", {handle}, {Wide(path)}});
}

NORWEL_FAKE_EXPORT std::int32_t SpectrumRelease(std::uint32_t handle) {
    return Record(Call{"SpectrumRelease", {handle}, {}});
}

// Reading the log.
NORWEL_FAKE_EXPORT void FakeReset() {
    // Clears statuses as well as calls, so a status set before a reset no longer applies.
    Log& log = TheLog();
    std::lock_guard lock(log.mutex);
    log.calls.clear();
    log.statuses.clear();
}

NORWEL_FAKE_EXPORT void FakeSetStatus(const char* entry, std::int32_t status) {
    Log& log = TheLog();
    std::lock_guard lock(log.mutex);
    log.statuses[entry] = status;
}

NORWEL_FAKE_EXPORT std::int32_t FakeCallCount() {
    Log& log = TheLog();
    std::lock_guard lock(log.mutex);
    return std::int32_t(log.calls.size());
}

// The returned text points into the log and holds only until the log next changes; at() checks the
// index.
NORWEL_FAKE_EXPORT const char* FakeCallName(std::int32_t i) {
    return TheLog().calls.at(std::size_t(i)).name.c_str();
}

NORWEL_FAKE_EXPORT std::int32_t FakeCallIntCount(std::int32_t i) {
    return std::int32_t(TheLog().calls.at(std::size_t(i)).ints.size());
}

NORWEL_FAKE_EXPORT std::uint64_t FakeCallInt(std::int32_t i, std::int32_t k) {
    return TheLog().calls.at(std::size_t(i)).ints.at(std::size_t(k));
}

NORWEL_FAKE_EXPORT std::int32_t FakeCallBlobCount(std::int32_t i) {
    return std::int32_t(TheLog().calls.at(std::size_t(i)).blobs.size());
}

// size receives the blob's length. An empty blob gives size 0, and its data pointer may be null.
NORWEL_FAKE_EXPORT const std::uint8_t* FakeCallBlob(std::int32_t i, std::int32_t k,
                                                    std::uint64_t* size) {
    const auto& blob = TheLog().calls.at(std::size_t(i)).blobs.at(std::size_t(k));
    *size = blob.size();
    return blob.data();
}
