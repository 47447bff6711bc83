#include "acquisition_server/silent_connection_watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Norwel::Dorvane::Clock;
using Norwel::Dorvane::ConnectionProbe;
using Norwel::Dorvane::ConnectionSample;
using Norwel::Dorvane::SilentConnectionWatch;
using Endings = std::vector<SilentConnectionWatch::Ending>;
using Fds = std::vector<int>;

constexpr std::uint64_t kHandshake = 107;  // what the server's handshake sends
constexpr int kEvents = 10, kStray = 11, kWatcher = 12;

class FakeProbe : public ConnectionProbe {
public:
    std::optional<ConnectionSample> Sample(int fd) const override {
        const auto found = connections.find(fd);
        if (found == connections.end()) return std::nullopt;
        return found->second;
    }
    std::map<int, ConnectionSample> connections;
};

// The watch over connections whose counters the test moves, on a clock of its own.
// Public: the cases of the tables act on it.
class SilentConnectionWatchTest : public ::testing::Test {
public:
    void Connect(int fd, std::uint64_t acknowledged = kHandshake) {
        probe_.connections[fd] = {"addresses of " + std::to_string(fd) + "#" +
                                      std::to_string(generation_++),
                                  acknowledged, 0, true};
        watch_.Accepted(fd);
    }
    ConnectionSample& Of(int fd) { return probe_.connections.at(fd); }
    // A message for the peer goes out; the connection that holds it (if any)
    // takes its bytes.
    void Send(const std::string& peer, int takenBy = -1, bool delivered = true) {
        if (watch_.Sending(peer, now_) && delivered) watch_.Delivered(peer);
        if (takenBy >= 0) Of(takenBy).bytesAcknowledged += 3;
    }
    Endings After(std::chrono::milliseconds time) {
        now_ += time;
        return watch_.Update(now_);
    }
    // Events go to "events" on kEvents, which the watch then finds holding the id.
    void EstablishEventsPeer() {
        Connect(kEvents);
        Connect(kWatcher);
        Send("events", kEvents);
        EXPECT_EQ(After(1s), Endings{});
        ASSERT_EQ(watch_.Receivers("events"), Fds{kEvents});
    }

    FakeProbe probe_;
    SilentConnectionWatch watch_{probe_};
    Clock::time_point now_ = Clock::time_point{} + 1h;
    int generation_ = 0;
};

TEST_F(SilentConnectionWatchTest, TheSilentConnectionThatTakesTheBytesHoldsTheId) {
    EstablishEventsPeer();
    // It goes on taking them: nothing to end.
    for (int round = 0; round < 3; ++round) {
        Send("events", kEvents);
        EXPECT_EQ(After(3s), Endings{});
    }
    EXPECT_EQ(watch_.Receivers("events"), Fds{kEvents});
    EXPECT_FALSE(watch_.Due());
}

