#pragma once

// Names of the groups, datasets and attributes of an EMD file (README.md of
// this folder shows the layout), and the element types of image pixels.

#include <hdf5.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/vaultric/emd_file_storage.h"
#include "platform/vaultric/hdf5_layer.h"

namespace Norwel::EmdFileStorage::Layout {

// Root attributes.
inline constexpr char kFormatAttribute[] = "format";
inline constexpr char kFormatName[] = "Norwel EMD";
inline constexpr char kFormatVersionAttribute[] = "formatVersion";
// 2: the stream in deflated chunks; 1: before, the stream stored whole.  Both
// are read; a higher one is refused as written by a newer program.
inline constexpr int kFormatVersion = 2;
inline constexpr int kOldestFormatVersion = 1;
inline constexpr char kWriterAttribute[] = "writer";
inline constexpr char kWriterVersionAttribute[] = "writerVersion";

// /Features holds one group per feature, named "0", "1", ... in the order
// they were added, and the attribute "count".
inline constexpr char kFeaturesGroup[] = "Features";
inline constexpr char kCountAttribute[] = "count";
inline constexpr char kKindAttribute[] = "kind";
inline constexpr char kSpectrumImageKind[] = "SpectrumImage";
inline constexpr char kImageKind[] = "Image";

// A spectrum-image feature: the stream as a 1-D byte dataset in deflated
// chunks with its attributes, the record beside it, the STEM series in a group that keeps
// their creation order, one group per detector named after it.
inline constexpr char kSpectrumDataset[] = "SpectrumImage";
inline constexpr char kBinCountAttribute[] = "binCount";
inline constexpr char kEncodingAttribute[] = "encoding";
inline constexpr char kRasterWidthAttribute[] = "rasterWidth";
inline constexpr char kRasterHeightAttribute[] = "rasterHeight";
// Bytes of the stream per chunk, before compression (files of formatVersion 1
// written before the stream was compressed hold it contiguous, without it).
inline constexpr char kChunkSizeAttribute[] = "chunkSize";
inline constexpr char kMetadataDataset[] = "Metadata";
inline constexpr char kStemImagesGroup[] = "StemImages";

// An image series (a STEM detector's group, or an image feature's own group):
// frames "0", "1", ... as 2-D datasets [height][width], their records under
// the same names.
inline constexpr char kPixelFormatAttribute[] = "pixelFormat";
inline constexpr char kWidthAttribute[] = "width";
inline constexpr char kHeightAttribute[] = "height";
inline constexpr char kFrameCountAttribute[] = "frameCount";
inline constexpr char kHasDataAttribute[] = "hasData";
inline constexpr char kFramesGroup[] = "Frames";
inline constexpr char kFrameMetadataGroup[] = "FrameMetadata";

inline constexpr std::int64_t kMaxPixelFormat = 11;

// The file's element type of a pixel format (little-endian numbers, or an
// opaque type tagged with the format's name).
Hdf5::Handle PixelFileType(ImagePixelFormat format);
// The type to read or write the caller's pixels with.
Hdf5::Handle PixelMemoryType(ImagePixelFormat format);
// Whether a dataset of that class, size and sign (and opaque tag) holds
// pixels of the format.
bool PixelTypeMatches(ImagePixelFormat format, hid_t datasetType);

}  // namespace Norwel::EmdFileStorage::Layout

namespace Norwel::EmdFileStorage {

// Opens an EMD file held in memory (an HDF5 file image) for reading; label
// names it in messages.  Such a file cannot be saved.
std::unique_ptr<IEmdFile> OpenEmdFileImage(const void* data, std::size_t size, std::string label);

}  // namespace Norwel::EmdFileStorage
