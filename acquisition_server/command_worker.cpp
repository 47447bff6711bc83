/*
 * Runs the command side of the acquisition server on one worker thread. CommandLoop polls the
 * command socket, which is connected to the proxy, and a private wake-up socket. Each inbound
 * message is split into commands, and RunCommand checks each one and dispatches it through the
 * BuildCommandTable entries, which answer through Reply. Status changes arrive on COM threads in
 * OnStatusChanged, which queues them and rings the wake-up socket; ForwardEvents then sends them
 * on the command socket between commands. RunLogged turns handler failures into "Fail", and
 * RunWorker stops the acquisition however the loop ends.
 */
#include "acquisition_server/command_worker.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "acquisition_server/command_parsing.h"
#include "acquisition_server/log.h"
#include "com_helpers/com_initializer.h"
#include "platform/com/atl.h"

namespace Norwel::Dorvane {

using Norwel::Omrik::GMS::IEelsGmsAcquisitionInterface;

namespace {

const char* YesNo(bool answer) { return answer ? "Yes" : "No"; }

std::string NextEventEndpoint() {
    static std::atomic<unsigned> counter{0};
    return "inproc://dorvane.events." + std::to_string(counter.fetch_add(1));
}

// Runs the work; a failure other than a socket's is logged and answered false.
template <class Work>
bool RunLogged(Work&& work) {
    // zmq::error_t derives from std::exception, so it is caught first and rethrown; socket
    // failures, ETERM among them, must end the loop rather than become a "Fail" reply. Exceptions
    // of other types pass through untouched.
    try {
        work();
        return true;
    } catch (const zmq::error_t&) {
        throw;
    } catch (const std::exception& e) {
        Log(4, e.what());
    } catch (const ATL::CAtlException& e) {
        char code[16];
        std::snprintf(code, sizeof code, "%X", static_cast<unsigned>(static_cast<HRESULT>(e)));
        Log(4, std::string("ATL exception, HRESULT ") + code);
    }
    return false;
}

}  // namespace

struct CommandWorker::Apartment {
    // Enters the COM apartment for the worker's lifetime; the destructor drops it only after the
    // acquisition object is gone.
    Norwel::ComInitializer initializer{COINIT_MULTITHREADED};
};

std::vector<CommandEntry> BuildCommandTable() {
    using Tokens = std::vector<std::string>;
    std::vector<CommandEntry> table;
    table.push_back({"GetInterruptPeriodicitySupported",
                     3,
                     [](CommandWorker& w, const Tokens& t) {
                         // Tokens are parsed from last to first, so when several are bad the last
                         // one's error is the one logged. Every parse happens before the
                         // acquisition is asked anything, and the indices are in range because
                         // RunCommand has already checked the token count.
                         const int interruptMode = ParseInt(t[2]);
                         const bool hardwareSync = ParseBool(t[1]);
                         const std::string reply =
                             w.AskInterruptPeriodicitySupport(hardwareSync, interruptMode) ? "1"
                                                                                           : "0";
                         w.Reply(reply);
                         Log(0, "Replied with " + reply);
                     },
                     {"command", "hardwareSync", "interruptMode"}});
    table.push_back(
        {"SetInterruptPeriodicity",
         3,
         [](CommandWorker& w, const Tokens& t) {
             const int value = ParseInt(t[2]);
             const int interruptMode = ParseInt(t[1]);
             // The reply is "Success" whether or not the mode is supported and the periodicity was
             // set.
             if (w.AskInterruptPeriodicitySupport(w.InterruptHardwareSync(), interruptMode))
                 w.Acquisition().SetInterruptPeriodicity(interruptMode, value);
             w.Reply("Success");
         },
         {"command", "interruptMode", "val"}});
    table.push_back(
        {"GetPixelOverscanSize",
         1,
         [](CommandWorker& w, const Tokens&) {
             const std::string value = std::to_string(w.Acquisition().GetPixelOverscanSize());
             Log(0, "Gatan supports Overscan capability, returning overscan value: " + value);
             w.Reply(value);
             Log(0, "GetOverscanCommand replied overscan value: " + value);
         },
         {"command"}});
    table.push_back({"SetDisplayOutputSIImages",
                     2,
                     [](CommandWorker& w, const Tokens& t) {
                         w.Acquisition().SetDisplayOutputSIImages(ParseBool(t[1]));
                         w.Reply("Success");
                         Log(0, "SetDisplayCommand replied Success");
                     },
                     {"command", "showSpectrumImage"}});
    table.push_back({"SetUp",
                     6,
                     [](CommandWorker& w, const Tokens& t) {
                         const int frameCycle = ParseInt(t[5]);
                         const float dwellTime = ParseFloat(t[4]);
                         const int sizeY = ParseInt(t[3]);
                         const int sizeX = ParseInt(t[2]);
                         const bool hardwareSync = ParseBool(t[1]);
                         w.Acquisition().SetUp(hardwareSync, sizeX, sizeY, dwellTime, frameCycle);
                         w.Reply("Success");
                         Log(0, "SetUpCommand replied Success");
                     },
                     {"command", "hardwareSync", "sizeX", "sizeY", "dwellTime", "frameCycle"}});
    table.push_back({"Start",
                     1,
                     [](CommandWorker& w, const Tokens&) {
                         const std::string count = std::to_string(w.PrepareStart());
                         w.Reply(count);
                         Log(0, "StartCommand replied spectrum image count: " + count);
                     },
                     {"command"}});
    table.push_back({"Resume",
                     1,
                     [](CommandWorker& w, const Tokens&) {
                         w.Acquisition().Resume();
                         w.Reply("Success");
                     },
                     {"command"}});
    table.push_back({"Abort",
                     1,
                     [](CommandWorker& w, const Tokens&) {
                         w.Acquisition().Abort();
                         w.Reply("Success");
                         Log(0, "AbortCommand replied Success");
                     },
                     {"command"}});
    table.push_back({"DeInitialize",
                     1,
                     [](CommandWorker& w, const Tokens&) {
                         w.Acquisition().DeInitialize();
                         w.Reply("Success");
                         Log(0, "DeUnitializeCommand replied Success");
                     },
                     {"command"}});
    table.push_back({"SetShowLiveData",
                     2,
                     [](CommandWorker& w, const Tokens& t) {
                         w.Acquisition().SetShowLiveData(ParseBool(t[1]));
                         w.Reply("Success");
                         Log(0, "SetShowLiveDataCommand replied Success");
                     },
                     {"command", "showSpectrum"}});
    table.push_back({"GetStatus",
                     1,
                     [](CommandWorker& w, const Tokens&) {
                         const std::string reply =
                             std::to_string(static_cast<std::int32_t>(w.Acquisition().GetStatus()));
                         w.Reply(reply);
                         Log(0, "GetStatusCommand replied status: " + reply);
                     },
                     {"command"}});
    table.push_back({"AbortAndClear",
                     1,
                     [](CommandWorker& w, const Tokens&) {
                         // Reply below runs only if AbortAndClear returns; a throw from Abort or
                         // DeInitialize becomes "Fail" in HandleCommand.
                         w.AbortAndClear();
                         w.Reply("Success");
                         Log(0, "AbortAndClearCommand replied Success");
                     },
                     {"command"}});
    table.push_back({"GetVersion",
                     1,
                     [](CommandWorker& w, const Tokens&) {
                         w.Reply(kVersion);
                         Log(0, std::string("GetVersion replied version: ") + kVersion);
                     },
                     {"command"}});
    return table;
}

zmq::socket_t CommandWorker::CreateSocket(int type, const std::string& endpoint,
                                          bool connect) const {
    zmq::socket_t socket(*context_, type);
    // Linger 0 lets a closing socket drop unsent frames at once instead of holding up the
    // context's shut-down. The time-outs bound every blocking send and receive.
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::sndtimeo, static_cast<int>(options_.sendTimeout.count()));
    socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(options_.receiveTimeout.count()));
    if (connect)
        socket.connect(endpoint);
    else
        socket.bind(endpoint);
    return socket;
}

