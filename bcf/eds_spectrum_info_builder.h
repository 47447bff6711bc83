#pragma once
// Builds the calibration and EDS acquisition details of a spectrum from its
// COM metadata object: the selected detectors, their family constants and
// distances, times, counts and energy resolution.

#include <cstdint>
#include <string>

#include "imaging/spectrum/spectrum_header.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"

namespace Norwel::Imaging::Spectrum {

class EdsSpectrumInfoBuilder {
public:
    EdsSpectrumInfoBuilder(IMetadata* metadata, std::int32_t binCount);

    const spectrum_info& GetSpectrumInfo() const { return info_; }

    // The family name of one detector: from its configuration identifier when
    // the table knows it, else the detector's own name.
    static std::u16string GetDetectorConfiguration(IMetadata* metadata, IDetector* detector);

private:
    void ReadDetectors(IMetadata* metadata, const std::u16string& resultName,
                       const std::string& model);
    void ReadStageTilts(IStage* stage);
    void ReadCalibration(IAnalyticalDetector* detector);
    // Appends the location of one selected detector and applies its family.
    void AddLocation(IAnalyticalDetector* detector, ICustomProperties* custom,
                     const std::u16string& name, const std::u16string& configuration,
                     double defaultDistance);

    spectrum_info info_;
    std::int32_t binCount_;
    std::int32_t detectorCount_ = 0;
    std::int32_t selectedCount_ = 0;
};

// Exact, case-sensitive lookup of a configuration identifier; null when unknown.
const std::u16string* FindDetectorConfiguration(const std::u16string& id);

struct RunningMean {
    double sum = 0;
    std::uint64_t count = 0;
    void Add(double x) {
        sum += x;
        ++count;
    }
    double Mean() const { return count == 0 ? 0.0 : sum / double(count); }
};

// x when b is 0, else min(a, b) * x / b.
inline double ScaleByRatio(double x, std::uint64_t a, std::uint64_t b) {
    if (b == 0) return x;
    return double(a < b ? a : b) * x / double(b);
}

}  // namespace Norwel::Imaging::Spectrum
