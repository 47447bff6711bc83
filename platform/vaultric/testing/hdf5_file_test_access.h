#pragma once
// Lets the tests open a file on disk for changing in place, to damage it.

#include <hdf5.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/vaultric/hdf5_layer.h"

namespace Norwel::EmdFileStorage::Hdf5 {

struct FileTestAccess {
    static std::unique_ptr<File> OpenReadWrite(const std::string& path, std::string label) {
        return File::OpenExistingFile(path, H5F_ACC_RDWR, std::move(label));
    }
};

}  // namespace Norwel::EmdFileStorage::Hdf5
