/*
 * Exercises the hand-off between Server and Client of data_exchanger.h over real local sockets, in
 * a folder that belongs to this test. The server lives on the test thread and only accepts, reads
 * and answers while that thread processes Qt events. Blocking client calls therefore run on a
 * second thread through WhileServing. Raw sockets and a listener that never answers play
 * misbehaving peers. Two tests fork a child that runs as another user to check the same-user rule
 * at both ends; they need root and are skipped otherwise.
 */
#include "platform/shell/data_exchanger.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "platform/linux/unique_fd.h"
#include "platform/shell/testing/core_application.h"

namespace {

using Norwel::Omrik::ShellLib::Client;
using Norwel::Omrik::ShellLib::EncodeFileNames;
using Norwel::Omrik::ShellLib::Server;

class DataExchanger : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Sockets go to a folder of this test's own (QTemporaryDir makes it 0700).
        static QTemporaryDir folder;
        // Set before any Server or Client exists in the suite, so every socket path of these tests
        // lands in this folder; the static keeps the folder alive until the process ends.
        qputenv("XDG_RUNTIME_DIR", folder.path().toUtf8());
        Norwel::Omrik::ShellLib::Testing::EnsureCoreApplication();
    }

    // Runs the client side on a thread of its own while this thread serves,
    // until it ends (bounded).
    template <class Body>
    auto WhileServing(Body body) {
        // The client call blocks in its waits, so it needs a thread of its own, while the server
        // on this thread serves only as events are processed below.
        auto result = std::async(std::launch::async, body);
        QElapsedTimer timer;
        timer.start();
        // Polls the future without blocking and processes events in slices of up to 20 ms; the 10
        // s bound keeps a hung client from hanging the test, and the expectation below then
        // records the failure.
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        EXPECT_EQ(std::future_status::ready, result.wait_for(std::chrono::milliseconds(0)));
        // Let the server deliver what it received.
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return result.get();
    }
};

TEST_F(DataExchanger, ClientHandsFileNamesToTheServerOfTheId) {
    Server server;
    std::vector<QStringList> received;
    auto connection = server.FileNamesReceived().connect(
        [&](const QStringList& names) { received.push_back(names); });
    // A space and a non-ASCII UTF-8 name check that names travel by byte length and come back as
    // the same strings.
    const QStringList names = {"/data/a.emd", "/data/b c.emd",
                               QString::fromUtf8("\xc3\xa9t\xc3\xa9.bcf")};
    const std::uint64_t id = server.GetId();
    const bool sent = WhileServing([&] {
        Client client;
        client.SetServerId(id);
        return client.SendData(names);
    });
    EXPECT_TRUE(sent);
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(names, received[0]);
}

TEST_F(DataExchanger, NoServerUnderTheIdMeansNotSent) {
    Client client;
    // The id is still 0, which counts as no server id.
    EXPECT_FALSE(client.SendData({"a"}));  // no id
    client.SetServerId(12345);
    QElapsedTimer timer;
    timer.start();
    // Nothing listens under 12345, so the connect fails at once instead of waiting out the answer
    // bound; the timing check keeps it under twice the connect bound, 2000 ms.
    EXPECT_FALSE(client.SendData({"a"}));
    EXPECT_LT(timer.elapsed(), 2 * Client::kConnectMilliseconds);
    EXPECT_FALSE(Client::IsServerAnswering(12345, 200));
}

