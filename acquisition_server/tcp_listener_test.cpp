#include "acquisition_server/tcp_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <zmq.hpp>

#include "platform/linux/unique_fd.h"

namespace {

using Norwel::Dorvane::ListenTcp;

struct Outcome {
    int error = 0;     // 0: bound
    std::string host;  // of the last endpoint, without its port
};

std::string HostOf(const std::string& endpoint) { return endpoint.substr(0, endpoint.rfind(':')); }

// What ZeroMQ's own bind of the endpoint gives.
Outcome BoundByZeroMq(zmq::context_t& context, const std::string& endpoint, bool ipv6 = false) {
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.set(zmq::sockopt::ipv6, ipv6);
    try {
        router.bind(endpoint);
    } catch (const zmq::error_t& e) {
        return {e.num(), {}};
    }
    return {0, HostOf(router.get(zmq::sockopt::last_endpoint))};
}

// What the listener gives, handed to a ROUTER as the server hands it.
Outcome BoundByListener(zmq::context_t& context, const std::string& endpoint) {
    const int fd = ListenTcp(endpoint, 100, -1);
    if (fd < 0) return {errno, {}};
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.set(zmq::sockopt::ipv6, true);  // as the server's
    router.set(zmq::sockopt::use_fd, fd);  // the router's from here: it closes fd
    router.bind(endpoint);
    return {0, HostOf(router.get(zmq::sockopt::last_endpoint))};
}

// The server's endpoints bind, or fail, as ZeroMQ's own bind would.
TEST(TcpListener, BindsAsZeroMqDoes) {
    zmq::context_t context;
    const char* const endpoints[] = {
        "tcp://*:*",         "tcp://0.0.0.0:*",
        "tcp://127.0.0.1:*", "tcp://[127.0.0.1]:*",
        "tcp://127.1:*",     "tcp://0:*",
        "tcp://lo:*",        "tcp://[*]:*",
        "tcp://localhost:*", "tcp://nosuchinterface:*",
        "tcp://:*",          "tcp://203.0.113.7:*",
        "tcp://127.0.0.1",   "tcp://127.0.0.1:x",
    };
    for (const std::string endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        const Outcome zeroMq = BoundByZeroMq(context, endpoint);
        const Outcome ours = BoundByListener(context, endpoint);
        EXPECT_EQ(ours.error, zeroMq.error);
        EXPECT_EQ(ours.host, zeroMq.host);
    }
    // IPv6 addresses as ZeroMQ binds them with IPv6 on ("*" stays IPv4, so
    // that the addresses of IPv4 peers stay as allow= names them).
    for (const std::string endpoint :
         {"tcp://[::1]:*", "tcp://::1:*", "tcp://[::]:*", "tcp://[2001:db8::7]:*"}) {
        SCOPED_TRACE(endpoint);
        const Outcome zeroMq = BoundByZeroMq(context, endpoint, true);
        const Outcome ours = BoundByListener(context, endpoint);
        EXPECT_EQ(ours.error, zeroMq.error);
        EXPECT_EQ(ours.host, zeroMq.host);
    }
}

TEST(TcpListener, PortInUseIsRefusedAsByZeroMq) {
    zmq::context_t context;
    zmq::socket_t holder(context, zmq::socket_type::router);
    holder.set(zmq::sockopt::linger, 0);
    holder.bind("tcp://127.0.0.1:*");
    const std::string taken = holder.get(zmq::sockopt::last_endpoint);
    EXPECT_EQ(BoundByZeroMq(context, taken).error, EADDRINUSE);
    EXPECT_EQ(BoundByListener(context, taken).error, EADDRINUSE);
}

// What a connection inherits from the listener: its send buffer, as when
// ZeroMQ opens the listener with ZMQ_SNDBUF set.
TEST(TcpListener, ListensNonBlockingWithTheSendBufferGiven) {
    const Norwel::Linux::UniqueFd listener(ListenTcp("tcp://127.0.0.1:*", 100, 64 * 1024));
    const int fd = listener.Get();
    ASSERT_GE(fd, 0);
    int listening = 0, buffer = 0;
    socklen_t size = sizeof listening;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size), 0);
    EXPECT_EQ(listening, 1);
    size = sizeof buffer;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &size), 0);
    EXPECT_EQ(buffer, 2 * 64 * 1024);  // Linux doubles what is asked for its bookkeeping
    EXPECT_EQ(::accept(fd, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
