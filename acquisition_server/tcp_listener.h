#pragma once
// The listening socket of a tcp:// endpoint, opened by Dorvane itself and
// handed to the ROUTER (ZMQ_USE_FD), so that the server knows the descriptor
// ZeroMQ accepts on.

#include <string_view>

namespace Norwel::Dorvane {

// Whether ListenTcp serves the endpoint (its transport is tcp://).
bool IsTcpEndpoint(std::string_view endpoint);

// Binds and listens on a tcp:// endpoint as ZeroMQ's bind does with IPv6 on:
// the host is "*" (any IPv4 address), an interface name (its IPv4 address),
// or a numeric IPv4 or IPv6 address, optionally in brackets ("[::]": any
// address, IPv4 too), and is never looked up by name; the port is a
// number, or "*" (or 0) for one the system picks.  The socket is
// non-blocking, closed on exec, reuses its address, and has the send buffer
// given (negative: the system's), which the connections it accepts inherit.
// Returns the descriptor, or -1 with errno as ZeroMQ's bind sets it: ENODEV
// for a host it cannot take, EINVAL for a malformed endpoint, otherwise the
// system's (EADDRINUSE, EADDRNOTAVAIL, ...).
int ListenTcp(std::string_view endpoint, int backlog, int sendBuffer);

}  // namespace Norwel::Dorvane
