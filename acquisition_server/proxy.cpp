#include "acquisition_server/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "acquisition_server/connection_probe.h"
#include "acquisition_server/log.h"

namespace Norwel::Dorvane {
namespace {

std::string Quoted(std::string_view peer) { return "peer \"" + std::string(peer) + "\""; }

constexpr const char* kAcceptMonitorEndpoint = "inproc://dorvane.accept-failures";
// Bounds of one turn: monitor events read and waiting connections refused.
constexpr int kMonitorEventsPerTurn = 4096;
constexpr int kRefusalsPerTurn = 1024;
// How long new connections are held off after the last failed accept.
constexpr auto kHoldOffAfterFailure = std::chrono::milliseconds(1000);

Linux::UniqueFd OpenSpare() { return Linux::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

void Signal(int eventDescriptor) {
    const std::uint64_t one = 1;
    (void)!::write(eventDescriptor, &one, sizeof one);
}

// A filter on a listening socket sees the packets that open connections:
// dropping them all holds new connections off, the waiting ones stay.
void HoldOffConnections(int listener, bool holdOff) {
    if (holdOff) {
        sock_filter dropAll[] = {{BPF_RET | BPF_K, 0, 0, 0}};
        const sock_fprog program{1, dropAll};
        (void)::setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
    } else {
        const int unused = 0;
        (void)::setsockopt(listener, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
    }
}

// Closes every descriptor of the calling thread's table but those kept.
void CloseAllBut(std::vector<int> kept) {
    std::sort(kept.begin(), kept.end());
    unsigned int from = 0;
    for (const int fd : kept) {
        if (static_cast<unsigned int>(fd) > from) ::close_range(from, fd - 1U, 0);
        from = fd + 1U;
    }
    ::close_range(from, ~0U, 0);
}

std::string PeerAddress(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                    sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                    sizeof text);
    return "address " + std::string(text);
}

// One frame of a message to the front, never waiting; -1 with errno set when
// it was not taken.
int SendToFront(zmq::socket_t& front, zmq::message_t& frame, bool more) {
    return zmq_msg_send(frame.handle(), front.handle(), ZMQ_DONTWAIT | (more ? ZMQ_SNDMORE : 0));
}

// A held message is its frames after the routing id, each as its size (4
// bytes) and its bytes: a short reply fits in the string itself.
void AppendFrame(std::string& message, const zmq::message_t& frame) {
    const auto size = static_cast<std::uint32_t>(frame.size());
    message.append(reinterpret_cast<const char*>(&size), sizeof size);
    message.append(static_cast<const char*>(frame.data()), frame.size());
}

std::size_t HeldCost(const std::string& message) {
    static const std::size_t kInline = std::string().capacity();
    return sizeof(std::string) + (message.capacity() > kInline ? message.capacity() + 1 : 0);
}

// The frames of a held message to the front; the routing id is taken already.
void SendHeldFrames(zmq::socket_t& front, std::string_view message) {
    while (!message.empty()) {
        std::uint32_t size = 0;
        std::memcpy(&size, message.data(), sizeof size);
        zmq::message_t frame(message.data() + sizeof size, size);
        message.remove_prefix(sizeof size + size);
        if (SendToFront(front, frame, !message.empty()) < 0) throw zmq::error_t();
    }
}

// How long a connection whose routing id was taken over may take to close by itself.
constexpr auto kTakeOverGrace = std::chrono::milliseconds(1000);

// Routing ids whose connection is remembered; beyond, the stale ones are forgotten.
constexpr std::size_t kRememberedConnections = 4096;

}  // namespace

RateLimitedLog::RateLimitedLog(int severity, std::string what, std::chrono::milliseconds interval)
    : severity_(severity), what_(std::move(what)), interval_(interval) {}

void RateLimitedLog::Count(std::string_view detail, Clock::time_point now, std::uint64_t times) {
    if (times == 0) return;
    total_ += times;
    waiting_ += times;
    lastPeer_.assign(detail);
    if (!lastLine_ || now - *lastLine_ >= interval_) Write(now);
}

void RateLimitedLog::Flush(Clock::time_point now) {
    if (waiting_ > 0 && lastLine_ && now - *lastLine_ >= interval_) Write(now);
}

void RateLimitedLog::FlushAll(Clock::time_point now) {
    if (waiting_ > 0) Write(now);
}

std::optional<Clock::time_point> RateLimitedLog::Due() const {
    if (waiting_ == 0 || !lastLine_) return std::nullopt;
    return *lastLine_ + interval_;
}

void RateLimitedLog::Write(Clock::time_point now) {
    if (waiting_ == 1)
        Log(severity_, what_ + " (" + lastPeer_ + ")");
    else
        Log(severity_, what_ + " (" + std::to_string(waiting_) +
                           (lastLine_ ? " times since the last report" : " times") +
                           ", the last: " + lastPeer_ + ")");
    waiting_ = 0;
    lastLine_ = now;
}

PeerAdmission::PeerAdmission(zmq::context_t& context, std::vector<std::string> allowedAddresses,
                             std::chrono::milliseconds reportInterval)
    : socket_(context, zmq::socket_type::rep), allowed_(std::move(allowedAddresses)),
      refused_(3, "Refused a connection from an address that is not allowed", reportInterval) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.bind("inproc://zeromq.zap.01");
}

void PeerAdmission::HandleRequests(Clock::time_point now) {
    for (;;) {
        // Request: version, request id, domain, address, routing id, mechanism, credentials.
        std::vector<zmq::message_t> request;
        zmq::message_t frame;
        if (!socket_.recv(frame, zmq::recv_flags::dontwait)) return;
        bool more = frame.more();
        request.push_back(std::move(frame));
        while (more) {
            zmq::message_t next;
            (void)socket_.recv(next, zmq::recv_flags::none);
            more = next.more();
            if (request.size() < 8) request.push_back(std::move(next));
        }
        std::string status = "500", text = "Malformed request";
        std::string requestId;
        if (request.size() >= 6 && request[0].to_string_view() == "1.0") {
            requestId = request[1].to_string();
            const std::string address = request[3].to_string();
            if (std::find(allowed_.begin(), allowed_.end(), address) != allowed_.end()) {
                status = "200";
                text = "OK";
            } else {
                status = "400";
                text = "Address not allowed";
                refused_.Count("address " + address, now);
            }
        }
        socket_.send(zmq::str_buffer("1.0"), zmq::send_flags::sndmore);
        socket_.send(zmq::buffer(requestId), zmq::send_flags::sndmore);
        socket_.send(zmq::buffer(status), zmq::send_flags::sndmore);
        socket_.send(zmq::buffer(text), zmq::send_flags::sndmore);
        socket_.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
        socket_.send(zmq::str_buffer(""), zmq::send_flags::none);
    }
}

ConnectionRefuser::ConnectionRefuser(zmq::context_t& context, zmq::socket_t& front, int listener,
                                     std::chrono::milliseconds reportInterval)
    : monitor_(context, zmq::socket_type::pair), listener_(listener),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      done_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      refused_(3, "Refused a connection: the process's descriptors are used up", reportInterval) {
    if (!wake_ || !done_) throw zmq::error_t(errno);
    monitor_.set(zmq::sockopt::linger, 0);
    if (zmq_socket_monitor(front.handle(), kAcceptMonitorEndpoint,
                           ZMQ_EVENT_ACCEPT_FAILED | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED |
                               ZMQ_EVENT_CLOSED) != 0)
        throw zmq::error_t();
    monitor_.connect(kAcceptMonitorEndpoint);
    thread_ = std::thread([this] { Refuse(); });
}

ConnectionRefuser::~ConnectionRefuser() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    Signal(wake_.Get());
    thread_.join();
}

