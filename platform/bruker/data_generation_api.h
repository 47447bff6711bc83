/*
 * Declares the map, profile and single-spectrum entry points with C linkage. In the namespace, it
 * adds function-pointer aliases taken with decltype from those declarations, so a pointer of each
 * alias type has exactly the declared signature. It also defines the status values the entry
 * points return. A map is built by one Initialize, then per-pixel AddChannelData and optional
 * SetImage calls, then SaveToFile and Release. Single spectra are addressed by the handle that
 * SpectrumInitialize writes out.
 */
#pragma once
// The entry points of the data-generation library, with C linkage: maps
// (.bcf), profiles (.rtl) and single spectra (.spx).  Records are passed as
// addresses of packed little-endian bytes; every entry point returns a status
// (0 success, negative failure).

#include <cstdint>

extern "C" {

// detectors holds detectorCount descriptor addresses. A count that exceeds the array is rejected
// as kInvalidParameter, as is a binCount of 0. While a map exists, a second call returns
// kUnspecified.
std::int32_t SpectrumMapInitialize(std::uint32_t detectorCount, const void* const* detectors,
                                   std::uint32_t binCount, std::uint8_t compress, const void* scan,
                                   const void* reserved1, const void* microscope,
                                   const void* reserved2);
// x and y must lie below the scan's width and height, detector below detectorCount, and
// channelCount must equal the map's binCount. A pixel that was already filled for a detector is
// refused.
std::int32_t SpectrumMapAddChannelData(std::uint32_t detector, std::uint32_t x, std::uint32_t y,
                                       std::uint32_t pixelTime, std::int32_t channelCount,
                                       const std::int32_t* counts);
// index must be below the image count given in the scan record, and name is required.
std::int32_t SpectrumMapSetImage(std::uint32_t index, const void* descriptor, const void* pixels,
                                 const char16_t* name);
// If writing fails, any existing file at path stays as it was and no partial file is left beside
// it.
std::int32_t SpectrumMapSaveToFile(const char16_t* path, std::uint8_t compress, std::uint8_t flag);
// Returns kMapDoesNotExist when no map has been initialized.
std::int32_t SpectrumMapRelease();

std::int32_t SpectrumProfileInitialize(std::uint32_t detectorCount, const void* const* detectors,
                                       const void* scan, const void* microscope,
                                       const void* reserved);
std::int32_t SpectrumProfileSaveToFile(const char16_t* path, std::uint8_t flag);
std::int32_t SpectrumProfileRelease();

// On success, the new spectrum's handle is written through handle; a null handle gives
// kMissingParameter.
std::int32_t SpectrumInitialize(const void* detector, const void* microscope,
                                std::uint64_t reserved, std::int32_t* handle);
std::int32_t SpectrumSaveToFile(std::uint32_t handle, const char16_t* path);
std::int32_t SpectrumRelease(std::uint32_t handle);

}  // extern "C"

namespace Norwel::Bruker {

using SpectrumMapInitializeFunction = decltype(&SpectrumMapInitialize);
using SpectrumMapAddChannelDataFunction = decltype(&SpectrumMapAddChannelData);
using SpectrumMapSetImageFunction = decltype(&SpectrumMapSetImage);
using SpectrumMapSaveToFileFunction = decltype(&SpectrumMapSaveToFile);
using SpectrumMapReleaseFunction = decltype(&SpectrumMapRelease);
using SpectrumProfileInitializeFunction = decltype(&SpectrumProfileInitialize);
using SpectrumProfileSaveToFileFunction = decltype(&SpectrumProfileSaveToFile);
using SpectrumProfileReleaseFunction = decltype(&SpectrumProfileRelease);
using SpectrumInitializeFunction = decltype(&SpectrumInitialize);
using SpectrumSaveToFileFunction = decltype(&SpectrumSaveToFile);
using SpectrumReleaseFunction = decltype(&SpectrumRelease);

// Statuses of the entry points.
enum Status : std::int32_t {
    kOk = 0,
    kUnspecified = -1,
    kMissingParameter = -2,
    kInvalidParameter = -3,
    // Statuses -4 to -6 are also what Release and SaveToFile return for a map, profile or handle
    // that does not exist.
    kMapDoesNotExist = -4,
    kProfileDoesNotExist = -5,
    kSpectrumDoesNotExist = -6,
    // Also returned when the file cannot be written, for example when a size limit stops it or the
    // target is a folder.
    kPathDoesNotExist = -7,
    kInvalidImageSettings = -8,
    kInvalidImageFormat = -9,
    kInvalidMicroscope = -10,
    kInvalidCalibration = -11,
    kInvalidGeometry = -12,
    kInvalidDetector = -13,
};

}  // namespace Norwel::Bruker
