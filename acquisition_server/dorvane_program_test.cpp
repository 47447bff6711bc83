// Drives the dorvane program, started as its own process in a temporary
// working directory, over ZeroMQ on 127.0.0.1 against the simulated Gatan
// acquisition, whose journal shows the acquisition calls each command makes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "acquisition_server/testing/dorvane_process.h"

#include <chrono>
#include <filesystem>
#include <fstream>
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

// One dorvane process in a directory of its own.
class Dorvane {
public:
    explicit Dorvane(const std::string& settings = "", std::optional<std::string> config = {}) {
        dir_ = fs::temp_directory_path() /
               ("dorvane_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // "@" stands for a loopback endpoint on a port the system picks when the
        // server binds (no port chosen here that another process could take
        // first); no text at all means no file.
        std::string text = config.value_or("@\ncontrol\nevents\n");
        if (const auto at = text.find('@'); at != std::string::npos)
            text.replace(at, 1, "tcp://127.0.0.1:*");
        if (!config || !config->empty()) std::ofstream(dir_ / "config.txt") << text;
        std::ofstream(dir_ / "simulator.txt") << "journal = " << Journal().string() << "\n"
                                              << settings;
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
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    // The exit code, or -1 when the process did not end within the time.
    int WaitForExit(std::chrono::milliseconds limit = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    void Signal(int signal) const { ::kill(pid_, signal); }
    int Stop(int signal = SIGTERM) {
        ::kill(pid_, signal);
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
    std::string StandardError() const { return ReadFile(dir_ / "stderr.txt"); }

private:
    static inline int counter_ = 0;
    fs::path dir_;
    std::string endpoint_;
    pid_t pid_ = -1;
};

// A DEALER peer with its routing id; every receive is bounded.
class Peer {
public:
    Peer(zmq::context_t& context, const std::string& id, const std::string& endpoint)
        : socket_(context, zmq::socket_type::dealer), monitor_(context, zmq::socket_type::pair) {
        socket_.set(zmq::sockopt::routing_id, id);
        socket_.set(zmq::sockopt::linger, 0);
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
        {"AbortAndClear", "Success", {"Abort", "GetStatus", "DeInitialize", "GetStatus"}},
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

    // One message of many empty frames: one "Fail" for each, in order.
    constexpr int kFrames = 500;
    control_->SendMessage(std::vector<std::string>(kFrames));
    int failed = 0;
    while (failed < kFrames && control_->Receive() == "Fail") ++failed;
    EXPECT_EQ(failed, kFrames);
    EXPECT_EQ(control_->Ask("GetVersion"), "3.10.0.1130");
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

TEST(DorvaneLifecycle, ConfigurationFile) {
    // Two tokens: the event peer id is empty; commands are still served.
    {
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
    // No config.txt: an error exit, the log line and perror's text.
    {
        Dorvane missing("", std::string());
        missing.Start();
        EXPECT_EQ(missing.WaitForExit(), 1);
        EXPECT_NE(missing.Log().find("[5] Error while reading configuration"), std::string::npos);
        EXPECT_EQ(missing.StandardError(), "config.txt: No such file or directory\n");
    }
    // A value that never ends: an error exit, nothing read into memory whole.
    {
        Dorvane endless("", "@ " + std::string(1 << 20, 'c') + " events\n");
        endless.Start();
        EXPECT_EQ(endless.WaitForExit(), 1);
        EXPECT_NE(endless.Log().find("[5] Error while reading configuration"), std::string::npos);
        EXPECT_EQ(endless.StandardError(), "config.txt: a value is longer than 4096 bytes\n");
    }
    // An endpoint ZeroMQ cannot bind: an error exit with the reason.
    {
        Dorvane bad("", std::string("not-an-endpoint control events\n"));
        bad.Start();
        EXPECT_EQ(bad.WaitForExit(), 1);
        EXPECT_NE(bad.StandardError().find("Zeromq error"), std::string::npos)
            << bad.StandardError();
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
