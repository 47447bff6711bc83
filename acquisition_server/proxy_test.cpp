#include "acquisition_server/proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Norwel::Dorvane::Proxy;
using Norwel::Dorvane::ProxyLimits;

using Frames = std::vector<std::string>;

// The proxy between an in-process ROUTER and the worker's DEALER, on a thread
// of its own; the peers and a stand-in worker run on the test's thread.
class ProxyTest : public ::testing::Test {
protected:
    void StartProxy(ProxyLimits limits = {}) {
        front_.set(zmq::sockopt::linger, 0);
        front_.set(zmq::sockopt::router_mandatory, true);
        front_.set(zmq::sockopt::sndhwm, 10);
        front_.bind("inproc://proxy-test-front");
        back_.set(zmq::sockopt::linger, 0);
        back_.bind("inproc://proxy-test-back");
        worker_.set(zmq::sockopt::linger, 0);
        worker_.set(zmq::sockopt::sndtimeo, 2000);
        worker_.set(zmq::sockopt::rcvtimeo, 2000);
        worker_.connect("inproc://proxy-test-back");
        thread_ = std::thread([this, limits] {
            Proxy proxy(front_, back_, limits);
            try {
                proxy.Run();
            } catch (const zmq::error_t& e) {
                endedWith_ = e.num();
            }
            droppedInbound_ = proxy.DroppedInbound();
            droppedOutbound_ = proxy.DroppedOutbound();
        });
    }
    void StopProxy() {
        context_.shutdown();
        thread_.join();
        EXPECT_EQ(endedWith_, ETERM);
    }
    void TearDown() override {
        if (thread_.joinable()) StopProxy();
    }

    zmq::socket_t Peer(const std::string& id, int receiveLimit = 1000) {
        zmq::socket_t peer(context_, zmq::socket_type::dealer);
        peer.set(zmq::sockopt::routing_id, id);
        peer.set(zmq::sockopt::linger, 0);
        peer.set(zmq::sockopt::sndhwm, 0);
        peer.set(zmq::sockopt::rcvhwm, receiveLimit);
        peer.set(zmq::sockopt::rcvtimeo, 2000);
        peer.connect("inproc://proxy-test-front");
        return peer;
    }
    // The ROUTER learns a peer's routing id with its first message: once the
    // worker has that message, replies to the peer can be routed.
    void Announce(zmq::socket_t& peer, const std::string& id) {
        ASSERT_TRUE(Send(peer, {"hello"}));
        ASSERT_EQ(Receive(worker_), (Frames{id, "hello"}));
    }
    static bool Send(zmq::socket_t& socket, const Frames& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto flags =
                i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
            if (!socket.send(zmq::buffer(frames[i]), flags)) return false;
        }
        return true;
    }
    // One whole message; empty when none came within the socket's time-out.
    static Frames Receive(zmq::socket_t& socket) {
        Frames frames;
        zmq::message_t frame;
        do {
            if (!socket.recv(frame)) return {};
            frames.push_back(frame.to_string());
        } while (frame.more());
        return frames;
    }
    // Sends count events to a peer whose queues hold 10, then a reply to the
    // control peer: its arrival shows that the proxy has taken every event.
    void FloodSlowEventsPeer(zmq::socket_t& events, zmq::socket_t& control, int count) {
        Announce(events, "events");
        Announce(control, "control");
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(Send(worker_, {"events", std::to_string(i)})) << "event " << i;
        ASSERT_TRUE(Send(worker_, {"control", "after"}));
        ASSERT_EQ(Receive(control), Frames{"after"});
    }

    zmq::context_t context_;
    zmq::socket_t front_{context_, zmq::socket_type::router};
    zmq::socket_t back_{context_, zmq::socket_type::dealer};
    zmq::socket_t worker_{context_, zmq::socket_type::dealer};
    std::thread thread_;
    int endedWith_ = 0;
    std::uint64_t droppedInbound_ = 0;
    std::uint64_t droppedOutbound_ = 0;
};

