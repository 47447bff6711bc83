// Drives the dorvane program, started as its own process in a temporary
// working directory, over ZeroMQ on 127.0.0.1 against the simulated Gatan
// acquisition, whose journal shows the acquisition calls each command makes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "acquisition_server/testing/dorvane_process.h"
#include "platform/linux/unique_fd.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Norwel::Dorvane::Testing::ReadFile;

constexpr auto kReplyTimeout = 5s;
constexpr auto kSilence = 300ms;  // how long "no message" is waited for

Lines ReadLines(const fs::path& path) {
    std::ifstream in(path);
    Lines lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What stands in the working directory under the name "config.txt".
enum class ConfigKind { File, Missing, Folder };

// One dorvane process in a directory of its own.
class Dorvane {
public:
    explicit Dorvane(const std::string& settings = "", std::optional<std::string> config = {},
                     ConfigKind kind = ConfigKind::File) {
        dir_ = fs::temp_directory_path() /
               ("dorvane_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // "@" as a token of its own stands for a loopback endpoint on a port the
        // system picks when the server binds (no port chosen here that another
        // process could take first).
        std::string text = config.value_or("@\ncontrol\nevents\n");
        if (const auto at = text.find('@');
            at != std::string::npos &&
            (at + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[at + 1]))))
            text.replace(at, 1, "tcp://127.0.0.1:*");
        if (kind == ConfigKind::File) std::ofstream(dir_ / "config.txt", std::ios::binary) << text;
        if (kind == ConfigKind::Folder) fs::create_directories(dir_ / "config.txt");
        std::ofstream(dir_ / "simulator.txt") << "journal = " << Journal().string() << "\n"
                                              << settings;
    }
    // The soft and hard limit of open files of the process started next.
    void SetDescriptorLimit(rlim_t soft, rlim_t hard) { descriptorLimit_ = {soft, hard}; }
    // For the process started next.
    void SetEnvironment(const std::string& name, const std::string& value) {
        environment_.emplace_back(name, value);
    }
    ~Dorvane() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void Start() {
        const std::string program = DORVANE_PROGRAM;
        const std::string settings = (dir_ / "simulator.txt").string();
        const std::string log = (dir_ / "dorvane.log").string();
        const std::string err = (dir_ / "stderr.txt").string();
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            if (::chdir(dir_.c_str()) != 0) _exit(126);
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) ::dup2(fd, STDERR_FILENO);
            ::setenv("GATAN_SIMULATOR_SETTINGS", settings.c_str(), 1);
            ::setenv("NORWEL_LOG_FILE", log.c_str(), 1);
            ::unsetenv("NORWEL_LOG_LEVEL");
            for (const auto& [name, value] : environment_) ::setenv(name.c_str(), value.c_str(), 1);
            if (descriptorLimit_.rlim_max > 0 && ::setrlimit(RLIMIT_NOFILE, &descriptorLimit_) != 0)
                _exit(125);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    // The exit code, or -1 when the process did not end within the time.
    int WaitForExit(std::chrono::milliseconds limit = 15s) {
        if (pid_ <= 0) return exitCode_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exitCode_;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    void Signal(int signal) const {
        if (pid_ > 0) ::kill(pid_, signal);
    }
    int Stop(int signal = SIGTERM) {
        Signal(signal);
        return WaitForExit();
    }

    // The endpoint the server listens on, as its log names it; empty when it
    // does not listen within the time.
    const std::string& Endpoint() {
        if (endpoint_.empty())
            endpoint_ =
                Norwel::Dorvane::Testing::ListeningEndpoint(dir_ / "dorvane.log", kReplyTimeout);
        return endpoint_;
    }
    // User plus system CPU time of the process so far, in seconds.
    double CpuSeconds() const { return Norwel::Dorvane::Testing::CpuSeconds(pid_); }
    fs::path Journal() const { return dir_ / "journal.txt"; }
    Lines JournalLines() const { return ReadLines(Journal()); }
    void ClearJournal() const { std::ofstream(Journal(), std::ios::trunc); }
    std::string Log() const { return ReadFile(dir_ / "dorvane.log"); }
    fs::path LogPath() const { return dir_ / "dorvane.log"; }
    // The log with its rotated files, oldest first.
    std::string AllLogs() const {
        std::string text;
        for (int index = 9; index >= 1; --index)
            text += ReadFile(dir_ / ("dorvane.log." + std::to_string(index)));
        return text + Log();
    }
    // Waits, bounded, until the log holds the text.
    bool WaitForLog(const std::string& text,
                    std::chrono::milliseconds limit = kReplyTimeout) const {
        for (const auto deadline = std::chrono::steady_clock::now() + limit;;) {
            if (Log().find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
    }
    std::string StandardError() const { return ReadFile(dir_ / "stderr.txt"); }

private:
    static inline int counter_ = 0;
    fs::path dir_;
    std::string endpoint_;
    std::vector<std::pair<std::string, std::string>> environment_;
    pid_t pid_ = -1;
    int exitCode_ = -1;
    rlimit descriptorLimit_{0, 0};
};

struct PeerOptions {
    int reconnectIntervalMs = 100;  // ZeroMQ's default
    int sendQueueLimit = 1000;      // 0: none
    int receiveQueueLimit = 1000;
    int receiveBuffer = 0;  // the system's (SO_RCVBUF)
};

// A DEALER peer with its routing id; every receive is bounded.
class Peer {
public:
    Peer(zmq::context_t& context, const std::string& id, const std::string& endpoint,
         PeerOptions options = {})
        : socket_(context, zmq::socket_type::dealer), monitor_(context, zmq::socket_type::pair) {
        socket_.set(zmq::sockopt::routing_id, id);
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::reconnect_ivl, options.reconnectIntervalMs);
        socket_.set(zmq::sockopt::sndhwm, options.sendQueueLimit);
        socket_.set(zmq::sockopt::rcvhwm, options.receiveQueueLimit);
        if (options.receiveBuffer > 0) socket_.set(zmq::sockopt::rcvbuf, options.receiveBuffer);
        // The server's ROUTER drops messages for a peer whose handshake is not done
        // yet; the monitor tells when it is.
        const std::string monitorEndpoint =
            "inproc://monitor." + id + "." + std::to_string(monitors_++);
        if (zmq_socket_monitor(socket_.handle(), monitorEndpoint.c_str(),
                               ZMQ_EVENT_HANDSHAKE_SUCCEEDED) == 0) {
            monitor_.set(zmq::sockopt::linger, 0);
            monitor_.connect(monitorEndpoint);
        }
        socket_.connect(endpoint);
    }
    ~Peer() { zmq_socket_monitor(socket_.handle(), nullptr, 0); }
    bool WaitUntilConnected(std::chrono::milliseconds timeout = kReplyTimeout) {
        monitor_.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
        zmq::message_t event;
        if (!monitor_.recv(event)) return false;
        zmq::message_t address;
        if (event.more()) (void)monitor_.recv(address);
        return true;
    }
    void Send(const std::string& frame) { socket_.send(zmq::buffer(frame), zmq::send_flags::none); }
    // One message of several frames.
    void SendMessage(const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i)
            socket_.send(zmq::buffer(frames[i]),
                         i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
    std::optional<std::string> Receive(std::chrono::milliseconds timeout = kReplyTimeout) {
        socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
        zmq::message_t message;
        if (!socket_.recv(message)) return std::nullopt;
        return message.to_string();
    }
    // Sends and waits for the answer.
    std::optional<std::string> Ask(const std::string& frame) {
        Send(frame);
        return Receive();
    }

private:
    static inline int monitors_ = 0;
    zmq::socket_t socket_;
    zmq::socket_t monitor_;
};

class DorvaneProgram : public ::testing::Test {
protected:
    // Starts dorvane and waits until it answers.
    void Launch(const std::string& settings) {
        server_ = std::make_unique<Dorvane>(settings);
        server_->Start();
        events_ = std::make_unique<Peer>(context_, "events", server_->Endpoint());
        control_ = std::make_unique<Peer>(context_, "control", server_->Endpoint());
        ASSERT_EQ(control_->Ask("GetVersion"), "3.10.0.1130") << server_->Log();
        ASSERT_TRUE(events_->WaitUntilConnected());
        server_->ClearJournal();
    }
    void TearDown() override {
        control_.reset();
        events_.reset();
        if (server_) {
            EXPECT_EQ(server_->Stop(), 0) << server_->Log();
        }
    }

    struct Case {
        std::string frame;
        std::optional<std::string> reply;  // none: no reply at all
        Lines calls;                       // acquisition calls, in order
    };
    void RunTable(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE("frame \"" + c.frame + "\"");
            server_->ClearJournal();
            control_->Send(c.frame);
            if (c.reply) {
                EXPECT_EQ(control_->Receive(), c.reply);
            } else {
                // Replies keep their order: the next one answers the version query.
                EXPECT_EQ(control_->Ask("GetVersion"), "3.10.0.1130");
            }
            EXPECT_EQ(server_->JournalLines(), c.calls);
        }
    }

    zmq::context_t context_;
    std::unique_ptr<Dorvane> server_;
    std::unique_ptr<Peer> events_;
    std::unique_ptr<Peer> control_;
};

const std::string kSynchronous = "synchronous_events = 1\n";

TEST_F(DorvaneProgram, CommandTable) {
    Launch(kSynchronous);
    const std::string setUp = "SetDisplayOutputSIImages,1";
    RunTable({
        {"GetVersion", "3.10.0.1130", {}},
        {"SetUp,1,64,64", "Fail", {}},
        {"SetUp,1,64,64,0.5,abc", "Fail", {}},
        {"SetUp,1,64,99999999999,0.5,1", "Fail", {}},
        {"SetUp,maybe,64,64,0.5,1", "Fail", {}},
        // A long acquisition, so that only the commands stop it.
        {"SetUp,1,1000,1000,1.5,2", "Success", {"SetUp(1,1.5,1000,1000,2)"}},
        {"Start,",
         "1",
         {"IsSignalSupported(0)", "IsSignalEnabled(0)", "EnableSignal(0,-1)",
          "IsSignalSupported(1)", "IsSignalEnabled(1)", "EnableSignal(1,0)", "Start", "GetStatus"}},
        {"start", std::nullopt, {}},
        {"", "Fail", {}},
        {setUp + std::string(150 - setUp.size(), 'x'), "Success", {"SetDisplayOutputSIImages(-1)"}},
        {setUp + std::string(151 - setUp.size(), 'x'), "Fail", {}},
        {"SetDisplayOutputSIImages,0", "Success", {"SetDisplayOutputSIImages(0)"}},
        {"SetShowLiveData,1", "Success", {"SetShowLiveData(-1)"}},
        {"SetShowLiveData,true", "Fail", {}},
        {"GetStatus", "2", {"GetStatus"}},
        {"GetInterruptPeriodicitySupported,1,3", "1", {"GetInterruptPeriodicitySupported(1,3)"}},
        {"SetInterruptPeriodicity,2,5",
         "Success",
         {"GetInterruptPeriodicitySupported(0,2)", "SetInterruptPeriodicity(2,5)"}},
        {"GetPixelOverscanSize", "2", {"GetPixelOverscanSize"}},
        {"Resume", "Success", {"Resume"}},
        {"Start",
         "1",
         {"IsSignalSupported(0)", "IsSignalEnabled(0)", "IsSignalSupported(1)",
          "IsSignalEnabled(1)", "Start", "GetStatus"}},
        {"Abort", "Success", {"Abort", "GetStatus"}},
        {"DeInitialize", "Success", {"DeInitialize", "GetStatus"}},
        {"AbortAndClear",
         "Success",
         {"GetStatus", "Abort", "GetStatus", "DeInitialize", "GetStatus"}},
        {"GetVersion,extra", "Fail", {}},
        {"Bogus,1", std::nullopt, {}},
        {"GetStatus", "0", {"GetStatus"}},
    });
    const std::string log = server_->Log();
    for (const char* line :
         {"[0] Command is too long!", "[0] The Parameter list is empty.",
          "[4] The parameter list is empty.", "[4] The parameter list is wrong.",
          "[4] invalid stoi argument", "[4] stoi argument out of range",
          "[0] Received command: SetUp", "[0] Received hardwareSync: 1", "[0] Received sizeY: 64",
          "[0] Replied with 1", "[2] Enable the Gatan EELS signal",
          "[2] Disable the Gatan EDS signal"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(DorvaneProgram, AcquisitionWithoutOptionalInterfaces) {
    Launch(kSynchronous + "interrupt_periodicity = 0\npixel_overscan = 0\nstart_count = 40000\n" +
           "eels_enabled = 1\neds_enabled = 0\n");
    RunTable({
        {"SetUp,0,1000,1000,1,1", "Success", {"SetUp(0,1,1000,1000,1)"}},
        {"SetInterruptPeriodicity,2,5", "Success", {}},
        {"GetInterruptPeriodicitySupported,1,3", "0", {}},
        {"GetPixelOverscanSize", "1", {}},
        {"Start",
         "-25536",
         {"IsSignalSupported(0)", "IsSignalEnabled(0)", "IsSignalSupported(1)",
          "IsSignalEnabled(1)", "Start", "GetStatus"}},
    });
}

// Frames a hostile or broken client may send: none may stop the server, and
// none may reach the acquisition unless it is a well-formed command.
TEST_F(DorvaneProgram, HostileFramesAreRefusedAndServingGoesOn) {
    Launch(kSynchronous);
    using namespace std::string_literals;
    RunTable({
        {",", std::nullopt, {}},
        {",,,,", std::nullopt, {}},
        {std::string(150, ','), std::nullopt, {}},
        {std::string(151, ','), "Fail", {}},
        {"\xff\xfe\x00GetVersion"s, std::nullopt, {}},
        {"GetVersion\0"s, std::nullopt, {}},
        {"GetVersion\n2026-01-01 00:00:00.000000 [5] forged", std::nullopt, {}},
        {"SetUp,,,,,", "Fail", {}},
        {"SetUp,1,-2147483649,4,0.5,1", "Fail", {}},
        {"SetUp,1,4,4,1e39,1", "Fail", {}},
        {"SetUp,1,4,4,0.5,2147483648", "Fail", {}},
        {"SetUp,1,-5,4,0.5,1", "Fail", {"SetUp(1,0.5,-5,4,1)"}},
        {"SetUp,1,4,4,nan,1", "Fail", {"SetUp(1,nan,4,4,1)"}},
        {"SetInterruptPeriodicity,2,99999999999", "Fail", {}},
        {"GetInterruptPeriodicitySupported, 1,  3", "1", {"GetInterruptPeriodicitySupported(1,3)"}},
        {"GetInterruptPeriodicitySupported,1x,3y", "1", {"GetInterruptPeriodicitySupported(1,3)"}},
        // The longest acquisition there is must not overflow the simulated clock.
        {"SetUp,1,2147483647,2147483647,3600,1",
         "Success",
         {"SetUp(1,3600,2147483647,2147483647,1)"}},
        {"Start",
         "1",
         {"IsSignalSupported(0)", "IsSignalEnabled(0)", "EnableSignal(0,-1)",
          "IsSignalSupported(1)", "IsSignalEnabled(1)", "EnableSignal(1,0)", "Start", "GetStatus"}},
        {"GetStatus", "2", {"GetStatus"}},
        {"Abort", "Success", {"Abort", "GetStatus"}},
    });
    // A log line holds one line of the log: control characters of a frame are escaped.
    EXPECT_EQ(server_->Log().find("\n2026-01-01 00:00:00.000000 [5] forged"), std::string::npos)
        << server_->Log();

    // One message of as many empty frames as one message may hold: one "Fail"
    // for each, in order; one frame more and the message is dropped whole.
    constexpr int kFrames = 1000;
    control_->SendMessage(std::vector<std::string>(kFrames));
    int failed = 0;
    while (failed < kFrames && control_->Receive() == "Fail") ++failed;
    EXPECT_EQ(failed, kFrames);
    control_->SendMessage(std::vector<std::string>(kFrames + 1, "GetVersion"));
    EXPECT_EQ(control_->Receive(kSilence), std::nullopt);
    EXPECT_EQ(control_->Ask("GetVersion"), "3.10.0.1130");
    EXPECT_NE(server_->Log().find(
                  "[3] Dropped an inbound message of more than 1000 commands (peer \"control\")"),
              std::string::npos)
        << server_->Log();
}

// The command loop waits on its sockets: an idle server uses (almost) no CPU.
TEST_F(DorvaneProgram, IdleServerUsesNoCpu) {
    Launch("");
    const double before = server_->CpuSeconds();
    std::this_thread::sleep_for(1s);
    // A loop that polls without waiting burns the whole second.
    EXPECT_LT(server_->CpuSeconds() - before, 0.25);
    EXPECT_EQ(control_->Ask("GetStatus"), "0");
}

// A console program is stopped and continued (Ctrl-Z, fg); interrupted waits
// are no errors.
TEST_F(DorvaneProgram, StopAndContinueDoNotEndTheServer) {
    Launch("");
    for (int round = 0; round < 3; ++round) {
        server_->Signal(SIGSTOP);
        std::this_thread::sleep_for(50ms);
        server_->Signal(SIGCONT);
        EXPECT_EQ(control_->Ask("GetVersion"), "3.10.0.1130") << server_->Log();
    }
}

TEST_F(DorvaneProgram, FailedAcquisitionCallIsAnsweredFailAndServingGoesOn) {
    Launch("fail_method = SetUp\nfail_hresult = 0x80004005\n");
    RunTable({
        {"SetUp,1,4,4,0.5,1", "Fail", {"SetUp(1,0.5,4,4,1)"}},
        {"GetPixelOverscanSize", "2", {"GetPixelOverscanSize"}},
        {"SetUp,1,4,4,0.5,1", "Fail", {"SetUp(1,0.5,4,4,1)"}},
    });
    EXPECT_NE(server_->Log().find("[4] HRESULT 80004005"), std::string::npos) << server_->Log();
}

TEST_F(DorvaneProgram, ThousandCommandsInARowAreAllAnswered) {
    Launch("");
    const std::pair<const char*, const char*> commands[] = {{"GetVersion", "3.10.0.1130"},
                                                            {"GetStatus", "0"},
                                                            {"GetPixelOverscanSize", "2"},
                                                            {"Resume", "Success"}};
    constexpr int kCommands = 1000;
    for (int i = 0; i < kCommands; ++i) control_->Send(commands[i % 4].first);
    int answered = 0;
    for (int i = 0; i < kCommands; ++i) {
        const auto reply = control_->Receive();
        if (!reply) break;
        EXPECT_EQ(*reply, commands[i % 4].second) << "command " << i;
        ++answered;
    }
    EXPECT_EQ(answered, kCommands);
    EXPECT_EQ(events_->Receive(kSilence), std::nullopt);
}

TEST_F(DorvaneProgram, ForeignPeerGetsNoReplyAndCausesNoCall) {
    Launch("");
    Peer intruder(context_, "intruder", server_->Endpoint());
    for (const char* frame : {"Start", "SetUp,1,4,4,0.5,1", "GetVersion", "Abort"})
        intruder.Send(frame);
    EXPECT_EQ(intruder.Receive(kSilence), std::nullopt);
    // An oversized message only costs the sender its connection.
    Peer flooder(context_, "flooder", server_->Endpoint());
    flooder.Send(std::string(4 << 20, 'x'));
    EXPECT_EQ(flooder.Receive(kSilence), std::nullopt);
    EXPECT_EQ(control_->Ask("GetVersion"), "3.10.0.1130");
    EXPECT_EQ(server_->JournalLines(), Lines{});
}

TEST_F(DorvaneProgram, StatusChangesArriveAsEvents) {
    Launch("");
    // 4 x 4 pixels of 5 ms: the acquisition stops by itself after 80 ms.
    ASSERT_EQ(control_->Ask("SetUp,0,4,4,0.005,1"), "Success");
    ASSERT_EQ(control_->Ask("Start"), "1");
    EXPECT_EQ(events_->Receive(), "2");
    EXPECT_EQ(events_->Receive(), "0");
    EXPECT_EQ(control_->Ask("GetStatus"), "0");
    // Abort of a running acquisition.
    ASSERT_EQ(control_->Ask("SetUp,0,1000,1000,1,1"), "Success");
    ASSERT_EQ(control_->Ask("Start"), "1");
    EXPECT_EQ(events_->Receive(), "2");
    ASSERT_EQ(control_->Ask("Abort"), "Success");
    EXPECT_EQ(events_->Receive(), "0");
    EXPECT_EQ(events_->Receive(kSilence), std::nullopt);
}

TEST_F(DorvaneProgram, AbortAndClearSuppressesOnlyTheFirstStop) {
    Launch(kSynchronous);
    ASSERT_EQ(control_->Ask("SetUp,0,1000,1000,1,1"), "Success");
    ASSERT_EQ(control_->Ask("Start"), "1");
    EXPECT_EQ(events_->Receive(), "2");
    // Abort and DeInitialize each report "stopped"; only the second is sent.
    ASSERT_EQ(control_->Ask("AbortAndClear"), "Success");
    EXPECT_EQ(events_->Receive(), "0");
    EXPECT_EQ(events_->Receive(kSilence), std::nullopt);
    const std::string log = server_->Log();
    const auto first = log.find("Status Stopped: 0");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("Status Stopped: 0", first + 1), std::string::npos);
    // Later stops are sent again.
    ASSERT_EQ(control_->Ask("Abort"), "Success");
    EXPECT_EQ(events_->Receive(), "0");
}

// AbortAndClear holds back exactly its own stop: only when it stopped a
// running scan and both of its calls succeeded.  Whatever it did, the next
// scan's "2" and "0" are sent.  With either delivery of the events.
TEST(DorvaneAbortAndClear, HoldsBackOnlyItsOwnStop) {
    const struct {
        const char* name;
        std::string settings;
        bool running;
        const char* reply;
        Lines events;     // what the command's calls report, as sent
        bool abortFails;  // the scan runs on: no next one
    } cases[] = {
        {"running", "", true, "Success", {"0"}, false},
        {"running, no stop when idle", "idle_stop_events = 0\n", true, "Success", {}, false},
        {"idle", "", false, "Success", {"0", "0"}, false},
        {"idle, no stop when idle", "idle_stop_events = 0\n", false, "Success", {}, false},
        {"running, DeInitialize fails", "fail_method = DeInitialize\n", true, "Fail", {"0"}, false},
        {"running, Abort fails",
         "idle_stop_events = 0\nfail_method = Abort\n",
         true,
         "Fail",
         {},
         true},
    };
    for (const char* synchronous : {"1", "0"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", synchronous events " + synchronous);
            Dorvane server(c.settings + "synchronous_events = " + synchronous + "\n");
            server.Start();
            zmq::context_t context;
            Peer events(context, "events", server.Endpoint());
            Peer control(context, "control", server.Endpoint());
            ASSERT_EQ(control.Ask("GetVersion"), "3.10.0.1130") << server.Log();
            ASSERT_TRUE(events.WaitUntilConnected());
            if (c.running) {
                ASSERT_EQ(control.Ask("SetUp,0,1000,1000,1,1"), "Success");
                ASSERT_EQ(control.Ask("Start"), "1");
                ASSERT_EQ(events.Receive(), "2");
            }
            EXPECT_EQ(control.Ask("AbortAndClear"), c.reply);
            // The events expected, each waited for in full, then no more.
            Lines sent;
            while (sent.size() < c.events.size()) {
                const auto event = events.Receive();
                if (!event) break;
                sent.push_back(*event);
            }
            if (const auto extra = events.Receive(kSilence)) sent.push_back(*extra);
            EXPECT_EQ(sent, c.events);
            if (c.abortFails) {
                ASSERT_EQ(control.Ask("Abort"), "Fail");
                continue;
            }
            // 4 x 4 pixels of 5 ms: stops by itself after 80 ms.
            ASSERT_EQ(control.Ask("SetUp,0,4,4,0.005,1"), "Success");
            ASSERT_EQ(control.Ask("Start"), "1");
            EXPECT_EQ(events.Receive(), "2");
            EXPECT_EQ(events.Receive(), "0") << server.Log();
            EXPECT_EQ(events.Receive(kSilence), std::nullopt);
        }
    }
}

// Start and Abort sent as two messages at once: each event reports the change
// that raised it, "2" then "0", never the status read after the Abort.
TEST_F(DorvaneProgram, PipelinedStartAndAbortReportEachChange) {
    Launch("");
    ASSERT_EQ(control_->Ask("SetUp,0,1000,1000,1,1"), "Success");
    constexpr int kPairs = 200;
    for (int pair = 0; pair < kPairs; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        control_->Send("Start");
        control_->Send("Abort");
        ASSERT_EQ(control_->Receive(), "1");
        ASSERT_EQ(control_->Receive(), "Success");
        ASSERT_EQ(events_->Receive(), "2");
        ASSERT_EQ(events_->Receive(), "0");
    }
    EXPECT_EQ(events_->Receive(kSilence), std::nullopt);
}

// A foreign peer sends one message of millions of 10-byte frames while the
// control peer runs scans: the proxy reads it in parts and serves the worker
// between them, so every reply and event arrives, none is lost and the
// acquisition is never de-initialised.  DORVANE_LONG_MESSAGE_FRAMES sets the
// number of frames.
TEST_F(DorvaneProgram, LongForeignMessageStarvesNobody) {
    Launch("");
    long frames = 4'000'000;
    if (const char* wanted = std::getenv("DORVANE_LONG_MESSAGE_FRAMES")) frames = std::atol(wanted);
    ASSERT_EQ(control_->Ask("SetUp,0,1000,1000,1,1"), "Success");
    const std::string endpoint = server_->Endpoint();
    std::atomic<bool> sent{false};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        zmq::socket_t socket(context_, zmq::socket_type::dealer);
        socket.set(zmq::sockopt::routing_id, "stranger");
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::sndhwm, 0);
        socket.connect(endpoint);
        for (long i = 0; i + 1 < frames; ++i)
            socket.send(zmq::str_buffer("0123456789"), zmq::send_flags::sndmore);
        socket.send(zmq::str_buffer("0123456789"), zmq::send_flags::none);
        sent = true;
        // Until the server has it all: the socket's close would drop the rest.
        while (!done) std::this_thread::sleep_for(10ms);
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Join() {
            done = true;
            thread.join();
        }
    } join{done, sender};
    const std::string dropped =
        "[3] Dropped an inbound message of more than 1000 commands (peer \"stranger\")";
    int rounds = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    // Commands wait while the message is read (a ROUTER hands out one
    // message at a time), but none is lost.
    constexpr auto kLimit = 120s;
    const auto ask = [&](const std::string& command) {
        control_->Send(command);
        return control_->Receive(kLimit);
    };
    // Scans until the message has been read and dropped, and two more.
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    for (int after = 0; after < 2; ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(ask("Start"), "1");
        ASSERT_EQ(ask("Abort"), "Success");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
        ASSERT_EQ(events_->Receive(kLimit), "2");
        ASSERT_EQ(events_->Receive(kLimit), "0");
        if (sent && server_->Log().find(dropped) != std::string::npos) ++after;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the message was never dropped";
    }
    std::cout << rounds << " scans while " << frames << " frames came in; the slowest took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
    const std::string log = server_->Log();
    EXPECT_EQ(log.find("Could NOT send"), std::string::npos);
    for (const std::string& call : server_->JournalLines()) EXPECT_NE(call, "DeInitialize");
}

// A client at ZeroMQ's default queues sends 50,000 commands and reads only
// once all are sent: every reply comes, in order, though far more wait for it
// than its queues and the server's socket hold.
TEST_F(DorvaneProgram, PipelinedCommandsReadAfterwardsAreAllAnswered) {
    Launch("");
    constexpr int kCommands = 50000;
    for (int i = 0; i < kCommands; ++i) control_->Send("GetStatus");
    int answered = 0;
    for (std::optional<std::string> reply; answered < kCommands && (reply = control_->Receive());
         ++answered)
        ASSERT_EQ(*reply, "0") << "reply " << answered;
    EXPECT_EQ(answered, kCommands);
    EXPECT_EQ(server_->AllLogs().find("Dropped a message"), std::string::npos);
}

// A slow command while the acquisition pauses 1,500 times (3,000 events):
// the worker holds the latest 1,000 and sends them in one burst after it;
// none is lost on the way, and the last is the status the acquisition has.
TEST_F(DorvaneProgram, BurstOfEventsEndsWithTheCurrentStatus) {
    Launch("stall_method = SetDisplayOutputSIImages\nstall_seconds = 0\nstall_pauses = 1500\n");
    ASSERT_EQ(control_->Ask("SetUp,0,1000,1000,1,1"), "Success");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(control_->Ask("Start"), "1");
        ASSERT_EQ(events_->Receive(), "2");
        ASSERT_EQ(control_->Ask("SetDisplayOutputSIImages,1"), "Success");
        const auto status = control_->Ask("GetStatus");
        ASSERT_EQ(control_->Ask("Abort"), "Success");
        // Abort's "0" follows the burst.
        Lines burst;
        for (;;) {
            const std::optional<std::string> event = events_->Receive();
            if (!event || *event == "0") break;
            burst.push_back(*event);
        }
        ASSERT_EQ(burst.size(), 1000u) << server_->Log();
        EXPECT_EQ(burst.back(), status);
    }
}

