#pragma once
// EMD to BCF: the first spectrum image of an EMD file with its STEM images
// and its metadata, as a .bcf map.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bcf/bcf_writer.h"
#include "converter/conversion_interfaces.h"
#include "imaging/spectrum/spectrum_image_view.h"
#include "metadata/metadata.h"
#include "platform/vaultric/emd_file_storage.h"

namespace Norwel::PellinorLib {

// One STEM image as it goes to the exporter: its pixels, owned here until the
// export has ended, and its description.
struct CollectedStemImage {
    std::unique_ptr<unsigned char[]> buffer;
    Norwel::Imaging::Spectrum::BcfImagePlane plane;
    std::u16string name;
};

class EmdToBcfConverter final : public IEmdToBcfConverter {
public:
    // libraryName: the data-generation library to write with (tests load stand-ins).
    explicit EmdToBcfConverter(
        std::u16string libraryName = Norwel::Imaging::Spectrum::kDataGenerationLibrary);

    void SetConvertee(Norwel::EmdFileStorage::IEmdFile* file) override;
    void Convert(const std::u16string& output, const std::u16string& detFile,
                 bool compress) override;
    Norwel::Imaging::Spectrum::ScanGeometry
    ReadScanGeometry(const Norwel::MetadataLib::Metadata& metadata) override;

    // One STEM image of a series; throws when it cannot be written to a map
    // (no data, a pixel type the library refuses), and BcfLimitException,
    // before reading its pixels, when its size is not the map's: such a map
    // would not read back.
    CollectedStemImage CollectStemImage(Norwel::EmdFileStorage::IImageSeriesProxy& proxy,
                                        int mapWidth, int mapHeight);

    // Bytes per pixel of a storage pixel format; std::out_of_range "invalid
    // map<K, T> key" for others.
    static int BytesPerPixel(Norwel::EmdFileStorage::ImagePixelFormat format);
    // The library's pixel type of a storage pixel format that a map can take
    // (1 and 2 bytes per pixel); std::runtime_error for others.
    static int PixelTypeOf(Norwel::EmdFileStorage::ImagePixelFormat format);

private:
    Norwel::EmdFileStorage::IEmdFile* emdFile_ = nullptr;
    std::u16string libraryName_;
};

// The field of view of a record that has no FullScanFieldOfView but a pixel
// size: pixel size times scan size over the scanned fraction.  Leaves the
// geometry as it is otherwise.
void FieldOfViewFromPixelSize(const Norwel::MetadataLib::Metadata& metadata, int width, int height,
                              Norwel::Imaging::Spectrum::ScanGeometry& geometry);

}  // namespace Norwel::PellinorLib
