/*
 * Hands file names from one instance to another over a local socket. The Server listens under a
 * random nonzero id inside the rendezvous folder and lets only peers that run as the same user
 * through. It gives each of them a Connection, which feeds incoming bytes to a FrameDecoder until
 * one frame is complete, writes a one-byte answer, and emits fileNames_ for accepted file names. A
 * timer listens again under a new id when the socket file disappears and reports the change
 * through idReplaced_. The Client connects by id, checks the server's user the same way, sends one
 * frame and reads the answer, waiting in short steps so that its stop function can end any wait.
 */
#include "platform/shell/data_exchanger.h"

#include <unistd.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>
#include <stdexcept>

#include "platform/omrik_common/logging.h"
#include "platform/shell/frame_decoder.h"
#include "platform/shell/user_scope.h"

namespace Norwel::Omrik::ShellLib {
namespace {

// These are the two answer bytes the server writes after a complete frame; any other byte, or
// none, reads as Answer::None on the client.
constexpr char kTaken = 0x06;
constexpr char kNotNow = 0x15;

void Log(int severity, const QString& text) {
    Logger::Logging::Write("", severity, text.toStdString());
}

// Empty when the process at the other end runs as this user, else why not.
QString OtherUser(const QLocalSocket& socket) {
    uid_t user = 0;
    // A peer whose user cannot be looked up is refused as well, with its own reason.
    if (!PeerUser(static_cast<int>(socket.socketDescriptor()), &user)) {
        return "its user cannot be told";
    }
    if (user != ::getuid()) {
        return QString("it runs as uid %1, not as this user (uid %2)").arg(user).arg(::getuid());
    }
    return {};
}

// Waits for the socket in short steps, so that a stop ends the wait soon;
// false when the bound passed or the stop came first.
bool WaitInSteps(const std::function<bool(int)>& step, int timeoutMilliseconds,
                 const std::function<bool()>& stop) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (stop && stop()) {
            return false;
        }
        // Each step waits at most the time left or kStopCheckMilliseconds, whichever is smaller:
        // with a 1000 ms bound and 900 ms already passed, the step waits at most 100 ms, and stop
        // is polled again before every step.
        const int left = timeoutMilliseconds - static_cast<int>(timer.elapsed());
        if (left <= 0) {
            return false;
        }
        if (step(std::min(left, Client::kStopCheckMilliseconds))) {
            return true;
        }
    }
}

// Connected to the server of the id, and it runs as this user.
bool ConnectToServer(QLocalSocket& socket, std::uint64_t id, int timeoutMilliseconds,
                     const std::function<bool()>& stop) {
    // Listen never picks id 0, so id 0 stands for no server and fails at once without touching the
    // socket.
    if (id == 0) {
        return false;
    }
    const QString name = Server::ServerName(id);
    socket.connectToServer(name);
    const bool connected = WaitInSteps(
        [&](int step) {
            // An unconnected state also ends the wait early, for example when the connection is
            // refused; the state check below then tells the two cases apart.
            return socket.waitForConnected(step) ||
                   socket.state() == QLocalSocket::UnconnectedState;
        },
        timeoutMilliseconds, stop);
    if (!connected || socket.state() != QLocalSocket::ConnectedState) {
        return false;
    }
    const QString other = OtherUser(socket);
    // The socket is aborted before any byte is written, so nothing reaches a server that runs as
    // another user.
    if (!other.isEmpty()) {
        Log(4, QString("Instance client: nothing sent to the server %1: %2").arg(name, other));
        socket.abort();
        return false;
    }
    return true;
}

QByteArray Frame(std::uint8_t kind, const QStringList& names) {
    std::vector<std::string> utf8;
    for (const QString& name : names) {
        utf8.push_back(name.toStdString());
    }
    const std::string frame = FrameDecoder::Encode(kind, utf8);
    return QByteArray(frame.data(), static_cast<int>(frame.size()));
}

