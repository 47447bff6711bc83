#include "platform/shell/data_exchanger.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QTimer>
#include <QtEndian>
#include <stdexcept>

#include "platform/omrik_common/logging.h"

namespace Norwel::Omrik::ShellLib {
namespace {

constexpr char kMagic[4] = {'O', 'M', 'R', 'K'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint8_t kKindFileNames = 1;
constexpr std::uint8_t kKindPing = 2;
constexpr char kAnswer = 0x06;
constexpr int kHeaderBytes = 4 + 4 + 1 + 4;

void Log(int severity, const QString& text)
{
    Logger::Logging::Write("", severity, text.toStdString());
}

void AppendNumber(QByteArray& frame, std::uint32_t value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    frame.append(bytes, 4);
}

std::uint32_t ReadNumber(const char* bytes)
{
    return qFromBigEndian<std::uint32_t>(bytes);
}

QByteArray Frame(std::uint8_t kind, const QStringList& names)
{
    QByteArray frame(kMagic, 4);
    AppendNumber(frame, kVersion);
    frame.append(static_cast<char>(kind));
    AppendNumber(frame, static_cast<std::uint32_t>(names.size()));
    for (const QString& name : names) {
        const QByteArray utf8 = name.toUtf8();
        AppendNumber(frame, static_cast<std::uint32_t>(utf8.size()));
        frame.append(utf8);
    }
    return frame;
}

// Reads one frame from a connection as its bytes arrive.
class Connection : public QObject {
public:
    Connection(QLocalSocket* socket, Server* server,
               fastsignals::signal<void(const QStringList&)>& fileNames)
        : QObject(server), socket_(socket), fileNames_(fileNames)
    {
        socket_->setParent(this);
        socket_->setReadBufferSize(64 * 1024);
        idle_.setSingleShot(true);
        idle_.setInterval(Server::kIdleMilliseconds);
        QObject::connect(&idle_, &QTimer::timeout, this, [this] { Refuse("the client went silent"); });
        QObject::connect(socket_, &QLocalSocket::readyRead, this, [this] { OnReadyRead(); });
        QObject::connect(socket_, &QLocalSocket::disconnected, this, [this] { deleteLater(); });
        idle_.start();
        OnReadyRead();
    }

private:
    void Refuse(const char* why)
    {
        if (done_) {
            return;
        }
        done_ = true;
        Log(3, QString("Instance server: refused a client: ") + why);
        socket_->abort();
        deleteLater();
    }

    // Takes what is there; false when more bytes are needed.
    bool Take(int count, QByteArray& into)
    {
        if (buffer_.size() - position_ < count) {
            return false;
        }
        into = buffer_.mid(position_, count);
        position_ += count;
        return true;
    }

    void OnReadyRead()
    {
        if (done_) {
            return;
        }
        idle_.start();
        buffer_.append(socket_->readAll());
        for (;;) {
            if (!header_) {
                QByteArray header;
                if (!Take(kHeaderBytes, header)) {
                    return;
                }
                if (header.left(4) != QByteArray(kMagic, 4) ||
                    ReadNumber(header.constData() + 4) != kVersion) {
                    return Refuse("not a hand-off frame");
                }
                kind_ = static_cast<std::uint8_t>(header[8]);
                remaining_ = ReadNumber(header.constData() + 9);
                if ((kind_ != kKindFileNames && kind_ != kKindPing) || remaining_ > Server::kMaxNames) {
                    return Refuse("a frame beyond the limits");
                }
                header_ = true;
            }
            if (remaining_ == 0) {
                return Finish();
            }
            QByteArray length;
            if (buffer_.size() - position_ < 4) {
                return Compact();
            }
            const std::uint32_t bytes = ReadNumber(buffer_.constData() + position_);
            if (bytes > Server::kMaxNameBytes) {
                return Refuse("a file name beyond the limits");
            }
            if (buffer_.size() - position_ < 4 + static_cast<int>(bytes)) {
                return Compact();
            }
            Take(4, length);
            QByteArray utf8;
            Take(static_cast<int>(bytes), utf8);
            names_ << QString::fromUtf8(utf8);
            --remaining_;
        }
    }

    void Compact()
    {
        buffer_.remove(0, position_);
        position_ = 0;
    }

    void Finish()
    {
        done_ = true;
        idle_.stop();
        socket_->write(&kAnswer, 1);
        socket_->flush();
        socket_->disconnectFromServer();
        if (kind_ == kKindFileNames) {
            fileNames_(names_);
        }
        deleteLater();
    }

    QLocalSocket* socket_;
    fastsignals::signal<void(const QStringList&)>& fileNames_;
    QTimer idle_;
    QByteArray buffer_;
    int position_ = 0;
    bool header_ = false;
    bool done_ = false;
    std::uint8_t kind_ = 0;
    std::uint32_t remaining_ = 0;
    QStringList names_;
};

}  // namespace

QByteArray EncodeFileNames(const QStringList& fileNames)
{
    return Frame(kKindFileNames, fileNames);
}

QString Server::ServerName(std::uint64_t id)
{
    return "Norwel.Omrik.ShellLib.Server." + QString::number(id);
}

Server::Server(QObject* parent) : QObject(parent)
{
    Listen();
    checkTimer_ = new QTimer(this);
    checkTimer_->setInterval(kCheckMilliseconds);
    QObject::connect(checkTimer_, &QTimer::timeout, this, [this] { CheckListening(); });
    checkTimer_->start();
}

Server::~Server()
{
    if (server_) {
        server_->close();
    }
}

void Server::Listen()
{
    QString error;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::uint64_t id = 0;
        while (id == 0) {
            id = QRandomGenerator::system()->generate64();
        }
        auto server = std::make_unique<QLocalServer>();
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

void Server::OnNewConnection()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        new Connection(socket, this, fileNames_);
    }
}

bool Server::CheckListening()
{
    if (server_ && QFileInfo::exists(server_->fullServerName())) {
        return false;
    }
    const std::uint64_t oldId = id_;
    if (server_) {
        server_->close();
    }
    server_.reset();
    Listen();
    Log(3, QString("Instance server: socket gone, listening again under id %1").arg(id_));
    idReplaced_(oldId, id_);
    return true;
}

bool Client::SendData(const QStringList& fileNames)
{
    if (serverId_ == 0) {
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(Server::ServerName(serverId_));
    if (!socket.waitForConnected(kConnectMilliseconds)) {
        return false;
    }
    const QByteArray frame = Frame(kKindFileNames, fileNames);
    if (socket.write(frame) != frame.size()) {
        return false;
    }
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(kAnswerMilliseconds)) {
            return false;
        }
    }
    if (socket.waitForReadyRead(kAnswerMilliseconds)) {
        return socket.read(1) == QByteArray(&kAnswer, 1);
    }
    // Late but still connected: the server reads the frame when it gets to it.
    return socket.state() == QLocalSocket::ConnectedState;
}

bool Client::IsServerAnswering(std::uint64_t id, int timeoutMilliseconds)
{
    if (id == 0) {
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(Server::ServerName(id));
    const bool connected = socket.waitForConnected(timeoutMilliseconds);
    if (connected) {
        socket.write(Frame(kKindPing, {}));
        socket.waitForBytesWritten(timeoutMilliseconds);
        socket.disconnectFromServer();
    }
    return connected;
}

}  // namespace Norwel::Omrik::ShellLib
