#pragma once
// The values the library takes in its records, one rule per quantity with
// the words that say it.  The library checks its records with these rules;
// the programs that feed it check with the same ones, so that what they
// accept from elsewhere is what the library writes.

#include <cmath>

namespace Norwel::Bruker {

struct ValueRule {
    bool (*accepts)(double value);
    const char* says;  // what the value must be
};

inline constexpr ValueRule kDispersionRule{
    [](double keV) { return std::isfinite(keV) && keV > 0; },
    "the energy calibration must be a finite positive number"};
inline constexpr ValueRule kEnergyOffsetRule{[](double keV) { return std::isfinite(keV); },
                                             "the energy calibration must be a finite number"};
// Both resolutions; the one at Mn K-alpha may not be below the one at 0 keV.
inline constexpr ValueRule kResolutionRule{
    [](double keV) { return std::isfinite(keV) && keV >= 0; },
    "the energy resolution must be a finite number of at least 0"};
inline constexpr ValueRule kPrimaryEnergyRule{
    [](double kV) { return std::isfinite(kV) && kV >= 0; },
    "the primary energy must be a finite number of at least 0 kV"};
inline constexpr ValueRule kMagnificationRule{
    [](double m) { return std::isfinite(m) && m >= 0; },
    "the magnification must be a finite number of at least 0"};
inline constexpr ValueRule kWorkingDistanceRule{
    [](double d) { return std::isfinite(d) && d >= 0; },
    "the working distance must be a finite number of at least 0"};
inline constexpr ValueRule kElevationRule{
    [](double degrees) { return std::isfinite(degrees) && std::fabs(degrees) <= 90; },
    "the elevation angle must be a finite number of -90 to 90 degrees"};
// Tilt, azimuth and incident angle.
inline constexpr ValueRule kAngleRule{[](double degrees) { return std::isfinite(degrees); },
                                      "the angle must be a finite number of degrees"};
inline constexpr ValueRule kPixelSizeRule{[](double um) { return std::isfinite(um) && um >= 0; },
                                          "the pixel size must be a finite number of at least 0"};

}  // namespace Norwel::Bruker
