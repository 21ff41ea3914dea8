// When a transfer task was completed (or, while it is not, created) and how that moment reads for the user; shared
// by the details popup's viewed state and the conversation rows.
#pragma once

#include <QJsonObject>
#include <QString>

namespace zoravi::transfer {

// The other computer of a task: "recipient" of an outgoing task, else "sender"; empty when missing.
QString taskPeer(const QJsonObject& task);
// Milliseconds since the epoch; seconds are recognised and scaled. 0 when no usable time is recorded.
qint64 completionTime(const QJsonObject& task);
// Local "yyyy-MM-dd HH:mm:ss", or "时间未记录".
QString completionTimeText(const QJsonObject& task);
// "刚刚", "5分钟前", "3小时前" within a day, else (and for future times) the absolute text.
QString relativeTimeText(const QJsonObject& task, qint64 nowMs);

}  // namespace zoravi::transfer
