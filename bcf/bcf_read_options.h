#pragma once

#include <cstdint>

namespace Norwel::Imaging::Spectrum {

// How a BCF file is to be read; chosen on Pellinor's command line.
struct BcfReadOptions {
    std::int32_t microscope = 0;      // 0 Brontal, 1 Merrow
    std::int32_t detectorType = 2;    // 0 Halvard family, 1 Ambrel family, 2 take it from the file
    std::int32_t accelerationKV = 0;  // 0: not given
};

}  // namespace Norwel::Imaging::Spectrum
