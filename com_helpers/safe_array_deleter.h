#pragma once
// Owning pointers to SAFEARRAYs: std::unique_ptr<SAFEARRAY, Norwel::SafeArrayDeleter>.

#include <memory>

#include "platform/com/safearray.h"

namespace Norwel {

struct SafeArrayDeleter {
    void operator()(SAFEARRAY* array) const noexcept {
        if (array != nullptr) SafeArrayDestroy(array);
    }
};

using SafeArrayPtr = std::unique_ptr<SAFEARRAY, SafeArrayDeleter>;

}  // namespace Norwel
