#pragma once
// The XML texts of the files: a map's header item, a profile's header item
// and a single spectrum (.spx).  One line, no indentation, as the vendor's
// files are.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bruker/records.h"

namespace Norwel::Bruker {

struct MapImage {
    ImageDescriptor descriptor;
    std::vector<std::uint16_t> pixels;  // width x height, row after row
    std::u16string name;
};

struct SpectrumValues {
    const Detector* detector = nullptr;
    const Microscope* microscope = nullptr;
    std::uint32_t channels = 0;
    const std::vector<std::uint64_t>* sum = nullptr;  // channels values; null: zeros
    // Plain containers carry the first channel's energy half a channel
    // higher, as readers of plain files expect.
    bool plain = false;
};

struct MapXml {
    SpectrumValues spectrum;
    const Scan* scan = nullptr;
    const std::vector<const MapImage*>* images = nullptr;
    const std::vector<std::uint32_t>* pixelTimes = nullptr;  // width x height
    std::uint32_t pixelTime = 0;
    const char* name = "Map data";
};

std::string MapHeaderXml(const MapXml& map);
std::string SpectrumFileXml(const SpectrumValues& spectrum);

}  // namespace Norwel::Bruker