TEST_F(DataExchanger, ServerRefusesFramesBeyondTheLimitsUnanswered) {
    Server server;
    int deliveries = 0;
    auto connection = server.FileNamesReceived().connect([&](const QStringList&) { ++deliveries; });
    const std::uint64_t id = server.GetId();
    struct Case {
        const char* name;
        QByteArray frame;
    };
    // An empty list encodes to the 13-byte header alone, with the count in bytes 9 to 12; byte 9
    // set to 0x7f makes the count far above kMaxNames (4096).
    QByteArray tooMany = EncodeFileNames({});
    tooMany[9] = '\x7f';  // count 0x7f000000
    // One name "x": its length 00 00 00 01 sits in bytes 13 to 16, and byte 13 set to 0x10 gives
    // 0x10000001, above kMaxNameBytes (32768).
    QByteArray longName = EncodeFileNames({"x"});
    longName[13] = '\x10';  // length 0x10000001
    const Case cases[] = {{"WrongMagic", QByteArray("HELLO WORLD, THIS IS NOT IT")},
                          {"TooManyNames", tooMany},
                          {"NameTooLong", longName}};
    for (const Case& c : cases) {
        // A raw socket sends the bad bytes directly; the wait for an answer ends after 1 s or when
        // the server closes, and either way an empty read means no answer byte came.
        const QByteArray answer = WhileServing([&] {
            QLocalSocket socket;
            socket.connectToServer(Server::ServerName(id));
            if (!socket.waitForConnected(1000)) {
                return QByteArray("no connection");
            }
            socket.write(c.frame);
            socket.waitForBytesWritten(1000);
            socket.waitForReadyRead(1000);
            return socket.readAll();
        });
        EXPECT_TRUE(answer.isEmpty()) << c.name;
    }
    EXPECT_EQ(0, deliveries);
}

TEST_F(DataExchanger, ServerListensAnewWhenItsSocketWentAway) {
    Server server;
    const std::uint64_t before = server.GetId();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> replaced;
    auto connection = server.IdReplaced().connect(
        [&](const std::uint64_t& a, const std::uint64_t& b) { replaced.emplace_back(a, b); });
    // The socket file is still present, so nothing changes and no signal fires.
    EXPECT_FALSE(server.CheckListening());
    ASSERT_TRUE(QFile::remove(Server::ServerName(before)));
    // With the file gone, the server listens under a fresh id and reports the old and new id once.
    EXPECT_TRUE(server.CheckListening());
    ASSERT_EQ(1u, replaced.size());
    EXPECT_EQ(before, replaced[0].first);
    EXPECT_EQ(server.GetId(), replaced[0].second);
    EXPECT_NE(before, server.GetId());
    const std::uint64_t id = server.GetId();
    // Run through WhileServing so the server can accept the connection on this thread.
    EXPECT_TRUE(WhileServing([&] { return Client::IsServerAnswering(id, 1000); }));
}

}  // namespace

