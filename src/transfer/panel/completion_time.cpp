#include "transfer/panel/completion_time.h"

#include <QDateTime>
#include <QJsonValue>
#include <QVariant>

#include <cmath>

namespace zoravi::transfer {

namespace {

// 10000-01-01T00:00:00Z in milliseconds: later values are junk, not times.
constexpr double timeLimit = 253402300800000.0;
// Values below this are seconds since the epoch (it is the year 5138 in seconds, 1973 in milliseconds).
constexpr double secondsLimit = 100000000000.0;

}  // namespace

QString taskPeer(const QJsonObject& task)
{
    return task.value(task.value(QLatin1String("outgoing")).toBool() ? QLatin1String("recipient")
                                                                      : QLatin1String("sender"))
        .toString();
}

qint64 completionTime(const QJsonObject& task)
{
    static const QStringList completedKeys{QStringLiteral("completed_at"), QStringLiteral("updated"),
                                           QStringLiteral("created")};
    static const QStringList otherKeys{QStringLiteral("created"), QStringLiteral("updated")};
    const bool completed = task.value(QLatin1String("state")).toString() == QLatin1String("completed");
    for (const QString& key : completed ? completedKeys : otherKeys) {
        bool ok = false;
        const double value = task.value(key).toVariant().toDouble(&ok);
        if (!ok || !std::isfinite(value) || value <= 0 || value >= timeLimit)
            continue;
        const double ms = value < secondsLimit ? value * 1000 : value;
        return static_cast<qint64>(ms + 0.5);
    }
    return 0;
}

QString completionTimeText(const QJsonObject& task)
{
    const qint64 time = completionTime(task);
    if (time == 0)
        return QStringLiteral("时间未记录");
    return QDateTime::fromMSecsSinceEpoch(time).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString relativeTimeText(const QJsonObject& task, qint64 nowMs)
{
    const qint64 time = completionTime(task);
    if (time == 0)
        return QStringLiteral("时间未记录");
    // Unsigned, so that a time in the future reads as very old and gets the absolute text.
    const quint64 age = quint64(nowMs) - quint64(time);
    if (age > 86399999)
        return completionTimeText(task);
    if (age < 60000)
        return QStringLiteral("刚刚");
    if (age < 3600000)
        return QStringLiteral("%1分钟前").arg(age / 60000);
    return QStringLiteral("%1小时前").arg(age / 3600000);
}

}  // namespace zoravi::transfer
