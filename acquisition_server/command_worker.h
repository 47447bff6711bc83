#pragma once
// The command worker: takes comma-separated text commands from the configured
// reply peer through the proxy's in-process endpoint, runs them on the
// acquisition and answers; forwards every acquisition status change to the
// configured event peer.
//
// Only the command socket is connected to the proxy, so it receives every
// inbound message.  Status changes arrive on COM threads; the status forwarder
// puts each into a bounded queue and wakes the worker through an in-process
// socket of the worker's own, and the worker sends the events on through the
// command socket, in order, between commands: an event waits at most for the
// command that is running when it comes.  The event's frames on the wire are
// the same as if it had its own socket.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "acquisition_server/eels_gms_acquisition.h"
#include "acquisition_server/proxy.h"
#include "acquisition_server/status_queue.h"

namespace Norwel::Dorvane {

class CommandWorker;

struct CommandEntry {
    std::string name;
    int tokenCount = 0;  // the name included
    std::function<void(CommandWorker&, const std::vector<std::string>&)> handler;
    std::vector<std::string> parameterNames;  // first is "command"
};

// The thirteen commands in their fixed order.
std::vector<CommandEntry> BuildCommandTable();

inline constexpr const char* kVersion = "3.10.0.1130";

// Inbound messages handled before the loop looks at the status events again.
inline constexpr int kMessagesPerTurn = 64;

struct WorkerOptions {
    std::chrono::milliseconds sendTimeout{3000};
    std::chrono::milliseconds receiveTimeout{3000};
    // Status events held for the worker thread while it is busy; beyond them
    // older events give way (StatusQueue) and the log counts them.
    int eventQueueLimit = 1000;
    std::chrono::milliseconds dropReportInterval{1000};
};

using AcquisitionFactory =
    std::function<std::unique_ptr<Norwel::Omrik::GMS::IEelsGmsAcquisitionInterface>()>;

class CommandWorker {
public:
    // Connects to the endpoint, enters the multithreaded apartment, creates the
    // acquisition (CreateEelsGmsAcquisitionInterface unless a factory is given)
    // and subscribes to its signals.
    CommandWorker(zmq::context_t* context, std::string endpoint, std::string replyPeerId,
                  std::string eventPeerId, AcquisitionFactory factory = {},
                  WorkerOptions options = {});
    ~CommandWorker();
    CommandWorker(const CommandWorker&) = delete;
    CommandWorker& operator=(const CommandWorker&) = delete;

    // Waits on its sockets and handles what arrives; returns only by throwing
    // (zmq::error_t with ETERM once the context is shut down).
    void CommandLoop();

    // One two-frame message; false when a frame was not taken within the send time-out.
    static bool SendReply(zmq::socket_t& socket, const std::string& peerId, std::string_view text);

    // The status forwarder; runs on the COM thread that delivers the event.
    void OnStatusChanged(const GATAN::SI_STATUSEnum& status);

    // The orderly stop once the loop has ended: a running acquisition is
    // aborted, then de-initialised; failures are logged.  Events are no longer
    // forwarded afterwards.
    void StopAcquisition() noexcept;

    std::int16_t PrepareStart();
    bool AskInterruptPeriodicitySupport(bool hardwareSync, int interruptMode);

    Norwel::Omrik::GMS::IEelsGmsAcquisitionInterface& Acquisition() { return *acquisition_; }
    void Reply(std::string_view text);
    // The work of "AbortAndClear": Abort, then DeInitialize; when both succeed
    // and the acquisition was running or paused, the next "stopped" is not sent.
    void AbortAndClear();
    bool InterruptHardwareSync() const { return interruptHardwareSync_; }

private:
    zmq::socket_t CreateSocket(int type, const std::string& endpoint, bool connect) const;
    void ReceiveMessages(const std::vector<CommandEntry>& table);
    void HandleCommand(const zmq::message_t& frame, const std::vector<CommandEntry>& table);
    void RunCommand(const zmq::message_t& frame, const std::vector<CommandEntry>& table);
    void ForwardEvents();
    bool SendEvent(GATAN::SI_STATUSEnum status);

    zmq::context_t* context_;
    WorkerOptions options_;
    zmq::socket_t commandSocket_;
    zmq::socket_t eventWakeUp_;  // worker side of the status hand-off
    std::string endpoint_;
    std::string eventEndpoint_;
    std::string replyPeerId_;
    std::string eventPeerId_;
    StatusQueue events_;
    RateLimitedLog droppedEvents_;  // worker thread only
    // Set by the DeInitialize that follows a failed event send, cleared by the
    // next event sent: while sends fail the acquisition is de-initialised once
    // (its own "stopped" cannot be sent either, and commands come through the
    // same proxy, so none starts it again meanwhile).  Worker thread only.
    bool stoppedForLostEvents_ = false;
    std::mutex eventLock_;
    std::optional<zmq::socket_t> eventDoorbell_;  // forwarder side, under eventLock_
    struct Apartment;
    std::unique_ptr<Apartment> apartment_;
    // The one-shot of "AbortAndClear", armed and taken by the worker thread.
    std::atomic<bool> abortAndClear_{false};
    std::atomic<bool> closing_{
        false};  // events that arrive while the worker is destroyed are dropped
    bool interruptHardwareSync_ = false;  // no command sets it
    std::unique_ptr<Norwel::Omrik::GMS::IEelsGmsAcquisitionInterface> acquisition_;
    fastsignals::scoped_connection notificationConnection_;
    fastsignals::scoped_connection statusConnection_;
};

// The worker thread: builds the worker, runs the loop, logs how it ended.
void RunWorker(zmq::context_t* context, std::string endpoint, std::string replyPeerId,
               std::string eventPeerId);

}  // namespace Norwel::Dorvane
