#pragma once
// Kestrum's two log files in <local application data>/Norwel/<program>: the
// main log (severities 2 to 5, 4 MiB per file) and the "_Dev" log (0 and 1,
// 64 MiB per file).

#include <string>
#include <vector>

#include "platform/omrik_common/logging.h"

namespace Norwel::Kestrum {

class LogSetup {
public:
    // Throws std::runtime_error when the local application data folder is not known.
    LogSetup();

    // Creates the folder and adds the two sinks.
    void Initialize();

    const std::u16string& GetApplicationName() const { return applicationName_; }
    const Omrik::Logger::Logging& GetLogging() const { return logging_; }

    // The folder for the given LOCALAPPDATA value and application name.
    static std::u16string LogFolder(const std::u16string& localAppData,
                                    const std::u16string& applicationName);
    static std::vector<Omrik::Logger::LogDefinition>
    Definitions(const std::u16string& applicationName);

private:
    std::u16string applicationName_;
    Omrik::Logger::Logging logging_;
};

}  // namespace Norwel::Kestrum