void ConnectionRefuser::HandleEvents(
    const std::function<void(int fd, bool accepted)>& connections) {
    // Event: a frame of the event number (16 bits) and the value, the errno
    // or the descriptor (32 bits), then one of the endpoint.  ZeroMQ sends one
    // for each failed retry, so all that wait are read, a bounded number a turn.
    bool descriptorsUsedUp = false;
    for (int n = 0; n < kMonitorEventsPerTurn; ++n) {
        zmq::message_t event;
        if (!monitor_.recv(event, zmq::recv_flags::dontwait)) break;
        if (event.size() >= 6) {
            std::uint16_t number = 0;
            std::uint32_t error = 0;  // or the descriptor
            std::memcpy(&number, event.data(), sizeof number);
            std::memcpy(&error, static_cast<const char*>(event.data()) + 2, sizeof error);
            if (!descriptorsUsedUp && number == ZMQ_EVENT_ACCEPT_FAILED &&
                (error == EMFILE || error == ENFILE)) {
                // At once: the retries go on until the connections are taken.
                Signal(wake_.Get());
                descriptorsUsedUp = true;
            }
            if (number == ZMQ_EVENT_ACCEPTED)
                connections(static_cast<int>(error), true);
            else if (number == ZMQ_EVENT_DISCONNECTED || number == ZMQ_EVENT_CLOSED)
                connections(static_cast<int>(error), false);
        }
        for (bool more = event.more(); more;) {
            zmq::message_t rest;
            (void)monitor_.recv(rest, zmq::recv_flags::none);
            more = rest.more();
        }
    }
}

