/*
 * Resolves settings that have a fallback: a configured value or clock wins, otherwise the result
 * is worked out anew on each call.
 */
#include "service/base/service_config.h"

#include <QDateTime>
#include <QThread>

namespace zoravi::service {

QString ServiceConfig::effectivePublicUrl() const
{
    if (!publicUrl.isEmpty())
        return publicUrl;
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]").arg(address.toString())
        : address.toString();
    return QStringLiteral("http://%1:%2").arg(host).arg(port);
}

int ServiceConfig::signInThreadCount() const
{
    return signInThreads > 0 ? signInThreads : qMax(1, QThread::idealThreadCount() - 1);
}

qint64 ServiceConfig::currentTime() const
{
    return now ? now() : QDateTime::currentSecsSinceEpoch();
}

double ServiceConfig::preciseTime() const
{
    // A replaced clock counts whole seconds, so the fraction is then zero.
    return now ? double(now()) : double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

}  // namespace zoravi::service