// Reads one frame from a connection as its bytes arrive.
class Connection : public QObject {
public:
    Connection(QLocalSocket* socket, Server* server,
               fastsignals::signal<void(const QStringList&)>& fileNames)
        : QObject(server), socket_(socket), server_(server), fileNames_(fileNames),
          decoder_(Server::kMaxNames, Server::kMaxNameBytes) {
        // The socket becomes a child of this object, so deleting the Connection deletes the
        // socket; the Connection itself is a child of the server and deletes itself on disconnect,
        // refusal or finish.
        socket_->setParent(this);
        socket_->setReadBufferSize(64 * 1024);
        idle_.setSingleShot(true);
        idle_.setInterval(Server::kIdleMilliseconds);
        // The single-shot timer is restarted by every read, so it fires only after
        // kIdleMilliseconds without new bytes.
        QObject::connect(&idle_, &QTimer::timeout, this,
                         [this] { Refuse("the client went silent"); });
        QObject::connect(socket_, &QLocalSocket::readyRead, this, [this] { OnReadyRead(); });
        QObject::connect(socket_, &QLocalSocket::disconnected, this, [this] { deleteLater(); });
        idle_.start();
        // Reads bytes that arrived before readyRead was connected.
        OnReadyRead();
    }

private:
    void Refuse(const char* why) {
        // done_ makes Refuse and Finish act once, so a timeout or read that comes after the answer
        // is ignored.
        if (done_) {
            return;
        }
        done_ = true;
        Log(3, QString("Instance server: refused a client: ") + why);
        socket_->abort();
        deleteLater();
    }

    void OnReadyRead() {
        if (done_) {
            return;
        }
        idle_.start();
        const QByteArray bytes = socket_->readAll();
        switch (decoder_.Feed(
            std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
        case FrameDecoder::State::NeedMore:
            return;
        case FrameDecoder::State::Refused:
            return Refuse(decoder_.GetRefusal());
        case FrameDecoder::State::Complete:
            return Finish();
        }
    }

    void Finish() {
        done_ = true;
        idle_.stop();
        // Names that cannot be shown now are not taken: the client waits and
        // asks again, or opens them itself.
        const bool accepting = server_->IsAccepting();
        // The answer depends only on whether the server accepts at this moment, the same for pings
        // and file names.
        const char answer = accepting ? kTaken : kNotNow;
        // A client that gave up waiting has closed its end, and the write
        // fails: it opens the names itself, so they are not delivered twice.
        const bool answered = socket_->write(&answer, 1) == 1 && socket_->flush();
        socket_->disconnectFromServer();
        // Names are emitted only in the last branch, when the answer was written and accepted and
        // the frame is of the file-names kind; an answered ping does nothing more.
        if (answered && !accepting) {
            if (decoder_.GetKind() == FrameDecoder::kKindFileNames) {
                Log(1, "Instance server: file names answered \"not now\": this instance cannot "
                       "show them yet or any more");
            }
        } else if (!answered && decoder_.GetKind() == FrameDecoder::kKindPing) {
            // The probe's ordinary end: it asks only whether the server accepts.
            Log(1, "Instance server: a ping ended before its answer");
        } else if (!answered) {
            Log(3, "Instance server: the client left before it was answered");
        } else if (decoder_.GetKind() == FrameDecoder::kKindFileNames) {
            QStringList names;
            for (const std::string& name : decoder_.GetNames()) {
                names << QString::fromStdString(name);
            }
            fileNames_(names);
        }
        deleteLater();
    }

    QLocalSocket* socket_;
    Server* server_;
    fastsignals::signal<void(const QStringList&)>& fileNames_;
    FrameDecoder decoder_;
    QTimer idle_;
    bool done_ = false;
};

}  // namespace

QByteArray EncodeFileNames(const QStringList& fileNames) {
    return Frame(FrameDecoder::kKindFileNames, fileNames);
}

QString Server::ServerName(std::uint64_t id) {
    // For id 42 the name is the rendezvous folder followed by /Norwel.Omrik.ShellLib.Server.42.
    return RendezvousFolder() + "/Norwel.Omrik.ShellLib.Server." + QString::number(id);
}

Server::Server(QObject* parent) : QObject(parent) {
    // Listen throws when no attempt succeeds, and that exception leaves the constructor.
    Listen();
    checkTimer_ = new QTimer(this);
    checkTimer_->setInterval(kCheckMilliseconds);
    QObject::connect(checkTimer_, &QTimer::timeout, this, [this] {
        // Not thrown into the event loop: the instance goes on without hand-offs.
        try {
            CheckListening();
        } catch (const std::exception& e) {
            Log(4, QString("Instance server: cannot listen again: ") + e.what());
        }
    });
    checkTimer_->start();
}

Server::~Server() {
    if (server_) {
        server_->close();
    }
}