// A client that sends far more commands than it reads must not wedge the
// server: while it floods, each new connection named "control" (which takes
// the name over) is answered within a second, the flooding client gets the
// replies its queues held, each take-over ends its connection, and the server
// ends on SIGTERM.  Over TCP the server cuts a peer whose window stays shut
// for 5 s, which on a slow machine comes before its queues for the flood are
// full: there the take-overs start while the flood is young.  A local
// endpoint has no such limit, so there they start once the server holds
// replies for the flood.
TEST_F(DorvaneProgram, PipeliningClientDoesNotWedgeTheServer) {
    struct Transport {
        const char* name;
        std::string config;  // empty: the loopback TCP endpoint
        bool untilHolding;
    };
    for (const Transport& transport :
         {Transport{"tcp", "", false},
          Transport{"ipc", "ipc://dorvane.ipc control events\n", true}}) {
        SCOPED_TRACE(transport.name);
        server_ = transport.config.empty() ? std::make_unique<Dorvane>()
                                           : std::make_unique<Dorvane>("", transport.config);
        server_->Start();
        ASSERT_FALSE(server_->Endpoint().empty()) << server_->StandardError();
        const std::string endpoint =
            transport.config.empty()
                ? server_->Endpoint()
                : "ipc://" + (server_->LogPath().parent_path() / "dorvane.ipc").string();
        {
            // The flooding client comes back a second after it was replaced, and goes on.
            PeerOptions flooding;
            flooding.reconnectIntervalMs = 1000;
            flooding.sendQueueLimit = 0;
            flooding.receiveQueueLimit = 10;
            flooding.receiveBuffer = 4096;
            Peer flood(context_, "control", endpoint, flooding);
            constexpr int kCommands = 200000;
            for (int i = 0; i < kCommands; ++i) flood.Send("GetVersion");
            // It is served, and so known as "control" before anyone takes the name.
            ASSERT_EQ(flood.Receive(), "3.10.0.1130") << server_->Log();
            // Its queues full, the server holds the replies it does not read yet.
            if (transport.untilHolding) {
                EXPECT_TRUE(server_->WaitForLog(
                    "Holding messages for a peer that does not take them yet", 60s));
            }
            for (int check = 0; check < 4; ++check) {
                SCOPED_TRACE("check " + std::to_string(check));
                Peer second(context_, "control", endpoint, PeerOptions{-1, 1000});
                ASSERT_TRUE(second.WaitUntilConnected());
                const auto sent = std::chrono::steady_clock::now();
                second.Send("GetVersion");
                EXPECT_EQ(second.Receive(1s), "3.10.0.1130");
                EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
                // The flooding client is back and floods again.
                std::this_thread::sleep_for(1200ms);
            }
            // Then it reads: replies it was sent before each take-over, nothing else.
            int replies = 0;
            const auto readUntil = std::chrono::steady_clock::now() + 2s;
            for (std::optional<std::string> reply;
                 replies < kCommands && std::chrono::steady_clock::now() < readUntil &&
                 (reply = flood.Receive(300ms));
                 ++replies)
                ASSERT_EQ(*reply, "3.10.0.1130");
            EXPECT_GT(replies, 0);
        }
        // Each take-over ended the flooding client's connection; what was dropped
        // for it is counted in a few lines.
        const std::string log = server_->AllLogs();
        EXPECT_NE(log.find("[3] Ended a connection whose routing id a newer connection took over"),
                  std::string::npos);
        std::size_t lines = 0;
        for (auto at = log.find("Dropped a message"); at != std::string::npos;
             at = log.find("Dropped a message", at + 1))
            ++lines;
        EXPECT_LT(lines, 30u);
        EXPECT_EQ(server_->Stop(), 0) << server_->Log();
        server_.reset();
    }
}

