#include "platform/shell/data_exchanger.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <atomic>
#include <future>
#include <thread>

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
        qputenv("XDG_RUNTIME_DIR", folder.path().toUtf8());
        Norwel::Omrik::ShellLib::Testing::EnsureCoreApplication();
    }

    // Runs the client side on a thread of its own while this thread serves,
    // until it ends (bounded).
    template <class Body>
    auto WhileServing(Body body) {
        auto result = std::async(std::launch::async, body);
        QElapsedTimer timer;
        timer.start();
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
    EXPECT_FALSE(client.SendData({"a"}));  // no id
    client.SetServerId(12345);
    QElapsedTimer timer;
    timer.start();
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
    QByteArray tooMany = EncodeFileNames({});
    tooMany[9] = '\x7f';  // count 0x7f000000
    QByteArray longName = EncodeFileNames({"x"});
    longName[13] = '\x10';  // length 0x10000001
    const Case cases[] = {{"WrongMagic", QByteArray("HELLO WORLD, THIS IS NOT IT")},
                          {"TooManyNames", tooMany},
                          {"NameTooLong", longName}};
    for (const Case& c : cases) {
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
    EXPECT_FALSE(server.CheckListening());
    ASSERT_TRUE(QFile::remove(Server::ServerName(before)));
    EXPECT_TRUE(server.CheckListening());
    ASSERT_EQ(1u, replaced.size());
    EXPECT_EQ(before, replaced[0].first);
    EXPECT_EQ(server.GetId(), replaced[0].second);
    EXPECT_NE(before, server.GetId());
    const std::uint64_t id = server.GetId();
    EXPECT_TRUE(WhileServing([&] { return Client::IsServerAnswering(id, 1000); }));
}

}  // namespace