namespace {

// A child process that runs as another user (uid 65534) and does one thing:
// only system calls after the fork.  The test must run as root.
class OtherUser {
public:
    // Forks at once: the parent keeps the read end of a pipe and the child gets the write end,
    // through which it reports single bytes.
    template <class Body>
    explicit OtherUser(Body body) {
        int ends[2];
        if (::pipe(ends) != 0) {
            return;
        }
        readEnd_.Reset(ends[0]);
        Norwel::Linux::UniqueFd writeEnd(ends[1]);
        child_ = ::fork();
        if (child_ == 0) {
            readEnd_.Reset();
            // Supplementary groups are dropped and the group ids set before the user ids, because
            // a process that has given up root can no longer change its groups; a failure ends the
            // child with status 3 before the body runs.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                ::_exit(3);
            }
            // _exit skips the atexit handlers and static destructors the child inherited from the
            // test process.
            body(writeEnd.Get());
            ::_exit(0);
        }
    }
    // Kills and reaps the child, which may still be blocked in accept or poll.
    ~OtherUser() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    // The next bytes the child reported (bounded wait); empty when none.
    std::string Read(int timeoutMilliseconds = 10000) {
        // A timeout of 0 makes this a non-blocking check, as the serving loop of a later test uses
        // it.
        pollfd ready{readEnd_.Get(), POLLIN, 0};
        if (::poll(&ready, 1, timeoutMilliseconds) != 1) {
            return {};
        }
        char buffer[256];
        // One read returns whatever is in the pipe, up to 256 bytes, so several reported bytes can
        // come back together.
        const ssize_t n = ::read(readEnd_.Get(), buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    Norwel::Linux::UniqueFd readEnd_;
    pid_t child_ = -1;
};

TEST_F(DataExchanger, NoNameGoesToAServerOfAnotherUser) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "a process of another user needs root";
    }
    // The other user listens where it may, and the socket is then put under a
    // server's name in this user's folder (as root could be tricked to).
    QTemporaryDir open;
    ::chmod(open.path().toUtf8().constData(), 0777);
    // The folder is opened to everyone so that the other user can bind its socket there.
    const std::string at = open.filePath("s").toStdString();
    // The child listens and reports "L". It then reports "B" for every byte any client sends and
    // answers each with 0x06, so a client that skipped the owner check would see its names taken.
    OtherUser other([&](int report) {
        const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
        if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening, 4) != 0) {
            return;
        }
        [[maybe_unused]] ssize_t n = ::write(report, "L", 1);
        for (;;) {  // reports each byte received; killed at the end
            const Norwel::Linux::UniqueFd connection(::accept(listening, nullptr, nullptr));
            char byte = 0;
            while (::read(connection.Get(), &byte, 1) == 1) {
                n = ::write(report, "B", 1);
                n = ::write(connection.Get(), "\x06", 1);
            }
        }
    });
    ASSERT_EQ("L", other.Read());
    const std::uint64_t id = 77;
    // The socket file moves into this user's folder under the name of id 77, while the listener
    // behind it still runs as the other user.
    ASSERT_EQ(0, ::rename(at.c_str(), Server::ServerName(id).toUtf8().constData()));
    Client client;
    client.SetServerId(id);
    // Both the hand-off and the plain connection check must refuse this peer by its credentials.
    EXPECT_FALSE(client.SendData({"/data/secret.emd"}));
    EXPECT_FALSE(Client::IsServerAnswering(id, 1000));
    // No byte reached the child within 500 ms, so the client wrote nothing.
    EXPECT_EQ("", other.Read(500));  // not a byte
    // The renamed socket file is no longer in the temporary folder, so it is removed by hand.
    QFile::remove(Server::ServerName(id));
}

TEST_F(DataExchanger, TheServerDropsAClientOfAnotherUserUnread) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "a process of another user needs root";
    }
    Server server;
    int deliveries = 0;
    auto connection = server.FileNamesReceived().connect([&](const QStringList&) { ++deliveries; });
    // Let the other user reach the socket, which it otherwise cannot.
    const QString name = Server::ServerName(server.GetId());
    // The other user can connect only with search permission on the folder (0711) and write
    // permission on the socket (0777); the folder goes back to 0700 once the child has reported.
    const QString folder = QFileInfo(name).absolutePath();
    ::chmod(folder.toUtf8().constData(), 0711);
    ::chmod(name.toUtf8().constData(), 0777);
    const std::string path = name.toStdString();
    const QByteArray frame = EncodeFileNames({"/data/planted.emd"});
    // The child connects and sends a whole frame. It reports "A" if a byte came back within 3 s,
    // "N" if none did, and "C" if it could not connect.
    OtherUser other([&](int report) {
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            [[maybe_unused]] const ssize_t n = ::write(report, "C", 1);
            return;
        }
        [[maybe_unused]] ssize_t n = ::write(socket, frame.constData(), frame.size());
        pollfd answer{socket, POLLIN, 0};
        char byte = 0;
        const bool answered = ::poll(&answer, 1, 3000) == 1 && ::read(socket, &byte, 1) == 1;
        n = ::write(report, answered ? "A" : "N", 1);
    });
    std::string report;
    QElapsedTimer timer;
    timer.start();
    // The server needs events processed to accept and read, so the pipe is checked without waiting
    // between slices; the 10 s bound ends the loop if the child never reports.
    while (report.empty() && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        report = other.Read(0);
    }
    ::chmod(folder.toUtf8().constData(), 0700);
    EXPECT_EQ("N", report);  // connected, never answered
    // Any emission the server still had pending gets its chance before the count is checked.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(0, deliveries);
}

}  // namespace