// Which connections a round of messages for "events" finds receiving it:
// bytes of a handshake are no message, messages for two silent ids or not
// taken by the front tell nothing.
TEST_F(SilentConnectionWatchTest, RoundsFindTheConnectionsThatTakeMessages) {
    struct Case {
        const char* name;
        std::function<void(SilentConnectionWatchTest&)> round;
        Fds receivers;
    };
    const std::vector<Case> cases = {
        {"handshake",
         [](SilentConnectionWatchTest& t) {
             t.Of(kStray).bytesAcknowledged = 64;  // its greeting only
             t.Send("events");
             t.Of(kStray).bytesAcknowledged = kHandshake;
         },
         {}},
        {"handshake of a connection accepted meanwhile",
         [](SilentConnectionWatchTest& t) {
             t.watch_.Closed(kStray);
             t.Send("events");
             t.Connect(kStray, 0);
             t.Of(kStray).bytesAcknowledged = kHandshake;
         },
         {}},
        {"messages to a connection accepted meanwhile",
         [](SilentConnectionWatchTest& t) {
             t.watch_.Closed(kStray);
             t.Send("events");
             t.Connect(kStray, 64);
             t.Of(kStray).bytesAcknowledged = kHandshake + 3;
         },
         {kStray}},
        {"two connections take bytes",
         [](SilentConnectionWatchTest& t) {
             t.Send("events", kStray);
             t.Of(kWatcher).bytesAcknowledged += 3;
         },
         {kStray, kWatcher}},
        {"two silent ids",
         [](SilentConnectionWatchTest& t) {
             t.Send("events", kStray);
             t.Send("other");
         },
         {}},
        {"not taken by the front",
         [](SilentConnectionWatchTest& t) { t.Send("events", kStray, false); },
         {}},
        {"a connection that spoke",
         [](SilentConnectionWatchTest& t) {
             t.watch_.Spoke(kStray, "control", t.now_);
             t.Send("events", kStray);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(kStray);
        Connect(kWatcher);
        c.round(*this);
        EXPECT_EQ(After(1s), Endings{});
        EXPECT_EQ(watch_.Receivers("events"), c.receivers);
        watch_.Closed(kStray);
        watch_.Closed(kWatcher);
    }
}

// Once kEvents holds "events", what follows tells whether another connection
// took the id over; a connection that was is ended after the grace, unless
// it shows it is served after all.
TEST_F(SilentConnectionWatchTest, TakenOverHolderIsEnded) {
    struct Case {
        const char* name;
        std::function<void(SilentConnectionWatchTest&)> then;
        bool ended;
    };
    const std::vector<Case> cases = {
        {"another silent connection takes the bytes",
         [](SilentConnectionWatchTest& t) { t.Send("events", kStray); }, true},
        {"the bytes go nowhere that is watched",
         [](SilentConnectionWatchTest& t) { t.Send("events"); }, true},
        {"the id has no connection",
         [](SilentConnectionWatchTest& t) { t.watch_.Unreachable("events", t.now_); }, true},
        {"another connection sends as the id",
         [](SilentConnectionWatchTest& t) { t.watch_.Spoke(kStray, "events", t.now_); }, true},
        {"it takes bytes during the grace",
         [](SilentConnectionWatchTest& t) {
             t.Send("events");
             (void)t.After(1s);
             t.Of(kEvents).bytesAcknowledged += 3;
         },
         false},
        {"its bytes wait to be sent or acknowledged",
         [](SilentConnectionWatchTest& t) {
             t.Of(kEvents).bytesOutstanding = 3;
             t.Send("events");
         },
         false},
        {"its peer closed it",
         [](SilentConnectionWatchTest& t) {
             t.Send("events");
             t.Of(kEvents).openByPeer = false;
         },
         false},
        {"its descriptor now holds another connection",
         [](SilentConnectionWatchTest& t) {
             t.watch_.Unreachable("events", t.now_);
             t.Of(kEvents).addresses = "a later connection";
         },
         false},
        {"it sends itself",
         [](SilentConnectionWatchTest& t) {
             t.Send("events");
             t.watch_.Spoke(kEvents, "events", t.now_);
         },
         false},
        {"a peer with another id sends",
         [](SilentConnectionWatchTest& t) {
             t.watch_.Spoke(kStray, "control", t.now_);
             t.Send("control", kStray);
             t.Send("events", kEvents);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EstablishEventsPeer();
        Connect(kStray);
        c.then(*this);
        Endings endings;
        for (int step = 0; step < 5; ++step) {
            const Endings now = After(500ms);
            endings.insert(endings.end(), now.begin(), now.end());
        }
        EXPECT_EQ(endings, (c.ended ? Endings{{"events", kEvents}} : Endings{}));
        EXPECT_FALSE(watch_.Due());
        for (const int fd : {kEvents, kStray, kWatcher}) watch_.Closed(fd);
        probe_.connections.clear();
    }
}

// Two live peers that share the id take it from each other in turn: each is
// ended when the other has it, neither is left silent.
TEST_F(SilentConnectionWatchTest, TwoPeersSharingTheIdAreEndedInTurn) {
    EstablishEventsPeer();
    int holder = kEvents, other = kStray;
    Connect(kStray);
    for (int turn = 0; turn < 4; ++turn) {
        SCOPED_TRACE("turn " + std::to_string(turn));
        // The other one connected again and took the id.
        std::swap(holder, other);
        Send("events", holder);
        EXPECT_EQ(After(1s), Endings{});
        EXPECT_EQ(After(1s), (Endings{{"events", other}}));
        EXPECT_EQ(watch_.Receivers("events"), Fds{holder});
        Connect(other);
    }
}

// A connection that ended is forgotten with what was known of it.
TEST_F(SilentConnectionWatchTest, ClosedConnectionsAreForgotten) {
    EstablishEventsPeer();
    watch_.Closed(kEvents);
    EXPECT_EQ(watch_.Receivers("events"), Fds{});
    watch_.Unreachable("events", now_);
    EXPECT_FALSE(watch_.Due());
    // The number comes back with a new connection, which is watched afresh.
    Connect(kEvents);
    Send("events", kEvents);
    EXPECT_EQ(After(1s), Endings{});
    EXPECT_EQ(watch_.Receivers("events"), Fds{kEvents});
}

}  // namespace
