#include "platform/shell/user_scope.h"

#include <unistd.h>

namespace Norwel::Omrik::ShellLib {

QString UserScopedName(const QString& name, uid_t user) {
    return name + '.' + QString::number(user);
}

QString UserScopedName(const QString& name) { return UserScopedName(name, ::getuid()); }

}  // namespace Norwel::Omrik::ShellLib
