/*
 * Sorts task snapshots into counts and byte sums, and derives from them one percentage and one
 * summary line. add() files each task as completed, cancelled or active, and splits the active
 * ones further; operator+= merges the results of several computers. percent() takes its bytes from
 * shownDone() and shownTotal(), which switch together between the bytes under way and those still
 * waiting for acceptance.
 */
#include "transfer/panel/batch_stats.h"

#include "transfer/panel/batch_store.h"
#include "transfer/panel/status_texts.h"

#include <algorithm>
#include <limits>

namespace zoravi::transfer {

namespace {

// Sizes come from the service: a few absurd ones must not overflow the sums.
void addBytes(qint64& sum, qint64 value)
{
    // The builtin stores the wrapped result in sum even when it overflows, so sum has to be
    // replaced here. Overflow needs both operands to have the same sign, so the sign of value
    // tells which limit was passed.
    if (__builtin_add_overflow(sum, value, &sum))
        sum = value < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
}

}  // namespace

int BatchStats::percent() const
{
    // Has to come before the next test: an empty batch has completed == total (0 == 0) and would
    // read as 100.
    if (total == 0)
        return 0;
    // Decided by counts, not bytes, so a batch of completed empty files still reaches 100.
    if (completed == total)
        return 100;
    const qint64 done = shownDone();
    const qint64 size = shownTotal();
    if (size <= 0)
        return 0;
    // Long double keeps byte counts beyond 2^53 exact enough that 99.99 % never rounds up to 100.
    const long double ratio = static_cast<long double>(done) * 100 / static_cast<long double>(size);
    // The cast cuts the fraction off: 2 of 3 bytes gives 66. With all bytes there but a task not
    // yet completed, the ratio of 100 is held at 99.
    return static_cast<int>(std::clamp<long double>(ratio, 0, 99));
}

qint64 BatchStats::shownDone() const
{
    // With a finished file of 100 bytes and an offered one of 50, active and pending are both 1,
    // so 0 of 50 is shown rather than 100 of 100. shownTotal() must test the same condition, or
    // the ratio would mix two sets of files.
    return moving() == 0 && pending > 0 ? 0 : bytesDone;
}

qint64 BatchStats::shownTotal() const
{
    return moving() == 0 && pending > 0 ? pendingBytes : bytesTotal;
}

void BatchStats::add(const QJsonObject& task)
{
    ++total;
    // A missing or unreadable size counts as 0. The lower bound also keeps the clamp below valid,
    // which needs its upper limit to be at least 0.
    const qint64 size = std::max<qint64>(task.value(QLatin1String("size")).toVariant().toLongLong(), 0);
    const QString state = task.value(QLatin1String("state")).toString();
    const bool waiting = state == QLatin1String("offered")
        && task.value(QLatin1String("error")).toString().isEmpty();
    if (waiting) {
        addBytes(pendingBytes, size);
    } else {
        addBytes(bytesTotal, size);
        addBytes(bytesDone, std::clamp<qint64>(transferredBytes(task), 0, size));
    }

    if (state == QLatin1String("completed")) {
        ++completed;
    } else if (isTaskFinished(task)) {
        // Completed tasks were taken out above, so this counts only those that finished some other
        // way.
        ++cancelled;
    } else {
        ++active;
        const QString error = task.value(QLatin1String("error")).toString();
        if (!error.isEmpty()) {
            ++interrupted;
            // What an interrupted file waits for before it goes on by itself, else why it stopped.
            if (interruption.isEmpty()) {
                // The error text is used only when "resume" is not a string.
                interruption = task.value(QLatin1String("resume")).toString(error);
                interruptedName = task.value(QLatin1String("name")).toString();
            }
            // An interrupted task is counted neither as pending nor as offline, even if its state
            // is "offered"; this matches the waiting test above.
            return;
        }
        const bool outgoing = task.value(QLatin1String("outgoing")).toBool();
        if (state == QLatin1String("offered")) {
            ++pending;
            if (outgoing)
                ++awaitingPeer;
        }
        // As the task's own status line: a download from the object store goes on without the sender.
        if (task.contains(QLatin1String("peer_online")) && !task.value(QLatin1String("peer_online")).toBool()
            && (outgoing || state != QLatin1String("cloud_ready")))
            ++offline;
    }
}

BatchStats& BatchStats::operator+=(const BatchStats& other)
{
    total += other.total;
    completed += other.completed;
    pending += other.pending;
    awaitingPeer += other.awaitingPeer;
    interrupted += other.interrupted;
    offline += other.offline;
    // The left operand's text wins, so the order of summing decides which one is shown. The name
    // is taken along with it, so both describe the same task.
    if (interruption.isEmpty()) {
        interruption = other.interruption;
        interruptedName = other.interruptedName;
    }
    if (ending.isEmpty())
        ending = other.ending;
    cancelled += other.cancelled;
    active += other.active;
    addBytes(bytesDone, other.bytesDone);
    addBytes(bytesTotal, other.bytesTotal);
    addBytes(pendingBytes, other.pendingBytes);
    return *this;
}

QString batchSummaryText(const BatchStats& stats)
{
    if (stats.total == 0)
        return QStringLiteral("暂无传输任务");
    // The second number includes cancelled tasks: 3 completed and 2 cancelled read as 3 / 5.
    QString text = QStringLiteral("已完成 %1 / %2 个文件").arg(stats.completed).arg(stats.total);
    if (stats.pending != 0)
        text += QStringLiteral(" · %1 个待接受").arg(stats.pending);
    if (stats.interrupted != 0)
        text += QStringLiteral(" · %1 个中断").arg(stats.interrupted);
    if (stats.cancelled != 0)
        text += QStringLiteral(" · %1 个取消/未接收").arg(stats.cancelled);
    return text;
}

}  // namespace zoravi::transfer
