#pragma once
// Spectrum-image streams that a hostile writer could make, for the tests and
// fuzz targets of the readers: headers of any shape over cells without data,
// and headers that claim long lists of elements that store no bytes.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "imaging/spectrum/spectrum_header.h"
#include "imaging/spectrum/spectrum_stream.h"

namespace Norwel::Imaging::Spectrum::Testing {

// A map header of the shape, without calibration.
inline SpectrumHeader ShapeHeader(SpectrumEncoding encoding, int width, int height, int bins) {
    SpectrumHeader h;
    h.size = {width, height};
    h.bin_count = bins;
    h.encoding = encoding;
    h.kind = SpectrumKind::Map;
    return h;
}

// A compressed stream of the header followed by `cells` cells without data
// (whether or not that is every cell the header claims).
inline std::string EmptyCellStream(const SpectrumHeader& h, std::size_t cells) {
    return SpectrumStreamEnvelope(h, kCompressedStreamMagic) + std::string(2 * cells, '\0');
}

// A compressed stream of one 8-bit pixel of one bin, all cells empty, whose
// header claims `count` detector locations of class version 0, which store no
// bytes; `padding` bytes of archive follow the header, so that the count can
// stay within the bytes left.
inline std::string LongLocationListStream(std::uint32_t count, std::size_t padding) {
    SpectrumHeader h = ShapeHeader(SpectrumEncoding::UInt8, 1, 1, 1);
    h.info.acquisition.edx.set_value(EdxSpectrumAcquisitionInfo{});
    std::string archive = SpectrumHeaderArchive(h);
    // The vector's preamble, count 1, item version 1; the location's preamble
    // (version 1) and its five zero doubles.
    const std::string one("\x00\x00\x01\x01\x01\x01\x00\x01\x01\x00\x00\x00\x00\x00", 14);
    const std::size_t at = archive.find(one);
    if (at == std::string::npos) throw std::logic_error("no location list in the archive");
    std::string many("\x00\x00\x04", 3);
    for (int i = 0; i < 4; ++i) many.push_back(char((count >> (8 * i)) & 0xFF));
    many += std::string(3, '\0');  // item version 0; the location's preamble: version 0
    archive.replace(at, one.size(), many);
    std::string stream;
    stream.reserve(16 + archive.size() + padding + 2);
    for (const std::uint64_t word :
         {kCompressedStreamMagic, std::uint64_t(archive.size() + padding)})
        for (int i = 0; i < 8; ++i) stream.push_back(char((word >> (8 * i)) & 0xFF));
    stream += archive;
    stream.resize(stream.size() + padding + 2, '\0');
    return stream;
}

}  // namespace Norwel::Imaging::Spectrum::Testing
