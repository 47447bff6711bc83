#include "launcher/product_settings.h"

namespace Norwel::Kestrum::Product {

QString FullVersion()
{
    return QStringLiteral(KESTRUM_VERSION "-" KESTRUM_BUILD_ID);
}

QString BuildDate()
{
    return QStringLiteral(KESTRUM_BUILD_DATE);
}

}  // namespace Norwel::Kestrum::Product