// Connect as "control", one command, close; again and again, without a pause:
// every new connection takes the name over and is answered.
TEST_F(DorvaneProgram, ThousandReconnectsAreAllAnswered) {
    Launch("");
    control_.reset();
    constexpr int kRounds = 1000;
    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        zmq::socket_t socket(context_, zmq::socket_type::dealer);
        socket.set(zmq::sockopt::routing_id, "control");
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, 2000);
        socket.connect(server_->Endpoint());
        socket.send(zmq::str_buffer("GetVersion"), zmq::send_flags::none);
        zmq::message_t reply;
        if (socket.recv(reply) && reply.to_string_view() == "3.10.0.1130") ++answered;
    }
    EXPECT_EQ(answered, kRounds);
}

// A second "control" takes the id over, is answered and closes: the first
// connection, no longer served, was ended, so its client connects again by
// itself and is answered.
TEST_F(DorvaneProgram, ControlTakenOverByAPeerThatClosesIsAnsweredAgain) {
    Launch("");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            Peer stray(context_, "control", server_->Endpoint());
            ASSERT_TRUE(stray.WaitUntilConnected());
            ASSERT_EQ(stray.Ask("GetVersion"), "3.10.0.1130");
        }
        // What it sends on the connection that is served no more is lost;
        // it asks again, as a client that waits for its answer does.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        std::optional<std::string> reply;
        while (!reply && std::chrono::steady_clock::now() < deadline) {
            control_->Send("GetStatus");
            reply = control_->Receive(500ms);
        }
        EXPECT_EQ(reply, "0") << server_->Log();
        while (control_->Receive(kSilence)) {
        }
    }
    EXPECT_NE(server_->Log().find("[3] Ended a connection whose routing id a newer connection "
                                  "took over (peer \"control\")"),
              std::string::npos);
}

