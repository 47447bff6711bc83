#include "acquisition_server/log.h"

#include "platform/omrik/logger.h"

namespace Norwel::Dorvane {
namespace {

Norwel::Omrik::Logger::Logger& ProcessLogger() {
    static const auto logger = Norwel::Omrik::Logger::CreateLogger("");
    return *logger;
}

// Created before main, as the common library's loggers are.
[[maybe_unused]] const auto& createdBeforeMain = ProcessLogger();

}  // namespace

void Log(int severity, std::string_view text) noexcept { ProcessLogger().Log(severity, text); }

}  // namespace Norwel::Dorvane