// Members are built in declaration order. The command socket uses the endpoint parameter, which is
// moved into endpoint_ only at the end of the body. The event queue holds at least one status even
// when the configured limit is zero or negative.
CommandWorker::CommandWorker(zmq::context_t* context, std::string endpoint, std::string replyPeerId,
                             std::string eventPeerId, AcquisitionFactory factory,
                             WorkerOptions options)
    : context_(context), options_(options),
      commandSocket_(CreateSocket(ZMQ_DEALER, endpoint, true)), eventEndpoint_(NextEventEndpoint()),
      replyPeerId_(std::move(replyPeerId)), eventPeerId_(std::move(eventPeerId)),
      events_(static_cast<std::size_t>(std::max(options.eventQueueLimit, 1))),
      droppedEvents_(3, "Dropped an older status event while the command worker was busy",
                     options.dropReportInterval) {
    // The pull side binds the worker's fresh endpoint and the doorbell connects to it. The
    // doorbell lives in an optional so the destructor can close it under eventLock_.
    eventWakeUp_ = CreateSocket(ZMQ_PULL, eventEndpoint_, false);
    eventDoorbell_.emplace(CreateSocket(ZMQ_PUSH, eventEndpoint_, true));
    endpoint_ = std::move(endpoint);
    // The apartment is entered before the acquisition is created, so the factory runs inside it.
    apartment_ = std::make_unique<Apartment>();
    abortAndClear_.store(false);
    acquisition_ = factory ? factory() : Norwel::Omrik::GMS::CreateEelsGmsAcquisitionInterface();
    // A null acquisition makes construction fail; RunWorker logs the runtime_error and the thread
    // ends without running the loop.
    if (!acquisition_) throw std::runtime_error("No acquisition object");
    notificationConnection_ = acquisition_->ConnectNotificationSignal([] {});
    // The status handler captures this and runs on COM threads, which is why the destructor cuts
    // the event path before any member goes away.
    statusConnection_ = acquisition_->ConnectStatusSignal(
        [this](const GATAN::SI_STATUSEnum& status) { OnStatusChanged(status); });
    if (replyPeerId_.empty() || eventPeerId_.empty()) Log(3, "Dorvane is not configured.");
    Log(2, "Initialized...");
}

