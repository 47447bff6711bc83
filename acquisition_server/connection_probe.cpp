/*
 * Reads what the kernel reports about a connected socket from its descriptor. ConnectionAddresses
 * builds an opaque byte string from both raw socket addresses, plus the peer's credentials for
 * local sockets, so that a new connection reusing the same descriptor number compares unequal.
 * StillOpenByPeer and Sample both read the TCP_INFO state. Sample combines the acknowledged-byte
 * counter, the SIOCOUTQ queue length and the address string into one ConnectionSample.
 */
#include "acquisition_server/connection_probe.h"

// The kernel's tcp_info (with the byte counters the C library's lacks).
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace Norwel::Dorvane {
namespace {

constexpr std::uint8_t kTcpEstablished = 1;  // the kernel's TCP_ESTABLISHED

}  // namespace

std::string ConnectionAddresses(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
        return {};
    // The reported length can exceed the buffer when an address was truncated, so only the bytes
    // actually filled are copied.
    std::string text(reinterpret_cast<const char*>(&local),
                     std::min<socklen_t>(localSize, sizeof local));
    text.append(reinterpret_cast<const char*>(&peer), std::min<socklen_t>(peerSize, sizeof peer));
    // For a local socket both ends can share a path, so the peer's process credentials are
    // appended to tell connections apart.
    if (local.ss_family == AF_UNIX) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
            text.append(reinterpret_cast<const char*>(&credentials), sizeof credentials);
    }
    return text;
}

bool StillOpenByPeer(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    // A descriptor that gives no TCP_INFO counts as still open, which leaves non-TCP sockets
    // alone.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;  // not TCP
    return info.tcpi_state == kTcpEstablished;
}

std::optional<ConnectionSample> SystemConnectionProbe::Sample(int fd) const {
    tcp_info info{};
    socklen_t size = sizeof info;
    // A shorter tcp_info, one that ends before tcpi_bytes_acked, cannot give the acknowledged
    // count, so no sample is made.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return std::nullopt;
    int outstanding = 0;
    if (::ioctl(fd, SIOCOUTQ, &outstanding) != 0) return std::nullopt;
    ConnectionSample sample;
    sample.addresses = ConnectionAddresses(fd);
    if (sample.addresses.empty()) return std::nullopt;
    sample.bytesAcknowledged = info.tcpi_bytes_acked;
    // A negative queue length is clamped to 0 before it is widened to unsigned.
    sample.bytesOutstanding = static_cast<std::uint64_t>(std::max(outstanding, 0));
    sample.openByPeer = info.tcpi_state == kTcpEstablished;
    return sample;
}

}  // namespace Norwel::Dorvane