void Server::Listen() {
    QString error;
    // Up to five random ids are tried; only the error of the last attempt is reported.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::uint64_t id = 0;
        // Zero is drawn again because clients treat id 0 as no server.
        while (id == 0) {
            id = QRandomGenerator::system()->generate64();
        }
        auto server = std::make_unique<QLocalServer>();
        // UserAccessOption limits the socket to this user; OnNewConnection still checks each
        // peer's uid.
        server->setSocketOptions(QLocalServer::UserAccessOption);
        server->setMaxPendingConnections(16);
        if (server->listen(ServerName(id))) {
            QObject::connect(server.get(), &QLocalServer::newConnection, this,
                             [this] { OnNewConnection(); });
            server_ = std::move(server);
            id_ = id;
            return;
        }
        error = server->errorString();
    }
    throw std::runtime_error("The instance server cannot listen: " + error.toStdString());
}

void Server::OnNewConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        const QString other = OtherUser(*socket);
        if (!other.isEmpty()) {
            Log(4, "Instance server: dropped a client unread: " + other);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The Connection is a child of this server, which owns it until it deletes itself.
        new Connection(socket, this, fileNames_);
    }
}

bool Server::CheckListening() {
    // Nothing happens while the socket file still exists; true is returned only when a new id was
    // taken.
    if (server_ && QFileInfo::exists(server_->fullServerName())) {
        return false;
    }
    const std::uint64_t oldId = id_;
    // If Listen throws here, server_ stays empty and id_ keeps the old id, so the next timer tick
    // tries again.
    if (server_) {
        server_->close();
    }
    server_.reset();
    Listen();
    Log(3, QString("Instance server: socket gone, listening again under id %1").arg(id_));
    // Listeners receive the old id and the new one.
    idReplaced_(oldId, id_);
    return true;
}

// NotNow and None both give false; only Taken counts as delivered.
bool Client::SendData(const QStringList& fileNames) { return Deliver(fileNames) == Answer::Taken; }

namespace {

// Sends the frame and reads the server's one-byte answer.
Client::Answer Exchange(QLocalSocket& socket, const QByteArray& frame, int answerMilliseconds,
                        const std::function<bool()>& stop) {
    if (socket.write(frame) != frame.size()) {
        return Client::Answer::None;
    }
    // The socket ends its wait early when the server goes: then no step succeeds.
    const auto gone = [&] { return socket.state() != QLocalSocket::ConnectedState; };
    // Each wait gets the full answerMilliseconds, and the loop gives None once the server
    // disconnects.
    while (socket.bytesToWrite() > 0) {
        if (!WaitInSteps([&](int step) { return socket.waitForBytesWritten(step) || gone(); },
                         answerMilliseconds, stop) ||
            gone()) {
            return Client::Answer::None;
        }
    }
    if (!WaitInSteps([&](int step) { return socket.waitForReadyRead(step) || gone(); },
                     answerMilliseconds, stop)) {
        return Client::Answer::None;
    }
    const QByteArray answer = socket.read(1);
    if (answer == QByteArray(&kTaken, 1)) {
        return Client::Answer::Taken;
    }
    return answer == QByteArray(&kNotNow, 1) ? Client::Answer::NotNow : Client::Answer::None;
}

}  // namespace

Client::Answer Client::Deliver(const QStringList& fileNames) {
    QLocalSocket socket;
    // Connecting uses the fixed kConnectMilliseconds and the exchange uses answerMilliseconds_;
    // both waits honour stop_.
    if (!ConnectToServer(socket, serverId_, kConnectMilliseconds, stop_)) {
        return Answer::None;
    }
    return Exchange(socket, Frame(FrameDecoder::kKindFileNames, fileNames), answerMilliseconds_,
                    stop_);
}

Client::Answer Client::AskReady(std::uint64_t id, int timeoutMilliseconds,
                                const std::function<bool()>& stop) {
    QLocalSocket socket;
    if (!ConnectToServer(socket, id, timeoutMilliseconds, stop)) {
        return Answer::None;
    }
    // The ping carries no names, so even a Taken answer makes the server emit nothing; it tells
    // only whether the server accepts now.
    return Exchange(socket, Frame(FrameDecoder::kKindPing, {}), timeoutMilliseconds, stop);
}

bool Client::IsServerAnswering(std::uint64_t id, int timeoutMilliseconds,
                               const std::function<bool()>& stop) {
    QLocalSocket socket;
    // Only the connection and the user check decide the result; the ping is written without
    // reading any answer.
    const bool connected = ConnectToServer(socket, id, timeoutMilliseconds, stop);
    if (connected) {
        socket.write(Frame(FrameDecoder::kKindPing, {}));
        socket.waitForBytesWritten(timeoutMilliseconds);
        socket.disconnectFromServer();
    }
    return connected;
}

}  // namespace Norwel::Omrik::ShellLib
