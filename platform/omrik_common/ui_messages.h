#pragma once
// Messages between the parts of the user interface.

#include <QStringList>

namespace Norwel::Omrik::UiMessages {

// Asks the modules to load these files as experiments.
struct RequestLoadExperiments {
    QStringList fileNames;
};

// The user's consent to the usage log changed.
struct LoggingOptions {
    bool enabled = false;
};

}  // namespace Norwel::Omrik::UiMessages
