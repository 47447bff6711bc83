#include "acquisition_server/configuration.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "acquisition_server/log.h"

namespace Norwel::Dorvane {

namespace {

// Formatted input: the token skips leading white space and ends at the next;
// a token that never ends is not read into memory as a whole.
void ReadToken(std::istream& in, std::string& token) {
    in.width(static_cast<std::streamsize>(kMaxConfigurationToken + 1));
    in >> token;
    if (token.size() > kMaxConfigurationToken)
        throw std::runtime_error("a value is longer than " +
                                 std::to_string(kMaxConfigurationToken) + " bytes");
}

}  // namespace

Configuration ParseConfiguration(std::istream& in) {
    Configuration config;
    ReadToken(in, config.endpoint);
    ReadToken(in, config.replyPeerId);
    ReadToken(in, config.eventPeerId);
    return config;
}

bool ReadConfiguration(std::string& endpoint, std::string& replyPeerId, std::string& eventPeerId) {
    errno = 0;
    std::ifstream in("config.txt");
    if (!in.is_open()) {
        const int openError = errno;
        Log(5, "Error while reading configuration");
        errno = openError != 0 ? openError : ENOENT;
        std::perror("config.txt");
        return false;
    }
    Configuration config;
    try {
        config = ParseConfiguration(in);
    } catch (const std::exception& e) {
        Log(5, "Error while reading configuration");
        std::fprintf(stderr, "config.txt: %s\n", e.what());
        return false;
    }
    endpoint = std::move(config.endpoint);
    replyPeerId = std::move(config.replyPeerId);
    eventPeerId = std::move(config.eventPeerId);
    return true;
}

}  // namespace Norwel::Dorvane
