#include "acquisition_server/command_worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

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
        source.Advise([this](GATAN::SI_STATUSEnum status) { Emit(status); });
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
    // While set, DeInitialize waits (bounded) for it to be cleared.
    std::atomic<bool> holdDeInitialize{false};
    std::atomic<bool> deInitializeEntered{false};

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
        deInitializeEntered = true;
        for (int wait = 0; holdDeInitialize && wait < 10000; ++wait)
            std::this_thread::sleep_for(1ms);
        if (reportStopInsideDeInitialize) Emit(GATAN::SI_STATUS_STOPPED);
        if (record_ && record_->destroying) ++record_->callsWhileDestroying;
    }
    std::int16_t Start() override { return 1; }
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
    GATAN::SI_STATUSEnum GetStatus() override { return GATAN::SI_STATUS_STOPPED; }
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

// With nobody taking the events, status sends time out; the DeInitialize that
// follows reports a status inside the call, which must not deadlock on the
// event lock nor start another DeInitialize.
TEST(CommandWorker, FailedStatusSendThenSynchronousStopDoesNotDeadlock) {
    zmq::context_t context;
    zmq::socket_t proxySide(context, zmq::socket_type::dealer);
    proxySide.set(zmq::sockopt::linger, 0);
    proxySide.bind("inproc://worker-test");
    FakeAcquisition* fake = nullptr;
    WorkerOptions options;
    options.sendTimeout = 20ms;
    options.eventQueueLimit = 1;
    CommandWorker worker(
        &context, "inproc://worker-test", "control", "events",
        [&fake] {
            auto created = std::make_unique<FakeAcquisition>();
            fake = created.get();
            return created;
        },
        options);
    ASSERT_NE(fake, nullptr);
    // The command loop does not run, so the hand-off queue fills up.
    auto fired = std::async(std::launch::async, [fake] {
        for (int i = 0; i < 12 && fake->deInitializeCalls.load() == 0; ++i)
            fake->Emit(GATAN::SI_STATUS_ACQUIRING);
    });
    ASSERT_EQ(fired.wait_for(10s), std::future_status::ready) << "the status forwarder deadlocked";
    EXPECT_EQ(fake->deInitializeCalls.load(), 1);
    // Events go on after the failure (a new hand-off socket is opened).
    auto again = std::async(std::launch::async, [fake] { fake->Emit(GATAN::SI_STATUS_ACQUIRING); });
    EXPECT_EQ(again.wait_for(10s), std::future_status::ready);
}

// A status change whose forwarder is still inside the acquisition (the
// DeInitialize after a failed send) while the worker is shut down: the worker
// stops the events first and destroys the acquisition only once no forwarder
// runs, while further status changes keep arriving.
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
            fake->holdDeInitialize = true;
            return created;
        },
        options);
    ASSERT_NE(fake, nullptr);
    // With the command loop not running the hand-off fills up and a send fails;
    // its forwarder then waits inside DeInitialize.
    std::atomic<bool> destroyed{false};
    std::thread firer([&] {
        while (!destroyed.load()) {
            source.Fire(GATAN::SI_STATUS_ACQUIRING);
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(WaitFor(fake->deInitializeEntered)) << "no forwarder reached DeInitialize";
    std::thread destroyer([&] {
        worker.reset();
        destroyed = true;
    });
    ASSERT_TRUE(WaitFor(record.shutdownBegan));
    fake->holdDeInitialize = false;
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

}  // namespace
