#pragma once
// Turns a spectrum image held in memory and its STEM images into one .bcf map
// through BcfWriter.

#include <string>
#include <vector>

#include "bcf/bcf_writer.h"
#include "imaging/spectrum/spectrum_image_view.h"

namespace Norwel::Imaging::Spectrum {

class BcfExporter {
public:
    BcfExporter(std::u16string outputPath, std::u16string detFilePath,
                std::u16string libraryName = kDataGenerationLibrary);

    // Writes the map: header from the view, spectra row by row, the planes
    // (name i belongs to plane i), then saves.  An existing output is
    // replaced once the new file is complete.
    void Export(const SpectrumImageView& view, const ScanGeometry& geometry, IMetadata* metadata,
                const std::vector<BcfImagePlane>& planes, const std::vector<std::u16string>& names,
                bool compress);

private:
    std::u16string outputPath_;
    std::u16string detFilePath_;
    std::u16string libraryName_;
};

// The map header of a view: size, bins, encoding and spectrum info; kind map.
SpectrumHeader MakeSpectrumHeader(const SpectrumImageView& view);

// Hands every row of the view to the writer, one row block at a time.
void CopySpectrumRows(const SpectrumImageView& view, const SpectrumHeader& header,
                      BcfWriter& writer);

// Sets plane i with name i, in order.
void SetImages(const std::vector<BcfImagePlane>& planes, const std::vector<std::u16string>& names,
               BcfWriter& writer);

}  // namespace Norwel::Imaging::Spectrum
