#pragma once
// File-system helpers of the common library.

#include <string>

namespace Norwel::Omrik::FileSystem {

// The running program's file name without its folder and extension ("kestrum").
std::string GetApplicationName();

// The same for a given path; exposed for the tests.
std::string ApplicationNameOf(const std::string& programPath);

}  // namespace Norwel::Omrik::FileSystem
