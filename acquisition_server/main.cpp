// Dorvane: drives Gatan's EELS spectrum-imaging acquisition for one remote
// program over ZeroMQ.  The main thread carries messages between the ROUTER on
// the configured endpoint and the worker's in-process endpoint; SIGINT and
// SIGTERM shut the context down, which ends the proxy and the worker.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "acquisition_server/command_worker.h"
#include "acquisition_server/configuration.h"
#include "acquisition_server/log.h"

namespace {

constexpr const char* kWorkerEndpoint = "inproc://mainSocket";
// Commands are at most 150 bytes; a peer sending messages beyond this is cut
// off by ZeroMQ before they are allocated.
constexpr std::int64_t kMaxInboundMessage = 64 * 1024;

int ReportZmqError(const zmq::error_t& e) {
    const std::string text = std::string("Zeromq error: ") + e.what();
    Norwel::Dorvane::Log(5, text);
    std::fprintf(stderr, "Dorvane: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main() {
    using Norwel::Dorvane::Log;
    std::string endpoint, replyPeerId, eventPeerId;
    if (!Norwel::Dorvane::ReadConfiguration(endpoint, replyPeerId, eventPeerId)) return 1;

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
    try {
        context.set(zmq::ctxopt::io_threads, 1);
        context.set(zmq::ctxopt::max_sockets, 1023);
        front = zmq::socket_t(context, zmq::socket_type::router);
        front.set(zmq::sockopt::linger, 0);
        front.set(zmq::sockopt::maxmsgsize, kMaxInboundMessage);
        front.bind(endpoint);
        // Names the port when the endpoint leaves it to the system ("tcp://host:*").
        Log(2, "Listening on " + front.get(zmq::sockopt::last_endpoint));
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
    std::thread worker([&] {
        Norwel::Dorvane::RunWorker(&context, kWorkerEndpoint, replyPeerId, eventPeerId);
        if (!terminationRequested) {
            workerFailed = true;
            Log(5, "The command worker ended; Dorvane stops");
            context.shutdown();
        }
    });

    int exitCode = 0;
    try {
        zmq::proxy(front, back);
    } catch (const zmq::error_t& e) {
        if (e.num() != ETERM) exitCode = ReportZmqError(e);
    }
    context.shutdown();  // ends the worker when the proxy failed by itself
    pthread_kill(signalThread.native_handle(), SIGUSR1);
    signalThread.join();
    worker.join();
    front.close();
    back.close();
    context.close();
    if (workerFailed && exitCode == 0) {
        std::fprintf(stderr, "Dorvane: the command worker ended, see the log\n");
        exitCode = 1;
    }
    Log(2, "Dorvane ended");
    return exitCode;
}
