// Interrupted tasks going on by themselves: after a failure of its own run, this computer retries the task when
// the other computer is heard from again, when the receive folder can be written again, and otherwise on a growing
// back-off while both sides are up; the task's view says what it waits for. A retry of the user starts at once and
// begins the back-off afresh.
#include "transfer/engine/controller.h"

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
const QString waitingForOtherSideText = QStringLiteral("等待对方自动继续");
const QString waitingForFolderText = QStringLiteral("等待接收文件夹可写入后自动继续");
const QString secondsText = QStringLiteral("%1 秒后自动重试");
const QString minutesText = QStringLiteral("%1 分钟后自动重试");
const QString resumingText = QStringLiteral("连接中断，正在自动续传");
const QString folderUnusableText = QStringLiteral("接收文件夹不存在或无法写入，请检查接收文件夹");
const QString folderFullText = QStringLiteral("接收文件夹所在磁盘空间不足");

qint64 steadyMs(const std::function<qint64()>& clock)
{
    if (clock)
        return clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Why the folder takes no files now, empty when it does: it must be there and writable (a folder deleted while
// files were coming is not made again behind the user's back), with room for what is still to come.
QString folderProblem(const QString& folder, qint64 needed, const std::function<qint64(const QString&)>& freeBytes)
{
    const QFileInfo info(folder);
    const QByteArray path = QFile::encodeName(info.absoluteFilePath());
    if (folder.isEmpty() || !info.isDir() || ::access(path.constData(), W_OK | X_OK) != 0)
        return folderUnusableText;
    qint64 room = 0;
    if (freeBytes) {
        room = freeBytes(folder);
    } else {
        struct statvfs space {};
        if (::statvfs(path.constData(), &space) != 0)
            return {};  // nothing known against it
        room = qint64(space.f_bavail) * qint64(space.f_frsize);
    }
    return room >= needed ? QString() : folderFullText;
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

QString Controller::receiveFolderProblem(const QJsonObject& task) const
{
    const QString id = task.value(QLatin1String("id")).toString();
    const QString folder = m_receipts.value(id).toObject().value(QLatin1String("directory")).toString();
    const qint64 needed = std::max<qint64>(0, task.value(QLatin1String("size")).toInteger()
                                                  - std::max<qint64>(0, m_progressBytes.value(id, 0)));
    if (m_timings.receiveFolderTakes)
        return m_timings.receiveFolderTakes(folder, needed) ? QString() : folderUnusableText;
    return folderProblem(folder, needed, m_timings.freeBytes);
}

bool Controller::receiveFolderTakes(const QJsonObject& task) const
{
    return receiveFolderProblem(task).isEmpty();
}

bool Controller::stopForReceiveFolder(const QJsonObject& task)
{
    const QString problem = receiveFolderProblem(task);
    if (problem.isEmpty())
        return false;
    // Stopped at once: bytes written under a folder that is gone would only be lost at the save.
    const QString id = task.value(QLatin1String("id")).toString();
    if (const CancelFlag run = m_runs.value(id))
        run->store(true);
    reportFailure(id, problem);
    return true;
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

QString Controller::awaitedText(const QJsonObject& task, bool peerOnline) const
{
    const QString id = task.value(QLatin1String("id")).toString();
    if (const QString own = resumeText(id); !own.isEmpty())
        return own;
    // The other computer's run stopped (the service keeps its interruption on the task): it goes on from there, as
    // soon as that computer is back.
    const bool endingHere = m_sources.value(id).toObject().value(QLatin1String("cancelled")).toBool()
        || m_receipts.value(id).toObject().value(QLatin1String("cancelled")).toBool();
    if (m_errors.contains(id) || endingHere || isFinalState(task)
        || task.value(QLatin1String("error")).toString().isEmpty())
        return {};
    return peerOnline ? waitingForOtherSideText : waitingForPeerText;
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
