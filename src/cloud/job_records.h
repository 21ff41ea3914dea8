// The cloud job list as the user sees it: the service's job records and the records of local submissions merged
// into one list, newest first, plus the tests on record states and the comparison key of local image paths.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace zoravi::cloud {

// The one text for a successful reply that is not a JSON object.
QString unreadableReplyText();

// A successful reply body of the cloud API: the JSON object, or nothing for anything else (empty, array, garbage).
std::optional<QJsonObject> replyObject(const QByteArray& body);

// The "jobs" array of a job-list reply; an absent or non-array value gives an empty list.
QJsonArray jobList(const QJsonObject& reply);

// False for the final states "completed", "failed", "cancelled" and "expired"; every other value is active.
bool isActiveRecord(const QJsonObject& record);

// The comparison key of a local path. Linux paths are case-sensitive and "\" is a name character, so the key is
// the cleaned path, compared exactly.
QString pathKey(const QString& path);

// The list order: larger "created" first (non-numbers read as 0), then the greater "id" text.
bool recordNewerFirst(const QJsonObject& a, const QJsonObject& b);

// One local submission as the merge sees it.
struct LocalRecord {
    QString jobId;
    bool open = true;  // an open submission always shows its local record
    QJsonObject record;
};

// Server jobs (a later duplicate id replaces an earlier one) and local records (an open one replaces the server
// record of its id; a final one gives way to any record already held) in list order.
QJsonArray mergeRecords(const QJsonArray& jobs, const QList<LocalRecord>& locals);

// How many records are active; the submission limits count these.
int activeRecordCount(const QJsonArray& records);

}  // namespace zoravi::cloud