void ConnectionRefuser::HandleRefusals(Clock::time_point now) {
    std::uint64_t ignored = 0;
    (void)!::read(done_.Get(), &ignored, sizeof ignored);
    Collect(now);
}

void ConnectionRefuser::Collect(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (failure_ != 0) {
        Log(3, std::string("Connections cannot be refused when the descriptors are used up: ") +
                   std::strerror(failure_));
        failure_ = 0;
    }
    refused_.Count(lastPeer_, now, waiting_);
    waiting_ = 0;
}

void ConnectionRefuser::Refuse() {
    // The table of this thread holds the standard streams, the listener and
    // the two event descriptors; nothing here may log (the log's file is not
    // in it).
    if (::unshare(CLONE_FILES) != 0) {
        {
            std::lock_guard lock(mutex_);
            failure_ = errno;
        }
        Signal(done_.Get());
        return;
    }
    CloseAllBut({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, listener_, wake_.Get(), done_.Get()});
    // When the system's files are used up (ENFILE), one is freed for each accept.
    Linux::UniqueFd spare = OpenSpare();
    // Held off, new connections do not make ZeroMQ retry; their systems
    // send their first packet again after 1 s, 3 s, ...  Each failure that
    // ZeroMQ reports later holds them off again.
    std::optional<Clock::time_point> holdUntil;
    for (;;) {
        const auto now = Clock::now();
        pollfd item{wake_.Get(), POLLIN, 0};
        const int timeout =
            holdUntil
                ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(
                      0, std::chrono::ceil<std::chrono::milliseconds>(*holdUntil - now).count()))
                : -1;
        if (::poll(&item, 1, timeout) < 0) continue;
        if ((item.revents & POLLIN) == 0) {
            if (holdUntil && Clock::now() >= *holdUntil) {
                HoldOffConnections(listener_, false);
                holdUntil.reset();
            }
            continue;
        }
        std::uint64_t ignored = 0;
        (void)!::read(wake_.Get(), &ignored, sizeof ignored);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        if (!holdUntil) HoldOffConnections(listener_, true);
        holdUntil = Clock::now() + kHoldOffAfterFailure;
        const std::uint64_t refused = RefuseWaiting(spare);
        if (refused == 0) continue;
        Signal(done_.Get());
    }
    if (holdUntil) HoldOffConnections(listener_, false);
}

std::uint64_t ConnectionRefuser::RefuseWaiting(Linux::UniqueFd& spare) {
    std::uint64_t refused = 0;
    std::string last;
    for (int n = 0; n < kRefusalsPerTurn; ++n) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        Linux::UniqueFd connection(::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size,
                                             SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (connection) {
            connection.Reset();
            ++refused;
            last = PeerAddress(peer);
        } else if ((errno == ENFILE || errno == EMFILE) && spare) {
            spare.Reset();
        } else if (errno != ECONNABORTED && errno != EINTR) {
            break;  // none waits (EAGAIN)
        }
    }
    if (!spare) spare = OpenSpare();
    if (refused > 0) {
        std::lock_guard lock(mutex_);
        waiting_ += refused;
        lastPeer_ = last;
    }
    return refused;
}

Proxy::Proxy(zmq::socket_t& front, zmq::socket_t& back, ProxyLimits limits,
             PeerAdmission* admission, ConnectionRefuser* refuser, SilentConnectionWatch* watch)
    : front_(front), back_(back), limits_(limits), admission_(admission), refuser_(refuser),
      watch_(refuser ? watch : nullptr), retryDelay_(limits.firstRetry),
      holding_(2, "Holding messages for a peer that does not take them yet", limits.reportInterval),
      takenOver_(3, "Ended a connection whose routing id a newer connection took over",
                 limits.reportInterval),
      notReading_(3, "Dropped a message for a peer that does not read its messages",
                  limits.reportInterval),
      notConnected_(3, "Dropped a message for a peer that is not connected", limits.reportInterval),
      tooManyFrames_(3,
                     "Dropped an inbound message of more than " +
                         std::to_string(limits.maxCommandsPerMessage) + " commands",
                     limits.reportInterval) {}

