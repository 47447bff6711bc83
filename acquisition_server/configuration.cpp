#include "acquisition_server/configuration.h"

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "acquisition_server/log.h"

namespace Norwel::Dorvane {

Configuration ParseConfiguration(std::istream& in) {
  Configuration config;
  // Formatted input: each token skips leading white space and ends at the next.
  in >> config.endpoint >> config.replyPeerId >> config.eventPeerId;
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
  Configuration config = ParseConfiguration(in);
  endpoint = std::move(config.endpoint);
  replyPeerId = std::move(config.replyPeerId);
  eventPeerId = std::move(config.eventPeerId);
  return true;
}

}  // namespace Norwel::Dorvane
