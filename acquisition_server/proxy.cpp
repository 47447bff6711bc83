#include "acquisition_server/proxy.h"

#include <algorithm>
#include <cerrno>

#include "acquisition_server/log.h"

namespace Norwel::Dorvane {
namespace {

std::string Quoted(std::string_view peer) { return "peer \"" + std::string(peer) + "\""; }

// One frame of a message to the front, never waiting; -1 with errno set when
// it was not taken.
int SendToFront(zmq::socket_t& front, zmq::message_t& frame, bool more) {
    return zmq_msg_send(frame.handle(), front.handle(), ZMQ_DONTWAIT | (more ? ZMQ_SNDMORE : 0));
}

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

Proxy::Proxy(zmq::socket_t& front, zmq::socket_t& back, ProxyLimits limits,
             PeerAdmission* admission)
    : front_(front), back_(back), limits_(limits), admission_(admission),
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

void Proxy::ForwardOutbound(Clock::time_point now) {
    for (int n = 0; n < limits_.messagesPerTurn; ++n) {
        zmq::message_t peer;
        if (!back_.recv(peer, zmq::recv_flags::dontwait)) return;
        bool more = peer.more();
        RateLimitedLog* dropped = nullptr;
        if (more && SendToFront(front_, peer, true) < 0) {
            if (zmq_errno() == EAGAIN)
                dropped = &notReading_;
            else if (zmq_errno() == EHOSTUNREACH)
                dropped = &notConnected_;
            else
                throw zmq::error_t();
        }
        while (more) {
            zmq::message_t frame;
            (void)back_.recv(frame, zmq::recv_flags::none);
            more = frame.more();
            if (dropped == nullptr && SendToFront(front_, frame, more) < 0) throw zmq::error_t();
        }
        // A refused send leaves the frame as it was, so its peer can be named.
        if (dropped != nullptr) dropped->Count(Quoted(peer.to_string_view()), now);
    }
}

void Proxy::FlushReports(Clock::time_point now, bool all) {
    for (RateLimitedLog* report : {&notReading_, &notConnected_, &tooManyFrames_,
                                   admission_ ? &admission_->Refusals() : nullptr}) {
        if (report == nullptr) continue;
        if (all)
            report->FlushAll(now);
        else
            report->Flush(now);
    }
}

int Proxy::PollTimeout(Clock::time_point now) const {
    std::optional<Clock::time_point> due;
    const RateLimitedLog* refusals = admission_ ? &admission_->Refusals() : nullptr;
    for (const RateLimitedLog* report : {&notReading_, &notConnected_, &tooManyFrames_, refusals}) {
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
        // Every drop is accounted for, also those of the last interval.
        FlushReports(Clock::now(), true);
        throw;
    }
}

void Proxy::Carry() {
    for (;;) {
        // A message whose frames are still being read holds the front; the
        // back is served between its parts.
        const bool waiting = !reading_ && !held_.empty();
        zmq::pollitem_t items[3] = {
            {front_.handle(), 0, static_cast<short>(waiting ? 0 : ZMQ_POLLIN), 0},
            {back_.handle(), 0, static_cast<short>(ZMQ_POLLIN | (waiting ? ZMQ_POLLOUT : 0)), 0},
            {admission_ ? admission_->Socket().handle() : nullptr, 0, ZMQ_POLLIN, 0},
        };
        if (zmq_poll(items, admission_ ? 3 : 2, reading_ ? 0 : PollTimeout(Clock::now())) < 0) {
            if (zmq_errno() == EINTR) continue;  // a stopped and continued process
            throw zmq::error_t();
        }
        const auto now = Clock::now();
        if (admission_ && (items[2].revents & ZMQ_POLLIN)) admission_->HandleRequests(now);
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