void Proxy::ReadInbound(Clock::time_point now) {
    // ZeroMQ hands a message over only once its last frame has arrived, but a
    // long one is read a bounded number of frames at a time, with the other
    // direction served in between, and dropped as it is read once it is too long.
    int frames = 0;
    for (int n = 0; n < limits_.messagesPerTurn;) {
        if (!reading_) {
            if (!held_.empty()) return;  // the back has not taken the last one yet
            zmq::message_t frame;
            if (!front_.recv(frame, zmq::recv_flags::dontwait)) return;
            reading_ = frame.more();
            held_.push_back(std::move(frame));  // the sender's routing id
        }
        while (reading_) {
            if (frames == limits_.framesPerTurn) return;
            zmq::message_t next;
            (void)front_.recv(next, zmq::recv_flags::none);
            ++frames;
            reading_ = next.more();
            if (held_.size() == 1 && discardedPeer_.empty())
                NoteConnection(held_.front(), next, now);
            if (!discardedPeer_.empty()) continue;
            if (held_.size() > limits_.maxCommandsPerMessage) {
                discardedPeer_ = Quoted(held_.front().to_string_view());
                held_.clear();
                continue;
            }
            held_.push_back(std::move(next));
        }
        ++n;
        if (!discardedPeer_.empty()) {
            tooManyFrames_.Count(discardedPeer_, now);
            discardedPeer_.clear();
            continue;
        }
        heldSent_ = 0;
        if (!SendHeldInbound()) return;
    }
}

bool Proxy::SendHeldInbound() {
    while (heldSent_ < held_.size()) {
        const bool last = heldSent_ + 1 == held_.size();
        const auto flags =
            last ? zmq::send_flags::dontwait : zmq::send_flags::dontwait | zmq::send_flags::sndmore;
        if (!back_.send(held_[heldSent_], flags)) return false;  // the worker's queue is full
        ++heldSent_;
    }
    held_.clear();
    heldSent_ = 0;
    return true;
}

void Proxy::NoteConnection(const zmq::message_t& routingId, const zmq::message_t& firstFrame,
                           Clock::time_point now) {
    // The frames of a message carry their connection's descriptor, but the
    // routing id that the ROUTER prefetched does not.
    const int fd = zmq_msg_get(firstFrame.handle(), ZMQ_SRCFD);
    if (fd < 0) return;
    const std::string_view id = routingId.to_string_view();
    if (watch_) watch_->Spoke(fd, id, now);
    auto known = connections_.find(id);
    // The number alone does not tell: a closed connection's goes to the next.
    std::string addresses = ConnectionAddresses(fd);
    if (known != connections_.end() && known->second.fd == fd) {
        known->second.addresses = std::move(addresses);
        return;
    }
    if (known != connections_.end()) {
        // The old one may be closing by itself (a client that closed its
        // socket and opened a new one): it is looked at again a little later.
        if (!known->second.addresses.empty())
            takeOvers_.push_back({std::string(id), known->second, now + kTakeOverGrace});
        // What is held was for the old connection's commands.
        DropHeld(std::string(id), notConnected_, now);
        known->second = {fd, std::move(addresses)};
        return;
    }
    if (connections_.size() >= kRememberedConnections) {
        std::erase_if(connections_, [](const auto& entry) {
            return ConnectionAddresses(entry.second.fd) != entry.second.addresses;
        });
        if (connections_.size() >= kRememberedConnections) connections_.clear();
    }
    connections_.emplace(std::string(id), Connection{fd, std::move(addresses)});
}

void Proxy::EndTakenOver(Clock::time_point now) {
    std::erase_if(takeOvers_, [&](const TakeOver& takeOver) {
        if (now < takeOver.due) return false;
        // The old connection is ZeroMQ's, so it is only shut down: ZeroMQ
        // sees its end and closes the descriptor itself.
        const Connection& old = takeOver.old;
        if (ConnectionAddresses(old.fd) == old.addresses && StillOpenByPeer(old.fd) &&
            ::shutdown(old.fd, SHUT_RDWR) == 0)
            takenOver_.Count(Quoted(takeOver.peer), now);
        return true;
    });
}

