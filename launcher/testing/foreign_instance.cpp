// Another user's stand-in "instance", for the tests: run as that user, it
// makes what an instance leaves in shared folders, under the names Kestrum
// used before it kept them in a private folder (a segment and its lock under
// the user-scoped key in the temporary folder, a server socket there) and
// under today's names in the given folder, says there is an acquisition
// instance with its own server id, and writes down every connection and
// every byte sent to its sockets.  It ends when its standard input closes
// (at the latest after two minutes).
//   kestrum_foreign_instance <victim uid> <temporary folder> <folder> <journal> [hold-lock]

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSharedMemory>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/shell/instance_segment.h"
#include "platform/shell/shared_settings.h"

namespace {

constexpr std::uint64_t kForeignId = 4242424242u;
constexpr const char* kKey = "Norwel.Kestrum.Kestrum.ApplicationInstance";

Norwel::Omrik::ShellLib::SharedSettings ForeignSettings() {
    Norwel::Omrik::ShellLib::SharedSettings settings{};
    settings.AddId(kForeignId);
    settings.SetAcquisitionId(kForeignId);
    settings.acquisitionInstance = 1;
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <victim uid> <tmp> <folder> <journal> [hold-lock]\n",
                     argv[0]);
        return 2;
    }
    const QString victim = argv[1];
    const QString tmp = argv[2];
    const QString folder = argv[3];
    const bool holdLock = argc > 5 && std::strcmp(argv[5], "hold-lock") == 0;
    qputenv("TMPDIR", tmp.toUtf8());
    QCoreApplication application(argc, argv);
    QFile journal(argv[4]);
    if (!journal.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        return 2;
    }
    const auto note = [&](const QByteArray& text) { journal.write(text); };
    const Norwel::Omrik::ShellLib::SharedSettings settings = ForeignSettings();

    // The old names: a System V segment under the victim's user-scoped key.
    QSharedMemory old(QString(kKey) + '.' + victim);
    if (!old.create(sizeof settings) && !old.attach()) {
        note("old segment: " + old.errorString().toUtf8() + '\n');
    } else {
        old.lock();
        std::memcpy(old.data(), &settings, sizeof settings);
        if (!holdLock) {
            old.unlock();
        }
    }

    // Today's names in the folder given.
    QDir().mkpath(folder);
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    Norwel::Omrik::ShellLib::InstanceSegment record(folder, kKey);
    // Held until the end when asked: a process that hangs with the lock.
    std::unique_ptr<Norwel::Omrik::ShellLib::InstanceSegment::Locked> heldRecord;
    try {
        record.Attach(true);
        auto locked = record.Lock();
        std::memcpy(record.Data(), &settings, sizeof settings);
        if (holdLock) {
            heldRecord = std::make_unique<Norwel::Omrik::ShellLib::InstanceSegment::Locked>(
                std::move(locked));
        }
    } catch (const std::exception& e) {
        note(QByteArray("record: ") + e.what() + '\n');
    }

    std::vector<std::unique_ptr<QLocalServer>> servers;
    for (const QString& name :
         {QString("%1/Norwel.Omrik.ShellLib.Server.%2.%3").arg(tmp, victim).arg(kForeignId),
          QString("%1/Norwel.Omrik.ShellLib.Server.%2").arg(folder).arg(kForeignId)}) {
        auto server = std::make_unique<QLocalServer>();
        server->setSocketOptions(QLocalServer::WorldAccessOption);
        if (!server->listen(name)) {
            note("listen " + name.toUtf8() + ": " + server->errorString().toUtf8() + '\n');
            continue;
        }
        QLocalServer* listening = server.get();
        QObject::connect(listening, &QLocalServer::newConnection, [&, listening] {
            while (QLocalSocket* socket = listening->nextPendingConnection()) {
                note("connection\n");
                QObject::connect(socket, &QLocalSocket::readyRead, [&, socket] {
                    note("received: " + socket->readAll() + '\n');
                    socket->write("\x06", 1);
                    socket->flush();
                });
            }
        });
        servers.push_back(std::move(server));
    }
    note("ready\n");

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) {
            QCoreApplication::quit();
        }
    });
    QTimer::singleShot(120000, &application, &QCoreApplication::quit);
    const int result = QCoreApplication::exec();
    old.detach();
    return result;
}
