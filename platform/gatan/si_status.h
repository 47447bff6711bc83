#pragma once
// The acquisition status of Gatan's spectrum-imaging acquisition.

#include <cstdint>

namespace GATAN {

enum SI_STATUSEnum : std::int32_t {
    SI_STATUS_STOPPED = 0,
    SI_STATUS_PAUSED = 1,
    SI_STATUS_ACQUIRING = 2,
};

}  // namespace GATAN
