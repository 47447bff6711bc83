#pragma once
// "config.txt": three white-space separated tokens (endpoint, reply peer id,
// event peer id); a missing token leaves its value empty.  After the third,
// tokens of the form "allow=<address>" name the peer addresses that may
// connect (none: every address may); anything else is ignored.  A UTF-8
// byte-order mark at the start is skipped.

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace Norwel::Dorvane {

inline constexpr const char* kConfigurationFile = "config.txt";

struct Configuration {
    std::string endpoint;
    std::string replyPeerId;
    std::string eventPeerId;
    std::vector<std::string> allowedPeerAddresses;
};

// Longest value taken from "config.txt" (routing ids have at most 255 bytes).
inline constexpr std::size_t kMaxConfigurationToken = 4096;
// Tokens looked at after the third; the rest of the file is ignored.
inline constexpr std::size_t kMaxFurtherTokens = 1000;
inline constexpr std::size_t kMaxAllowedAddresses = 64;
inline constexpr std::size_t kMaxRoutingId = 255;

// Reads the tokens from an open stream.  Refused with std::runtime_error: one
// of the three values longer than kMaxConfigurationToken, UTF-16 text, more
// than kMaxAllowedAddresses addresses, an empty address, a token that is
// "allow=" in other letter case.
Configuration ParseConfiguration(std::istream& in);

// Why the values read cannot work, or empty: a peer id longer than a routing
// id can be or starting with "allow=" (a value missing before it), the two
// peer ids alike (replies and events would share one stream).
std::string ConfigurationProblem(const Configuration& config);

// Reads "config.txt" in the working directory.  When it cannot be opened or
// is no regular file: logs "Error while reading configuration" (severity 5),
// writes the system's message for it to standard error as perror("config.txt")
// does and returns false.  A file that cannot be parsed is logged the same
// way, with "config.txt: " and the reason on standard error, and gives false,
// as do values that cannot work (ConfigurationProblem).
bool ReadConfiguration(Configuration& config);
bool ReadConfiguration(std::string& endpoint, std::string& replyPeerId, std::string& eventPeerId);

// Why the endpoint cannot be served, or empty when it may be bound: an
// in-process endpoint (no outside client reaches it), a transport other than
// tcp:// and ipc:// that ZeroMQ knows (ws://, udp://, ...), an abstract
// ipc://@ name (open to every local user), a TCP port that is not a number
// from 1 to 65535 nor "*", a control character.  Everything else is left to
// ZeroMQ's bind.
std::string EndpointProblem(std::string_view endpoint);

// The user's text for a refused endpoint (EndpointProblem) and for a failed
// bind (the ZeroMQ error), naming the file and the endpoint.
std::string RefusedEndpointText(std::string_view endpoint, std::string_view problem);
std::string BindErrorText(std::string_view endpoint, int error, std::string_view zmqText);

// The text with control characters written as \xNN.
std::string Printable(std::string_view text);

}  // namespace Norwel::Dorvane
