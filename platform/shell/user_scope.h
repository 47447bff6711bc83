#pragma once
// Names of the objects that the instances of one user share: the instance
// segment's key and the hand-off servers' names.  Windows keeps such named
// objects per session; here each name carries the user id, so that the
// instances of two users on one machine, sharing a temporary folder, never
// meet, and a segment left behind by one user's crash never blocks another.

#include <QString>
#include <sys/types.h>

namespace Norwel::Omrik::ShellLib {

// "<name>.<user id>".
QString UserScopedName(const QString& name, uid_t user);
// The same for the user this process runs as.
QString UserScopedName(const QString& name);

}  // namespace Norwel::Omrik::ShellLib
