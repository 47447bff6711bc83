#pragma once
// The packed records the entry points take, read field by field from their
// bytes and checked.  Each reader returns a status.

#include <cstdint>
#include <string>

namespace Norwel::Bruker {

struct Calibration {
    double firstChannelKeV = 0;  // energy of channel 0 (its centre)
    double dispersionKeV = 0;    // per channel
    double fwhmZeroKeV = 0;      // resolution at 0 keV
    double fwhmMnKeV = 0;        // resolution at Mn K-alpha
};

struct Detector {
    Calibration calibration;
    std::int32_t detectorWord = 0;
    std::int32_t endEnergyEv = 0;
    double elevationDeg = 0;
    double tiltDeg = 0;
    double azimuthDeg = 0;
    double incidentDeg = 0;
    std::string text;  // detector header XML
};

struct Microscope {
    double primaryEnergyKv = 0;
    double magnification = 0;
    double workingDistance = 0;
};

struct Scan {
    std::int32_t imageCount = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double pixelWidthUm = 0;
    double pixelHeightUm = 0;
};

struct ImageDescriptor {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bytesPerPixel = 0;
    std::int32_t bytesPerSample = 0;  // from one pixel of a row to the next
    std::int32_t bytesPerRow = 0;
};

inline constexpr std::int32_t kMaxExtent = 65535;
// Pixels of one scan: what the library keeps per pixel stays within bounds.
inline constexpr std::int64_t kMaxPixels = std::int64_t(1) << 25;
inline constexpr std::int32_t kMaxImages = 256;
inline constexpr std::int32_t kMaxChannels = 65535;

// The detector behind the descriptor (the address of offset 88 of the
// 124-byte detector record); the detector header text must be XML holding the
// detector header class.
std::int32_t ReadDetector(const void* descriptor, Detector& out);
std::int32_t ReadMicroscope(const void* record, Microscope& out);
std::int32_t ReadScan(const void* record, Scan& out);
std::int32_t ReadImageDescriptor(const void* record, ImageDescriptor& out);

// Channels of a spectrum from the calibration and the end energy; 0 when
// they do not give a count from 1 to kMaxChannels.
std::int32_t ChannelCountOf(const Detector& detector);

}  // namespace Norwel::Bruker