CommandWorker::~CommandWorker() {
    closing_.store(true);
    // Events stop first: once Unadvise has returned no status forwarder runs or
    // is still running, so none can call the acquisition while it is destroyed.
    if (acquisition_) acquisition_->Unadvise();
    statusConnection_.disconnect();
    notificationConnection_.disconnect();
    acquisition_.reset();
    apartment_.reset();
    // Taking eventLock_ waits for a forwarder that passed the closing_ check and may be sending;
    // any forwarder that comes after it finds the doorbell empty and returns.
    std::lock_guard lock(eventLock_);
    eventDoorbell_.reset();
}

bool CommandWorker::SendReply(zmq::socket_t& socket, const std::string& peerId,
                              std::string_view text) {
    Log(2, "Socket Id: " + peerId);
    // The peer id goes first with the more flag, and the text follows as the last frame. An empty
    // result from send means the send time-out expired; any other socket error is thrown.
    if (!socket.send(zmq::buffer(peerId), zmq::send_flags::sndmore)) return false;
    if (!socket.send(zmq::buffer(text.data(), text.size()), zmq::send_flags::none)) return false;
    return true;
}

void CommandWorker::Reply(std::string_view text) {
    if (!SendReply(commandSocket_, replyPeerId_, text))
        Log(3, "Could NOT send reply \"" + std::string(text) + "\"");
}

bool CommandWorker::AskInterruptPeriodicitySupport(bool hardwareSync, int interruptMode) {
    const bool supported =
        acquisition_->GetInterruptPeriodicitySupported(hardwareSync, interruptMode);
    Log(0,
        std::string("Interrupt periodicity support according to GMS: ") + (supported ? "1" : "0"));
    return supported;
}

