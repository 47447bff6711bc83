/*
 * Reads and checks the server's "config.txt". ReadConfiguration opens the file without blocking
 * and makes sure it is a regular file. It then hands the stream to ParseConfiguration, which skips
 * a byte-order mark, takes the three values and scans later tokens for "allow=" addresses, and
 * then to ConfigurationProblem for checks that span values. Each failure is logged and written to
 * standard error. EndpointProblem, Printable and the text builders make the messages a user sees
 * about the endpoint.
 */
#include "acquisition_server/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "acquisition_server/log.h"
#include "platform/linux/unique_fd.h"

namespace Norwel::Dorvane {

namespace {

// Formatted input: the token skips leading white space and ends at the next;
// a token that never ends is not read into memory as a whole.  False when the
// token is too long (what was read of it is then dropped, the rest skipped).
bool ReadToken(std::istream& in, std::string& token) {
    token.clear();
    // The width is one more than the limit, so an over-long token shows up as too long. For
    // example, a 5,000-byte token reads 4,097 bytes, fails the size check, and its remaining 903
    // bytes are skipped below.
    in.width(static_cast<std::streamsize>(kMaxConfigurationToken + 1));
    in >> token;
    if (token.size() <= kMaxConfigurationToken) return true;
    token.clear();
    for (int c = in.peek(); c != EOF && !std::isspace(c); c = in.peek()) in.get();
    return false;
}

void ReadValue(std::istream& in, std::string& value) {
    if (!ReadToken(in, value))
        throw std::runtime_error("a value is longer than " +
                                 std::to_string(kMaxConfigurationToken) + " bytes");
}

void SkipByteOrderMark(std::istream& in) {
    // Zero-filled, so a file shorter than three bytes compares only the bytes read (gcount).
    char mark[3] = {};
    in.read(mark, 3);
    const std::string_view start(mark, static_cast<std::size_t>(in.gcount()));
    if (start == "\xEF\xBB\xBF") return;
    // FF FE or FE FF: what a Windows editor saves as "Unicode".
    if (start.substr(0, 2) == "\xFF\xFE" || start.substr(0, 2) == "\xFE\xFF")
        throw std::runtime_error("the file is UTF-16 text; save it as UTF-8 or plain text");
    // A file shorter than three bytes sets eof and fail, so the flags are cleared before
    // rewinding. Without a mark, nothing is lost from the first value.
    in.clear();
    in.seekg(0);
}

constexpr std::string_view kAllow = "allow=";

// Compares against the lower-case kAllow, so "Allow=" or "ALLOW=" also match here. The parser then
// refuses them instead of silently ignoring them.
bool StartsWithAllowInAnyCase(std::string_view token) {
    if (token.size() < kAllow.size()) return false;
    for (std::size_t i = 0; i < kAllow.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(token[i])) != kAllow[i]) return false;
    return true;
}

// A value as the messages name it: escaped, and only its start when it is long.
std::string Named(std::string_view value) {
    // For example, a 100-byte value becomes a quote, the first 64 escaped bytes, and then ..."
    // (100 bytes).
    constexpr std::size_t kShown = 64;
    std::string named(1, '"');
    named.append(Printable(value.substr(0, kShown)));
    if (value.size() <= kShown) return named.append(1, '"');
    return named.append("...\" (").append(std::to_string(value.size())).append(" bytes)");
}

void Report(const char* text) {
    Log(5, "Error while reading configuration");
    std::fprintf(stderr, "%s: %s\n", kConfigurationFile, text);
}

}  // namespace

Configuration ParseConfiguration(std::istream& in) {
    Configuration config;
    SkipByteOrderMark(in);
    ReadValue(in, config.endpoint);
    ReadValue(in, config.replyPeerId);
    ReadValue(in, config.eventPeerId);
    std::string token;
    // Every token counts toward kMaxFurtherTokens, whether it is ignored or accepted. The loop
    // also ends once the stream fails at end of file.
    for (std::size_t i = 0; i < kMaxFurtherTokens && in; ++i) {
        // A token too long to read is dropped here even if it began with "allow=".
        if (!ReadToken(in, token) || !StartsWithAllowInAnyCase(token)) continue;
        // Reached only by a case-insensitive match, so any difference from the exact lower-case
        // prefix throws.
        if (token.compare(0, kAllow.size(), kAllow) != 0)
            throw std::runtime_error(Named(token) + " is not \"allow=\": write it in lower case");
        const std::string address = token.substr(kAllow.size());
        if (address.empty()) throw std::runtime_error("\"allow=\" names no address");
        // Checked before pushing, so 64 addresses are accepted and the 65th throws.
        if (config.allowedPeerAddresses.size() == kMaxAllowedAddresses)
            throw std::runtime_error("more than " + std::to_string(kMaxAllowedAddresses) +
                                     " allowed addresses");
        config.allowedPeerAddresses.push_back(address);
    }
    return config;
}

std::string ConfigurationProblem(const Configuration& config) {
    // The entries hold references into config, so they are valid only during this call.
    const struct {
        const char* name;
        const std::string& value;
    } ids[] = {{"reply peer id", config.replyPeerId}, {"event peer id", config.eventPeerId}};
    for (const auto& id : ids) {
        if (id.value.size() > kMaxRoutingId)
            return std::string("the ") + id.name + " " + Named(id.value) + " is longer than " +
                   std::to_string(kMaxRoutingId) + " bytes, which no ZeroMQ peer can have";
        // A peer id starting with "allow=" means a value was missing before it and the address
        // token moved up into its place.
        if (StartsWithAllowInAnyCase(id.value))
            return std::string("the ") + id.name + " " + Named(id.value) +
                   " starts with \"allow=\"; the endpoint and the two peer ids come first";
    }
    // Two empty ids are not reported as alike.
    if (!config.replyPeerId.empty() && config.replyPeerId == config.eventPeerId)
        return "the reply peer id and the event peer id are both " + Named(config.replyPeerId) +
               "; the events need an id of their own";
    return {};
}

