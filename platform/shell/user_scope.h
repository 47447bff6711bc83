#pragma once
// Where the instances of one user meet: a folder that only this user can
// reach.  It holds the instance record and its lock (instance_segment.h) and
// the hand-off servers' sockets (data_exchanger.h).  It is $XDG_RUNTIME_DIR
// when that is set, else "kestrum-<user id>" in the temporary folder, made
// with mode 0700 when missing.  Before use it must be a folder (not a link)
// owned by this user with no rights for group or others; a folder that fails
// is refused, never used on a guess: another user who made it could read the
// record, hold its lock or listen under the servers' names.

#include <QString>
#include <sys/types.h>

namespace Norwel::Omrik::ShellLib {

// The folder; throws std::runtime_error naming the folder, its owner and the
// cause when it fails the check or cannot be made.
QString RendezvousFolder();

// Throws std::runtime_error as above unless the path is a folder, not a link,
// owned by the user, without group or other rights.
void CheckPrivateFolder(const QString& path, uid_t user);

// The uid of the process at the other end of a connected local socket; false
// when the system does not tell it.
bool PeerUser(int socketDescriptor, uid_t* user);

}  // namespace Norwel::Omrik::ShellLib
