/*
 * Tells whether the X display that Qt would use can be reached by connecting to its server, before
 * Qt is given the chance to abort. DISPLAY is read as host, a colon, then a number with an
 * optional screen suffix. An empty host or "unix" means the local socket /tmp/.X11-unix/X<number>,
 * tried first in the abstract namespace and then as a file. Any other host is reached over TCP at
 * port 6000 plus the number.
 */
#include "launcher/display_check.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/linux/unique_fd.h"

namespace Norwel::Kestrum {
namespace {

// For an abstract address, sun_path starts with a zero byte (already there from the
// zero-initialised address) and the name follows. The length passed counts the name's bytes
// exactly, with no terminator. For example, "/tmp/.X11-unix/X0" (17 bytes) in the abstract
// namespace passes the sun_path offset plus 18. The size check keeps the name, plus its offset,
// strictly inside sun_path.
bool ConnectsUnix(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const Linux::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return false;
    }
    const auto size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    return ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), size) == 0;
}

// Tries each address that the lookup returns for the port, in order, and stops at the first
// connection that succeeds. A failed lookup counts as unreachable.
bool ConnectsTcp(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return false;
    }
    bool connected = false;
    for (addrinfo* entry = found; entry != nullptr && !connected; entry = entry->ai_next) {
        const Linux::UniqueFd socket(
            ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, 0));
        if (socket) {
            connected = ::connect(socket.Get(), entry->ai_addr, entry->ai_addrlen) == 0;
        }
    }
    ::freeaddrinfo(found);
    return connected;
}

}  // namespace

std::string UnreachableDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // Only xcb needs X: an unset or empty variable means Qt's default, which is checked. Comparing
    // only three characters also covers values such as "xcb:…".
    if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0) {
        return {};
    }
    const char* value = std::getenv("DISPLAY");
    if (value == nullptr || *value == '\0') {
        return "an X display (DISPLAY is not set)";
    }
    const std::string display = value;
    const std::string named = "the X display \"" + display + "\"";
    // The last colon is used, so a host that itself contains colons stays whole. For example,
    // "localhost:10.0" gives host "localhost", number "10" and port 6010.
    const std::size_t colon = display.rfind(':');
    if (colon == std::string::npos) {
        return named;
    }
    const std::string host = display.substr(0, colon);
    const std::string rest = display.substr(colon + 1);
    const std::size_t digits = rest.find_first_not_of("0123456789");
    const std::string number = rest.substr(0, digits);
    // At most five digits are accepted, which keeps atoi within int. Anything else cannot be
    // parsed, and the display is reported by name without any attempt to connect.
    if (number.empty() || number.size() > 5) {
        return named;
    }
    const int screen = std::atoi(number.c_str());
    bool reached = false;
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        reached = ConnectsUnix(path, true) || ConnectsUnix(path, false);
    } else {
        reached = ConnectsTcp(host, 6000 + screen);
    }
    return reached ? std::string() : named;
}

}  // namespace Norwel::Kestrum