bool ReadConfiguration(Configuration& config) {
    // Opened without waiting (a named pipe would block) and checked to be a
    // file before it is read: a folder or a device is no configuration.
    const Linux::UniqueFd file(::open(kConfigurationFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // errno is read straight after open, before fstat or other calls can overwrite it.
    int problem = file ? 0 : errno;
    struct stat info {};
    if (file) {
        if (::fstat(file.Get(), &info) != 0)
            problem = errno;
        else if (S_ISDIR(info.st_mode))
            problem = EISDIR;
        else if (!S_ISREG(info.st_mode))
            problem = EINVAL;
    }
    // Only the "not a regular file" case gets the custom text. A directory falls through as EISDIR
    // to perror's system message.
    if (problem == EINVAL) {
        Report("not a regular file");
        return false;
    }
    std::ifstream in;
    if (problem == 0) {
        in.open(kConfigurationFile, std::ios::binary);
        // A failed ifstream open may leave errno at zero; EACCES stands in so perror still prints
        // a reason.
        if (!in.is_open()) problem = errno != 0 ? errno : EACCES;
    }
    if (problem != 0) {
        Log(5, "Error while reading configuration");
        // errno is set just before perror so that perror prints the recorded problem, not whatever
        // the last call left.
        errno = problem;
        std::perror(kConfigurationFile);
        return false;
    }
    try {
        config = ParseConfiguration(in);
    } catch (const std::exception& e) {
        Report(e.what());
        return false;
    }
    // This string shadows the int problem above, which is 0 by this point.
    if (const std::string problem = ConfigurationProblem(config); !problem.empty()) {
        Report(problem.c_str());
        return false;
    }
    // A read error only cuts the token scan short, so it is checked after parsing. Parse errors
    // and value problems are reported first.
    if (in.bad()) {
        Report("the file could not be read");
        return false;
    }
    return true;
}

bool ReadConfiguration(std::string& endpoint, std::string& replyPeerId, std::string& eventPeerId) {
    Configuration config;
    if (!ReadConfiguration(config)) return false;
    endpoint = std::move(config.endpoint);
    replyPeerId = std::move(config.replyPeerId);
    eventPeerId = std::move(config.eventPeerId);
    return true;
}

std::string EndpointProblem(std::string_view endpoint) {
    for (const char c : endpoint) {
        const auto byte = static_cast<unsigned char>(c);
        // Control characters are refused before any parsing, so the later messages never carry
        // them.
        if (byte < 0x20 || byte == 0x7f) return "it holds a control character";
    }
    const auto scheme = endpoint.find("://");
    // Without a scheme, the endpoint is left to ZeroMQ's bind to judge.
    if (scheme == std::string_view::npos) return {};
    const std::string_view transport = endpoint.substr(0, scheme);
    const std::string_view address = endpoint.substr(scheme + 3);
    if (transport == "inproc") return "no outside client can reach an in-process endpoint";
    // Only these two get the guards (port check, admission, descriptor limit).
    for (const char* other : {"ws", "wss", "udp", "pgm", "epgm", "norm", "tipc", "vmci"})
        if (transport == other) return "only tcp:// and ipc:// endpoints are served";
    if (transport == "ipc" && address.substr(0, 1) == "@")
        return "an abstract local name (ipc://@...) can be reached by every local user; name a "
               "path, whose socket is made for this user alone";
    if (transport != "tcp") return {};
    const auto colon = address.rfind(':');
    const std::string_view port =
        colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
    if (port == "*") return {};
    const char* const kPortRule =
        "its port must be a number from 1 to 65535, or * for one the system picks";
    // The shape is checked first: at most five digits, so stol cannot overflow. "99999" passes
    // this check and is then refused as above 65535.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
        return kPortRule;
    const long value = std::stol(std::string(port));
    if (value < 1 || value > 65535) return kPortRule;
    return {};
}

std::string Printable(std::string_view text) {
    std::string printable;
    printable.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            // The five-byte buffer holds "\xNN" plus its terminator.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            printable.append(escaped);
        } else {
            printable.push_back(c);
        }
    }
    return printable;
}

std::string RefusedEndpointText(std::string_view endpoint, std::string_view problem) {
    return "the endpoint \"" + Printable(endpoint) + "\" in " + kConfigurationFile +
           " cannot be served: " + std::string(problem);
}

std::string BindErrorText(std::string_view endpoint, int error, std::string_view zmqText) {
    std::string text = "Zeromq error: " + std::string(zmqText) + "; cannot listen on \"" +
                       Printable(endpoint) + "\" from " + kConfigurationFile;
    // An empty endpoint gets its own note ahead of any error-specific one.
    if (endpoint.empty())
        text += " (the file holds no endpoint)";
    else if (error == ENODEV)
        text += " (no network interface or address of that name)";
    else if (error == EADDRINUSE)
        text += " (another program listens there)";
    else if (error == EPROTONOSUPPORT)
        text += " (not a transport ZeroMQ serves here; tcp:// or ipc://)";
    return text;
}

}  // namespace Norwel::Dorvane
