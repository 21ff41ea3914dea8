#include "transfer/panel/history_item.h"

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
    return data(0, TaskTimeRole).toLongLong() < other.data(0, TaskTimeRole).toLongLong();
}

}  // namespace zoravi::transfer
