// Diagnostic events of the tasks, queued per task and reported to the service in small batches.
#include "transfer/engine/controller.h"

#include "transfer/link/diagnostic_scope.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

namespace zoravi::transfer {

namespace {

// Events accepted for one task while its counter is held; the counter starts again from zero if
// its entry is dropped to make room for another task.
constexpr unsigned eventsPerTask = 96;
constexpr int countedTasks = 256;
constexpr int queuedTasks = 32;
constexpr int eventsPerReport = 16;

}  // namespace

void Controller::recordDiagnostic(const QString& id, QJsonObject event)
{
    // With no user loaded there is nobody to report for, and an id that fails the check never
    // becomes a key of the queue or the counters.
    if (m_userId == 0 || !isValidId(id))
        return;
    const auto count = m_diagnosticCounts.constFind(id);
    if (count != m_diagnosticCounts.constEnd() && *count >= eventsPerTask)
        return;
    bool known = m_sources.contains(id) || m_receipts.contains(id);
    for (qsizetype i = 0; !known && i < m_taskList.size(); ++i)
        known = m_taskList.at(i).toObject().value(QLatin1String("id")).toString() == id;
    if (!known)
        return;
    // The entry dropped is whichever the hash yields first, not the oldest, so the table stays
    // within its bound without any record of age.
    if (m_diagnosticCounts.size() >= countedTasks && !m_diagnosticCounts.contains(id))
        m_diagnosticCounts.erase(m_diagnosticCounts.begin());
    ++m_diagnosticCounts[id];
    // Engine events carry service and link texts; none of their secrets or local paths leave this computer.
    event = withoutSecrets(event);
    event.insert(QLatin1String("version"), QStringLiteral("版本1.0.5.42"));
    event.insert(QLatin1String("client_time_ms"), QDateTime::currentMSecsSinceEpoch());
    // With 32 tasks queued, a further task gets no queue until one empties, while tasks already
    // queued go on appending.
    if (m_diagnosticQueue.size() < queuedTasks || m_diagnosticQueue.contains(id))
        m_diagnosticQueue[id].append(event);
    // Starting an active QTimer would restart its wait, so a steady flow of events could postpone
    // the report.
    if (!m_diagnosticsTimer.isActive())
        m_diagnosticsTimer.start();
}

// Sends one batch of one task per call and rearms the timer while anything is left: 40 events of a
// task leave as 16, 16 and 8. Events are taken out before the request and no callback follows, so
// a failed report is not repeated.
void Controller::sendDiagnostics()
{
    if (m_diagnosticQueue.isEmpty())
        return;
    const auto entry = m_diagnosticQueue.begin();
    const QString id = entry.key();
    QJsonArray events;
    while (events.size() < eventsPerReport && !entry->isEmpty())
        events.append(entry->takeAt(0));
    if (entry->isEmpty())
        m_diagnosticQueue.erase(entry);
    call(QStringLiteral("diagnostics-report"),
         QJsonObject { { QLatin1String("id"), id }, { QLatin1String("events"), events } }, {});
    if (!m_diagnosticQueue.isEmpty())
        m_diagnosticsTimer.start();
}

}  // namespace zoravi::transfer
