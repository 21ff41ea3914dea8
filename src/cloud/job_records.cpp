/*
 * Turns the service's job-list reply and the local submissions into one sorted list. A reply body
 * goes through replyObject and jobList to give the server records; mergeRecords keys them by id,
 * lays the local records over them and sorts the result with recordNewerFirst. The functions keep
 * no state between calls, and a missing or mistyped JSON field reads as an empty text, an empty
 * list or 0 instead of failing.
 */
#include "cloud/job_records.h"

#include <QDir>
#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>

namespace zoravi::cloud {

namespace {

QString idText(const QJsonObject& record)
{
    return record.value(QLatin1String("id")).toString();
}

double createdNumber(const QJsonObject& record)
{
    const QJsonValue created = record.value(QLatin1String("created"));
    return created.isDouble() ? created.toDouble() : 0.0;
}

}  // namespace

QString unreadableReplyText()
{
    return QStringLiteral("处理服务返回异常，请刷新原任务");
}

std::optional<QJsonObject> replyObject(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QJsonArray jobList(const QJsonObject& reply)
{
    return reply.value(QLatin1String("jobs")).toArray();
}

bool isActiveRecord(const QJsonObject& record)
{
    // A missing or non-text state reads as an empty text and so counts as active.
    const QString state = record.value(QLatin1String("state")).toString();
    return state != QLatin1String("completed") && state != QLatin1String("failed")
        && state != QLatin1String("cancelled") && state != QLatin1String("expired");
}

QString pathKey(const QString& path)
{
    // Works on the text alone: "/a//b/../c.tif" becomes "/a/c.tif", while symbolic links are not
    // resolved.
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

bool recordNewerFirst(const QJsonObject& a, const QJsonObject& b)
{
    // Two different "created" values that read as the same number (a text and a missing value) fall through to
    // the id as well, which keeps this a strict ordering that sorting can rely on.
    const double createdA = createdNumber(a);
    const double createdB = createdNumber(b);
    if (createdA != createdB)
        return createdA > createdB;
    return idText(a) > idText(b);
}

QJsonArray mergeRecords(const QJsonArray& jobs, const QList<LocalRecord>& locals)
{
    QHash<QString, QJsonObject> byId;
    for (const QJsonValue& job : jobs) {
        const QJsonObject record = job.toObject();
        byId.insert(idText(record), record);
    }
    for (const LocalRecord& local : locals) {
        // The hash also holds the locals handled so far: of two final ones with the same new id
        // the first stays, of two open ones the last wins.
        if (!local.open && byId.contains(local.jobId))
            continue;
        byId.insert(local.jobId, local.record);
    }

    // A hash gives its values in no fixed order, so the sort alone decides the order of the list.
    QList<QJsonObject> ordered = byId.values();
    std::sort(ordered.begin(), ordered.end(), recordNewerFirst);
    QJsonArray records;
    for (const QJsonObject& record : ordered)
        records.append(record);
    return records;
}

int activeRecordCount(const QJsonArray& records)
{
    return int(std::count_if(records.begin(), records.end(),
                             [](const QJsonValue& record) { return isActiveRecord(record.toObject()); }));
}

}  // namespace zoravi::cloud