// Start then Abort: the events "2" and "0" of a running acquisition.
void StartAndAbort(Peer& control) {
    ASSERT_EQ(control.Ask("Start"), "1");
    ASSERT_EQ(control.Ask("Abort"), "Success");
}
// ... whose events the peer receives.
void StartAndAbortReceived(Peer& control, Peer& events) {
    StartAndAbort(control);
    ASSERT_EQ(events.Receive(), "2");
    ASSERT_EQ(events.Receive(), "0");
}

// A second "events" takes the id over and closes, once after it received
// events, once before any came: the first connection, no longer served, was
// ended, so its client connects again by itself and gets the events again.
// A client whose old connection has closed gets them at once.
TEST_F(DorvaneProgram, EventsTakenOverByAPeerThatClosesGetEventsAgain) {
    Launch(kSynchronous);
    ASSERT_EQ(control_->Ask("SetUp,0,1000,1000,1,1"), "Success");
    StartAndAbortReceived(*control_, *events_);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            Peer stray(context_, "events", server_->Endpoint());
            ASSERT_TRUE(stray.WaitUntilConnected());
            if (round % 2 == 0) StartAndAbortReceived(*control_, stray);
        }
        // Events go on; the first of them that comes is "2" or "0".
        const auto closed = std::chrono::steady_clock::now();
        std::optional<std::string> event;
        while (!event && std::chrono::steady_clock::now() - closed < 5s) {
            StartAndAbort(*control_);
            event = events_->Receive(200ms);
        }
        EXPECT_TRUE(event == "2" || event == "0") << server_->Log();
        while (events_->Receive(kSilence)) {
        }
    }
    EXPECT_NE(server_->Log().find("[3] Ended a connection whose routing id a newer connection "
                                  "took over (peer \"events\")"),
              std::string::npos);
    events_ = std::make_unique<Peer>(context_, "events", server_->Endpoint());
    ASSERT_TRUE(events_->WaitUntilConnected());
    const auto sent = std::chrono::steady_clock::now();
    StartAndAbort(*control_);
    EXPECT_EQ(events_->Receive(1s), "2");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
}

