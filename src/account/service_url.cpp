/*
 * Checks base URLs against the address built into the program. The shorter overloads supply that
 * address, while the longer ones take it as a parameter, so the rule can be applied to another
 * address too.
 */
#include "account/service_url.h"

namespace zoravi::account {

QString serviceBaseUrlText()
{
    return QStringLiteral(ZORAVI_SERVICE_URL);
}

QUrl serviceBaseUrl()
{
    return QUrl(serviceBaseUrlText(), QUrl::StrictMode);
}

bool isLocalOrServiceUrl(const QUrl& baseUrl, const QUrl& compiledIn)
{
    if (!baseUrl.isValid())
        return false;
    // The host is compared as text without a name lookup, so localhost does not match this clause.
    if (baseUrl.scheme() == QLatin1String("http") && baseUrl.host(QUrl::FullyDecoded) == QLatin1String("127.0.0.1"))
        return true;
    return compiledIn.isValid() && baseUrl == compiledIn;
}

bool isLocalOrServiceUrl(const QUrl& baseUrl)
{
    return isLocalOrServiceUrl(baseUrl, serviceBaseUrl());
}

bool isAllowedBaseUrl(const QUrl& baseUrl, const QUrl& compiledIn)
{
    return isLocalOrServiceUrl(baseUrl, compiledIn) && baseUrl.userInfo().isEmpty() && !baseUrl.hasQuery()
        && !baseUrl.hasFragment();
}

bool isAllowedBaseUrl(const QUrl& baseUrl)
{
    return isAllowedBaseUrl(baseUrl, serviceBaseUrl());
}

bool isLoopbackDevelopmentService(const QUrl& compiledIn)
{
    // port() is -1 when the URL names none, so the port must be written out even if it is 80.
    return compiledIn.isValid() && compiledIn.scheme() == QLatin1String("http")
        && compiledIn.host(QUrl::FullyDecoded) == QLatin1String("127.0.0.1") && compiledIn.port() > 0
        && compiledIn.userInfo().isEmpty() && !compiledIn.hasQuery() && !compiledIn.hasFragment();
}

bool isLoopbackDevelopmentService()
{
    return isLoopbackDevelopmentService(serviceBaseUrl());
}

}  // namespace zoravi::account