void Proxy::EndSilentTakenOver(Clock::time_point now) {
    for (const SilentConnectionWatch::Ending& ending : watch_->Update(now))
        if (::shutdown(ending.fd, SHUT_RDWR) == 0) takenOver_.Count(Quoted(ending.peer), now);
}

void Proxy::ForwardOutbound(Clock::time_point now) {
    for (int n = 0; n < limits_.messagesPerTurn; ++n) {
        zmq::message_t peer;
        if (!back_.recv(peer, zmq::recv_flags::dontwait)) return;
        bool more = peer.more();
        if (!more) continue;  // no body: nothing to route
        const auto held = heldOutbound_.find(peer.to_string_view());
        // Behind what is held for the peer, in order; else to the front at once.
        bool hold = held != heldOutbound_.end();
        RateLimitedLog* dropped = nullptr;
        // A send empties the frame: the id is kept for the watch.
        std::string watched;
        if (!hold && watch_ && watch_->Sending(peer.to_string_view(), now))
            watched = peer.to_string();
        if (!hold && SendToFront(front_, peer, true) < 0) {
            if (zmq_errno() == EAGAIN) {
                hold = true;
            } else if (zmq_errno() == EHOSTUNREACH) {
                dropped = &notConnected_;
                if (watch_) watch_->Unreachable(peer.to_string_view(), now);
            } else {
                throw zmq::error_t();
            }
        }
        std::string message;
        while (more) {
            zmq::message_t frame;
            (void)back_.recv(frame, zmq::recv_flags::none);
            more = frame.more();
            if (hold)
                AppendFrame(message, frame);
            else if (dropped == nullptr && SendToFront(front_, frame, more) < 0)
                throw zmq::error_t();
        }
        // A refused send leaves the frame as it was, so its peer can be named.
        if (hold) Hold(peer.to_string(), std::move(message), now);
        if (!watched.empty() && !hold && dropped == nullptr) watch_->Delivered(watched);
        if (dropped != nullptr) dropped->Count(Quoted(peer.to_string_view()), now);
    }
}

void Proxy::Hold(const std::string& peer, std::string message, Clock::time_point now) {
    auto [entry, added] = heldOutbound_.try_emplace(peer);
    HeldOutbound& held = entry->second;
    if (added) holding_.Count(Quoted(peer), now);
    message.shrink_to_fit();
    const std::size_t cost = HeldCost(message);
    // The oldest give way, so the newest (an event's latest status) is kept.
    while (!held.messages.empty() && held.bytes + cost > limits_.maxHeldBytesPerPeer) {
        held.bytes -= HeldCost(held.messages.front());
        held.messages.pop_front();
        notReading_.Count(Quoted(peer), now);
    }
    held.bytes += cost;
    held.messages.push_back(std::move(message));
}

void Proxy::DropHeld(const std::string& peer, RateLimitedLog& report, Clock::time_point now) {
    const auto held = heldOutbound_.find(peer);
    if (held == heldOutbound_.end()) return;
    report.Count(Quoted(peer), now, held->second.messages.size());
    heldOutbound_.erase(held);
}

bool Proxy::SendHeldOutbound(Clock::time_point now) {
    bool progress = false;
    for (auto entry = heldOutbound_.begin(); entry != heldOutbound_.end();) {
        HeldOutbound& held = entry->second;
        bool unreachable = false;
        while (!held.messages.empty()) {
            zmq::message_t peer(entry->first.data(), entry->first.size());
            const bool watched = watch_ && watch_->Sending(entry->first, now);
            if (SendToFront(front_, peer, true) < 0) {
                if (zmq_errno() == EHOSTUNREACH)
                    unreachable = true;
                else if (zmq_errno() != EAGAIN)
                    throw zmq::error_t();
                break;
            }
            SendHeldFrames(front_, held.messages.front());
            if (watched) watch_->Delivered(entry->first);
            held.bytes -= HeldCost(held.messages.front());
            held.messages.pop_front();
            progress = true;
        }
        if (unreachable) {
            if (watch_) watch_->Unreachable(entry->first, now);
            notConnected_.Count(Quoted(entry->first), now, held.messages.size());
            held.messages.clear();
        }
        entry = held.messages.empty() ? heldOutbound_.erase(entry) : std::next(entry);
    }
    return progress;
}

std::array<RateLimitedLog*, 7> Proxy::Reports() {
    return {&holding_,
            &takenOver_,
            &notReading_,
            &notConnected_,
            &tooManyFrames_,
            admission_ ? &admission_->Refusals() : nullptr,
            refuser_ ? &refuser_->Report() : nullptr};
}

