// Command frames and config.txt as they come from outside: split, numbers and
// flags read as the command worker reads them; nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "acquisition_server/command_parsing.h"
#include "acquisition_server/configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const std::string& token : Norwel::Dorvane::SplitCommand(text)) {
        try {
            (void)Norwel::Dorvane::ParseInt(token);
        } catch (const std::logic_error&) {
        }
        try {
            (void)Norwel::Dorvane::ParseFloat(token);
        } catch (const std::logic_error&) {
        }
        try {
            (void)Norwel::Dorvane::ParseBool(token);
        } catch (const std::logic_error&) {
        }
    }
    std::istringstream config(text);
    try {
        const auto parsed = Norwel::Dorvane::ParseConfiguration(config);
        (void)Norwel::Dorvane::EndpointProblem(parsed.endpoint);
    } catch (const std::runtime_error&) {
    }
    (void)Norwel::Dorvane::EndpointProblem(text);
    return 0;
}
