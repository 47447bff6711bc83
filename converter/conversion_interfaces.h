#pragma once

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
