#include "acquisition_server/tcp_listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/linux/unique_fd.h"

namespace Norwel::Dorvane {
namespace {

constexpr std::string_view kTcpScheme = "tcp://";

std::optional<in_addr> InterfaceAddress(const std::string& name) {
    ifaddrs* interfaces = nullptr;
    // getifaddrs allocates nothing when it fails, so returning here has nothing to free.
    if (::getifaddrs(&interfaces) != 0) return std::nullopt;
    std::optional<in_addr> found;
    // The loop stops at the first IPv4 address of the named interface, and entries with no address
    // are skipped.
    for (const ifaddrs* item = interfaces; item != nullptr && !found; item = item->ifa_next) {
        if (item->ifa_addr != nullptr && item->ifa_addr->sa_family == AF_INET &&
            name == item->ifa_name)
            found = reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr;
    }
    ::freeifaddrs(interfaces);
    return found;
}

// A numeric address of the family, as ZeroMQ takes it ("::" for any IPv6
// address, a scope after "%").
template <class Address>
std::optional<Address> NumericAddress(const std::string& text, int family) {
    addrinfo hints{};
    // AI_NUMERICHOST rules out a DNS lookup, so a name such as "localhost" fails here.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    Address address{};
    // Only the first result is used, and the copy is capped at the size of Address.
    std::memcpy(&address, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof address));
    ::freeaddrinfo(found);
    return address;
}

struct ListenAddress {
    // sockaddr_storage holds either family, and size is the real length that bind is given.
    sockaddr_storage address{};
    socklen_t size = 0;
};

// ZeroMQ binds to "*", an interface's address or a numeric one, IPv6 ones
// too (it is told to); a host name is not looked up (ENODEV, as any host it
// cannot take).
std::optional<ListenAddress> HostAddress(std::string_view host, in_port_t port) {
    // "[::1]" becomes "::1" and "[*]" becomes "*", while "[]" becomes empty and is refused.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    const std::string text(host);
    ListenAddress listen;
    if (text.find(':') != std::string::npos) {
        auto address = NumericAddress<sockaddr_in6>(text, AF_INET6);
        if (!address) return std::nullopt;
        address->sin6_port = htons(port);
        std::memcpy(&listen.address, &*address, sizeof *address);
        listen.size = sizeof *address;
        return listen;
    }
    std::optional<in_addr> address;
    // An interface name is tried before a numeric address, so "lo" resolves through getifaddrs.
    if (host == "*")
        address = in_addr{htonl(INADDR_ANY)};
    else if (!(address = InterfaceAddress(text)))
        if (const auto numeric = NumericAddress<sockaddr_in>(text, AF_INET))
            address = numeric->sin_addr;
    if (!address) return std::nullopt;
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(port);
    ipv4.sin_addr = *address;
    std::memcpy(&listen.address, &ipv4, sizeof ipv4);
    listen.size = sizeof ipv4;
    return listen;
}

std::optional<in_port_t> Port(std::string_view text) {
    if (text == "*") return 0;
    // At most five digits means stoul can neither throw nor overflow. "65536" still gets past this
    // check and is refused below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos)
        return std::nullopt;
    const unsigned long value = std::stoul(std::string(text));
    if (value > 65535) return std::nullopt;
    return static_cast<in_port_t>(value);
}

int Failed(int error) {
    // Setting errno here lets callers read the error the same way they would after a failing
    // system call.
    errno = error;
    return -1;
}

}  // namespace

bool IsTcpEndpoint(std::string_view endpoint) {
    // substr clamps at the string's end, so an endpoint shorter than the scheme simply fails to
    // match.
    return endpoint.substr(0, kTcpScheme.size()) == kTcpScheme;
}

int ListenTcp(std::string_view endpoint, int backlog, int sendBuffer) {
    if (!IsTcpEndpoint(endpoint)) return Failed(EINVAL);
    const std::string_view rest = endpoint.substr(kTcpScheme.size());
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Failed(EINVAL);
    const std::optional<in_port_t> port = Port(rest.substr(colon + 1));
    if (!port) return Failed(EINVAL);
    const std::optional<ListenAddress> host = HostAddress(rest.substr(0, colon), *port);
    if (!host) return Failed(ENODEV);

    const int family = host->address.ss_family;
    // UniqueFd closes the socket on each early return below, keeping the system's errno.
    Linux::UniqueFd listener(
        ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!listener) return -1;
    const int fd = listener.Get();
    const int on = 1, off = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return -1;
    // As ZeroMQ's: "::" takes IPv4 connections too.
    if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
        return -1;
    // A negative size leaves the system's send buffer unchanged.
    if (sendBuffer >= 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0)
        return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&host->address), host->size) != 0 ||
        ::listen(fd, backlog) != 0)
        return -1;
    // Release passes ownership to the caller, so the descriptor stays open.
    return listener.Release();
}

}  // namespace Norwel::Dorvane