std::int16_t CommandWorker::PrepareStart() {
    // Signal 0, which the log lines call EELS, is switched on if it is supported and off. Signal
    // 1, called EDS, is switched off if it is enabled. Start's count then becomes the reply to
    // "Start".
    const bool eelsSupported = acquisition_->IsSignalSupported(0);
    Log(2, std::string("Does Gatan support an EELS signal? ") + YesNo(eelsSupported));
    if (eelsSupported) {
        const bool enabled = acquisition_->IsSignalEnabled(0);
        Log(2, std::string("Is the Gatan EELS signal enabled? ") + YesNo(enabled));
        if (!enabled) {
            Log(2, "Enable the Gatan EELS signal");
            acquisition_->EnableSignal(0, true);
        }
    }
    const bool edsSupported = acquisition_->IsSignalSupported(1);
    Log(2, std::string("Does Gatan support an EDS signal? ") + YesNo(edsSupported));
    if (edsSupported) {
        const bool enabled = acquisition_->IsSignalEnabled(1);
        Log(2, std::string("Is the Gatan EDS signal enabled? ") + YesNo(enabled));
        if (enabled) {
            Log(2, "Disable the Gatan EDS signal");
            acquisition_->EnableSignal(1, false);
        }
    }
    return acquisition_->Start();
}

void CommandWorker::OnStatusChanged(const GATAN::SI_STATUSEnum& status) {
    // This check takes no lock, so events that come late during destruction return at once. The
    // lock then keeps several COM threads from using the doorbell socket together, as a ZeroMQ
    // socket serves one thread at a time.
    if (closing_.load()) return;
    std::lock_guard lock(eventLock_);
    if (!eventDoorbell_) return;  // the worker is being destroyed
    const std::string value = std::to_string(static_cast<std::int32_t>(status));
    Log(2, "Event State Changed : ");
    Log(2, "Status : " + value);
    // An "AbortAndClear" stop is held back by the worker, which knows how the command went.
    if (status == GATAN::SI_STATUS_STOPPED) {
        Log(2, "Status Stopped: " + value);
    } else if (status == GATAN::SI_STATUS_ACQUIRING) {
        Log(2, "Status Acquiring: " + value);
    } else {
        Log(2, "Status Pause: " + value);
    }
    // The worker sends it; a full queue makes an older event give way, never a failed send.
    if (!events_.Push(status)) return;  // the worker has been woken already
    try {
        // Not taken at once: a wake-up is waiting already.
        (void)eventDoorbell_->send(zmq::message_t(), zmq::send_flags::dontwait);
    } catch (const zmq::error_t& e) {
        if (e.num() != ETERM) throw;  // shutting down: nobody to tell
    }
}

void CommandWorker::HandleCommand(const zmq::message_t& frame,
                                  const std::vector<CommandEntry>& table) {
    // Bad parameters and failed acquisition calls alike: the peer hears "Fail"
    // and the loop keeps serving.
    if (!RunLogged([&] { RunCommand(frame, table); })) Reply("Fail");
}

void CommandWorker::RunCommand(const zmq::message_t& frame,
                               const std::vector<CommandEntry>& table) {
    // The length is checked on the raw bytes before any copy or split; a frame of 151 bytes or
    // more gets "Fail" here and returns normally, so it is answered once.
    if (frame.size() > kMaxCommandLength) {
        Log(0, "Command is too long!");
        Reply("Fail");
        return;
    }
    const std::string text = frame.to_string();
    Log(0, "Message: " + text);
    const std::vector<std::string> tokens = SplitCommand(text);
    // Only an empty frame yields no tokens, since SplitCommand gives none for an empty text; the
    // throw becomes "Fail" in HandleCommand.
    if (tokens.empty()) {
        Log(0, "The Parameter list is empty.");
        throw std::invalid_argument("The parameter list is empty.");
    }
    // Names are compared exactly: case counts and nothing is trimmed, so " Start" matches no
    // entry.
    const auto entry = std::find_if(table.begin(), table.end(),
                                    [&](const CommandEntry& e) { return e.name == tokens[0]; });
    // An unknown command gets no reply at all.
    if (entry == table.end()) return;
    // Parameters are logged before the count is checked: "SetUp,1,64,64" logs command,
    // hardwareSync, sizeX and sizeY, then fails the check for six tokens.
    const std::size_t named = std::min(entry->parameterNames.size(), tokens.size());
    for (std::size_t i = 0; i < named; ++i)
        Log(0, "Received " + entry->parameterNames[i] + ": " + tokens[i]);
    if (tokens.size() != static_cast<std::size_t>(entry->tokenCount))
        throw std::invalid_argument("The parameter list is wrong.");
    entry->handler(*this, tokens);
}

