#pragma once
// The pixel formats of STEM images on both roads: the pixel type a BCF file
// and its raw images give each (unsigned 8 bits is 0, unsigned 16 bits 1,
// signed 16 bits 5, ...), its bytes, and whether a map takes it.

#include <optional>

#include "platform/vaultric/emd_file_storage.h"

namespace Norwel::PellinorLib {

struct PixelFormatFacts {
    Norwel::EmdFileStorage::ImagePixelFormat format;
    // The pixel type a BCF raw image of this format has; none when no raw
    // image reads as it.
    std::optional<int> bcfPixelType;
    // Bytes of one plain value; 0 for the opaque formats.
    int bytesPerPixel;
    // The data-generation library takes STEM images of it into a map.
    bool written;
};

// The facts of a format; none for a value outside the table.
const PixelFormatFacts* FactsOfFormat(Norwel::EmdFileStorage::ImagePixelFormat format);
// The format a raw image of a BCF pixel type becomes; none for a type
// that no EMD file holds.
std::optional<Norwel::EmdFileStorage::ImagePixelFormat> FormatOfBcfPixelType(int pixelType);

}  // namespace Norwel::PellinorLib
