#pragma once

#include <map>
#include <string>

#include "bcf/bcf_read_options.h"

namespace Norwel::Pellinor {

// One planned conversion; the job map keys it by its input path.
struct ConversionJob {
    std::u16string input;
    std::u16string output;
    std::u16string detFile;  // empty when no detector-data file was given
    int direction = 0;       // 0 BCF to EMD, 1 EMD to BCF
    Norwel::Imaging::Spectrum::BcfReadOptions options;
};

using JobMap = std::map<std::u16string, ConversionJob>;

enum ConversionDirection : int { kBcfToEmd = 0, kEmdToBcf = 1 };

}  // namespace Norwel::Pellinor
