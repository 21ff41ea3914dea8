// The processing pass: after every heartbeat reply, what this computer does next for each task.
#include "transfer/engine/controller.h"

#include "transfer/payload/task_cleanup.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace zoravi::transfer {

bool Controller::process()
{
    int waiting = 0;
    int interrupted = 0;
    // Routing may start requests whose replies merge into the list; walk a copy.
    const QJsonArray tasks = m_taskList;
    for (const QJsonValue& value : tasks) {
        const QJsonObject task = value.toObject();
        const QString id = task.value(QLatin1String("id")).toString();
        const QString state = task.value(QLatin1String("state")).toString();
        if (!isValidId(id))
            continue;
        const bool final = isFinalState(task);
        if (isRemoved(id) && !final) {
            m_server.withdraw(id);
            repeatCancel(id);
            continue;
        }
        if (final) {
            finishTask(task);
            continue;
        }
        const bool outgoing = task.value(QLatin1String("sender")).toString() == m_deviceId;
        if (!outgoing && state == QLatin1String("offered"))
            ++waiting;
        if (!outgoing && m_receipts.contains(id) && !m_runs.contains(id)
            && !m_receipts.value(id).toObject().value(QLatin1String("cancelled")).toBool()
            && (m_errors.contains(id) || !task.value(QLatin1String("error")).toString().isEmpty()))
            ++interrupted;
        if (outgoing && !m_sources.contains(id)) {
            // Offered from here, yet no record of its source is left (deleted, emptied or unreadable records):
            // nobody can serve it any more, and waiting would hold both sides for nothing.
            endOutgoing(id, SourceEnd::Lost);
            continue;
        }
        if (outgoing && m_sources.contains(id)) {
            if (m_sources.value(id).toObject().value(QLatin1String("cancelled")).toBool()) {
                repeatCancel(id);
                continue;
            }
            const File file = sourceFile(id, task);
            // The other side reported an interruption: a source saved again since it was offered is why, and no
            // retry can cure it.
            if (!task.value(QLatin1String("error")).toString().isEmpty() && !file.unchanged()) {
                endOutgoing(id, SourceEnd::Changed);
                continue;
            }
            routeDirect(task, file);
        }
        // A cancel of this side, the user's or after a failed check, is repeated until the service confirms it,
        // whatever the task shows meanwhile.
        if (!outgoing && m_receipts.value(id).toObject().value(QLatin1String("cancelled")).toBool()) {
            repeatCancel(id);
            continue;
        }

        // A direct or object-store receive whose folder went away (or filled up) meanwhile stops now, not at the
        // save after the last byte.
        if (!outgoing && m_runs.contains(id) && m_receipts.contains(id)
            && (state == QLatin1String("accepted") || state == QLatin1String("cloud_ready"))
            && stopForReceiveFolder(task))
            continue;
        if (m_errors.contains(id) && m_runs.size() < 2 && resumeIfDue(task))
            continue;
        if (m_runs.contains(id) || m_awaitingReply.contains(id) || m_errors.contains(id) || m_runs.size() >= 2)
            continue;
        if (state == QLatin1String("relay_requested")
            && (outgoing ? m_sources.contains(id) : m_receipts.contains(id))) {
            relay(task);
            continue;
        }
        if (!outgoing) {
            if (!m_receipts.contains(id))
                continue;  // not accepted on this computer
            if (!receiptResult(id).isEmpty()) {
                // Saved here; the service has not confirmed the completion yet.
                m_awaitingReply.insert(id);
                call(QStringLiteral("complete"), QJsonObject { { QLatin1String("id"), id } },
                     [this, id](const QJsonObject&, const QString&) { m_awaitingReply.remove(id); });
            } else if (state == QLatin1String("accepted")) {
                routeIncoming(task);
            } else if (state == QLatin1String("cloud_ready")) {
                receive(task, true);
            }
            continue;
        }
        if (state == QLatin1String("cloud_requested") && m_sources.contains(id))
            upload(task);
    }

    if (waiting != m_incomingCount) {
        m_incomingCount = waiting;
        emit incoming(waiting);
    }
    if (interrupted != m_interruptedCount) {
        m_interruptedCount = interrupted;
        emit interruptedDownloads(interrupted);
    }
    return saveRecords();
}

File Controller::sourceFile(const QString& id, const QJsonObject& task) const
{
    File file = File::fromSource(m_sources.value(id).toObject());
    file.secret = File::fromJson(task).secret;
    return file;
}

void Controller::finishTask(const QJsonObject& task)
{
    const QString id = task.value(QLatin1String("id")).toString();
    m_relayEpochs.remove(id);
    m_relayAsked.remove(id);
    m_server.withdraw(id);
    if (const auto run = m_runs.constFind(id); run != m_runs.constEnd()) {
        // The run ends on its own; a later pass cleans up after it.
        if (*run)
            run.value()->store(true);
    } else {
        CleanupRequest request;
        request.userId = m_userId;
        request.task = File::fromJson(task);
        request.source = File::fromSource(m_sources.value(id).toObject());
        request.receiveFolder = m_receipts.value(id).toObject().value(QLatin1String("directory")).toString();
        request.completed = task.value(QLatin1String("state")).toString() == QLatin1String("completed");
        if (m_cleanup->enqueue(request)) {
            keepSentPath(id, request.source.path);
            m_sources.remove(id);
        }
    }
    m_errors.remove(id);
    m_phases.remove(id);
    m_resumes.remove(id);
    m_cancels.remove(id);
    m_cancelReasons.remove(id);
}

void Controller::keepSentPath(const QString& id, const QString& path)
{
    if (path.isEmpty() || m_sent.contains(id))
        return;
    if (m_sent.size() >= maxSentRecords) {
        // The oldest finish makes room.
        const auto finishedAt = [](const QJsonValue& record) {
            return record.toObject().value(QLatin1String("at")).toInteger();
        };
        m_sent.erase(std::min_element(m_sent.begin(), m_sent.end(), [&](const QJsonValue& a, const QJsonValue& b) {
            return finishedAt(a) < finishedAt(b);
        }));
    }
    m_sent.insert(id, QJsonObject { { QLatin1String("path"), path }, { QLatin1String("at"), m_serverTime } });
}

}  // namespace zoravi::transfer
