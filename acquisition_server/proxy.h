#pragma once
// The main thread's message carrier between the ROUTER on the configured
// endpoint (front) and the worker's in-process DEALER (back).
//
// Neither direction ever waits for the other: every send is non-blocking, and
// a long inbound message is read in parts with the other direction served
// between them.
// Inbound messages that the worker cannot take yet stay where they are (the
// front is not read until the back takes the one held), so a peer that sends
// faster than the worker answers is slowed down by its own connection.  A
// message that the ROUTER cannot take for its peer at once (the peer's queue
// at the high-water mark) is held here, in order, and handed on as the peer
// reads, so the worker never waits for a peer and a peer that reads loses
// nothing.  Only beyond the bound of what is held for one peer do its oldest
// messages give way; those and the messages for a peer that is not connected
// are dropped and counted in the log.
//
// A connection whose routing id another connection took over is served no
// more by ZeroMQ, yet stays open: when a message shows the id on a new
// connection, or the watch over the silent connections finds that another
// connection took the id of one that only receives, the old one is shut down,
// so its peer notices and connects again.
//
// Beside them the loop may serve the ZAP handler that admits connections by
// peer address, and the watch on the front's failed accepts that refuses
// connections while the process's descriptors are used up.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "acquisition_server/silent_connection_watch.h"
#include "platform/linux/unique_fd.h"

namespace Norwel::Dorvane {

// Counts events of one kind and logs them at most once per interval: the
// first at once, those that follow as one line with their number when the
// interval has passed.
class RateLimitedLog {
public:
    RateLimitedLog(int severity, std::string what, std::chrono::milliseconds interval);
    // Counts `times` events, the last of them described by `detail`.
    void Count(std::string_view detail, Clock::time_point now, std::uint64_t times = 1);
    // Logs what was counted and not yet logged once the interval has passed.
    void Flush(Clock::time_point now);
    // Logs what was counted and not yet logged, interval or not.
    void FlushAll(Clock::time_point now);
    // When Flush has something to log; nullopt when nothing is waiting.
    std::optional<Clock::time_point> Due() const;
    std::uint64_t Total() const noexcept { return total_; }

private:
    void Write(Clock::time_point now);

    int severity_;
    std::string what_;
    std::chrono::milliseconds interval_;
    std::optional<Clock::time_point> lastLine_;
    std::uint64_t waiting_ = 0;
    std::uint64_t total_ = 0;
    std::string lastPeer_;
};

struct ProxyLimits {
    // Command frames in one inbound message (after the routing id); a longer
    // message is dropped whole.
    std::size_t maxCommandsPerMessage = 1000;
    // Messages moved in one direction before the other is looked at again.
    int messagesPerTurn = 256;
    // Frames of one long inbound message read before the other direction is
    // looked at again.
    int framesPerTurn = 4096;
    std::chrono::milliseconds reportInterval{1000};
    // Bytes held for one peer that does not take its messages at once (a
    // reply costs about 32); beyond it the oldest give way.
    std::size_t maxHeldBytesPerPeer = std::size_t{64} << 20;
    // Pauses between tries to hand held messages on: the first after progress,
    // doubled after each try without, up to the longest.
    std::chrono::milliseconds firstRetry{1};
    std::chrono::milliseconds longestRetry{50};
};

// Answers the ZAP requests of the front's connections: a connection is
// admitted when its peer address is one of the allowed ones.
class PeerAdmission {
public:
    // Binds the handler's endpoint on the context; do so before the front binds.
    PeerAdmission(zmq::context_t& context, std::vector<std::string> allowedAddresses,
                  std::chrono::milliseconds reportInterval);
    zmq::socket_t& Socket() noexcept { return socket_; }
    // Answers the requests waiting; never waits.
    void HandleRequests(Clock::time_point now);
    RateLimitedLog& Refusals() noexcept { return refused_; }

private:
    zmq::socket_t socket_;
    std::vector<std::string> allowed_;
    RateLimitedLog refused_;
};

// When every descriptor of the process is in use, ZeroMQ's accept on the
// front's listener fails, and since the connection still waits, its I/O
// thread retries without pause.  This watches for such failures; after one
// it holds new connections off for a while (the listener drops the packets
// that open them, so their systems try again later) and takes the waiting
// connections from the listener itself and closes them.  With none waiting
// the listener is quiet again.  The connections are taken on a thread with a
// descriptor table of its own that holds little more than the listener: a
// descriptor freed in the shared table would go to ZeroMQ's retrying accept.
class ConnectionRefuser {
public:
    // Watches the failed accepts of the front, whose connections are taken
    // from `listener`; that stays the front's.
    ConnectionRefuser(zmq::context_t& context, zmq::socket_t& front, int listener,
                      std::chrono::milliseconds reportInterval);
    ~ConnectionRefuser();
    ConnectionRefuser(const ConnectionRefuser&) = delete;
    ConnectionRefuser& operator=(const ConnectionRefuser&) = delete;
    // The monitor's socket, readable when accepts have failed.
    zmq::socket_t& Socket() noexcept { return monitor_; }
    // Readable when connections were refused.
    int Refusals() const noexcept { return done_.Get(); }
    // Reads the waiting events and, when an accept failed for want of a
    // descriptor, has the waiting connections refused; the connections
    // accepted and ended go to `connections` (with true for accepted).
    // Never waits.
    void HandleEvents(const std::function<void(int fd, bool accepted)>& connections);
    // Counts what was refused when Refusals is readable; never waits.
    void HandleRefusals(Clock::time_point now);
    // Counts what was refused so far.
    void Collect(Clock::time_point now);
    RateLimitedLog& Report() noexcept { return refused_; }

private:
    void Refuse();
    // Takes the waiting connections and closes them; how many.
    std::uint64_t RefuseWaiting(Linux::UniqueFd& spare);