void CommandWorker::ReceiveMessages(const std::vector<CommandEntry>& table) {
    // A bounded turn, so that status events are forwarded while a peer keeps
    // the command socket busy.
    for (int n = 0; n < kMessagesPerTurn; ++n) {
        zmq::message_t sender;
        // The first frame is the sender's id; when nothing is waiting, the turn ends without
        // blocking.
        if (!commandSocket_.recv(sender, zmq::recv_flags::dontwait)) return;
        // Frames from any other sender are still read to the end of their message, so the next
        // receive starts at a fresh id, but none of them is run or answered.
        const bool fromReplyPeer = sender.to_string_view() == replyPeerId_;
        bool more = sender.more();
        // Every further frame is one command: a message [id, "GetStatus", "Abort"] runs both and
        // sends two replies. Each receive blocks at most for the receive time-out.
        while (more) {
            zmq::message_t frame;
            // The rest of a message is there as soon as its first frame is.
            if (!commandSocket_.recv(frame, zmq::recv_flags::none)) return;
            more = frame.more();
            if (!fromReplyPeer) continue;
            HandleCommand(frame, table);
            ForwardEvents();  // what came while the command ran
        }
    }
}

void CommandWorker::ForwardEvents() {
    // The wake-ups first, then the events: one queued after the take rings again.
    for (zmq::message_t ring; eventWakeUp_.recv(ring, zmq::recv_flags::dontwait);) {
    }
    const StatusQueue::Batch batch = events_.TakeAll();
    // The dropped count goes to the rate-limited log, named by the last status that gave way.
    if (batch.dropped > 0)
        droppedEvents_.Count("status " +
                                 std::to_string(static_cast<std::int32_t>(batch.lastDropped)),
                             Clock::now(), batch.dropped);
    for (std::size_t i = 0; i < batch.statuses.size(); ++i) {
        // && evaluates the exchange only for a stop, so other statuses leave the one-shot armed;
        // the first stop disarms it and is the only status held back.
        if (batch.statuses[i] == GATAN::SI_STATUS_STOPPED && abortAndClear_.exchange(false)) {
            Log(2, "Status Stopped not sent after AbortAndClear");
            continue;
        }
        if (SendEvent(batch.statuses[i])) continue;
        // Each would wait the whole send time-out on a path that is broken.
        if (const std::size_t rest = batch.statuses.size() - i - 1; rest > 0)
            Log(3, "Dropped " + std::to_string(rest) + " further status events after it");
        // The statuses after a failed send are not sent; only their number is logged.
        return;
    }
}

bool CommandWorker::SendEvent(GATAN::SI_STATUSEnum status) {
    if (SendReply(commandSocket_, eventPeerId_,
                  std::to_string(static_cast<std::int32_t>(status)))) {
        Log(2, "Status sent");
        stoppedForLostEvents_ = false;
        return true;
    }
    Log(3, "Could NOT send status");
    // Nobody can be told what the acquisition does, so it is stopped.
    if (!stoppedForLostEvents_) {
        stoppedForLostEvents_ = true;
        // DeInitialize runs once per run of failed sends; its own failure is only logged, and the
        // "DeInitialize" line appears only on success.
        if (RunLogged([this] { acquisition_->DeInitialize(); })) Log(2, "DeInitialize");
    }
    return false;
}

void CommandWorker::AbortAndClear() {
    // What came before the command belongs to earlier changes.
    ForwardEvents();
    // Forwarding first keeps a stop that was queued before the command from being the one the
    // one-shot later swallows.
    bool wasRunning = false;
    // Unknown: the stop is sent; one "stopped" too many keeps no client waiting.
    (void)RunLogged([&] { wasRunning = acquisition_->GetStatus() != GATAN::SI_STATUS_STOPPED; });
    // A failure leaves the one-shot unarmed, so the stop of a successful Abort is sent.
    acquisition_->Abort();
    // Nothing is forwarded between Abort and the arming below, so a stop caused by Abort cannot be
    // sent before the one-shot is armed.
    acquisition_->DeInitialize();
    // An idle acquisition may report no stop at all: nothing to hold back.
    if (wasRunning) abortAndClear_.store(true);
}

