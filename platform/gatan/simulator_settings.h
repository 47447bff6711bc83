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
//   stall_pauses           how often the acquisition pauses and returns to its
//                          status while the stalled method runs, each time two
//                          status events from the event thread (paused, then
//                          the status it had); the method returns once all
//                          have been fired (at most a minute after
//                          stall_seconds), and not before stall_seconds [0]
//   idle_stop_events       0/1  Abort and DeInitialize of an acquisition that
//                          is not running report "stopped" too [1]
//   spectra_type           VARTYPE of the array GetSpectra returns [4, VT_R4]
//   spectra_lower_bound    its lower bound [0]
//   spectra_length         its number of elements, -1 for count x 2048 [-1]
//   spectra_dimensions     1 or 2; a second dimension has one element [1]
//   synchronous_events     0/1  deliver each status event on the thread that
//                          changes the status, inside that change, as a COM
//                          connection point does (Start, Abort, DeInitialize
//                          inside the call; the end of a scan and the pauses
//                          on the event thread); 0: every status event is
//                          queued for the event thread and delivered later,
//                          so a read-back may see a later change [1]
//   journal                file that gets one line per method call [none]
// Abort and DeInitialize report "stopped" (unless idle_stop_events = 0 and
// the acquisition was not running); a started acquisition stops by itself
// after size x * size y * dwell time seconds.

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
    int stallPauses = 0;
    bool idleStopEvents = true;
    std::uint16_t spectraType = 4;  // VT_R4
    std::int32_t spectraLowerBound = 0;
    std::int64_t spectraLength = -1;
    int spectraDimensions = 1;
    bool synchronousEvents = true;
    std::string journal;
};

inline constexpr const char* kSettingsVariable = "GATAN_SIMULATOR_SETTINGS";

// Throws std::runtime_error naming the line for an unknown key or a bad value.
Settings ParseSettings(std::istream& in);
// The file named by the variable; defaults when it is unset or empty.
Settings LoadSettings();

}  // namespace GATAN::Simulator