namespace {

// A listening socket of this user under a server's name that takes
// connections but never reads or answers them.
class SilentServer {
public:
    // Binds and listens under the server name of the id but never accepts; the kernel still queues
    // connections up to the backlog of 4, so a client's connect and write succeed and only the
    // answer never comes.
    explicit SilentServer(std::uint64_t id) : path_(Server::ServerName(id).toStdString()) {
        listening_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        listeningOk_ =
            ::bind(listening_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listening_.Get(), 4) == 0;
    }
    // Closing the socket leaves its file behind, so the file is unlinked as well.
    ~SilentServer() {
        listening_.Reset();
        ::unlink(path_.c_str());
    }
    bool Listening() const { return listeningOk_; }

private:
    std::string path_;
    Norwel::Linux::UniqueFd listening_;
    bool listeningOk_ = false;
};

TEST_F(DataExchanger, AHandOffCountsOnlyOnceTheServerAnswered) {
    SilentServer silent(88);
    ASSERT_TRUE(silent.Listening());
    // An answer bound of 300 ms keeps the test from waiting the default 15 s.
    Client client(300);
    client.SetServerId(88);
    EXPECT_FALSE(client.SendData({"/data/a.emd"}));  // connected and written, never answered
}

TEST_F(DataExchanger, NamesOfAClientThatLeftBeforeItsAnswerAreNotDelivered) {
    Server server;
    int deliveries = 0;
    auto connection = server.FileNamesReceived().connect([&](const QStringList&) { ++deliveries; });
    {
        // The whole frame, then gone before the server got to it.
        QLocalSocket socket;
        socket.connectToServer(Server::ServerName(server.GetId()));
        ASSERT_TRUE(socket.waitForConnected(1000));
        socket.write(EncodeFileNames({"/data/late.emd"}));
        ASSERT_TRUE(socket.waitForBytesWritten(1000));
        // Abort drops the connection at once; since no events ran in between, the server finds a
        // whole frame on a connection that has already closed.
        socket.abort();
    }
    // 50 slices of 10 ms give the server time to read the frame and fail to answer.
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(0, deliveries);

    // One that waits gets its names delivered.
    const std::uint64_t id = server.GetId();
    EXPECT_TRUE(WhileServing([&] {
        Client client;
        client.SetServerId(id);
        return client.SendData({"/data/waited.emd"});
    }));
    // One, not two: the aborted frame was not kept for later delivery.
    EXPECT_EQ(1, deliveries);
}

// A server that cannot show file names now says so to the names and to a
// ping, and keeps nothing; once it can, it takes them, once.
TEST_F(DataExchanger, AServerThatCannotShowNamesNowAnswersNotNowAndKeepsNothing) {
    Server server;
    std::vector<QStringList> received;
    auto connection = server.FileNamesReceived().connect(
        [&](const QStringList& names) { received.push_back(names); });
    bool accepting = false;
    // The server asks this lambda for each frame on the test thread, so flipping the local flag
    // between exchanges changes its answer.
    server.SetAccepting([&] { return accepting; });
    const std::uint64_t id = server.GetId();
    const auto exchange = [&] {
        return WhileServing([&] {
            Client client;
            client.SetServerId(id);
            // The ping goes first, then the names, both from the client thread.
            return std::pair{Client::AskReady(id, 1000), client.Deliver({"/data/a.emd"})};
        });
    };
    EXPECT_EQ(std::pair(Client::Answer::NotNow, Client::Answer::NotNow), exchange());
    EXPECT_TRUE(received.empty());

    accepting = true;
    EXPECT_EQ(std::pair(Client::Answer::Taken, Client::Answer::Taken), exchange());
    // Only the names frame reaches the signal; the ping adds nothing.
    EXPECT_EQ(std::vector<QStringList>{QStringList{"/data/a.emd"}}, received);

    // No server under the id, or one that never answers: no answer at all.
    EXPECT_EQ(Client::Answer::None, Client::AskReady(12345, 200));
    SilentServer silent(89);
    ASSERT_TRUE(silent.Listening());
    // A listener that never answers gives None once the 300 ms bound passes.
    EXPECT_EQ(Client::Answer::None, Client::AskReady(89, 300));
}

}  // namespace
