#include "bcf/bcf_exporter.h"

#include <stdexcept>

namespace Norwel::Imaging::Spectrum {

BcfExporter::BcfExporter(std::u16string outputPath, std::u16string detFilePath,
                         std::u16string libraryName)
    : outputPath_(std::move(outputPath)), detFilePath_(std::move(detFilePath)),
      libraryName_(std::move(libraryName)) {}

SpectrumHeader MakeSpectrumHeader(const SpectrumImageView& view) {
    SpectrumHeader header;
    header.size = view.GetSize();
    header.bin_count = view.GetBinCount();
    header.encoding = view.GetEncoding();
    header.info = view.GetSpectrumInfo();
    header.kind = SpectrumKind::Map;
    return header;
}

void CopySpectrumRows(const SpectrumImageView& view, const SpectrumHeader& header,
                      BcfWriter& writer) {
    // Reading changes nothing in the image; the view's data access is not
    // declared const.
    auto& source = const_cast<SpectrumImageView&>(view);
    const BinRange bins{0, header.bin_count};
    dynamic_spectrum_image_ref row;
    for (std::int32_t y = 0; y < header.size.height; ++y) {
        const SpectrumArea area{0, y, header.size.width, y + 1};
        row = source.GetData(area, bins, y == 0 ? nullptr : &row);
        writer.AddChannelData(area, bins, row);
    }
}

void SetImages(const std::vector<BcfImagePlane>& planes, const std::vector<std::u16string>& names,
               BcfWriter& writer) {
    for (std::size_t i = 0; i < planes.size(); ++i) writer.SetImage(int(i), planes[i], names.at(i));
}

void BcfExporter::Export(const SpectrumImageView& view, const ScanGeometry& geometry,
                         IMetadata* metadata, const std::vector<BcfImagePlane>& planes,
                         const std::vector<std::u16string>& names, bool compress) {
    const SpectrumHeader header = MakeSpectrumHeader(view);
    BcfWriter writer(outputPath_, header, geometry, 1, int(planes.size()), compress, metadata,
                     detFilePath_, libraryName_);
    CopySpectrumRows(view, header, writer);
    SetImages(planes, names, writer);
    writer.Save();
}

}  // namespace Norwel::Imaging::Spectrum
