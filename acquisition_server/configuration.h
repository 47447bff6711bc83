#pragma once
// "config.txt": three white-space separated tokens (endpoint, reply peer id,
// event peer id); anything after the third token is ignored, a missing token
// leaves its value empty.

#include <cstddef>
#include <istream>
#include <string>

namespace Norwel::Dorvane {

struct Configuration {
    std::string endpoint;
    std::string replyPeerId;
    std::string eventPeerId;
};

// Longest value taken from "config.txt" (routing ids have at most 255 bytes).
inline constexpr std::size_t kMaxConfigurationToken = 4096;

// Reads the tokens from an open stream.  A token longer than
// kMaxConfigurationToken is refused with std::runtime_error.
Configuration ParseConfiguration(std::istream& in);

// Reads "config.txt" in the working directory.  When it cannot be opened:
// logs "Error while reading configuration" (severity 5), writes the system's
// message for the failed open to standard error as perror("config.txt") does
// and returns false.  A value that is too long is logged the same way, with
// "config.txt: " and the reason on standard error, and gives false.
bool ReadConfiguration(std::string& endpoint, std::string& replyPeerId, std::string& eventPeerId);

}  // namespace Norwel::Dorvane