// A peer that sends without reading and a worker that does not read yet:
// the worker's replies and events still go out, none of its sends waits, the
// replies beyond what the peer's queue holds are held by the proxy and come
// once the peer reads, and every command reaches the worker, in order, once
// it reads.
TEST_F(ProxyTest, BothDirectionsKeepMovingWhilePeerAndWorkerLag) {
    StartProxy();
    zmq::socket_t control = Peer("control", 10);
    zmq::socket_t events = Peer("events");
    Announce(control, "control");
    Announce(events, "events");
    constexpr int kCommands = 5000, kReplies = 3000;
    for (int i = 0; i < kCommands; ++i)
        ASSERT_TRUE(Send(control, {"command " + std::to_string(i)}));
    // More than the in-process queue towards the proxy holds (2 x 1000).
    for (int i = 0; i < kReplies; ++i)
        ASSERT_TRUE(Send(worker_, {"control", "reply " + std::to_string(i)})) << "reply " << i;
    ASSERT_TRUE(Send(worker_, {"events", "2"}));
    EXPECT_EQ(Receive(events), Frames{"2"});
    for (int i = 0; i < kCommands; ++i)
        ASSERT_EQ(Receive(worker_), (Frames{"control", "command " + std::to_string(i)}));
    for (int i = 0; i < kReplies; ++i)
        ASSERT_EQ(Receive(control), Frames{"reply " + std::to_string(i)});
    StopProxy();
    EXPECT_EQ(droppedOutbound_, 0u);
    EXPECT_EQ(droppedInbound_, 0u);
}

// Beyond the bound of what is held for a peer the oldest messages give way:
// the newest arrive, in order, and the dropped ones are counted.
TEST_F(ProxyTest, BeyondTheHeldBoundTheOldestGiveWay) {
    ProxyLimits limits;
    limits.maxHeldBytesPerPeer = 100 * sizeof(std::string);
    StartProxy(limits);
    zmq::socket_t events = Peer("events", 10);
    zmq::socket_t control = Peer("control");
    constexpr int kEvents = 1000;
    // The peer's pipe (ROUTER and DEALER, 10 each) and the 100 held arrive.
    ASSERT_NO_FATAL_FAILURE(FloodSlowEventsPeer(events, control, kEvents));
    std::vector<int> received;
    events.set(zmq::sockopt::rcvtimeo, 500);
    for (Frames frames; !(frames = Receive(events)).empty();)
        received.push_back(std::stoi(frames[0]));
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), kEvents - 1);
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_GE(received.size(), 100u);
    StopProxy();
    EXPECT_EQ(droppedOutbound_, kEvents - received.size());
}

// What is still held for a peer when the proxy ends is counted as dropped.
TEST_F(ProxyTest, MessagesHeldAtTheEndAreCounted) {
    StartProxy();
    zmq::socket_t events = Peer("events", 10);
    zmq::socket_t control = Peer("control");
    constexpr int kEvents = 1000;
    // The peer's pipe (ROUTER and DEALER, 10 each) takes a few, the rest is held.
    ASSERT_NO_FATAL_FAILURE(FloodSlowEventsPeer(events, control, kEvents));
    StopProxy();
    EXPECT_GE(droppedOutbound_, kEvents - 100u);
    EXPECT_LE(droppedOutbound_, kEvents);
}

TEST_F(ProxyTest, MessageOfTooManyCommandsIsDroppedWhole) {
    ProxyLimits limits;
    limits.maxCommandsPerMessage = 3;
    StartProxy(limits);
    zmq::socket_t control = Peer("control");
    ASSERT_TRUE(Send(control, {"a", "b", "c"}));
    ASSERT_TRUE(Send(control, {"a", "b", "c", "d"}));
    ASSERT_TRUE(Send(control, {"e"}));
    EXPECT_EQ(Receive(worker_), (Frames{"control", "a", "b", "c"}));
    EXPECT_EQ(Receive(worker_), (Frames{"control", "e"}));
    StopProxy();
    EXPECT_EQ(droppedInbound_, 1u);
}

TEST_F(ProxyTest, MessagesForAnAbsentPeerAreDroppedAndTheNextDelivered) {
    StartProxy();
    zmq::socket_t control = Peer("control");
    Announce(control, "control");
    ASSERT_TRUE(Send(worker_, {"nobody", "lost", "frames"}));
    ASSERT_TRUE(Send(worker_, {"control", "kept"}));
    ASSERT_TRUE(Send(worker_, {"control"}));  // no body: nothing to route
    ASSERT_TRUE(Send(worker_, {"control", "two", "frames"}));
    EXPECT_EQ(Receive(control), Frames{"kept"});
    EXPECT_EQ(Receive(control), (Frames{"two", "frames"}));
    StopProxy();
    EXPECT_EQ(droppedOutbound_, 1u);
}

}  // namespace
