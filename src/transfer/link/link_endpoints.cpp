#include "transfer/link/link_endpoints.h"

#include <QUrl>

namespace zoravi::transfer {

QString linkServiceBaseUrl()
{
    return QStringLiteral(ZORAVI_SERVICE_URL);
}

bool isLoopbackDevelopmentBuild()
{
    const QUrl url(linkServiceBaseUrl());
    return url.scheme() == QLatin1String("http") && url.host(QUrl::FullyDecoded) == QLatin1String("127.0.0.1")
        && url.port() != -1;
}

RelayEndpoint builtInRelay()
{
    if (isLoopbackDevelopmentBuild())
        return { QStringLiteral("127.0.0.1"), 0 };
    return { QStringLiteral(ZORAVI_RELAY_ADDRESS), 443 };
}

QString uploadHostSuffix()
{
    return QStringLiteral(".up.zoravi-store.com");
}

}  // namespace zoravi::transfer
