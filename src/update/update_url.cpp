/*
 * Checks update addresses against the service base URL and builds the manifest address from that
 * same base. The overloads without a base pass in the compiled-in one.
 */
#include "update/update_url.h"

#include "account/service_url.h"

#include <QRegularExpression>

namespace zoravi::update {
namespace {

const char* const ManifestPath = "/desktop-updates/stable-v1.json";

}  // namespace

bool isTrustedUpdateUrl(const QUrl& url)
{
    return isTrustedUpdateUrl(url, account::serviceBaseUrl());
}

bool isTrustedUpdateUrl(const QUrl& url, const QUrl& serviceBase)
{
    // The character class has no slash, so the file must sit directly in the folder:
    // "/desktop-updates/app-1.zip" matches, "/desktop-updates/a/b" does not. Matching the decoded
    // path makes an encoded slash count as a slash.
    static const QRegularExpression pathPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("/desktop-updates/[A-Za-z0-9._-]+")));
    if (!url.isValid() || !serviceBase.isValid())
        return false;
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    if (!pathPattern.match(url.path(QUrl::FullyDecoded)).hasMatch())
        return false;
    const QString host = url.host(QUrl::FullyDecoded);
    // QUrl reports port -1 when the address names none, so both the implicit and the written-out
    // 443 pass.
    if (url.scheme() == QLatin1String("https") && !host.isEmpty()
        && host == serviceBase.host(QUrl::FullyDecoded) && (url.port() == -1 || url.port() == 443))
        return true;
    // The loopback development service serves the manifest and packages itself, on whichever port it runs.
    return account::isLoopbackDevelopmentService(serviceBase) && url.scheme() == QLatin1String("http")
        && host == QLatin1String("127.0.0.1") && url.port() > 0;
}

QUrl defaultManifestUrl()
{
    return defaultManifestUrl(account::serviceBaseUrl());
}

QUrl defaultManifestUrl(const QUrl& serviceBase)
{
    QUrl url;
    if (account::isLoopbackDevelopmentService(serviceBase)) {
        url.setScheme(QStringLiteral("http"));
        url.setHost(QStringLiteral("127.0.0.1"));
        // The manifest address keeps the development service's port; the https branch sets none,
        // which isTrustedUpdateUrl sees as -1.
        url.setPort(serviceBase.port());
    } else {
        url.setScheme(QStringLiteral("https"));
        url.setHost(serviceBase.host(QUrl::FullyDecoded));
    }
    url.setPath(QLatin1String(ManifestPath));
    return url;
}

}  // namespace zoravi::update
