/*
 * Builds the XML header text of a small BCF file from plain fields, and packs that text with named
 * items into an in-memory container. TestHeader::Xml writes one TRTSpectrumDatabase root holding
 * SEM data, an image-data section with the planes, stage tilt, and one SpectrumData section per
 * entry of spectra; every section gets its own spectrum header and an ESMA header that shares
 * primaryEnergy. MakeBcfFile takes the finished text and stores it as HeaderData, with each item
 * beside it under EDSDatabase.
 */
#pragma once
// Builds small BCF files in memory for tests, fuzz seeds and benchmarks: the
// XML header with its spectrum sections and image planes, and the spectrum
// items of packed pulse data.

#include <cstdint>
#include <string>
#include <vector>

#include "bcf/testing/sfs_test_builder.h"

namespace Norwel::Imaging::Spectrum::Testing {

// The description and base64 text are pasted into Description and Data as they are, with nothing
// checking that the data is Base64 or matches the plane's size.
struct TestPlane {
    std::string description;
    std::string base64;  // pixel data
};

struct TestSpectrumSection {
    int number = 0;  // SpectrumData<number>
    std::string channels = "1,2,3";
    // Written as ChannelCount whatever the length of channels, so the two can be made to disagree.
    int channelCount = 4096;
    double calibLin = 0.01, calibAbs = -0.47, sigmaAbs = 0;
    std::string extraHeader;  // more elements of the spectrum header
};

struct TestHeader {
    int width = 2, height = 1;
    bool semData = true;
    double dx = 0.5, dy = 0.25;
    double primaryEnergy = 200;
    double tilt = 0;
    std::vector<TestSpectrumSection> spectra{TestSpectrumSection{}};
    int planeWidth = -1, planeHeight = -1;  // -1: the map's size
    // Only written as ItemSize; plane data is not sized from it.
    int itemSize = 1;
    std::vector<TestPlane> planes;

    // Concatenates text without escaping, so channels, descriptions and extraHeader must already
    // be valid XML content. The order is fixed: SEM data only when semData, then image data with
    // PlaneCount from planes.size(), then stage data, then the spectrum sections in the order of
    // spectra.
    std::string Xml() const {
        std::string x = "<TRTSpectrumDatabase><ClassInstance Type=\"TRTSpectrumDatabase\">";
        if (semData)
            x += "<ClassInstance Type=\"TRTSEMData\"><DX>" + Num(dx) + "</DX><DY>" + Num(dy) +
                 "</DY></ClassInstance>";
        x += "<ClassInstance Type=\"TRTImageData\"><Width>" +
             std::to_string(planeWidth < 0 ? width : planeWidth) + "</Width><Height>" +
             std::to_string(planeHeight < 0 ? height : planeHeight) + "</Height><ItemSize>" +
             std::to_string(itemSize) + "</ItemSize><PlaneCount>" + std::to_string(planes.size()) +
             "</PlaneCount>";
        // Planes are named by position from 0; two planes give Plane0 and Plane1, which matches
        // the PlaneCount written just before.
        for (size_t i = 0; i < planes.size(); ++i)
            x += "<Plane" + std::to_string(i) + "><Description>" + planes[i].description +
                 "</Description><Data>" + planes[i].base64 + "</Data></Plane" + std::to_string(i) +
                 ">";
        x += "</ClassInstance><ClassInstance Type=\"TRTSEMStageData\"><Tilt>" + Num(tilt) +
             "</Tilt></ClassInstance>";
        for (const auto& s : spectra) {
            // Two sections with the same number give two elements of the same name; nothing here
            // keeps numbers unique.
            const std::string tag = "SpectrumData" + std::to_string(s.number);
            x += "<" + tag + "><ClassInstance Type=\"TRTSpectrum\"><Channels>" + s.channels +
                 "</Channels><ClassInstance Type=\"TRTSpectrumHeader\"><ChannelCount>" +
                 std::to_string(s.channelCount) + "</ChannelCount><CalibLin>" + Num(s.calibLin) +
                 "</CalibLin><CalibAbs>" + Num(s.calibAbs) + "</CalibAbs><SigmaAbs>" +
                 Num(s.sigmaAbs) + "</SigmaAbs>" + s.extraHeader +
                 "</ClassInstance><TRTHeaderedClass><ClassInstance "
                 "Type=\"TRTESMAHeader\"><PrimaryEnergy>" +
                 Num(primaryEnergy) +
                 "</PrimaryEnergy><AzimutAngle>30</AzimutAngle><ElevationAngle>20</ElevationAngle>"
                 "<DetectorAngle>10</DetectorAngle></ClassInstance></TRTHeaderedClass></"
                 "ClassInstance></" +
                 tag + ">";
        }
        x += "</ClassInstance></TRTSpectrumDatabase>";
        return x;
    }

    // std::to_string prints fixed notation with six decimals, so 0.01 becomes 0.010000 and -0.47
    // becomes -0.470000, and magnitudes below 0.0000005 come out as 0.000000.
    static std::string Num(double v) {
        std::string s = std::to_string(v);
        return s;
    }
};

// A container with the header and the given items under /EDSDatabase/.
// Items are stored plain, or as zlib blocks when `compressed`.
inline Bytes MakeBcfFile(const std::string& headerXml,
                         const std::vector<std::pair<std::string, Bytes>>& items,
                         bool compressed = false, uint32_t chunkSize = 4096) {
    SfsTestBuilder b(chunkSize);
    b.Directory("EDSDatabase");
    // The header and every item are stored the same way in one call; 1u << 16 (65536) is passed to
    // MakeCompressedItem whatever chunkSize is.
    auto store = [&](const Bytes& data) {
        return compressed ? MakeCompressedItem(data, 1u << 16) : data;
    };
    // The header is added before the items, under the name the reader looks up.
    b.File("HeaderData", store(ToBytes(headerXml)));
    for (const auto& [name, data] : items) b.File(name, store(data));
    return b.Build();
}

}  // namespace Norwel::Imaging::Spectrum::Testing
