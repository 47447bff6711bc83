#pragma once
// The hand-off of file names between instances.  Each instance's Server listens
// on a local socket named after its id ("Norwel.Omrik.ShellLib.Server.<id>" in
// the user's rendezvous folder, user_scope.h).  A Client connects to the
// server of a given id and sends the file names.  Both ends check that the
// process at the other end runs as the same user (SO_PEERCRED): a client
// sends nothing to a server of another user, and a server drops a client of
// another user unread.
//
// Frame (all numbers big-endian): "OMRK", version 1 (uint32), kind (uint8:
// 1 = file names, 2 = ping), count (uint32), then count times a byte length
// (uint32) and that many bytes of UTF-8.  Once it has the whole frame the
// server answers one byte: 0x06 when it took the names (to a ping: when it
// would take them now), 0x15 when it cannot show file names now (it is still
// starting, or ending) and dropped them.  At most kMaxNames names of at most
// kMaxNameBytes bytes each; a frame beyond these, a wrong header or a client
// silent for kIdleMilliseconds ends the connection unanswered.

#include <QObject>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/fastsignals/signal.h"

class QLocalServer;
class QTimer;

namespace Norwel::Omrik::ShellLib {

class IDataExchanger {
public:
    virtual ~IDataExchanger() = default;
};

class Server : public QObject, public IDataExchanger {
public:
    static constexpr std::uint32_t kMaxNames = 4096;
    static constexpr std::uint32_t kMaxNameBytes = 32768;
    static constexpr int kIdleMilliseconds = 5000;
    // How often the server checks that its socket is still there.
    static constexpr int kCheckMilliseconds = 3000;

    // Listens under a new random id; throws std::runtime_error when it cannot.
    explicit Server(QObject* parent = nullptr);
    ~Server() override;

    std::uint64_t GetId() const { return id_; }

    // Asked for each frame: while it returns false, file names are answered
    // "not now" and dropped, and so is a ping.  Without one every frame is
    // taken.
    void SetAccepting(std::function<bool()> accepting) { accepting_ = std::move(accepting); }
    bool IsAccepting() const { return !accepting_ || accepting_(); }

    // Emitted on the thread of the server (the GUI thread) for each frame of
    // file names, after the client got its answer (not when the client left
    // before it).
    fastsignals::signal<void(const QStringList&)>& FileNamesReceived() { return fileNames_; }
    // Emitted with the old and the new id when the server had to listen anew.
    fastsignals::signal<void(const std::uint64_t&, const std::uint64_t&)>& IdReplaced() {
        return idReplaced_;
    }

    // Listens anew under a new id when the socket file went away (a cleaner of
    // the folder); true when the id changed.  Also run by a timer.
    bool CheckListening();

    // The socket's full path; throws std::runtime_error when the rendezvous
    // folder fails its check.
    static QString ServerName(std::uint64_t id);

private:
    void Listen();
    void OnNewConnection();

    std::unique_ptr<QLocalServer> server_;
    QTimer* checkTimer_ = nullptr;
    std::uint64_t id_ = 0;
    std::function<bool()> accepting_;
    fastsignals::signal<void(const QStringList&)> fileNames_;
    fastsignals::signal<void(const std::uint64_t&, const std::uint64_t&)> idReplaced_;
};

class Client : public IDataExchanger {
public:
    // What the server made of a frame.
    enum class Answer {
        Taken,   // took it
        NotNow,  // runs, but cannot show file names now (starting or ending)
        None,    // no server of this user, no answer within the bound, or the stop came first
    };

    static constexpr int kConnectMilliseconds = 1000;
    // Long enough for an instance that is busy starting up.
    static constexpr int kAnswerMilliseconds = 15000;

    explicit Client(int answerMilliseconds = kAnswerMilliseconds)
        : answerMilliseconds_(answerMilliseconds) {}

    void SetServerId(std::uint64_t id) { serverId_ = id; }
    // Asked often while waiting (at least every kStopCheckMilliseconds); a
    // wait ends, failed, as soon as it returns true.
    void SetStop(std::function<bool()> stop) { stop_ = std::move(stop); }
    static constexpr int kStopCheckMilliseconds = 50;
    std::uint64_t GetServerId() const { return serverId_; }

    // True when the server took the names: it answered the whole frame.
    // False without a server id, when no server of this user listens under
    // it, when the server gave no answer within the answer bound, or when
    // the stop came first.
    bool SendData(const QStringList& fileNames);
    // The same, with the server's answer.
    Answer Deliver(const QStringList& fileNames);

    // Whether the server of the id would take file names now (a ping).
    static Answer AskReady(std::uint64_t id, int timeoutMilliseconds,
                           const std::function<bool()>& stop = {});

    // Whether a server of this user listens under the id (a connection is
    // accepted).
    static bool IsServerAnswering(std::uint64_t id, int timeoutMilliseconds = kConnectMilliseconds,
                                  const std::function<bool()>& stop = {});

private:
    int answerMilliseconds_;
    std::uint64_t serverId_ = 0;
    std::function<bool()> stop_;
};

// The frame for these names; exposed for the tests.
QByteArray EncodeFileNames(const QStringList& fileNames);

}  // namespace Norwel::Omrik::ShellLib
