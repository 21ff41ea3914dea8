// The counts of one batch of transfer tasks, its progress percentage and the summary line the connection card and
// the details popup show for it.
#pragma once

#include <QJsonObject>
#include <QString>

namespace zoravi::transfer {

struct BatchStats {
    int total = 0;
    int completed = 0;
    int pending = 0;      // unfinished, no error, "offered": waiting for the receiver
    int awaitingPeer = 0;  // those of them this computer sent: the other computer has to accept them
    int interrupted = 0;  // unfinished with an error text
    int offline = 0;      // unfinished without an error while the other computer is offline
    int cancelled = 0;    // cancelled, declined or expired
    int active = 0;       // neither completed nor cancelled
    qint64 bytesDone = 0;   // of the tasks neither waiting for acceptance nor ended
    qint64 bytesTotal = 0;
    qint64 pendingBytes = 0;  // the sizes of the tasks waiting for acceptance
    // The error text of the first interrupted task counted (what it waits for, when it goes on by itself): why the
    // batch stopped; and that task's name.
    QString interruption;
    QString interruptedName;
    // The reason the first task that ended for one gave: why a file of the batch will not come.
    QString ending;

    // 100 only when every task completed; 0 while everything unfinished waits for acceptance; otherwise bytes done
    // of the total, at most 99.
    int percent() const;
    // The bytes the figure covers: what is under way, or, while everything unfinished waits for acceptance, those
    // waiting files alone, so that files finished earlier never make a waiting batch look nearly done.
    qint64 shownDone() const;
    qint64 shownTotal() const;
    // Tasks accepted or under way and not finished.
    int moving() const { return active - pending; }
    // Adds one task snapshot to the counts.
    void add(const QJsonObject& task);
    // Counts of several computers are summed field by field.
    BatchStats& operator+=(const BatchStats& other);
    bool operator==(const BatchStats&) const = default;
};

// "暂无传输任务", or "已完成 3 / 5 个文件 · 1 个待接受 · 1 个中断 · 2 个取消/未接收" with the zero parts left out.
QString batchSummaryText(const BatchStats& stats);

}  // namespace zoravi::transfer
