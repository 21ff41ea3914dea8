// Interrupted tasks going on by themselves: after a failure of its own run, this computer retries the task when
// the other computer is heard from again, when the receive folder can be written again, and otherwise on a growing
// back-off while both sides are up; the task's view says what it waits for. A retry of the user starts at once and
// begins the back-off afresh.
#include "transfer/engine/controller.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <chrono>

#include <sys/statvfs.h>
#include <unistd.h>

namespace zoravi::transfer {

namespace {

const QString waitingForPeerText = QStringLiteral("等待对方上线后自动继续");
const QString waitingForFolderText = QStringLiteral("等待接收文件夹可写入后自动继续");
const QString secondsText = QStringLiteral("%1 秒后自动重试");
const QString minutesText = QStringLiteral("%1 分钟后自动重试");
const QString resumingText = QStringLiteral("连接中断，正在自动续传");

qint64 steadyMs(const std::function<qint64()>& clock)
{
    if (clock)
        return clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The folder takes files now: there and writable, or missing under a writable folder (receiving makes it), with
// room for what is still to come.
bool folderTakes(const QString& folder, qint64 needed)
{
    if (folder.isEmpty())
        return false;
    QString existing = QDir::cleanPath(folder);
    while (!QFileInfo(existing).exists()) {
        const QString parent = QFileInfo(existing).absolutePath();
        if (parent == existing)
            return false;
        existing = parent;
    }
    const QByteArray path = QFile::encodeName(existing);
    if (!QFileInfo(existing).isDir() || ::access(path.constData(), W_OK | X_OK) != 0)
        return false;
    struct statvfs space {};
    if (::statvfs(path.constData(), &space) != 0)
        return true;  // nothing known against it
    return qint64(space.f_bavail) * qint64(space.f_frsize) >= needed;
}

}  // namespace

QJsonValue Controller::peerSignature(const QJsonObject& task) const
{
    const bool outgoing = task.value(QLatin1String("sender")).toString() == m_deviceId;
    const QJsonValue peer = task.value(outgoing ? QLatin1String("recipient") : QLatin1String("sender"));
    for (const QJsonValue& value : m_deviceList) {
        const QJsonObject device = value.toObject();
        if (device.value(QLatin1String("id")) == peer)
            return device.value(QLatin1String("endpoints")).toArray();
    }
    return QJsonValue::Null;  // offline
}

bool Controller::receiveFolderTakes(const QJsonObject& task) const
{
    const QString id = task.value(QLatin1String("id")).toString();
    const QString folder = m_receipts.value(id).toObject().value(QLatin1String("directory")).toString();
    const qint64 needed = std::max<qint64>(0, task.value(QLatin1String("size")).toInteger()
                                                  - std::max<qint64>(0, m_progressBytes.value(id, 0)));
    if (m_timings.receiveFolderTakes)
        return m_timings.receiveFolderTakes(folder, needed);
    return folderTakes(folder, needed);
}

void Controller::scheduleResume(const QString& id)
{
    QJsonObject task;
    for (const QJsonValue& value : std::as_const(m_taskList)) {
        if (value.toObject().value(QLatin1String("id")).toString() == id) {
            task = value.toObject();
            break;
        }
    }
    if (task.isEmpty() || isFinalState(task))
        return;
    Resume& resume = m_resumes[id];
    // A run that brought bytes since the last failure starts the back-off afresh.
    const qint64 reached = m_progressBytes.value(id, 0);
    if (reached > resume.reached)
        resume.attempts = 0;
    resume.reached = reached;
    resume.attempts = std::min(resume.attempts + 1, 30);
    const qint64 wait = std::min<qint64>(qint64(m_timings.resumeFirstMs) << (resume.attempts - 1),
                                         m_timings.resumeMaxMs);
    resume.notBefore = steadyMs(m_timings.resumeClockMs) + wait;
    resume.peer = peerSignature(task);
    const bool incoming = task.value(QLatin1String("recipient")).toString() == m_deviceId;
    resume.folderBlocked = incoming && !receiveFolderTakes(task);
    resume.waitingFor = resumeText(id);
}

bool Controller::resumeIfDue(const QJsonObject& task)
{
    const QString id = task.value(QLatin1String("id")).toString();
    const auto entry = m_resumes.find(id);
    if (entry == m_resumes.end() || !m_errors.contains(id) || m_runs.contains(id) || m_awaitingReply.contains(id))
        return false;
    Resume& resume = *entry;
    const QJsonValue peer = peerSignature(task);
    // Heard from again: back in the list, or back with other endpoints (restarted in less than the list's span).
    const bool peerBack = !peer.isNull() && peer != resume.peer;
    resume.peer = peer;
    const bool incoming = task.value(QLatin1String("recipient")).toString() == m_deviceId;
    bool folderBack = false;
    if (incoming) {
        const bool takes = receiveFolderTakes(task);
        folderBack = resume.folderBlocked && takes;
        resume.folderBlocked = !takes;
    }
    const bool due = !peer.isNull() && !resume.folderBlocked
        && (peerBack || folderBack || steadyMs(m_timings.resumeClockMs) >= resume.notBefore);
    if (!due) {
        const QString waiting = resumeText(id);
        if (waiting != resume.waitingFor) {
            resume.waitingFor = waiting;
            emit changed();
        }
        return false;
    }
    resume.waitingFor.clear();
    retryTask(id);
    return true;
}

QString Controller::resumeText(const QString& id) const
{
    const auto resume = m_resumes.constFind(id);
    if (resume == m_resumes.cend() || !m_errors.contains(id))
        return {};
    if (resume->peer.isNull())
        return waitingForPeerText;
    if (resume->folderBlocked)
        return waitingForFolderText;
    const qint64 left = std::max<qint64>(0, resume->notBefore - steadyMs(m_timings.resumeClockMs));
    if (left >= 60000)
        return minutesText.arg((left + 59999) / 60000);
    return secondsText.arg(std::max<qint64>(1, (left + 999) / 1000));
}

bool Controller::resumeInterrupted(const QString& id)
{
    // A link that was up and dropped goes on at once while it brought something since the last drop; one that
    // brought nothing more is a failure, retried on the back-off.
    Resume& resume = m_resumes[id];
    const qint64 reached = m_progressBytes.value(id, 0);
    if (reached <= resume.interruptedAt)
        return false;
    resume.interruptedAt = reached;
    m_phases.insert(id, resumingText);
    return true;
}

}  // namespace zoravi::transfer
