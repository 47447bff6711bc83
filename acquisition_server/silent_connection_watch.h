#pragma once
// Finds the connections that receive a routing id no connection sends from
// (the events peer's) and tells when another connection took that id over.
//
// ZeroMQ gives a routing id to the newest connection that has it and serves
// the old one no more, yet keeps it open.  A peer that sends shows its
// connection with each message; one that only receives does not.  After its
// handshake, though, the server sends a connection nothing but the messages
// for its routing id (no heartbeats are set), so the bytes its system
// acknowledges tell: when messages for one silent id go out, the silent
// connections that take bytes receive that id.  One that received it was
// taken over when it takes none of them although nothing waits for it, when
// the id has no connection left at all, or when another connection sends as
// that id.  It is ended a while later unless it took bytes meanwhile.  A
// connection taken over before it received anything cannot be told.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition_server/connection_probe.h"

namespace Norwel::Dorvane {

using Clock = std::chrono::steady_clock;

class SilentConnectionWatch {
public:
    struct Settings {
        // How long after a message for a silent id the connections are looked at again.
        std::chrono::milliseconds look{1000};
        // How long a connection found taken over may still show it is served.
        std::chrono::milliseconds grace{1000};
        // What the server sends in its handshake (ZMTP 3: the greeting, 64
        // bytes, and READY, 43); beyond, a connection takes messages.  Older
        // versions send less, so their connections are found later.
        std::uint64_t handshakeBytes = 107;
    };
    // A connection to shut down: its routing id was taken over.
    struct Ending {
        std::string peer;
        int fd;
        bool operator==(const Ending&) const = default;
    };

    explicit SilentConnectionWatch(const ConnectionProbe& probe)
        : SilentConnectionWatch(probe, {}) {}
    SilentConnectionWatch(const ConnectionProbe& probe, Settings settings);

    // The front accepted a connection on the descriptor / it ended.
    void Accepted(int fd);
    void Closed(int fd);
    // A message came from the connection as that routing id.
    void Spoke(int fd, std::string_view peer, Clock::time_point now);
    // Before a message for the peer is handed to the front: true when the
    // watch is to be told that the front took it (Delivered).
    bool Sending(std::string_view peer, Clock::time_point now);
    void Delivered(std::string_view peer);
    // The front has no connection for the peer.
    void Unreachable(std::string_view peer, Clock::time_point now);

    // When Update has something to do; nullopt when nothing waits.
    std::optional<Clock::time_point> Due() const;
    // The connections to end now.
    std::vector<Ending> Update(Clock::time_point now);

    // The connections found receiving the id, in the order found.
    std::vector<int> Receivers(std::string_view peer) const;

private:
    struct Connection {
        std::string addresses;
        bool spoke = false;
        std::string peer;  // what it spoke as
    };
    // Messages for silent ids went out after the base was taken.
    struct Round {
        Clock::time_point end;
        std::map<int, ConnectionSample> base;
        std::vector<std::string> peers;      // sent to
        std::vector<std::string> delivered;  // taken by the front
    };
    // A receiver found taken over, ended when it is due unless it took bytes.
    struct Suspected {
        std::string peer;
        int fd;
        ConnectionSample sample;
        Clock::time_point due;
    };

    std::optional<ConnectionSample> SampleOf(int fd);
    void Suspect(const std::string& peer, int fd, Clock::time_point now);
    // Suspects the receivers of the peer but the one given.
    void SuspectReceivers(std::string_view peer, int but, Clock::time_point now);
    void EndRound(Clock::time_point now);
    void Forget(int fd);
    void ForgetReceiver(int fd);

    const ConnectionProbe& probe_;
    Settings settings_;
    std::map<int, Connection> connections_;
    std::map<std::string, int, std::less<>> speakers_;
    std::map<std::string, std::vector<int>, std::less<>> receivers_;
    std::optional<Round> round_;
    std::vector<Suspected> suspects_;
};

}  // namespace Norwel::Dorvane