    zmq::socket_t monitor_;
    int listener_;
    Linux::UniqueFd wake_;  // event descriptors: to the refusing thread and back
    Linux::UniqueFd done_;
    std::mutex mutex_;
    std::uint64_t waiting_ = 0;  // refused and not yet counted, guarded by mutex_
    std::string lastPeer_;       // guarded by mutex_
    int failure_ = 0;            // the thread could not start, guarded by mutex_
    bool stopping_ = false;      // guarded by mutex_
    RateLimitedLog refused_;
    std::thread thread_;
};

class Proxy {
public:
    // The watch needs the refuser, whose monitor tells the connections.
    Proxy(zmq::socket_t& front, zmq::socket_t& back, ProxyLimits limits = {},
          PeerAdmission* admission = nullptr, ConnectionRefuser* refuser = nullptr,
          SilentConnectionWatch* watch = nullptr);
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // Carries messages until the context is shut down; returns only by
    // throwing (zmq::error_t, ETERM after the shut-down).
    void Run();

    std::uint64_t DroppedOutbound() const noexcept {
        return notReading_.Total() + notConnected_.Total();
    }
    std::uint64_t DroppedInbound() const noexcept { return tooManyFrames_.Total(); }

private:
    // The messages held for one peer, each its frames after the routing id
    // (Encode), oldest first, and what they cost.
    struct HeldOutbound {
        std::deque<std::string> messages;
        std::size_t bytes = 0;
    };
    // Where a routing id was last seen coming from: a descriptor of ZeroMQ's
    // and the addresses that tell whether it is still the same connection.
    struct Connection {
        int fd = -1;
        std::string addresses;
    };

    // A connection whose routing id a newer one took over, to be ended when due.
    struct TakeOver {
        std::string peer;
        Connection old;
        Clock::time_point due;
    };

    void Carry();
    void ReadInbound(Clock::time_point now);
    void EndTakenOver(Clock::time_point now);
    void EndSilentTakenOver(Clock::time_point now);
    bool SendHeldInbound();
    void ForwardOutbound(Clock::time_point now);
    void Hold(const std::string& peer, std::string message, Clock::time_point now);
    // Tries to hand on what is held; true when something went.
    bool SendHeldOutbound(Clock::time_point now);
    void DropHeld(const std::string& peer, RateLimitedLog& report, Clock::time_point now);
    void NoteConnection(const zmq::message_t& routingId, const zmq::message_t& firstFrame,
                        Clock::time_point now);
    std::array<RateLimitedLog*, 7> Reports();
    void FlushReports(Clock::time_point now, bool all = false);
    int PollTimeout(Clock::time_point now);

    zmq::socket_t& front_;
    zmq::socket_t& back_;
    ProxyLimits limits_;
    PeerAdmission* admission_;
    ConnectionRefuser* refuser_;
    SilentConnectionWatch* watch_;
    // An inbound message that is being read or that the back has not taken
    // yet, and how many of its frames the back took.
    std::vector<zmq::message_t> held_;
    std::size_t heldSent_ = 0;
    bool reading_ = false;       // the front's message has frames left to read
    std::string discardedPeer_;  // not empty: that message is too long and dropped
    std::map<std::string, HeldOutbound, std::less<>> heldOutbound_;
    std::chrono::milliseconds retryDelay_;
    std::map<std::string, Connection, std::less<>> connections_;
    std::vector<TakeOver> takeOvers_;  // oldest first
    RateLimitedLog holding_;
    RateLimitedLog takenOver_;
    RateLimitedLog notReading_;
    RateLimitedLog notConnected_;
    RateLimitedLog tooManyFrames_;
};

}  // namespace Norwel::Dorvane
