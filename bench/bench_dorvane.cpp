// Dorvane through a running server process: the round trip of "GetStatus" from
// a DEALER client on 127.0.0.1, the rate of pipelined commands from a client
// that reads its replies, and the server's CPU time while it idles.  Beside
// them, in this process, the same round trip through a bare ROUTER echo and
// through a model of the server's path (ROUTER, proxy, in-process DEALER,
// worker thread), so that a figure of the server can be read against the
// library's own cost measured in the same minutes.
// The program is found beside this benchmark's build (../acquisition_server/dorvane)
// or named by DORVANE_PROGRAM.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "acquisition_server/proxy.h"
#include "acquisition_server/testing/dorvane_process.h"

namespace {

namespace fs = std::filesystem;
using Norwel::Dorvane::Testing::CpuSeconds;

fs::path Program() {
    if (const char* named = std::getenv("DORVANE_PROGRAM")) return named;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "acquisition_server" /
           "dorvane";
}

class Server {
public:
    Server() {
        dir_ = fs::temp_directory_path() / ("bench_dorvane_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The system picks the port when the server binds; the server names it in its log.
        std::ofstream(dir_ / "config.txt") << "tcp://127.0.0.1:* control events\n";
        const std::string program = Program().string();
        const fs::path logPath = dir_ / "dorvane.log";
        const std::string log = logPath.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(dir_.c_str()) != 0) _exit(126);
            ::setenv("NORWEL_LOG_FILE", log.c_str(), 1);
            ::unsetenv("NORWEL_LOG_LEVEL");  // the endpoint is logged at severity 2
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ > 0)
            endpoint_ =
                Norwel::Dorvane::Testing::ListeningEndpoint(logPath, std::chrono::seconds(10));
    }
    ~Server() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        fs::remove_all(dir_);
    }
    pid_t Pid() const { return pid_; }
    const std::string& Endpoint() const { return endpoint_; }

private:
    fs::path dir_;
    std::string endpoint_;
    pid_t pid_ = -1;
};

Server& TheServer() {
    static Server server;
    return server;
}

class Client {
public:
    explicit Client(const std::string& endpoint) : socket_(context_, zmq::socket_type::dealer) {
        socket_.set(zmq::sockopt::routing_id, "control");
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvtimeo, 5000);
        socket_.set(zmq::sockopt::sndtimeo, 5000);
        socket_.set(zmq::sockopt::sndhwm, 0);
        socket_.set(zmq::sockopt::rcvhwm, 0);
        // No endpoint (the server never listened): no peer, so Ask fails in time.
        if (!endpoint.empty()) socket_.connect(endpoint);
    }
    bool Ask(std::string_view command) {
        if (!socket_.send(zmq::buffer(command), zmq::send_flags::none)) return false;
        zmq::message_t reply;
        return socket_.recv(reply).has_value();
    }
    // Sends `count` commands, keeping at most `window` unanswered, and reads
    // every reply; false when a reply does not come within the time-out.
    bool Pipeline(std::string_view command, int count, int window) {
        int sent = 0, received = 0;
        zmq::message_t reply;
        while (received < count) {
            while (sent < count && sent - received < window) {
                if (!socket_.send(zmq::buffer(command), zmq::send_flags::dontwait)) break;
                ++sent;
            }
            if (!socket_.recv(reply)) return false;
            ++received;
            while (received < sent && socket_.recv(reply, zmq::recv_flags::dontwait)) ++received;
        }
        return true;
    }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

