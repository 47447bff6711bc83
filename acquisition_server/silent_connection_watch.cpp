/*
 * Finds connections that only receive and whose routing id another connection has taken over,
 * judging by a probe's samples of each descriptor's addresses and byte counts. Accepted, Closed
 * and Spoke maintain the known connections and which one speaks for each id. Sending and Delivered
 * feed timed rounds that compare silent connections' acknowledged bytes before and after sends, to
 * learn which of them receive an id. Spoke, Unreachable and a round's end turn such receivers into
 * suspects, and after the grace period Update returns those still idle as endings. A sample that
 * fails or shows other addresses means the descriptor was closed or reused, and everything kept
 * for it is forgotten.
 */
#include "acquisition_server/silent_connection_watch.h"

#include <algorithm>

namespace Norwel::Dorvane {
namespace {

// Keeps first-seen order without duplicates, so with a single id in a round, front() in EndRound
// is that id.
template <typename Container>
void AddOnce(Container& names, std::string_view name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

}  // namespace

SilentConnectionWatch::SilentConnectionWatch(const ConnectionProbe& probe, Settings settings)
    : probe_(probe), settings_(settings) {}

void SilentConnectionWatch::Accepted(int fd) {
    const auto sample = probe_.Sample(fd);
    const auto known = connections_.find(fd);
    // A message from it may have come before the news of its connection.
    if (known != connections_.end() && sample && known->second.addresses == sample->addresses)
        return;
    // Either the sample failed or the descriptor now belongs to another connection; what was kept
    // for the old one goes.
    Forget(fd);
    if (!sample) return;
    connections_.emplace(fd, Connection{sample->addresses, false, {}});
    // What it took of its handshake so far is no message.
    if (round_) round_->base.emplace(fd, *sample);
}

void SilentConnectionWatch::Closed(int fd) { Forget(fd); }

void SilentConnectionWatch::Spoke(int fd, std::string_view peer, Clock::time_point now) {
    auto known = connections_.find(fd);
    if (known == connections_.end()) {
        const auto sample = probe_.Sample(fd);
        if (sample)
            known = connections_.emplace(fd, Connection{sample->addresses, false, {}}).first;
    }
    // Only the first message on a connection changes its state; later ones just renew the
    // suspicion of the id's other receivers.
    if (known != connections_.end() && !known->second.spoke) {
        known->second.spoke = true;
        known->second.peer = peer;
        speakers_[std::string(peer)] = fd;
        // A connection that speaks for an id is no longer a silent receiver and leaves the round's
        // byte comparison.
        ForgetReceiver(fd);
        if (round_) round_->base.erase(fd);
    }
    SuspectReceivers(peer, fd, now);
}

bool SilentConnectionWatch::Sending(std::string_view peer, Clock::time_point now) {
    // An id that a connection speaks for needs no learning of its receivers, so false means this
    // send is not watched.
    if (speakers_.contains(peer)) return false;
    if (!round_) {
        // The baseline is taken at the first unwatched send, and sends within settings_.look after
        // it join the same round.
        round_.emplace();
        round_->end = now + settings_.look;
        std::vector<int> gone;
        for (const auto& [fd, connection] : connections_) {
            if (connection.spoke) continue;
            const auto sample = probe_.Sample(fd);
            if (!sample || sample->addresses != connection.addresses)
                gone.push_back(fd);
            else
                round_->base.emplace(fd, *sample);
        }
        // Forgetting after the loop keeps the iteration over connections_ valid.
        for (const int fd : gone) Forget(fd);
    }
    AddOnce(round_->peers, peer);
    return true;
}

void SilentConnectionWatch::Delivered(std::string_view peer) {
    if (round_) AddOnce(round_->delivered, peer);
}

void SilentConnectionWatch::Unreachable(std::string_view peer, Clock::time_point now) {
    // No connection has the id, yet those that received it may be open.
    SuspectReceivers(peer, -1, now);
}

void SilentConnectionWatch::SuspectReceivers(std::string_view peer, int but,
                                             Clock::time_point now) {
    const auto receivers = receivers_.find(peer);
    if (receivers == receivers_.end()) return;
    // The name is copied too, since ForgetReceiver erases the entry it lives in once its last
    // receiver is forgotten.
    const std::string name = receivers->first;
    const std::vector<int> fds = receivers->second;  // a suspect found gone is forgotten
    for (const int fd : fds)
        if (fd != but) Suspect(name, fd, now);
}

// An unknown descriptor gives nullopt without probing; a known one that fails or shows other
// addresses is forgotten.
std::optional<ConnectionSample> SilentConnectionWatch::SampleOf(int fd) {
    const auto known = connections_.find(fd);
    if (known == connections_.end()) return std::nullopt;
    auto sample = probe_.Sample(fd);
    if (!sample || sample->addresses != known->second.addresses) {
        Forget(fd);
        return std::nullopt;
    }
    return sample;
}

void SilentConnectionWatch::Suspect(const std::string& peer, int fd, Clock::time_point now) {
    // A connection is suspected once at a time; a later suspicion keeps the earlier due time.
    if (std::any_of(suspects_.begin(), suspects_.end(),
                    [fd](const Suspected& suspect) { return suspect.fd == fd; }))
        return;
    const std::string name = peer;  // a connection found gone is forgotten with its entries
    const auto sample = SampleOf(fd);
    if (sample && sample->openByPeer)
        suspects_.push_back({name, fd, *sample, now + settings_.grace});
}

void SilentConnectionWatch::EndRound(Clock::time_point now) {
    // The round is moved out and reset first, so Forget, reached through SampleOf, cannot erase
    // from the base being iterated.
    Round round = std::move(*round_);
    round_.reset();
    std::map<int, ConnectionSample> current;
    std::vector<int> grown;
    for (const auto& [fd, base] : round.base) {
        const auto sample = SampleOf(fd);
        if (!sample) continue;
        // Up to the end of its handshake, a connection takes bytes of its own.
        if (sample->bytesAcknowledged > std::max(base.bytesAcknowledged, settings_.handshakeBytes))
            grown.push_back(fd);
        current.emplace(fd, *sample);
    }
    // A receiver that took none of what went out for its id, although nothing
    // waited for it, does not have the id now.
    for (const std::string& peer : round.delivered) {
        const auto receivers = receivers_.find(peer);
        if (receivers == receivers_.end()) continue;
        const std::vector<int> fds = receivers->second;
        for (const int fd : fds) {
            const auto sample = current.find(fd);
            if (sample != current.end() &&
                sample->second.bytesAcknowledged == round.base.at(fd).bytesAcknowledged &&
                sample->second.bytesOutstanding == 0 && sample->second.openByPeer)
                Suspect(peer, fd, now);
        }
    }
    // With one id sent to, the connections that took bytes receive it; with
    // more, which took what cannot be told.
    if (round.peers.size() != 1 || round.delivered.size() != 1) return;
    // This creates the entry if it is absent; the erase below keeps the rule, also kept by
    // ForgetReceiver, that no id maps to an empty list.
    std::vector<int>& receivers = receivers_[round.peers.front()];
    for (const int fd : grown)
        if (std::find(receivers.begin(), receivers.end(), fd) == receivers.end())
            receivers.push_back(fd);
    if (receivers.empty()) receivers_.erase(round.peers.front());
}

std::optional<Clock::time_point> SilentConnectionWatch::Due() const {
    std::optional<Clock::time_point> due;
    if (round_) due = round_->end;
    for (const Suspected& suspect : suspects_)
        if (!due || suspect.due < *due) due = suspect.due;
    return due;
}

std::vector<SilentConnectionWatch::Ending> SilentConnectionWatch::Update(Clock::time_point now) {
    if (round_ && now >= round_->end) EndRound(now);
    std::vector<Ending> endings;
    std::vector<Suspected> due;
    // Due suspects are moved out first, since SampleOf and Forget below erase from suspects_.
    std::erase_if(suspects_, [&](Suspected& suspect) {
        if (now < suspect.due) return false;
        due.push_back(std::move(suspect));
        return true;
    });
    for (const Suspected& suspect : due) {
        const auto known = connections_.find(suspect.fd);
        // A connection that closed or spoke after it was suspected is not ended.
        if (known == connections_.end() || known->second.spoke) continue;
        const auto sample = SampleOf(suspect.fd);
        // Bytes that went to it meanwhile show it is served after all.
        if (sample && sample->openByPeer &&
            sample->bytesAcknowledged == suspect.sample.bytesAcknowledged &&
            sample->bytesOutstanding == 0) {
            endings.push_back({suspect.peer, suspect.fd});
            Forget(suspect.fd);
        }
    }
    return endings;
}

std::vector<int> SilentConnectionWatch::Receivers(std::string_view peer) const {
    const auto receivers = receivers_.find(peer);
    return receivers == receivers_.end() ? std::vector<int>{} : receivers->second;
}

void SilentConnectionWatch::ForgetReceiver(int fd) {
    for (auto entry = receivers_.begin(); entry != receivers_.end();) {
        std::erase(entry->second, fd);
        entry = entry->second.empty() ? receivers_.erase(entry) : std::next(entry);
    }
}

void SilentConnectionWatch::Forget(int fd) {
    const auto known = connections_.find(fd);
    if (known != connections_.end()) {
        // The speaker entry is erased only while it still names this descriptor, so a newer
        // connection that took the id keeps its own.
        if (const auto speaker = speakers_.find(known->second.peer);
            known->second.spoke && speaker != speakers_.end() && speaker->second == fd)
            speakers_.erase(speaker);
        connections_.erase(known);
    }
    ForgetReceiver(fd);
    // Pending suspicions and round baselines for the descriptor go too, so a reused descriptor
    // starts fresh.
    std::erase_if(suspects_, [fd](const Suspected& suspect) { return suspect.fd == fd; });
    if (round_) round_->base.erase(fd);
}

}  // namespace Norwel::Dorvane
