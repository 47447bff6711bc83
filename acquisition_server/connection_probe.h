#pragma once
// What the system tells about the connections of the front's sockets, read
// from their descriptors (which stay ZeroMQ's).

#include <cstdint>
#include <optional>
#include <string>

namespace Norwel::Dorvane {

// The two ends of the connection on a descriptor (and for a local socket its
// peer's process), to tell it from a later one on the same number; empty
// when the descriptor holds no connection.
std::string ConnectionAddresses(int fd);

// Whether the peer of a TCP connection has not closed it yet: one it closed is
// being torn down by ZeroMQ already and is left to it.  True for other sockets.
bool StillOpenByPeer(int fd);

// One look at a TCP connection.
struct ConnectionSample {
    std::string addresses;  // as ConnectionAddresses
    // Of what was sent to the peer: acknowledged by its system, and sent or
    // waiting to be sent but not acknowledged yet.
    std::uint64_t bytesAcknowledged = 0;
    std::uint64_t bytesOutstanding = 0;
    bool openByPeer = false;
};

class ConnectionProbe {
public:
    virtual ~ConnectionProbe() = default;
    // nullopt when the descriptor holds no TCP connection.
    virtual std::optional<ConnectionSample> Sample(int fd) const = 0;
};

class SystemConnectionProbe final : public ConnectionProbe {
public:
    std::optional<ConnectionSample> Sample(int fd) const override;
};

}  // namespace Norwel::Dorvane
