/*
 * Builds the argument list for one curl run, allowing a single protocol chosen from the service
 * setting and the scheme of the URL.
 */
#include "update/download_command.h"

#include "account/service_url.h"

namespace zoravi::update {

QStringList curlArguments(const QUrl& url, qint64 bytes, const QString& output)
{
    // Both conditions must hold: an http URL outside the loopback development service still gets
    // "=https", so curl refuses it instead of fetching over plain http.
    const bool loopbackHttp = account::isLoopbackDevelopmentService() && url.scheme() == QLatin1String("http");
    return { QStringLiteral("-q"),
             QStringLiteral("--fail"),
             QStringLiteral("--silent"),
             QStringLiteral("--show-error"),
             QStringLiteral("--proto"),
             loopbackHttp ? QStringLiteral("=http") : QStringLiteral("=https"),
             QStringLiteral("--max-redirs"),
             QStringLiteral("0"),
             QStringLiteral("--connect-timeout"),
             QStringLiteral("15"),
             QStringLiteral("--max-time"),
             QStringLiteral("900"),
             QStringLiteral("--max-filesize"),
             QString::number(bytes),
             QStringLiteral("--output"),
             output,
             QStringLiteral("--url"),
             QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded)) };
}

}  // namespace zoravi::update
