// One row of a conversation list and the data it carries on column 0; rows sort by batch (newest batch first)
// and, inside a batch, by task time, then by name.
#pragma once

#include <QTreeWidgetItem>

namespace zoravi::transfer {

enum ConversationRole {
    TaskIdRole = Qt::UserRole,
    TaskRowRole,       // the task row (QJsonObject)
    TaskTimeRole,      // ms since the epoch
    ProgressTextRole,  // rate text, or the relative completion time
    BatchStartRole,    // the row begins a new batch below an earlier row
    BatchTimeRole,     // the newest task time of the row's batch; 0 without a group
    BatchKeyRole,      // the group id; empty in the transferring list
};

class HistoryItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;

    bool operator<(const QTreeWidgetItem& other) const override;
};

}  // namespace zoravi::transfer
