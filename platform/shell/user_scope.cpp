/*
 * Finds and checks the per-user folder where instances meet, and tells which user is at the other
 * end of a local socket. RendezvousFolder prefers an absolute XDG_RUNTIME_DIR and otherwise makes
 * a folder named after the uid in the temp path. In both cases CheckPrivateFolder throws, naming
 * the owner, unless the path is a real directory of the user with no group or other rights.
 */
#include "platform/shell/user_scope.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Norwel::Omrik::ShellLib {
namespace {

QString UserText(uid_t user) {
    QString text = QString("uid %1").arg(user);
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    // If the lookup fails, the name does not fit the 1024-byte buffer or there is no entry, the
    // text stays "uid N".
    if (::getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        text += QString(" (%1)").arg(QString::fromLocal8Bit(found->pw_name));
    }
    return text;
}

[[noreturn]] void Refuse(const QString& path, const QString& owner, const QString& cause) {
    throw std::runtime_error(QString("The instance folder %1 (owner %2) cannot be used: %3")
                                 .arg(path, owner, cause)
                                 .toStdString());
}

}  // namespace

void CheckPrivateFolder(const QString& path, uid_t user) {
    struct stat status {};
    // lstat reports a symbolic link as itself, not as its target.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        Refuse(path, "unknown", QString::fromLocal8Bit(std::strerror(errno)));
    }
    const QString owner = UserText(status.st_uid);
    if (S_ISLNK(status.st_mode)) {
        Refuse(path, owner, "it is a symbolic link, not a folder");
    }
    if (!S_ISDIR(status.st_mode)) {
        Refuse(path, owner, "it is not a folder");
    }
    if (status.st_uid != user) {
        Refuse(path, owner,
               QString("it belongs to another user than this one (%1)").arg(UserText(user)));
    }
    // 077 masks the group and other bits: mode 0750 gives 050, so it is refused and reported as
    // "0750" in four octal digits.
    if ((status.st_mode & 077) != 0) {
        Refuse(path, owner,
               QString("other users have rights on it (mode %1; 0700 is needed)")
                   .arg(status.st_mode & 07777, 4, 8, QChar('0')));
    }
}

QString RendezvousFolder() {
    const uid_t user = ::getuid();
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString folder;
    // A relative value counts as unset, as the XDG rules say.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
        folder = runtime;
    } else {
        folder = QDir(QDir::tempPath()).filePath(QString("kestrum-%1").arg(user));
        // EEXIST is accepted because an existing folder, whoever made it, is then checked by
        // CheckPrivateFolder.
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
            Refuse(folder, "none",
                   QString("it cannot be made: ") + QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
    CheckPrivateFolder(folder, user);
    return folder;
}

bool PeerUser(int socketDescriptor, uid_t* user) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // SO_PEERCRED gives the peer process's credentials on a connected Unix socket; on failure or a
    // short result, *user is left untouched.
    if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return false;
    }
    *user = credentials.uid;
    return true;
}

}  // namespace Norwel::Omrik::ShellLib
