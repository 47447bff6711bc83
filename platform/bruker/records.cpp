/*
 * Turns packed records handed in by the caller into checked structs. Each reader copies fields
 * from fixed byte offsets and requires a leading version word of 1. It then applies the range
 * rules and returns kOk or the status of the first check that fails. ReadDetector follows four
 * pointers from the descriptor to the calibration, block and geometry records and the header text.
 * ChannelCountOf works out the spectrum length from a Detector's calibration and end energy.
 */
#include "platform/bruker/records.h"

#include <pugixml.hpp>

#include <cmath>
#include <cstring>

#include "platform/bruker/data_generation_api.h"
#include "platform/bruker/value_ranges.h"

namespace Norwel::Bruker {

namespace {

// Copies sizeof(T) bytes from base+offset into a local, so a field may sit at any alignment, such
// as a double at offset 4.
template <class T>
T At(const void* base, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
    return value;
}

}  // namespace

std::int32_t ReadDetector(const void* descriptor, Detector& out) {
    if (descriptor == nullptr) return kMissingParameter;
    if (At<std::int32_t>(descriptor, 0) != 1) return kInvalidDetector;
    // The pointers are read from slots 8 bytes apart, and all four must be non-null before any of
    // them is followed.
    const void* calibration = At<const void*>(descriptor, 4);
    const void* block = At<const void*>(descriptor, 12);
    const void* geometry = At<const void*>(descriptor, 20);
    const char* text = At<const char*>(descriptor, 28);
    if (calibration == nullptr || block == nullptr || geometry == nullptr || text == nullptr)
        return kMissingParameter;

    if (At<std::int32_t>(calibration, 0) != 1) return kInvalidCalibration;
    // Fields go into out as they are read, so on a failure out keeps whatever was filled before
    // the failing check.
    Calibration& c = out.calibration;
    c.firstChannelKeV = At<double>(calibration, 4);
    c.dispersionKeV = At<double>(calibration, 12);
    c.fwhmZeroKeV = At<double>(calibration, 20);
    c.fwhmMnKeV = At<double>(calibration, 28);
    // Besides each range rule, the resolution at Mn K-alpha may not be below the resolution at 0
    // keV.
    if (!kEnergyOffsetRule.accepts(c.firstChannelKeV) ||
        !kDispersionRule.accepts(c.dispersionKeV) || !kResolutionRule.accepts(c.fwhmZeroKeV) ||
        !kResolutionRule.accepts(c.fwhmMnKeV) || c.fwhmMnKeV < c.fwhmZeroKeV)
        return kInvalidCalibration;

    if (At<std::int32_t>(block, 0) != 1) return kInvalidDetector;
    out.detectorWord = At<std::int32_t>(block, 4);
    out.endEnergyEv = At<std::int32_t>(block, 8);

    if (At<std::int32_t>(geometry, 0) != 1) return kInvalidGeometry;
    out.elevationDeg = At<double>(geometry, 4);
    out.tiltDeg = At<double>(geometry, 12);
    out.azimuthDeg = At<double>(geometry, 20);
    out.incidentDeg = At<double>(geometry, 28);
    if (!kElevationRule.accepts(out.elevationDeg) || !kAngleRule.accepts(out.tiltDeg) ||
        !kAngleRule.accepts(out.azimuthDeg) || !kAngleRule.accepts(out.incidentDeg))
        return kInvalidGeometry;

    // The text is copied into out first, so it must be NUL-terminated, and is parsed from that
    // copy; the XPath finds the header class at any depth.
    out.text = text;
    pugi::xml_document document;
    if (!document.load_buffer(out.text.data(), out.text.size())) return kInvalidDetector;
    if (!document.select_node("//ClassInstance[@Type='TRTDetectorHeader']"))
        return kInvalidDetector;
    return kOk;
}

std::int32_t ReadMicroscope(const void* record, Microscope& out) {
    if (record == nullptr) return kMissingParameter;
    if (At<std::int32_t>(record, 0) != 1) return kInvalidMicroscope;
    out.primaryEnergyKv = At<double>(record, 4);
    out.magnification = At<double>(record, 12);
    out.workingDistance = At<double>(record, 20);
    if (!kPrimaryEnergyRule.accepts(out.primaryEnergyKv) ||
        !kMagnificationRule.accepts(out.magnification) ||
        !kWorkingDistanceRule.accepts(out.workingDistance))
        return kInvalidMicroscope;
    return kOk;
}

std::int32_t ReadScan(const void* record, Scan& out) {
    if (record == nullptr) return kMissingParameter;
    if (At<std::int32_t>(record, 0) != 1) return kInvalidParameter;
    out.imageCount = At<std::int32_t>(record, 4);
    out.width = At<std::int32_t>(record, 8);
    out.height = At<std::int32_t>(record, 12);
    out.pixelWidthUm = At<double>(record, 16);
    out.pixelHeightUm = At<double>(record, 24);
    // The product is taken in 64 bits because two extents of up to 65535 overflow int32.
    // kMaxPixels is 2^25, so 8192×4096 passes and 8192×4097 fails. An imageCount of 0 is accepted.
    if (out.imageCount < 0 || out.imageCount > kMaxImages || out.width < 1 ||
        out.width > kMaxExtent || out.height < 1 || out.height > kMaxExtent ||
        !kPixelSizeRule.accepts(out.pixelWidthUm) || !kPixelSizeRule.accepts(out.pixelHeightUm) ||
        std::int64_t(out.width) * out.height > kMaxPixels)
        return kInvalidParameter;
    return kOk;
}

std::int32_t ReadImageDescriptor(const void* record, ImageDescriptor& out) {
    if (record == nullptr) return kMissingParameter;
    if (At<std::int32_t>(record, 0) != 1) return kInvalidImageFormat;
    out.width = At<std::int32_t>(record, 4);
    out.height = At<std::int32_t>(record, 8);
    out.bytesPerPixel = At<std::int32_t>(record, 12);
    out.bytesPerSample = At<std::int32_t>(record, 16);
    out.bytesPerRow = At<std::int32_t>(record, 20);
    if (out.bytesPerPixel != 1 && out.bytesPerPixel != 2) return kInvalidImageFormat;
    // A row must reach the end of its last pixel. With width 100, a sample step of 3 and 2-byte
    // pixels, bytesPerRow must be at least 99×3+2 = 299.
    if (out.width < 1 || out.width > kMaxExtent || out.height < 1 || out.height > kMaxExtent ||
        out.bytesPerSample < out.bytesPerPixel ||
        std::int64_t(out.bytesPerRow) <
            std::int64_t(out.width - 1) * out.bytesPerSample + out.bytesPerPixel)
        return kInvalidImageSettings;
    return kOk;
}

std::int32_t ChannelCountOf(const Detector& detector) {
    const Calibration& c = detector.calibration;
    // Channel 0 is centred on firstChannelKeV, so the spectrum begins half a channel lower.
    // Example: 0.005 and 0.01 give begin 0, and an end energy of 20000 eV gives 20/0.01 = 2000
    // channels.
    const double begin = c.firstChannelKeV - 0.5 * c.dispersionKeV;
    const double n = std::round((detector.endEnergyEv / 1000.0 - begin) / c.dispersionKeV);
    // The test is negated so that a NaN count also yields 0.
    if (!(n >= 1 && n <= kMaxChannels)) return 0;
    return std::int32_t(n);
}

}  // namespace Norwel::Bruker
