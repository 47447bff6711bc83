#pragma once

#include <cstddef>
#include <string>

#include "bcf/bcf_read_options.h"
#include "bcf/scan_geometry.h"

namespace Norwel::EmdFileStorage {
class IEmdFile;
}
namespace Norwel::MetadataLib {
struct Metadata;
}

namespace Norwel::PellinorLib {

using Norwel::Imaging::Spectrum::BcfReadOptions;

// Only the first map of a file is converted; one line on standard error
// says how many of `maps` are left out, when any are.
void NoteMapsLeftOut(std::size_t maps);

// Converts one BCF file into an EMD file; throws on failure.
class IBcfToPellinor {
public:
    virtual ~IBcfToPellinor() = default;
    virtual void Convert(const std::u16string& input, const std::u16string& output,
                         const BcfReadOptions& options) = 0;
};

// Converts the EMD file given by SetConvertee into a BCF file; throws on failure.
class IEmdToBcfConverter {
public:
    virtual ~IEmdToBcfConverter() = default;
    virtual void SetConvertee(Norwel::EmdFileStorage::IEmdFile* file) = 0;
    virtual void Convert(const std::u16string& output, const std::u16string& detFile,
                         bool compress) = 0;
    virtual Norwel::Imaging::Spectrum::ScanGeometry
    ReadScanGeometry(const Norwel::MetadataLib::Metadata& metadata) = 0;
};

}  // namespace Norwel::PellinorLib