void RoundTrips(benchmark::State& state, Client& client) {
    if (!client.Ask("GetVersion")) {
        state.SkipWithError("no answer");
        return;
    }
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        if (!client.Ask("GetStatus")) {
            state.SkipWithError("no reply");
            return;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                .count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// A stand-in server in this process: a ROUTER on loopback whose messages
// `serve` handles on a thread of its own until the context ends.
class InProcessServer {
public:
    using Serve = std::function<void(zmq::context_t&, zmq::socket_t&)>;
    explicit InProcessServer(Serve serve) : front_(context_, zmq::socket_type::router) {
        front_.set(zmq::sockopt::linger, 0);
        front_.bind("tcp://127.0.0.1:*");
        endpoint_ = front_.get(zmq::sockopt::last_endpoint);
        thread_ = std::thread([this, serve = std::move(serve)] {
            try {
                serve(context_, front_);
            } catch (const zmq::error_t&) {
                // ETERM: the benchmark is over.
            }
            front_.close();
        });
    }
    ~InProcessServer() {
        context_.shutdown();
        thread_.join();
    }
    const std::string& Endpoint() const { return endpoint_; }

private:
    zmq::context_t context_;
    zmq::socket_t front_;
    std::string endpoint_;
    std::thread thread_;
};

// Answers [id, command] with [id, "0"] on `socket` until the context ends.
void Echo(zmq::socket_t& socket) {
    for (;;) {
        zmq::message_t id, command;
        (void)socket.recv(id);
        (void)socket.recv(command);
        socket.send(id, zmq::send_flags::sndmore);
        socket.send(zmq::str_buffer("0"), zmq::send_flags::none);
    }
}

// ROUTER, proxy, in-process DEALER and a worker thread that answers, as the
// server is built; `proxy` carries the messages between the two sockets.
void ProxiedEcho(zmq::context_t& context, zmq::socket_t& front,
                 const std::function<void(zmq::socket_t&, zmq::socket_t&)>& proxy) {
    zmq::socket_t back(context, zmq::socket_type::dealer);
    back.set(zmq::sockopt::linger, 0);
    back.bind("inproc://bench-model");
    std::thread worker([&context] {
        try {
            zmq::socket_t socket(context, zmq::socket_type::dealer);
            socket.set(zmq::sockopt::linger, 0);
            socket.connect("inproc://bench-model");
            Echo(socket);
        } catch (const zmq::error_t&) {
        }
    });
    try {
        proxy(front, back);
    } catch (const zmq::error_t&) {
    }
    worker.join();
}

void BM_GetStatusRoundTrip(benchmark::State& state) {
    Client client(TheServer().Endpoint());
    RoundTrips(state, client);
}
BENCHMARK(BM_GetStatusRoundTrip)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_BareRouterEchoRoundTrip(benchmark::State& state) {
    InProcessServer server([](zmq::context_t&, zmq::socket_t& front) { Echo(front); });
    Client client(server.Endpoint());
    RoundTrips(state, client);
}
BENCHMARK(BM_BareRouterEchoRoundTrip)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_ModelZmqProxyRoundTrip(benchmark::State& state) {
    InProcessServer server([](zmq::context_t& context, zmq::socket_t& front) {
        ProxiedEcho(context, front, [](zmq::socket_t& f, zmq::socket_t& b) { zmq::proxy(f, b); });
    });
    Client client(server.Endpoint());
    RoundTrips(state, client);
}
BENCHMARK(BM_ModelZmqProxyRoundTrip)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_ModelProxyLoopRoundTrip(benchmark::State& state) {
    InProcessServer server([](zmq::context_t& context, zmq::socket_t& front) {
        front.set(zmq::sockopt::router_mandatory, true);
        ProxiedEcho(context, front,
                    [](zmq::socket_t& f, zmq::socket_t& b) { Norwel::Dorvane::Proxy(f, b).Run(); });
    });
    Client client(server.Endpoint());
    RoundTrips(state, client);
}
BENCHMARK(BM_ModelProxyLoopRoundTrip)->Iterations(10000)->Unit(benchmark::kMicrosecond);

// Pipelined "GetVersion" with at most range(0) unanswered; commands per second.
void BM_PipelinedCommands(benchmark::State& state) {
    Client client(TheServer().Endpoint());
    if (!client.Ask("GetVersion")) {
        state.SkipWithError("dorvane does not answer");
        return;
    }
    constexpr int kCommands = 20000;
    for (auto _ : state) {
        if (!client.Pipeline("GetVersion", kCommands, static_cast<int>(state.range(0)))) {
            state.SkipWithError("replies missing");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(BM_PipelinedCommands)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IdleCpuFiveSeconds(benchmark::State& state) {
    Client client(TheServer().Endpoint());
    if (!client.Ask("GetVersion")) {
        state.SkipWithError("dorvane does not answer");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        const double before = CpuSeconds(TheServer().Pid());
        std::this_thread::sleep_for(std::chrono::seconds(5));
        cpu = CpuSeconds(TheServer().Pid()) - before;
    }
    state.counters["server_cpu_ms"] = cpu * 1000.0;
}
BENCHMARK(BM_IdleCpuFiveSeconds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
