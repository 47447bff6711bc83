// Dorvane through a running server process: the round trip of "GetStatus" from
// a DEALER client on 127.0.0.1, and the server's CPU time while it idles.
// The program is found beside this benchmark's build (../acquisition_server/dorvane)
// or named by DORVANE_PROGRAM.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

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
    Client() : socket_(context_, zmq::socket_type::dealer) {
        socket_.set(zmq::sockopt::routing_id, "control");
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvtimeo, 5000);
        socket_.set(zmq::sockopt::sndtimeo, 5000);
        // No endpoint (the server never listened): no peer, so Ask fails in time.
        if (!TheServer().Endpoint().empty()) socket_.connect(TheServer().Endpoint());
    }
    bool Ask(const char* command) {
        if (!socket_.send(zmq::buffer(std::string_view(command)), zmq::send_flags::none))
            return false;
        zmq::message_t reply;
        return socket_.recv(reply).has_value();
    }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

void BM_GetStatusRoundTrip(benchmark::State& state) {
    Client client;
    if (!client.Ask("GetVersion")) {
        state.SkipWithError("dorvane does not answer");
        return;
    }
    std::vector<double> micros;
    micros.reserve(10000);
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
BENCHMARK(BM_GetStatusRoundTrip)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_IdleCpuFiveSeconds(benchmark::State& state) {
    Client client;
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
