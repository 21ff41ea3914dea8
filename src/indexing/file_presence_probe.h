// Keeps the shown page of search results honest: checks a slice of at most 500 paths on a background pool, reports
// once what it found, then re-checks every interval and reports only when paths have vanished (confirmed missing,
// never merely unreachable).
#pragma once

#include "indexing/cancel_flag.h"
#include "indexing/path_results.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

namespace zoravi {

class FilePresenceProbe : public QObject {
    Q_OBJECT

public:
    FilePresenceProbe(QObject* parent, int intervalMs);
    ~FilePresenceProbe() override;

    // Replaces the slice (all[offset, offset + min(count, 500))) and checks it at once.
    void watch(const PathResults& all, int offset, int count);
    // Ends all checking and forgets both lists; nothing is emitted.
    void cancel();
    // Starts one check of the current slice (the timer's slot).
    void verify();

    static constexpr int maxSlice = 500;

signals:
    // After the first check of a slice always; later only when paths vanished. remaining is the whole list without
    // every copy of the vanished paths.
    void checked(const zoravi::PathResults& remaining, bool changed);

private:
    QStringList watched;
    PathResults fullList;
    QTimer checkTimer;
    CancelFlag cancelFlag;
    quint64 generation = 0;
    bool firstCheck = true;
};

}  // namespace zoravi
