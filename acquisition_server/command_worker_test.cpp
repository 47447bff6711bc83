#include "acquisition_server/command_worker.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/gatan/simulator_settings.h"

namespace {

using namespace std::chrono_literals;
using Norwel::Dorvane::CommandWorker;
using Norwel::Dorvane::WorkerOptions;
using Norwel::Omrik::GMS::IEelsGmsAcquisitionInterface;

// Stands in for the acquisition's connection point: events fired on any
// thread reach the advised acquisition, and Unadvise waits for the events in
// flight, as the event sink does.  Outlives the acquisitions advised on it.
class EventSource {
public:
    void Advise(std::function<void(GATAN::SI_STATUSEnum)> target) {
        std::lock_guard lock(mutex_);
        target_ = std::move(target);
    }
    void Unadvise() {
        std::unique_lock lock(mutex_);
        target_ = nullptr;
        idle_.wait(lock, [this] { return inFlight_ == 0; });
    }
    void Fire(GATAN::SI_STATUSEnum status) {
        std::function<void(GATAN::SI_STATUSEnum)> target;
        {
            std::lock_guard lock(mutex_);
            if (!target_) return;
            target = target_;
            ++inFlight_;
        }
        target(status);
        std::lock_guard lock(mutex_);
        --inFlight_;
        idle_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::function<void(GATAN::SI_STATUSEnum)> target_;
    int inFlight_ = 0;
};

// What an acquisition saw of its own shut-down; outlives the acquisition.
struct ShutdownRecord {
    std::atomic<bool> shutdownBegan{false};  // Unadvise called, or destruction begun
    std::atomic<bool> destroying{false};
    std::atomic<int> callsWhileDestroying{0};  // calls running or starting once destruction began
};

// Records the calls; DeInitialize reports "stopped" synchronously, inside the
// call, as some acquisitions do.
class FakeAcquisition final : public IEelsGmsAcquisitionInterface {
public:
    FakeAcquisition() = default;
    FakeAcquisition(EventSource& source, ShutdownRecord& record)
        : source_(&source), record_(&record) {
        // As the wrapper, which reads the status back for every event.
        source.Advise([this](GATAN::SI_STATUSEnum status) {
            GetStatus();
            Emit(status);
        });
    }
    ~FakeAcquisition() override {
        if (record_) {
            record_->destroying = true;
            record_->shutdownBegan = true;
        }
        // As the real wrapper: its destruction withdraws the sink if nobody did.
        Unadvise();
    }

    std::atomic<int> deInitializeCalls{0};
    std::atomic<bool> reportStopInsideDeInitialize{true};
    // While set, GetStatus waits (bounded) for it to be cleared.
    std::atomic<bool> holdGetStatus{false};
    std::atomic<bool> getStatusEntered{false};
    std::atomic<bool> startEntered{false};

    void Emit(GATAN::SI_STATUSEnum status) { status_(status); }
    void Unadvise() override {
        if (record_) record_->shutdownBegan = true;
        if (source_) source_->Unadvise();
    }

