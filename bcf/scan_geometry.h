#pragma once

namespace Norwel::Imaging::Spectrum {

// Scan geometry handed to the BCF writer: the scanned area as fractions of
// the full field of view, the magnification and that field of view in metres.
struct ScanGeometry {
    double left = 0.0;
    double top = 0.0;
    double right = 1.0;
    double bottom = 1.0;
    double magnification = 0.0;
    double fieldOfViewX = 1.0;
    double fieldOfViewY = 1.0;
};

}  // namespace Norwel::Imaging::Spectrum
