// Dorvane through a running server process: the round trip of "GetStatus" from
// a DEALER client on 127.0.0.1, and the server's CPU time while it idles.
// The program is found beside this benchmark's build (../acquisition_server/dorvane)
// or named by DORVANE_PROGRAM.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

namespace {

namespace fs = std::filesystem;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

fs::path Program() {
  if (const char* named = std::getenv("DORVANE_PROGRAM")) return named;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "acquisition_server" / "dorvane";
}

// user + system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Server {
 public:
  Server() {
    dir_ = fs::temp_directory_path() / ("bench_dorvane_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    endpoint_ = "tcp://127.0.0.1:" + std::to_string(FreePort());
    std::ofstream(dir_ / "config.txt") << endpoint_ << " control events\n";
    const std::string program = Program().string();
    const std::string log = (dir_ / "dorvane.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) _exit(126);
      ::setenv("NORWEL_LOG_FILE", log.c_str(), 1);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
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
    socket_.connect(TheServer().Endpoint());
  }
  bool Ask(const char* command) {
    socket_.send(zmq::buffer(std::string_view(command)), zmq::send_flags::none);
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
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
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