    bool IsAvailable() override { return true; }
    bool IsSignalSupported(int) override { return false; }
    bool IsSignalEnabled(int) override { return false; }
    void EnableSignal(int, bool) override {}
    void SetUp(bool, const int&, const int&, const float&, const int&) override {}
    void SetShowLiveData(bool) override {}
    void SetDisplayOutputSIImages(bool) override {}
    void DeInitialize() override {
        ++deInitializeCalls;
        if (reportStopInsideDeInitialize) Emit(GATAN::SI_STATUS_STOPPED);
        if (record_ && record_->destroying) ++record_->callsWhileDestroying;
    }
    std::int16_t Start() override {
        startEntered = true;
        return 1;
    }
    void InvokeMethod4() override {}
    void Resume() override {}
    void Abort() override {}
    bool GetInterruptPeriodicitySupported(bool, int) override { return false; }
    void SetInterruptPeriodicity(int, const int&) override {}
    unsigned GetPixelOverscanSize() override { return 1; }
    void InvokeMethod9() override {}
    void InvokeMethod16() override {}
    void GetString(const unsigned&, const unsigned&, unsigned, unsigned,
                   std::u16string& out) override {
        out.clear();
    }
    std::vector<float> GetSpectra(const unsigned&, const unsigned&, const unsigned&) override {
        return {};
    }
    GATAN::SI_STATUSEnum GetStatus() override {
        getStatusEntered = true;
        for (int wait = 0; holdGetStatus && wait < 10000; ++wait) std::this_thread::sleep_for(1ms);
        if (record_ && record_->destroying) ++record_->callsWhileDestroying;
        return GATAN::SI_STATUS_STOPPED;
    }
    fastsignals::scoped_connection ConnectStatusSignal(StatusHandler handler) override {
        return status_.connect(std::move(handler));
    }
    fastsignals::scoped_connection ConnectNotificationSignal(NotificationHandler handler) override {
        return notification_.connect(std::move(handler));
    }

private:
    EventSource* source_ = nullptr;
    ShutdownRecord* record_ = nullptr;
    fastsignals::signal<void(const GATAN::SI_STATUSEnum&)> status_;
    fastsignals::signal<void()> notification_;
};

// Waits, bounded, until the flag is set.
bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 10s) {
    for (const auto deadline = std::chrono::steady_clock::now() + limit; !flag.load();) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs a worker's loop on a thread of its own, as the program does, until
// the context is shut down.
class LoopThread {
public:
    LoopThread(zmq::context_t& context, const std::string& endpoint, FakeAcquisition*& fake,
               WorkerOptions options = {})
        : context_(&context) {
        thread_ = std::thread([this, &context, endpoint, &fake, options] {
            try {
                CommandWorker worker(
                    &context, endpoint, "control", "events",
                    [&fake] {
                        auto created = std::make_unique<FakeAcquisition>();
                        fake = created.get();
                        return created;
                    },
                    options);
                built_.set_value();
                worker.CommandLoop();
            } catch (const zmq::error_t& e) {
                EXPECT_EQ(e.num(), ETERM);
            }
        });
        EXPECT_EQ(built_.get_future().wait_for(10s), std::future_status::ready);
    }
    ~LoopThread() {
        context_->shutdown();
        thread_.join();
    }

private:
    zmq::context_t* context_;
    std::promise<void> built_;
    std::thread thread_;
};

// The proxy takes no more messages, so event sends time out.  The acquisition
// is de-initialised once: its "stopped", reported inside DeInitialize, cannot
// be sent either and must neither deadlock nor start another DeInitialize.
// Once the proxy takes messages again, events are sent again.
TEST(CommandWorker, FailedStatusSendDeInitializesOnceAndDoesNotDeadlock) {
    zmq::context_t context;
    zmq::socket_t proxySide(context, zmq::socket_type::dealer);
    proxySide.set(zmq::sockopt::linger, 0);
    proxySide.set(zmq::sockopt::rcvhwm, 1);
    proxySide.bind("inproc://worker-test");
    FakeAcquisition* fake = nullptr;
    WorkerOptions options;
    options.sendTimeout = 20ms;
    LoopThread loop(context, "inproc://worker-test", fake, options);
    ASSERT_NE(fake, nullptr);
    // Until the queues towards the proxy are full and a send fails.
    auto fired = std::async(std::launch::async, [fake] {
        for (int i = 0; i < 200000 && fake->deInitializeCalls.load() == 0; ++i) {
            fake->Emit(GATAN::SI_STATUS_ACQUIRING);
            if (i % 64 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_EQ(fired.wait_for(30s), std::future_status::ready) << "the status forwarder deadlocked";
    ASSERT_EQ(fake->deInitializeCalls.load(), 1);
    // The worker runs a command only once it has handled the events raised
    // before it, so a command that reaches the acquisition shows that they
    // were handled.
    const auto commandRan = [&] {
        fake->startEntered = false;
        proxySide.send(zmq::str_buffer("control"), zmq::send_flags::sndmore);
        proxySide.send(zmq::str_buffer("Start"), zmq::send_flags::none);
        return WaitFor(fake->startEntered);
    };
    // The "stopped" of DeInitialize fails to go out too (after the send time-out).
    ASSERT_TRUE(commandRan());
    EXPECT_EQ(fake->deInitializeCalls.load(), 1);
    auto again = std::async(std::launch::async, [fake] { fake->Emit(GATAN::SI_STATUS_PAUSED); });
    EXPECT_EQ(again.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(commandRan());
    EXPECT_EQ(fake->deInitializeCalls.load(), 1);

    // The proxy reads again: what the queues held, then the next event.
    proxySide.set(zmq::sockopt::rcvtimeo, 300);
    for (zmq::message_t frame; proxySide.recv(frame);) {
    }
    proxySide.set(zmq::sockopt::rcvtimeo, 5000);
    fake->Emit(GATAN::SI_STATUS_PAUSED);
    zmq::message_t peer, status;
    ASSERT_TRUE(proxySide.recv(peer));
    ASSERT_TRUE(proxySide.recv(status));
    EXPECT_EQ(peer.to_string(), "events");
    EXPECT_EQ(status.to_string(), "1");
}

// A status change whose forwarder is still inside the acquisition (reading the
// status back) while the worker is shut down: the worker stops the events
// first and destroys the acquisition only once no forwarder runs, while
// further status changes keep arriving.
TEST(CommandWorker, StatusChangeRacingTheShutDown) {
    zmq::context_t context;
    zmq::socket_t proxySide(context, zmq::socket_type::dealer);
    proxySide.set(zmq::sockopt::linger, 0);
    proxySide.bind("inproc://worker-shutdown-test");
    EventSource source;
    ShutdownRecord record;
    FakeAcquisition* fake = nullptr;
    WorkerOptions options;
    options.sendTimeout = 20ms;
    options.eventQueueLimit = 1;
    auto worker = std::make_unique<CommandWorker>(
        &context, "inproc://worker-shutdown-test", "control", "events",
        [&] {
            auto created = std::make_unique<FakeAcquisition>(source, record);
            fake = created.get();
            fake->holdGetStatus = true;
            return created;
        },
        options);
    ASSERT_NE(fake, nullptr);
    std::atomic<bool> destroyed{false};
    std::thread firer([&] {
        while (!destroyed.load()) {
            source.Fire(GATAN::SI_STATUS_ACQUIRING);
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(WaitFor(fake->getStatusEntered)) << "no forwarder reached the acquisition";
    std::thread destroyer([&] {
        worker.reset();
        destroyed = true;
    });
    ASSERT_TRUE(WaitFor(record.shutdownBegan));
    fake->holdGetStatus = false;
    destroyer.join();
    firer.join();
    EXPECT_EQ(record.callsWhileDestroying.load(), 0)
        << "the acquisition was called while it was destroyed";
}

// The worker loop forwards status events through the command socket, framed
// for the event peer, and answers commands on the same socket.
TEST(CommandWorker, LoopAnswersCommandsAndForwardsEventsOnOneSocket) {
    zmq::context_t context;
    zmq::socket_t proxySide(context, zmq::socket_type::dealer);
    proxySide.set(zmq::sockopt::linger, 0);
    proxySide.set(zmq::sockopt::rcvtimeo, 5000);
    proxySide.bind("inproc://worker-loop-test");
    FakeAcquisition* fake = nullptr;
    std::promise<void> built;
    std::thread thread([&] {
        try {
            CommandWorker worker(&context, "inproc://worker-loop-test", "control", "events",
                                 [&fake] {
                                     auto created = std::make_unique<FakeAcquisition>();
                                     fake = created.get();
                                     return created;
                                 });
            built.set_value();
            worker.CommandLoop();
        } catch (const zmq::error_t& e) {
            EXPECT_EQ(e.num(), ETERM);
        }
    });
    ASSERT_EQ(built.get_future().wait_for(10s), std::future_status::ready);

    auto receive = [&proxySide] {
        std::vector<std::string> frames;
        zmq::message_t frame;
        do {
            if (!proxySide.recv(frame)) return frames;
            frames.push_back(frame.to_string());
        } while (frame.more());
        return frames;
    };
    proxySide.send(zmq::str_buffer("control"), zmq::send_flags::sndmore);
    proxySide.send(zmq::str_buffer("GetVersion"), zmq::send_flags::sndmore);
    proxySide.send(zmq::str_buffer("GetStatus"), zmq::send_flags::none);
    EXPECT_EQ(receive(), (std::vector<std::string>{"control", "3.10.0.1130"}));
    EXPECT_EQ(receive(), (std::vector<std::string>{"control", "0"}));
    fake->Emit(GATAN::SI_STATUS_ACQUIRING);
    EXPECT_EQ(receive(), (std::vector<std::string>{"events", "2"}));
    fake->Emit(static_cast<GATAN::SI_STATUSEnum>(1));
    EXPECT_EQ(receive(), (std::vector<std::string>{"events", "1"}));

    context.shutdown();
    thread.join();
}

namespace fs = std::filesystem;

// The worker as the program runs it (RunWorker), over the simulated
// acquisition, with the proxy's side of the in-process endpoint in the test.
class WorkerOverSimulator : public ::testing::Test {
protected:
    void Launch(const std::string& settings) {
        const std::string stem = "worker_simulator_" + std::to_string(::getpid());
        settings_ = fs::temp_directory_path() / (stem + ".txt");
        journal_ = fs::temp_directory_path() / (stem + "_journal.txt");
        fs::remove(journal_);
        std::ofstream(settings_) << "journal = " << journal_.string() << "\n" << settings;
        ::setenv(GATAN::Simulator::kSettingsVariable, settings_.c_str(), 1);
        context_.emplace();
        proxySide_.emplace(*context_, zmq::socket_type::dealer);
        proxySide_->set(zmq::sockopt::linger, 0);
        proxySide_->bind("inproc://worker-simulator");
        thread_ = std::thread([this] {
            Norwel::Dorvane::RunWorker(&*context_, "inproc://worker-simulator", "control",
                                       "events");
        });
        ASSERT_EQ(Ask("GetVersion"), "3.10.0.1130");
    }
    void Shut() {
        if (!context_) return;
        context_->shutdown();
        thread_.join();
        proxySide_.reset();
        context_.reset();
        events_.clear();
        ::unsetenv(GATAN::Simulator::kSettingsVariable);
        fs::remove(settings_);
        fs::remove(journal_);
    }
    void TearDown() override { Shut(); }

    // The next message's text; events are set aside, so a reply is returned.
    std::optional<std::string> Ask(const std::string& command,
                                   std::chrono::milliseconds limit = 10s) {
        proxySide_->send(zmq::str_buffer("control"), zmq::send_flags::sndmore);
        proxySide_->send(zmq::buffer(command), zmq::send_flags::none);
        for (const auto deadline = std::chrono::steady_clock::now() + limit;;) {
            auto message = Receive(deadline);
            if (!message) return std::nullopt;
            if (message->first == "control") return message->second;
            events_.push_back(message->second);
        }
    }
    std::optional<std::string> NextEvent(std::chrono::milliseconds limit = 10s) {
        for (const auto deadline = std::chrono::steady_clock::now() + limit; events_.empty();) {
            auto message = Receive(deadline);
            if (!message) return std::nullopt;
            EXPECT_EQ(message->first, "events") << "a reply nobody asked for: " << message->second;
            events_.push_back(message->second);
        }
        std::string event = events_.front();
        events_.pop_front();
        return event;
    }
    std::size_t JournalCount(const std::string& call) const {
        std::ifstream in(journal_);
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) count += line == call ? 1 : 0;
        return count;
    }

private:
    // One two-frame message: peer id and text.
    std::optional<std::pair<std::string, std::string>>
    Receive(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        proxySide_->set(zmq::sockopt::rcvtimeo, static_cast<int>(left.count()));
        zmq::message_t peer, text;
        if (!proxySide_->recv(peer)) return std::nullopt;
        EXPECT_TRUE(peer.more());
        proxySide_->set(zmq::sockopt::rcvtimeo, 5000);
        if (!proxySide_->recv(text)) return std::nullopt;
        EXPECT_FALSE(text.more());
        return std::make_pair(peer.to_string(), text.to_string());
    }

    fs::path settings_;
    fs::path journal_;
    std::optional<zmq::context_t> context_;
    std::optional<zmq::socket_t> proxySide_;
    std::thread thread_;
    std::deque<std::string> events_;
};

// 10,000 status events while a command runs 2 s: far more than the worker
// holds while it is busy.  None is a failed send (no DeInitialize); older
// events give way, the latest status is sent, then the next one.
TEST_F(WorkerOverSimulator, EventBurstWhileACommandRunsKeepsTheAcquisitionAndTheLatestStatus) {
    Launch("stall_method = Resume\nstall_seconds = 2\nstall_pauses = 5000\n");
    ASSERT_EQ(Ask("SetUp,0,1000,1000,1,1"), "Success");
    ASSERT_EQ(Ask("Start"), "1");
    ASSERT_EQ(NextEvent(), "2");
    // Returns once the 5,000 pauses (paused, then acquiring again) are fired.
    ASSERT_EQ(Ask("Resume", 120s), "Success");
    ASSERT_EQ(Ask("Abort"), "Success");
    std::vector<std::string> burst;
    std::optional<std::string> event;
    while ((event = NextEvent()) && *event != "0" && burst.size() < 20000) burst.push_back(*event);
    ASSERT_EQ(event, "0") << "no \"stopped\" after " << burst.size() << " events";
    ASSERT_FALSE(burst.empty());
    EXPECT_EQ(burst.back(), "2") << "the status the burst left is not the last one sent";
    EXPECT_TRUE(std::all_of(burst.begin(), burst.end(),
                            [](const std::string& e) { return e == "1" || e == "2"; }));
    EXPECT_EQ(NextEvent(300ms), std::nullopt);
    // Every event read the status back: all 10,000 were fired (and the Start's).
    EXPECT_GE(JournalCount("GetStatus"), 10001u);
    EXPECT_EQ(JournalCount("DeInitialize"), 0u);
}

// AbortAndClear arms the suppression of one "stopped" event.  When Abort or
// DeInitialize fails (the acquisition idle, reporting nothing), the reply is
// "Fail" and the next acquisition's "stopped" is sent.
TEST_F(WorkerOverSimulator, FailedAbortAndClearLeavesTheNextStopToBeSent) {
    for (const char* method : {"Abort", "DeInitialize"}) {
        for (const char* synchronous : {"0", "1"}) {
            SCOPED_TRACE(std::string("failing ") + method + ", synchronous events " + synchronous);
            Launch(std::string("idle_stop_events = 0\nfail_method = ") + method +
                   "\nsynchronous_events = " + synchronous + "\n");
            EXPECT_EQ(Ask("AbortAndClear"), "Fail");
            // 4 x 4 pixels of 5 ms: stops by itself after 80 ms.
            ASSERT_EQ(Ask("SetUp,0,4,4,0.005,1"), "Success");
            ASSERT_EQ(Ask("Start"), "1");
            EXPECT_EQ(NextEvent(), "2");
            EXPECT_EQ(NextEvent(), "0");
            EXPECT_EQ(NextEvent(300ms), std::nullopt);
            Shut();
        }
    }
}

}  // namespace
