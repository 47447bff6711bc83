#pragma once
// Dorvane's process-wide logger (created before main runs, empty name).
// Severities 0 (detail) to 5 (fatal) as the common library numbers them.

#include <string_view>

namespace Norwel::Dorvane {

void Log(int severity, std::string_view text) noexcept;

}  // namespace Norwel::Dorvane
