#pragma once
// "config.txt": three white-space separated tokens (endpoint, reply peer id,
// event peer id); anything after the third token is ignored, a missing token
// leaves its value empty.

#include <istream>
#include <string>

namespace Norwel::Dorvane {

struct Configuration {
  std::string endpoint;
  std::string replyPeerId;
  std::string eventPeerId;
};

// Reads the tokens from an open stream.
Configuration ParseConfiguration(std::istream& in);

// Reads "config.txt" in the working directory.  When it cannot be opened:
// logs "Error while reading configuration" (severity 5), writes the system's
// message for the failed open to standard error as perror("config.txt") does
// and returns false.
bool ReadConfiguration(std::string& endpoint, std::string& replyPeerId, std::string& eventPeerId);

}  // namespace Norwel::Dorvane