// Two live clients that share the events id take it from each other in turn:
// each event reaches one of them, and both get events.
TEST_F(DorvaneProgram, TwoLivePeersSharingTheEventsIdAreNeverBothSilent) {
    Launch(kSynchronous);
    ASSERT_EQ(control_->Ask("SetUp,0,1000,1000,1,1"), "Success");
    StartAndAbortReceived(*control_, *events_);
    Peer second(context_, "events", server_->Endpoint());
    ASSERT_TRUE(second.WaitUntilConnected());
    int sent = 0, first = 0, other = 0;
    for (const auto until = std::chrono::steady_clock::now() + 8s;
         std::chrono::steady_clock::now() < until;) {
        StartAndAbort(*control_);
        sent += 2;
        while (events_->Receive(20ms)) ++first;
        while (second.Receive(20ms)) ++other;
    }
    while (events_->Receive(kSilence)) ++first;
    while (second.Receive(kSilence)) ++other;
    EXPECT_GT(first, 0);
    EXPECT_GT(other, 0);
    EXPECT_EQ(first + other, sent) << server_->Log();
}

// Two connections with one routing id: the newer takes it over, then the
// older sends one message and closes.  No round, with any id, may end the
// server; each is checked a while after it, when a torn-down connection's
// timers have run out.  DORVANE_HANDOVER_ROUNDS sets the number of rounds.
TEST_F(DorvaneProgram, HandedOverRoutingIdsNeverEndTheServer) {
    Launch("");
    int rounds = 400;
    if (const char* wanted = std::getenv("DORVANE_HANDOVER_ROUNDS")) rounds = std::atoi(wanted);
    const char* const ids[] = {"control", "events", "stranger"};
    PeerOptions quiet;
    quiet.reconnectIntervalMs = -1;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string id = ids[round % 3];
        auto older = std::make_unique<Peer>(context_, id, server_->Endpoint(), quiet);
        ASSERT_TRUE(older->WaitUntilConnected());
        Peer newer(context_, id, server_->Endpoint(), quiet);
        ASSERT_TRUE(newer.WaitUntilConnected());
        older->Send("GetVersion");
        older.reset();
        // Many rounds go by while the first's timers still run; every 20th
        // waits them out and checks.
        if (round % 20 == 19 || round + 1 == rounds) {
            ASSERT_EQ(server_->WaitForExit(1500ms), -1) << server_->StandardError();
            control_ = std::make_unique<Peer>(context_, "control", server_->Endpoint());
            ASSERT_EQ(control_->Ask("GetVersion"), "3.10.0.1130") << server_->StandardError();
        }
    }
}

