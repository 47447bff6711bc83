/*
 * Reads the simulator's settings from a text of "key = value" lines into a Settings value that
 * starts at its defaults, so any key left out keeps its default. LoadSettings finds the file
 * through the environment variable and passes the open stream to ParseSettings. ParseSettings
 * trims each line, skips blanks and '#' comments, and maps each known key onto one field. Numbers
 * go through the range-checked ParseNumber. A malformed line, an unknown key or an out-of-range
 * number throws std::runtime_error naming the line, so no partly read Settings is ever returned.
 */
#include "platform/gatan/simulator_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace GATAN::Simulator {
namespace {

std::string Trim(const std::string& text) {
    // Only space, tab and carriage return are stripped. The '\r' matters because getline leaves it
    // at the end of lines from CRLF files.
    const auto begin = text.find_first_not_of(" \t\r");
    // A line of only whitespace becomes empty, which the caller then skips.
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Base 0 accepts decimal, "0x" hexadecimal and leading-zero octal, so "010" reads as 8.
long long ParseNumber(const std::string& value, long long low, long long high,
                      const std::string& where) {
    // strtoll only sets errno on failure, so it is cleared first to let ERANGE be tested reliably.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(value.c_str(), &end, 0);
    // The empty check is needed because strtoll on "" returns 0 with end at the terminator, which
    // would otherwise pass. A trailing character fails: for "12abc", end stops at 'a'.
    if (value.empty() || end == nullptr || *end != '\0' || errno == ERANGE || number < low ||
        number > high)
        throw std::runtime_error(where + ": bad number \"" + value + "\"");
    return number;
}

}  // namespace

Settings ParseSettings(std::istream& in) {
    Settings settings;
    std::string line;
    // Blank and comment lines are counted too, so the number in a message matches the line in the
    // file.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = "Gatan simulator settings, line " + std::to_string(number);
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        // The first '=' splits the line, so a value may itself contain '='.
        const auto equals = line.find('=');
        if (equals == std::string::npos) throw std::runtime_error(where + ": expected key = value");
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        // A flag accepts only values that parse to 0 or 1; "2" fails the range check.
        auto flag = [&] { return ParseNumber(value, 0, 1, where) == 1; };
        // A repeated key overwrites the earlier value. For fail_hresult, the range admits both
        // signed and unsigned spellings; casting through uint32 keeps the bits, so 0x80070057
        // becomes the negative int32 with the same bit pattern.
        if (key == "interrupt_periodicity")
            settings.interruptPeriodicity = flag();
        else if (key == "interrupt_supported")
            settings.interruptSupported = flag();
        else if (key == "pixel_overscan")
            settings.pixelOverscan = flag();
        else if (key == "overscan")
            settings.overscan =
                static_cast<std::uint32_t>(ParseNumber(value, 0, 0xFFFFFFFFll, where));
        else if (key == "eels_supported")
            settings.eelsSupported = flag();
        else if (key == "eels_enabled")
            settings.eelsEnabled = flag();
        else if (key == "eds_supported")
            settings.edsSupported = flag();
        else if (key == "eds_enabled")
            settings.edsEnabled = flag();
        else if (key == "start_count")
            settings.startCount =
                static_cast<int>(ParseNumber(value, -2147483648ll, 2147483647ll, where));
        else if (key == "fail_method")
            settings.failMethod = value;
        else if (key == "fail_hresult")
            settings.failHResult = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(ParseNumber(value, -2147483648ll, 0xFFFFFFFFll, where)));
        else if (key == "stall_method")
            settings.stallMethod = value;
        else if (key == "stall_seconds")
            settings.stallSeconds = static_cast<int>(ParseNumber(value, 0, 3600, where));
        else if (key == "stall_pauses")
            settings.stallPauses = static_cast<int>(ParseNumber(value, 0, 1000000, where));
        else if (key == "idle_stop_events")
            settings.idleStopEvents = flag();
        else if (key == "spectra_type")
            settings.spectraType = static_cast<std::uint16_t>(ParseNumber(value, 0, 0xFFFF, where));
        else if (key == "spectra_lower_bound")
            settings.spectraLowerBound =
                static_cast<std::int32_t>(ParseNumber(value, -1000000, 1000000, where));
        else if (key == "spectra_length")
            settings.spectraLength = ParseNumber(value, -1, 1 << 24, where);
        else if (key == "spectra_dimensions")
            settings.spectraDimensions = static_cast<int>(ParseNumber(value, 1, 2, where));
        else if (key == "synchronous_events")
            settings.synchronousEvents = flag();
        else if (key == "journal")
            settings.journal = value;
        else
            throw std::runtime_error(where + ": unknown key \"" + key + "\"");
    }
    return settings;
}

Settings LoadSettings() {
    const char* path = std::getenv(kSettingsVariable);
    // An unset or empty variable means no file is read, and every field keeps its default.
    if (path == nullptr || *path == '\0') return {};
    std::ifstream in(path);
    // The message appends strerror(errno) next to the path.
    if (!in.is_open())
        throw std::runtime_error(std::string("Gatan simulator settings: cannot open \"") + path +
                                 "\": " + std::strerror(errno));
    return ParseSettings(in);
}

}  // namespace GATAN::Simulator
