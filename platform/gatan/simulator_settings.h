#pragma once
// What the simulated acquisition offers, read from the settings file named by
// the environment variable GATAN_SIMULATOR_SETTINGS (no variable: defaults).
//
// One "key = value" per line; blank lines and lines starting with '#' are
// ignored.  Keys (defaults in brackets):
//   interrupt_periodicity  0/1  offers IInterruptPeriodicity [1]
//   interrupt_supported    0/1  its answer to the support query [1]
//   pixel_overscan         0/1  offers IPixelOverscan [1]
//   overscan               unsigned overscan size [2]
//   eels_supported, eels_enabled, eds_supported, eds_enabled   0/1 [1, 0, 1, 1]
//   start_count            spectrum-image count that Start reports, kept to 16 bits [1]
//   fail_method            a method name (as in the journal) that fails [none]
//   fail_hresult           its HRESULT, decimal or 0x hexadecimal [0x80004005]
//   stall_method           a method name that takes long to return [none]
//   stall_seconds          how long it takes, 0 to 3600 [60]
//   synchronous_events     0/1  fire the status events of Start, Abort and
//                          DeInitialize inside the call instead of from the
//                          simulator's event thread [0]
//   journal                file that gets one line per method call [none]
// Abort and DeInitialize always report "stopped"; a started acquisition stops
// by itself after size x * size y * dwell time seconds.

#include <cstdint>
#include <istream>
#include <string>

namespace GATAN::Simulator {

struct Settings {
    bool interruptPeriodicity = true;
    bool interruptSupported = true;
    bool pixelOverscan = true;
    std::uint32_t overscan = 2;
    bool eelsSupported = true;
    bool eelsEnabled = false;
    bool edsSupported = true;
    bool edsEnabled = true;
    int startCount = 1;
    std::string failMethod;
    std::int32_t failHResult = static_cast<std::int32_t>(0x80004005u);
    std::string stallMethod;
    int stallSeconds = 60;
    bool synchronousEvents = false;
    std::string journal;
};

inline constexpr const char* kSettingsVariable = "GATAN_SIMULATOR_SETTINGS";

// Throws std::runtime_error naming the line for an unknown key or a bad value.
Settings ParseSettings(std::istream& in);
// The file named by the variable; defaults when it is unset or empty.
Settings LoadSettings();

}  // namespace GATAN::Simulator
