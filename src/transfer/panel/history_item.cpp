#include "transfer/panel/history_item.h"

#include <QJsonObject>

namespace zoravi::transfer {

bool HistoryItem::operator<(const QTreeWidgetItem& other) const
{
    const QVariant batchTime = data(0, BatchTimeRole);
    const QVariant otherBatchTime = other.data(0, BatchTimeRole);
    if (batchTime != otherBatchTime)
        return batchTime.toLongLong() < otherBatchTime.toLongLong();
    const QString key = data(0, BatchKeyRole).toString();
    const QString otherKey = other.data(0, BatchKeyRole).toString();
    if (key != otherKey)
        return key < otherKey;
    const qint64 time = data(0, TaskTimeRole).toLongLong();
    const qint64 otherTime = other.data(0, TaskTimeRole).toLongLong();
    if (time != otherTime)
        return time < otherTime;
    // Files offered together share their time: they stand by name (the list is shown in descending order, so the
    // earlier name counts as the greater), then by id, the same on every pass.
    const QString name = data(0, TaskRowRole).toJsonObject().value(QLatin1String("name")).toString();
    const QString otherName = other.data(0, TaskRowRole).toJsonObject().value(QLatin1String("name")).toString();
    if (const int order = QString::compare(name, otherName, Qt::CaseInsensitive); order != 0)
        return order > 0;
    if (const int order = QString::compare(name, otherName, Qt::CaseSensitive); order != 0)
        return order > 0;
    return data(0, TaskIdRole).toString() > other.data(0, TaskIdRole).toString();
}

}  // namespace zoravi::transfer
