/*
 * Reads the bool setting from the application's QSettings; it is false when unset.
 */
#include "platform/shell/network_utils.h"

#include <QSettings>

namespace Norwel::Omrik::ShellLib::NetworkUtils {

bool IsCompanyNetwork() { return QSettings().value("Network/CompanyNetwork", false).toBool(); }

}  // namespace Norwel::Omrik::ShellLib::NetworkUtils