void CommandWorker::CommandLoop() {
    const std::vector<CommandEntry> table = BuildCommandTable();
    zmq::pollitem_t items[] = {{commandSocket_.handle(), 0, ZMQ_POLLIN, 0},
                               {eventWakeUp_.handle(), 0, ZMQ_POLLIN, 0}};
    for (;;) {
        // Wakes for the report of dropped events when one is due.
        std::chrono::milliseconds timeout(-1);
        // With no report due, the poll waits without limit. Otherwise it waits until the due time,
        // rounded up to whole milliseconds and never below zero: a report due in 2.3 ms gives 3
        // ms, and one already past gives 0.
        if (const auto due = droppedEvents_.Due())
            timeout = std::max(std::chrono::milliseconds(0),
                               std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()));
        zmq::poll(items, 2, timeout);
        if (items[1].revents & ZMQ_POLLIN) ForwardEvents();
        if (items[0].revents & ZMQ_POLLIN) ReceiveMessages(table);
        droppedEvents_.Flush(Clock::now());
    }
}

void CommandWorker::StopAcquisition() noexcept {
    // Events are no longer forwarded: the sockets are going away.
    closing_.store(true);
    if (!acquisition_) return;
    // An unknown status counts as running, so a failed GetStatus still leads to an Abort attempt.
    bool running = true;
    try {
        running = acquisition_->GetStatus() != GATAN::SI_STATUS_STOPPED;
    } catch (const std::exception& e) {
        Log(4, std::string("Status unknown at shut-down: ") + e.what());
    } catch (...) {
        Log(4, "Status unknown at shut-down");
    }
    if (running) {
        Log(2, "Aborting the running acquisition");
        try {
            acquisition_->Abort();
        } catch (const std::exception& e) {
            Log(4, std::string("Abort at shut-down failed: ") + e.what());
        } catch (...) {
            Log(4, "Abort at shut-down failed");
        }
    }
    try {
        acquisition_->DeInitialize();
        Log(2, "Acquisition de-initialized");
    } catch (const std::exception& e) {
        Log(4, std::string("DeInitialize at shut-down failed: ") + e.what());
    } catch (...) {
        Log(4, "DeInitialize at shut-down failed");
    }
}

void RunWorker(zmq::context_t* context, std::string endpoint, std::string replyPeerId,
               std::string eventPeerId) {
    std::unique_ptr<CommandWorker> worker;
    try {
        worker = std::make_unique<CommandWorker>(context, std::move(endpoint),
                                                 std::move(replyPeerId), std::move(eventPeerId));
    } catch (const zmq::error_t& e) {
        // ETERM at construction means the context is already shut down, so the thread ends
        // quietly. zmq::error_t is caught before std::exception, from which it derives.
        if (e.num() == ETERM) return;
        Log(5, std::string("Zeromq error while creating : ") + e.what());
        return;
    } catch (const std::exception& e) {
        Log(4, std::string("Error creating Gatan Eels interface: ") + e.what());
        return;
    } catch (...) {
        Log(4, "Error creating Gatan Eels interface:  Unknown error occurred.");
        return;
    }
    try {
        worker->CommandLoop();
    } catch (const zmq::error_t& e) {
        if (e.num() == ETERM)
            Log(2, "Shutting down");
        else
            Log(5, std::string("Zeromq error while running : ") + e.what());
    } catch (const std::exception& e) {
        Log(4, std::string("Error while running: ") + e.what());
    } catch (...) {
        Log(4, "Error while running : Unknown error occurred.");
    }
    // However the loop ended, the hardware is not left acquiring for nobody.
    worker->StopAcquisition();
    // reset runs the destructor, which cuts the event path before releasing the acquisition and
    // then the apartment.
    worker.reset();
}

}  // namespace Norwel::Dorvane