void Proxy::FlushReports(Clock::time_point now, bool all) {
    for (RateLimitedLog* report : Reports()) {
        if (report == nullptr) continue;
        if (all)
            report->FlushAll(now);
        else
            report->Flush(now);
    }
}

int Proxy::PollTimeout(Clock::time_point now) {
    std::optional<Clock::time_point> due;
    for (const RateLimitedLog* report : Reports()) {
        if (report == nullptr) continue;
        if (const auto when = report->Due(); when && (!due || *when < *due)) due = when;
    }
    if (!due) return -1;
    if (*due <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due - now).count());
}

void Proxy::Run() {
    try {
        Carry();
    } catch (...) {
        // Every drop is accounted for, also those of the last interval and
        // what is still held for peers that did not take it.
        const auto now = Clock::now();
        for (const auto& [peer, held] : heldOutbound_)
            notReading_.Count(Quoted(peer), now, held.messages.size());
        heldOutbound_.clear();
        if (refuser_) refuser_->Collect(now);
        FlushReports(now, true);
        throw;
    }
}

void Proxy::Carry() {
    for (;;) {
        // A message whose frames are still being read holds the front; the
        // back is served between its parts.
        const bool waiting = !reading_ && !held_.empty();
        zmq::pollitem_t items[5] = {
            {front_.handle(), 0, static_cast<short>(waiting ? 0 : ZMQ_POLLIN), 0},
            {back_.handle(), 0, static_cast<short>(ZMQ_POLLIN | (waiting ? ZMQ_POLLOUT : 0)), 0},
        };
        int count = 2;
        const int admissionAt = admission_ ? count++ : -1;
        if (admission_) items[admissionAt] = {admission_->Socket().handle(), 0, ZMQ_POLLIN, 0};
        const int refuserAt = refuser_ ? count : -1;
        if (refuser_) {
            items[count++] = {refuser_->Socket().handle(), 0, ZMQ_POLLIN, 0};
            items[count++] = {nullptr, refuser_->Refusals(), ZMQ_POLLIN, 0};
        }
        int timeout = reading_ ? 0 : PollTimeout(Clock::now());
        if (!heldOutbound_.empty()) {
            const auto retry = static_cast<int>(retryDelay_.count());
            timeout = timeout < 0 ? retry : std::min(timeout, retry);
        }
        if (!takeOvers_.empty()) {
            const int due = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
                0,
                std::chrono::ceil<std::chrono::milliseconds>(takeOvers_.front().due - Clock::now())
                    .count()));
            timeout = timeout < 0 ? due : std::min(timeout, due);
        }
        if (const auto due = watch_ ? watch_->Due() : std::nullopt) {
            const int wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
                0, std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count()));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        if (zmq_poll(items, count, timeout) < 0) {
            if (zmq_errno() == EINTR) continue;  // a stopped and continued process
            throw zmq::error_t();
        }
        const auto now = Clock::now();
        if (refuser_) {
            if (items[refuserAt].revents & ZMQ_POLLIN)
                refuser_->HandleEvents([this](int fd, bool accepted) {
                    if (!watch_)
                        return;
                    else if (accepted)
                        watch_->Accepted(fd);
                    else
                        watch_->Closed(fd);
                });
            if (items[refuserAt + 1].revents & ZMQ_POLLIN) refuser_->HandleRefusals(now);
        }
        if (admission_ && (items[admissionAt].revents & ZMQ_POLLIN))
            admission_->HandleRequests(now);
        // ZeroMQ does not tell when one peer's queue has room again: what is
        // held is tried again, sooner while the peer reads.
        if (!heldOutbound_.empty())
            retryDelay_ = SendHeldOutbound(now) ? limits_.firstRetry
                                                : std::min(retryDelay_ * 2, limits_.longestRetry);
        if (!takeOvers_.empty()) EndTakenOver(now);
        if (const auto due = watch_ ? watch_->Due() : std::nullopt; due && *due <= now)
            EndSilentTakenOver(now);
        if (items[1].revents & ZMQ_POLLIN) ForwardOutbound(now);
        if (waiting) {
            if ((items[1].revents & ZMQ_POLLOUT) && SendHeldInbound()) ReadInbound(now);
        } else if (reading_ || (items[0].revents & ZMQ_POLLIN)) {
            ReadInbound(now);
        }
        FlushReports(now);
    }
}

}  // namespace Norwel::Dorvane
