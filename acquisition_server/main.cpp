// Dorvane: drives Gatan's EELS spectrum-imaging acquisition for one remote
// program over ZeroMQ.  The main thread carries messages between the ROUTER on
// the configured endpoint and the worker's in-process endpoint; SIGINT and
// SIGTERM shut the context down, which ends the proxy and the worker, and the
// worker stops the acquisition before the program ends.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "acquisition_server/command_worker.h"
#include "acquisition_server/configuration.h"
#include "acquisition_server/connection_probe.h"
#include "acquisition_server/log.h"
#include "acquisition_server/proxy.h"
#include "acquisition_server/tcp_listener.h"

namespace {

using namespace std::chrono_literals;
using Norwel::Dorvane::Log;

constexpr const char* kWorkerEndpoint = "inproc://mainSocket";
constexpr const char* kLocalScheme = "ipc://";
// Commands are at most 150 bytes.  ZeroMQ drops the connection of a peer whose
// frame is longer than this as soon as the frame's header announces it, before
// the frame is allocated.  It bounds frames only, not messages: the frames of
// one message are held until its last one arrives (see the README).
constexpr std::int64_t kMaxInboundFrame = 64 * 1024;
// Liveness comes from TCP, not from ZeroMQ's heartbeats: libzmq 4.3.4 aborts
// the process when a heartbeat falls due on a connection whose peer has gone
// while its input was held back (a routing id handed over, a full queue).
// A host that answers no keep-alive probe (idle 2 s, then every second, 3
// times) and a connection whose data stays unacknowledged for 5 s are
// closed, as is one that does not finish its handshake in 5 s.
constexpr int kKeepAliveIdleSeconds = 2;
constexpr int kKeepAliveIntervalSeconds = 1;
constexpr int kKeepAliveProbes = 3;
constexpr int kUnacknowledgedLimitMs = 5000;
constexpr int kHandshakeLimitMs = 5000;
// What the system buffers towards one peer.  With the ROUTER's queue of 1000
// messages it bounds what a peer that does not read holds up before its
// messages are dropped (left to the system, the buffer grows to megabytes).
constexpr int kPeerSendBuffer = 128 * 1024;
// How long the orderly stop (abort, de-initialise) may take before the
// program ends without it.
constexpr auto kStopLimit = 5s;

int Fail(const std::string& text) {
    Log(5, text);
    std::fprintf(stderr, "Dorvane: %s\n", text.c_str());
    return 1;
}

int ReportZmqError(const zmq::error_t& e) { return Fail(std::string("Zeromq error: ") + e.what()); }

// Set once by the worker thread when it has finished, stop included.
class Completion {
public:
    void Set() {
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

// Each connection takes a descriptor: the soft limit is raised to the hard one.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        Log(3, std::string("Could not raise the descriptor limit: ") + std::strerror(errno));
}

}  // namespace

int main() {
    RaiseDescriptorLimit();
    Norwel::Dorvane::Configuration config;
    if (!Norwel::Dorvane::ReadConfiguration(config)) return 1;
    if (const std::string problem = Norwel::Dorvane::EndpointProblem(config.endpoint);
        !problem.empty())
        return Fail(Norwel::Dorvane::RefusedEndpointText(config.endpoint, problem));
    const bool local = config.endpoint.rfind(kLocalScheme, 0) == 0;
    if (local && !config.allowedPeerAddresses.empty())
        return Fail(Norwel::Dorvane::RefusedEndpointText(
            config.endpoint,
            "allow= admits peers by their network address, which a local connection does not "
            "have; its socket is open to this user alone"));

    // Every thread (ZeroMQ's, the worker, the acquisition's) inherits this mask;
    // only the signal thread below takes the termination signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);  // wakes the signal thread when the proxy ended by itself
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    zmq::context_t context;
    zmq::socket_t front, back;
    std::unique_ptr<Norwel::Dorvane::PeerAdmission> admission;
    std::unique_ptr<Norwel::Dorvane::ConnectionRefuser> refuser;
    const Norwel::Dorvane::ProxyLimits limits;
    try {
        context.set(zmq::ctxopt::io_threads, 1);
        context.set(zmq::ctxopt::max_sockets, 1023);
        // The handler is bound before the endpoint, so no connection comes
        // before it can be judged.
        if (!config.allowedPeerAddresses.empty())
            admission = std::make_unique<Norwel::Dorvane::PeerAdmission>(
                context, config.allowedPeerAddresses, limits.reportInterval);
        front = zmq::socket_t(context, zmq::socket_type::router);
        front.set(zmq::sockopt::linger, 0);
        front.set(zmq::sockopt::maxmsgsize, kMaxInboundFrame);
        // A message the ROUTER cannot deliver is reported to the proxy, which
        // drops and counts it, instead of vanishing.
        front.set(zmq::sockopt::router_mandatory, true);
        // The newest connection of a routing id takes it over: a peer that
        // reconnects is answered even before its old connection is noticed gone.
        front.set(zmq::sockopt::router_handover, true);
        front.set(zmq::sockopt::tcp_keepalive, 1);
        front.set(zmq::sockopt::tcp_keepalive_idle, kKeepAliveIdleSeconds);
        front.set(zmq::sockopt::tcp_keepalive_intvl, kKeepAliveIntervalSeconds);
        front.set(zmq::sockopt::tcp_keepalive_cnt, kKeepAliveProbes);
        front.set(zmq::sockopt::tcp_maxrt, kUnacknowledgedLimitMs);
        front.set(zmq::sockopt::handshake_ivl, kHandshakeLimitMs);
        front.set(zmq::sockopt::sndbuf, kPeerSendBuffer);
        front.set(zmq::sockopt::ipv6, true);
        if (admission) front.set(zmq::sockopt::zap_domain, "dorvane");
    } catch (const zmq::error_t& e) {
        return ReportZmqError(e);
    }
    // A TCP endpoint's listener is opened here, so that the server knows the
    // descriptor ZeroMQ accepts on.
    int listener = -1;
    try {
        if (Norwel::Dorvane::IsTcpEndpoint(config.endpoint)) {
            listener = Norwel::Dorvane::ListenTcp(config.endpoint, front.get(zmq::sockopt::backlog),
                                                  kPeerSendBuffer);
            if (listener < 0) {
                const int error = errno;
                return Fail(
                    Norwel::Dorvane::BindErrorText(config.endpoint, error, zmq_strerror(error)));
            }
            front.set(zmq::sockopt::use_fd, listener);
        }
        if (local) {
            // The socket's file is made for this user alone, whatever the umask;
            // no other thread makes files meanwhile.
            const mode_t mask = ::umask(0177);
            try {
                front.bind(config.endpoint);
            } catch (...) {
                ::umask(mask);
                throw;
            }
            ::umask(mask);
        } else {
            front.bind(config.endpoint);
        }
    } catch (const zmq::error_t& e) {
        return Fail(Norwel::Dorvane::BindErrorText(config.endpoint, e.num(), e.what()));
    }
    try {
        // Names the port when the endpoint leaves it to the system ("tcp://host:*").
        Log(2, "Listening on " + front.get(zmq::sockopt::last_endpoint));
        if (admission) {
            std::string addresses;
            for (const std::string& address : config.allowedPeerAddresses)
                addresses += (addresses.empty() ? "" : ", ") + address;
            Log(2, "Connections admitted only from " + addresses);
        }
        if (listener >= 0)
            refuser = std::make_unique<Norwel::Dorvane::ConnectionRefuser>(context, front, listener,
                                                                           limits.reportInterval);
        back = zmq::socket_t(context, zmq::socket_type::dealer);
        back.set(zmq::sockopt::linger, 0);
        back.bind(kWorkerEndpoint);
    } catch (const zmq::error_t& e) {
        return ReportZmqError(e);
    }

    std::atomic<bool> terminationRequested{false};
    std::thread signalThread([&context, &signals, &terminationRequested] {
        int signal = 0;
        while (sigwait(&signals, &signal) != 0) {
        }
        if (signal != SIGUSR1) {
            terminationRequested = true;
            Log(2, "Termination signal received");
        }
        context.shutdown();
    });
    // A worker that ended by itself can no longer answer: rather than a server
    // that accepts connections and stays silent, the program ends with an error.
    std::atomic<bool> workerFailed{false};
    Completion workerDone;
    std::thread worker([&] {
        Norwel::Dorvane::RunWorker(&context, kWorkerEndpoint, config.replyPeerId,
                                   config.eventPeerId);
        if (!terminationRequested) {
            workerFailed = true;
            Log(5, "The command worker ended; Dorvane stops");
            context.shutdown();
        }
        workerDone.Set();
    });

    int exitCode = 0;
    try {
        // Which TCP connection a peer that only receives has is read from the
        // connections' byte counters; a local endpoint has none.
        const Norwel::Dorvane::SystemConnectionProbe probe;
        Norwel::Dorvane::SilentConnectionWatch watch(probe);
        Norwel::Dorvane::Proxy proxy(front, back, limits, admission.get(), refuser.get(), &watch);
        proxy.Run();
    } catch (const zmq::error_t& e) {
        if (e.num() != ETERM) exitCode = ReportZmqError(e);
    }
    context.shutdown();  // ends the worker when the proxy failed by itself
    pthread_kill(signalThread.native_handle(), SIGUSR1);
    signalThread.join();
    if (!workerDone.WaitFor(kStopLimit)) {
        // An acquisition call that does not return must not keep the process.
        Fail("The acquisition did not stop within " + std::to_string(kStopLimit.count()) +
             " s; Dorvane ends without it");
        std::_Exit(1);
    }
    worker.join();
    refuser.reset();
    front.close();
    back.close();
    admission.reset();
    context.close();
    if (workerFailed && exitCode == 0) {
        std::fprintf(stderr, "Dorvane: the command worker ended, see the log\n");
        exitCode = 1;
    }
    Log(2, "Dorvane ended");
    return exitCode;
}