// A peer that speaks ZeroMQ's wire protocol by hand: it connects with a
// routing id, may send a command, and otherwise stays silent, as a frozen
// process does (its connection open, nothing answering the server).
class SilentPeer {
public:
    // A small receive buffer (bytes, 0: the system's) fills after a few replies.
    SilentPeer(const std::string& endpoint, const std::string& id, int receiveBuffer = 0)
        : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receiveBuffer > 0)
            ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                         sizeof receiveBuffer);
        // Every write is bounded, also when the server reads nothing.
        const timeval sendLimit{static_cast<time_t>(kReplyTimeout.count()), 0};
        ::setsockopt(socket_.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port =
            htons(static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            ::connect(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Greeting of version 3.0 with the NULL mechanism, then READY with the
        // socket type and the routing id.
        std::string greeting(64, '\0');
        greeting[0] = '\xff';
        greeting[9] = '\x7f';
        greeting[10] = 3;
        greeting.replace(12, 4, "NULL");
        auto property = [](const std::string& name, const std::string& value) {
            std::string p(1, static_cast<char>(name.size()));
            p += name;
            const std::uint32_t size = htonl(static_cast<std::uint32_t>(value.size()));
            p.append(reinterpret_cast<const char*>(&size), 4);
            return p + value;
        };
        const std::string ready =
            "\x05READY" + property("Socket-Type", "DEALER") + property("Identity", id);
        // The server reads the greeting before anything else.
        Write(greeting);
        const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
        while (received_.size() < greeting.size() && ReadSome(deadline)) {
        }
        Write('\x04' + std::string(1, static_cast<char>(ready.size())) + ready);
    }
    bool Connected() const { return connected_; }
    // Whether the system still has the server's end of this connection (an
    // established or closing TCP connection from the server's port to ours).
    bool ServerEndExists() const {
        sockaddr_in ours{}, theirs{};
        socklen_t size = sizeof ours;
        if (::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&ours), &size) != 0)
            return false;
        size = sizeof theirs;
        if (::getpeername(socket_.Get(), reinterpret_cast<sockaddr*>(&theirs), &size) != 0)
            return false;
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the heading
        for (std::string slot, local, remote; table >> slot >> local >> remote;) {
            std::getline(table, line);
            auto port = [](const std::string& address) {
                return static_cast<std::uint16_t>(
                    std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
            };
            if (port(local) == ntohs(theirs.sin_port) && port(remote) == ntohs(ours.sin_port))
                return true;
        }
        return false;
    }
    void Send(const std::string& frame) {
        Write(std::string(1, '\0') + static_cast<char>(frame.size()) + frame);
    }
    // Reads until the bytes received hold the text; false at the limit or when the server closed.
    bool ReceiveContaining(const std::string& text, std::chrono::milliseconds limit) {
        for (const auto deadline = std::chrono::steady_clock::now() + limit;
             received_.find(text) == std::string::npos;)
            if (!ReadSome(deadline)) return false;
        return true;
    }
    // Reads whatever comes until the server closes the connection; false at the limit.
    bool ClosedByServer(std::chrono::milliseconds limit) {
        for (const auto deadline = std::chrono::steady_clock::now() + limit;;)
            if (!ReadSome(deadline)) return !open_;
    }
    const std::string& Received() const { return received_; }
    void Write(const std::string& bytes) {
        (void)!::send(socket_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

private:
    bool ReadSome(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!open_ || left.count() <= 0) return false;
        pollfd item{socket_.Get(), POLLIN, 0};
        if (::poll(&item, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            open_ = false;
            return false;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    Norwel::Linux::UniqueFd socket_;
    bool connected_ = false;
    bool open_ = true;
    std::string received_;
};

class FrozenPeer : public DorvaneProgram {
protected:
    // Sends commands whose replies the peer never reads, until the server holds them.
    void FillWithReplies(SilentPeer& peer) {
        std::string commands;
        for (int i = 0; i < 40000; ++i) commands += std::string("\0\x0aGetVersion", 12);
        peer.Write(commands);
        ASSERT_TRUE(server_->WaitForLog("does not take them yet (peer \"control\")", 10s))
            << server_->Log();
    }
    void ExpectDroppedWithinSeconds(SilentPeer& peer) {
        const auto frozenAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(peer.ServerEndExists());
        while (peer.ServerEndExists() && std::chrono::steady_clock::now() - frozenAt < 15s)
            std::this_thread::sleep_for(100ms);
        EXPECT_LT(std::chrono::steady_clock::now() - frozenAt, 10s);
        EXPECT_TRUE(peer.ClosedByServer(5s));
    }
};

// A frozen peer is one whose process reads nothing while its system still
// acknowledges what arrives, until its receive buffer is full.
TEST_F(FrozenPeer, ControlIsReplacedAndDroppedSilentPeersCostNoHeartbeat) {
    Launch("");
    control_.reset();
    // A silent peer that holds a name nobody takes over.
    SilentPeer silent(server_->Endpoint(), "watcher");
    ASSERT_TRUE(silent.Connected());
    // The frozen "control" holds the name: it was answered, then sent commands
    // and fell silent, so their replies fill its buffer and the server's.
    SilentPeer frozen(server_->Endpoint(), "control", 4096);
    ASSERT_TRUE(frozen.Connected());
    frozen.Send("GetVersion");
    ASSERT_TRUE(frozen.ReceiveContaining("3.10.0.1130", kReplyTimeout)) << server_->Log();
    FillWithReplies(frozen);
    // A new one takes over at once, without waiting for the old one to be found dead.
    Peer fresh(context_, "control", server_->Endpoint());
    EXPECT_EQ(fresh.Ask("GetVersion"), "3.10.0.1130");
    // The frozen connection, its replies unacknowledged, is closed within seconds.
    ExpectDroppedWithinSeconds(frozen);
    // Liveness is TCP's: no ZeroMQ heartbeat falls due on a connection (the
    // library aborts when one does on a connection that was handed over).
    EXPECT_FALSE(silent.ClosedByServer(2500ms));
    EXPECT_EQ(silent.Received().find("\x04PING"), std::string::npos);
    EXPECT_EQ(frozen.Received().find("\x04PING"), std::string::npos);
    EXPECT_EQ(fresh.Ask("GetVersion"), "3.10.0.1130");
    EXPECT_EQ(server_->WaitForExit(100ms), -1) << server_->StandardError();
}

// Dropped while it holds its routing id, the frozen peer's connection is let
// go and a new one is served.
TEST_F(FrozenPeer, ControlThatKeepsItsIdIsDropped) {
    Launch("");
    control_.reset();
    SilentPeer frozen(server_->Endpoint(), "control", 4096);
    ASSERT_TRUE(frozen.Connected());
    FillWithReplies(frozen);
    ExpectDroppedWithinSeconds(frozen);
    control_ = std::make_unique<Peer>(context_, "control", server_->Endpoint());
    EXPECT_EQ(control_->Ask("GetVersion"), "3.10.0.1130") << server_->StandardError();
    EXPECT_EQ(server_->WaitForExit(1500ms), -1) << server_->StandardError();
}

// Starts the server with those limits of open files; the endpoint it listens on.
std::string StartWithDescriptorLimit(Dorvane& server, rlim_t soft, rlim_t hard) {
    server.SetDescriptorLimit(soft, hard);
    server.Start();
    return server.Endpoint();
}

// Each connection takes a descriptor: the server raises its soft limit to the
// hard one, so connections beyond the soft limit are taken and served.
TEST(DorvaneLifecycle, ConnectionsBeyondTheSoftDescriptorLimitAreServed) {
    Dorvane server;
    const std::string endpoint = StartWithDescriptorLimit(server, 64, 1024);
    ASSERT_FALSE(endpoint.empty()) << server.Log();
    std::vector<std::unique_ptr<SilentPeer>> peers;
    for (int i = 0; i < 100; ++i) {
        peers.push_back(std::make_unique<SilentPeer>(endpoint, "watcher" + std::to_string(i)));
        ASSERT_TRUE(peers.back()->Connected());
    }
    zmq::context_t context;
    {
        Peer control(context, "control", endpoint);
        EXPECT_EQ(control.Ask("GetVersion"), "3.10.0.1130") << server.Log();
    }
    peers.clear();
    EXPECT_EQ(server.Stop(), 0);
}

// At the hard descriptor limit the server refuses the connections it has no
// descriptor for, instead of retrying them without pause (about a core), and
// serves again once connections close.  The refused DEALERs connect again by
// themselves, so new connections keep coming all the while.
TEST(DorvaneLifecycle, ConnectionsBeyondTheHardDescriptorLimitAreRefusedWithoutSpinning) {
    Dorvane server;
    const std::string endpoint = StartWithDescriptorLimit(server, 64, 64);
    ASSERT_FALSE(endpoint.empty()) << server.Log();
    zmq::context_t context;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 100; ++i)
        peers.push_back(std::make_unique<Peer>(context, "watcher" + std::to_string(i), endpoint));
    EXPECT_TRUE(
        server.WaitForLog("[3] Refused a connection: the process's descriptors are used up ("))
        << server.Log();
    const double before = server.CpuSeconds();
    std::this_thread::sleep_for(2s);
    EXPECT_LT(server.CpuSeconds() - before, 0.2);
    peers.clear();
    Peer control(context, "control", endpoint);
    ASSERT_TRUE(control.WaitUntilConnected()) << server.Log();
    EXPECT_EQ(control.Ask("GetStatus"), "0") << server.Log();
    EXPECT_EQ(server.Stop(), 0);
}

// With a small limit the log rotates: a few files of at most the limit each,
// the oldest removed; the server goes on logging.
TEST(DorvaneLifecycle, LogRotatesAtItsLimit) {
    Dorvane server;
    server.SetEnvironment("NORWEL_LOG_MAX_BYTES", "50000");
    server.SetEnvironment("NORWEL_LOG_KEEP", "2");
    server.Start();
    zmq::context_t context;
    {
        Peer control(context, "control", server.Endpoint());
        constexpr int kCommands = 3000;
        for (int i = 0; i < kCommands; ++i) control.Send("GetStatus");
        int answered = 0;
        while (answered < kCommands && control.Receive()) ++answered;
        EXPECT_EQ(answered, kCommands);
    }
    EXPECT_EQ(server.Stop(), 0);
    const fs::path log = server.LogPath();
    for (const fs::path& file :
         {log, fs::path(log.string() + ".1"), fs::path(log.string() + ".2")}) {
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_LE(fs::file_size(file), 50000u) << file;
    }
    EXPECT_FALSE(fs::exists(log.string() + ".3"));
    EXPECT_NE(server.Log().find("Dorvane ended"), std::string::npos);
}

// The orderly stop: a running acquisition is aborted, then de-initialised;
// an idle one only de-initialised.
TEST(DorvaneLifecycle, TerminationStopsTheAcquisition) {
    const struct {
        const char* name;
        bool start;
        Lines calls;  // without the GetStatus calls
    } cases[] = {{"acquiring", true, {"Abort", "DeInitialize"}}, {"idle", false, {"DeInitialize"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dorvane server;
        server.Start();
        zmq::context_t context;
        {
            Peer control(context, "control", server.Endpoint());
            ASSERT_EQ(control.Ask("SetUp,0,1000,1000,1,1"), "Success");
            if (c.start) {
                ASSERT_EQ(control.Ask("Start"), "1");
            }
        }
        server.ClearJournal();
        EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
        Lines calls;
        for (const std::string& call : server.JournalLines())
            if (call != "GetStatus") calls.push_back(call);
        EXPECT_EQ(calls, c.calls);
    }
}

// An acquisition call that never returns cannot hold the process: it ends,
// with an error, a few seconds after the termination signal.
TEST(DorvaneLifecycle, StopIsBoundedWhenTheAcquisitionHangs) {
    Dorvane server("stall_method = Abort\nstall_seconds = 120\n");
    server.Start();
    zmq::context_t context;
    {
        Peer control(context, "control", server.Endpoint());
        ASSERT_EQ(control.Ask("SetUp,0,1000,1000,1,1"), "Success");
        ASSERT_EQ(control.Ask("Start"), "1");
    }
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(SIGTERM), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
    EXPECT_NE(
        server.Log().find("[5] The acquisition did not stop within 5 s; Dorvane ends without it"),
        std::string::npos)
        << server.Log();
}

// Events for an event peer that is not connected are dropped, and the log says so.
TEST(DorvaneLifecycle, EventsWithoutTheirPeerAreCountedInTheLog) {
    Dorvane server;
    server.Start();
    zmq::context_t context;
    Peer control(context, "control", server.Endpoint());
    ASSERT_EQ(control.Ask("SetUp,0,1000,1000,1,1"), "Success");
    ASSERT_EQ(control.Ask("Start"), "1");
    EXPECT_TRUE(server.WaitForLog(
        "[3] Dropped a message for a peer that is not connected (peer \"events\")"))
        << server.Log();
    EXPECT_EQ(server.Stop(), 0);
}

TEST(DorvaneLifecycle, TerminationSignalsEndTheProgramWithExitCodeZero) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Dorvane server;
        server.Start();
        zmq::context_t context;
        {
            Peer control(context, "control", server.Endpoint());
            ASSERT_EQ(control.Ask("GetVersion"), "3.10.0.1130");
        }
        EXPECT_EQ(server.Stop(signal), 0) << server.Log();
        EXPECT_NE(server.Log().find("Dorvane ended"), std::string::npos);
    }
}

TEST(DorvaneLifecycle, TwoTokensLeaveTheEventPeerEmpty) {
    Dorvane twoTokens("", std::string("@\ncontrol\n"));
    twoTokens.Start();
    zmq::context_t context;
    {
        Peer control(context, "control", twoTokens.Endpoint());
        EXPECT_EQ(control.Ask("GetVersion"), "3.10.0.1130");
    }
    EXPECT_EQ(twoTokens.Stop(), 0);
    EXPECT_NE(twoTokens.Log().find("[3] Dorvane is not configured."), std::string::npos)
        << twoTokens.Log();
}

// What the user reads when config.txt keeps the server from starting: the
// file, the endpoint and the reason; exit code 1 and no listening socket.
TEST(DorvaneLifecycle, StartUpErrors) {
    const std::string kPortRule =
        "its port must be a number from 1 to 65535, or * for one the system picks\n";
    const std::string kNoEndpoint = "Dorvane: Zeromq error: Invalid argument; cannot listen on "
                                    "\"\" from config.txt (the file holds no endpoint)\n";
    const struct {
        const char* name;
        std::string config;
        ConfigKind kind;
        std::string error;  // the whole standard error, or its start when it ends in "..."
    } cases[] = {
        {"port above 65535", "tcp://127.0.0.1:99999 control events", ConfigKind::File,
         "Dorvane: the endpoint \"tcp://127.0.0.1:99999\" in config.txt cannot be served: " +
             kPortRule},
        {"port that wraps to 5555", "tcp://127.0.0.1:71091 control events", ConfigKind::File,
         "Dorvane: the endpoint \"tcp://127.0.0.1:71091\" in config.txt cannot be served: " +
             kPortRule},
        {"port 0", "tcp://*:0 control events", ConfigKind::File,
         "Dorvane: the endpoint \"tcp://*:0\" in config.txt cannot be served: " + kPortRule},
        {"port not a number", "tcp://127.0.0.1:http control events", ConfigKind::File,
         "Dorvane: the endpoint \"tcp://127.0.0.1:http\" in config.txt cannot be served: " +
             kPortRule},
        {"no port", "tcp://127.0.0.1 control events", ConfigKind::File,
         "Dorvane: the endpoint \"tcp://127.0.0.1\" in config.txt cannot be served: " + kPortRule},
        {"in-process endpoint", "inproc://mainSocket control events", ConfigKind::File,
         "Dorvane: the endpoint \"inproc://mainSocket\" in config.txt cannot be served: no outside "
         "client can reach "
         "an in-process endpoint\n"},
        {"control character", "tcp://127.0.0.1:5555\x01 control events", ConfigKind::File,
         "Dorvane: the endpoint \"tcp://127.0.0.1:5555\\x01\" in config.txt cannot be served: it "
         "holds a control "
         "character\n"},
        {"empty file", "", ConfigKind::File, kNoEndpoint},
        {"blanks only", "  \n\t \r\n ", ConfigKind::File, kNoEndpoint},
        {"unknown address", "tcp://nosuchinterface:5555 control events", ConfigKind::File,
         "Dorvane: Zeromq error: No such device; cannot listen on \"tcp://nosuchinterface:5555\" "
         "from config.txt (no "
         "network interface or address of that name)\n"},
        {"not an endpoint", "not-an-endpoint control events", ConfigKind::File,
         "Dorvane: Zeromq error: Invalid argument; cannot listen on \"not-an-endpoint\" from "
         "config.txt\n"},
        {"unknown transport", "foo://x control events", ConfigKind::File,
         "Dorvane: Zeromq error: Protocol not supported; cannot listen on \"foo://x\" from "
         "config.txt (not a "
         "transport ZeroMQ serves here; tcp:// or ipc://)\n"},
        {"UTF-16 text", std::string("\xFF\xFEt\0c\0p\0", 8), ConfigKind::File,
         "config.txt: the file is UTF-16 text; save it as UTF-8 or plain text\n"},
        {"value that never ends", "@ " + std::string(1 << 20, 'c') + " events\n", ConfigKind::File,
         "config.txt: a value is longer than 4096 bytes\n"},
        {"ws:// endpoint", "ws://127.0.0.1:118703 control events", ConfigKind::File,
         "Dorvane: the endpoint \"ws://127.0.0.1:118703\" in config.txt cannot be served: only "
         "tcp:// and ipc:// endpoints are served\n"},
        {"abstract local name", "ipc://@dorvane control events", ConfigKind::File,
         "Dorvane: the endpoint \"ipc://@dorvane\" in config.txt cannot be served: an abstract "
         "local name (ipc://@...) can be reached by every local user; name a path, whose socket "
         "is made for this user alone\n"},
        {"allow= with a local endpoint", "ipc://dorvane.ipc control events allow=127.0.0.1",
         ConfigKind::File,
         "Dorvane: the endpoint \"ipc://dorvane.ipc\" in config.txt cannot be served: allow= "
         "admits peers by their network address, which a local connection does not have; its "
         "socket is open to this user alone\n"},
        {"one id for replies and events", "@ control control", ConfigKind::File,
         "config.txt: the reply peer id and the event peer id are both \"control\"; the events "
         "need an id of their own\n"},
        {"id longer than a routing id", "@ control " + std::string(256, 'e'), ConfigKind::File,
         "config.txt: the event peer id \"" + std::string(64, 'e') +
             "...\" (256 bytes) is longer than 255 bytes, which no ZeroMQ peer can have\n"},
        {"allow= in the place of an id", "@ control allow=127.0.0.1", ConfigKind::File,
         "config.txt: the event peer id \"allow=127.0.0.1\" starts with \"allow=\"; the endpoint "
         "and the two peer ids come first\n"},
        {"allow= in capitals", "@ control events Allow=127.0.0.1", ConfigKind::File,
         "config.txt: \"Allow=127.0.0.1\" is not \"allow=\": write it in lower case\n"},
        {"no file", "", ConfigKind::Missing, "config.txt: No such file or directory\n"},
        {"a folder", "", ConfigKind::Folder, "config.txt: Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dorvane server("", c.config, c.kind);
        server.Start();
        EXPECT_EQ(server.WaitForExit(), 1);
        EXPECT_EQ(server.StandardError(), c.error);
        const std::string log = server.Log();
        EXPECT_EQ(log.find("Listening on"), std::string::npos) << log;
        EXPECT_NE(log.find("[5] "), std::string::npos) << log;
    }
}

// A UTF-8 byte-order mark, as Windows editors write one, is no part of the endpoint.
TEST(DorvaneLifecycle, ByteOrderMarkIsSkipped) {
    Dorvane server("", std::string("\xEF\xBB\xBF@ control events\n"));
    server.Start();
    zmq::context_t context;
    {
        Peer control(context, "control", server.Endpoint());
        EXPECT_EQ(control.Ask("GetVersion"), "3.10.0.1130") << server.StandardError();
    }
    EXPECT_EQ(server.Stop(), 0);
}

// A local endpoint's socket is for the server's user alone, whatever the
// umask it starts with; an IPv6 loopback endpoint is served.
TEST(DorvaneLifecycle, LocalAndIpv6EndpointsAreServed) {
    {
        Dorvane server("", std::string("ipc://dorvane.ipc control events\n"));
        const mode_t mask = ::umask(0);
        server.Start();
        ::umask(mask);
        ASSERT_FALSE(server.Endpoint().empty()) << server.StandardError();
        const fs::path socket = server.LogPath().parent_path() / "dorvane.ipc";
        EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        zmq::context_t context;
        {
            Peer control(context, "control", "ipc://" + socket.string());
            EXPECT_EQ(control.Ask("GetVersion"), "3.10.0.1130") << server.Log();
        }
        EXPECT_EQ(server.Stop(), 0);
    }
    for (const char* endpoint : {"tcp://[::1]:*", "tcp://[::]:*"}) {
        SCOPED_TRACE(endpoint);
        Dorvane server("", std::string(endpoint) + " control events\n");
        server.Start();
        const std::string listening = server.Endpoint();
        ASSERT_FALSE(listening.empty()) << server.StandardError();
        const std::string port = listening.substr(listening.rfind(':'));
        zmq::context_t context;
        {
            zmq::socket_t control(context, zmq::socket_type::dealer);
            control.set(zmq::sockopt::routing_id, "control");
            control.set(zmq::sockopt::linger, 0);
            control.set(zmq::sockopt::ipv6, true);
            control.set(zmq::sockopt::rcvtimeo, static_cast<int>(5000));
            control.connect("tcp://[::1]" + port);
            control.send(zmq::str_buffer("GetVersion"), zmq::send_flags::none);
            zmq::message_t reply;
            ASSERT_TRUE(control.recv(reply)) << server.Log();
            EXPECT_EQ(reply.to_string(), "3.10.0.1130");
        }
        EXPECT_EQ(server.Stop(), 0);
    }
}

// "allow=" addresses after the three values: only connections from them are
// admitted; others are refused before a message is taken, and logged.
TEST(DorvaneLifecycle, AllowedPeerAddresses) {
    const struct {
        const char* allow;
        bool answered;
    } cases[] = {{"allow=127.0.0.1", true}, {"allow=10.9.8.7 allow=192.0.2.1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allow);
        Dorvane server("", std::string("@ control events ") + c.allow + "\n");
        server.Start();
        zmq::context_t context;
        {
            Peer control(context, "control", server.Endpoint());
            control.Send("GetVersion");
            const auto reply = control.Receive(c.answered ? kReplyTimeout : 1000ms);
            EXPECT_EQ(reply, c.answered ? std::optional<std::string>("3.10.0.1130") : std::nullopt)
                << server.Log();
        }
        EXPECT_EQ(server.Stop(), 0);
        // The client retries all the while; its refusals are counted in a few lines.
        const std::string log = server.Log();
        const std::string refused = "[3] Refused a connection from an address that is not allowed";
        std::size_t lines = 0;
        for (auto at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1))
            ++lines;
        if (c.answered) {
            EXPECT_EQ(lines, 0u) << log;
        } else {
            EXPECT_GE(lines, 1u) << log;
            EXPECT_LE(lines, 3u) << log;
            EXPECT_NE(log.find(refused + " (address 127.0.0.1)"), std::string::npos) << log;
        }
    }
}

}  // namespace

namespace {

// Without an acquisition the worker cannot run; the program ends with an error
// instead of accepting commands it will never answer.
TEST(DorvaneLifecycle, WorkerThatCannotStartEndsTheProgram) {
    Dorvane server("colour = blue\n");
    server.Start();
    EXPECT_EQ(server.WaitForExit(), 1);
    const std::string log = server.Log();
    EXPECT_NE(log.find("[4] Error creating Gatan Eels interface: HRESULT 80004005"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[5] The command worker ended; Dorvane stops"), std::string::npos) << log;
    EXPECT_NE(server.StandardError().find("unknown key \"colour\""), std::string::npos)
        << server.StandardError();
}

}  // namespace
