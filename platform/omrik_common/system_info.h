#pragma once
// What the common library knows of the machine.
//
// Services: this platform has no service manager of Windows' kind.  A service
// counts as running unless the system settings file says otherwise.  The file
// is named by the environment variable OMRIK_SYSTEM_SETTINGS; one
// "key = value" per line, '#' starts a comment line.  Keys:
//   service.<name>     "running" or "stopped"      (a service not listed runs)
//   gl.minimum_version  "<major>.<minor>"           (see gl.h; default 3.0)

#include <map>
#include <string>

namespace Norwel::Omrik::SystemInfo {

inline constexpr const char* kSettingsVariable = "OMRIK_SYSTEM_SETTINGS";

bool IsServiceRunning(const std::string& name);

// The settings file's keys and values; empty without a file.  Throws
// std::runtime_error naming the line for a line without "=" or a file that
// is named but cannot be read.
std::map<std::string, std::string> LoadSystemSettings();

}  // namespace Norwel::Omrik::SystemInfo
