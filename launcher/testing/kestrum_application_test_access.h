#pragma once
// Lets the unit tests put windows into a KestrumApplication without the whole
// initialisation.

#include "launcher/kestrum_application.h"

namespace Norwel::Kestrum {

struct KestrumApplicationTestAccess {
    static void SetWindows(KestrumApplication& application,
                           Omrik::ShellLib::ProcessingWindow* processing,
                           Omrik::ShellLib::AcquisitionWindow* acquisition) {
        application.processingWindow_ = processing;
        application.acquisitionWindow_ = acquisition;
    }
};

}  // namespace Norwel::Kestrum
