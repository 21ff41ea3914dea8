/*
 * Keeps the transfer state of the signed-in user and exchanges it with the service by heartbeat. A
 * session change leads to loadRecords, which stops the previous user's work, loads the new user's
 * records and starts the timer; refresh then sends a heartbeat, and applyHeartbeat stores the
 * reply's devices and tasks before the processing steps run. Heartbeats and progress reports go
 * through call, which ties each reply to m_generation, so stopAll voids outstanding replies by
 * raising that number. Runs and preparations on the pools are stopped through their cancel flags
 * instead.
 */
#include "transfer/engine/controller.h"

#include "account/session.h"
#include "transfer/payload/path_guard.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonValue>
#include <QSettings>
#include <QStandardPaths>
#include <QUuid>

#include <utility>

namespace zoravi::transfer {
namespace {

const char* const DeviceIdKey = "device/id";
const char* const ReceiveDirectoryKey = "receive/directory";
const char* const OnlineStatusText = "本机：%1 · %2 台其它电脑在线";
const char* const PeerProgressPhase = "直连传输中";

constexpr qint64 ProgressReportIntervalMs = 1000;

QString defaultReceiveDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + QStringLiteral("/Zoravi接收");
}

}  // namespace

// The device id must be settled before Contacts is built with it. loadRecords comes last because,
// with a user already signed in, it starts the timer and sends a heartbeat at once.
Controller::Controller(account::Session& session, QObject* parent, PeerListener mode, ControllerTimings timings)
    : QObject(parent)
    , m_session(session)
    , m_timings(timings)
    , m_server(this, mode)
    , m_transportMode(QStringLiteral("direct"))
{
    QSettings settings(settingsPath(), QSettings::IniFormat);
    m_deviceId = settings.value(QLatin1String(DeviceIdKey)).toString();
    m_machineName = QHostInfo::localHostName().left(80);
    if (!isValidId(m_deviceId)) {
        // Id128 writes the UUID as 32 hex digits without braces or hyphens. It is saved at once so
        // that the next start finds the same id and the computer does not appear as a new device.
        m_deviceId = QUuid::createUuid().toString(QUuid::Id128);
        settings.setValue(QLatin1String(DeviceIdKey), m_deviceId);
        settings.sync();
    }
    m_receiveDirectory = settings.value(QLatin1String(ReceiveDirectoryKey)).toString();
    // A hand-edited empty value would send received files into the working folder.
    if (m_receiveDirectory.isEmpty())
        m_receiveDirectory = defaultReceiveDirectory();

    m_contacts = new Contacts(m_session, m_deviceId, this, timings.pairing);
    m_cleanup = new TaskCleanup(this);
    // A new or ended pairing reaches the device list without waiting for the timer.
    connect(m_contacts, &Contacts::refreshNeeded, this, &Controller::refresh);

    m_transportPool.setMaxThreadCount(2);
    m_preparationPool.setMaxThreadCount(1);
    m_heartbeatTimer.setInterval(timings.heartbeatIntervalMs);
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &Controller::refresh);
    m_diagnosticsTimer.setSingleShot(true);
    m_diagnosticsTimer.setInterval(timings.diagnosticsDelayMs);
    connect(&m_diagnosticsTimer, &QTimer::timeout, this, &Controller::sendDiagnostics);

    // The peer server emits from its serving threads.
    connect(&m_server, &PeerServer::diagnostic, this, &Controller::recordDiagnostic, Qt::QueuedConnection);
    connect(&m_session, &account::Session::changed, this, &Controller::loadRecords);
    connect(&m_server, &PeerServer::progress, this, &Controller::reportPeerProgress, Qt::QueuedConnection);
    connect(&m_server, &PeerServer::servedForGood, this, &Controller::servedForGood, Qt::QueuedConnection);

    loadRecords();
}

// The flags are raised before the waits, so work that polls them can end early. Both waits finish
// before the members are destroyed.
Controller::~Controller()
{
    stopAll();
    m_preparationPool.waitForDone();
    m_transportPool.waitForDone();
}

// Adds the device id and action to the request. The callback is not run when nobody is signed in
// or when stopAll has run since the request, so state that waits for a reply must also be reset in
// stopAll.
void Controller::call(const QString& action, QJsonObject request, account::RpcCallback callback)
{
    if (m_userId == 0)
        return;
    request.insert(QLatin1String("device"), m_deviceId);
    request.insert(QLatin1String("action"), action);
    const quint64 generation = m_generation;
    m_session.rpc(request, this,
                  [this, generation, callback = std::move(callback)](const QJsonObject& data, const QString& error) {
                      if (generation != m_generation)
                          return;
                      // A task in the reply is merged before the callback runs, so the callback
                      // already sees the updated task list.
                      const QJsonValue task = data.value(QLatin1String("task"));
                      if (task.isObject())
                          mergeTasks(QJsonArray { task });
                      if (callback)
                          callback(data, error);
                  });
}

// Runs on every session change but acts only when the user id differs; 0 stands for signed out.
// The old user's work is stopped before the id and the records are replaced.
void Controller::loadRecords()
{
    const qint64 current = m_session.isSignedIn() ? m_session.userId() : 0;
    if (current == m_userId)
        return;
    stopAll();
    m_userId = current;
    m_sources = {};
    m_receipts = {};
    m_sent = {};
    m_removedRecords = {};
    m_transportMode = QStringLiteral("direct");
    if (current != 0) {
        loadUserRecords();
        m_heartbeatTimer.start();
        refresh();
    }
    emit changed();
}

// Clears what belongs to the current run of the session but leaves m_userId and the record objects
// such as m_sources alone; loadRecords replaces those when the user changes.
void Controller::stopAll()
{
    m_diagnosticsTimer.stop();
    m_diagnosticQueue.clear();
    m_diagnosticCounts.clear();
    ++m_generation;
    m_heartbeatTimer.stop();
    m_server.clearOffers();
    // The reply to a heartbeat under way will be dropped by the generation check and can't reset
    // this itself. Left true, it would make refresh return early from then on.
    m_heartbeatPending = false;
    // The flags are raised before the maps are cleared, as they can't be reached from here
    // afterwards.
    for (const CancelFlag& flag : std::as_const(m_runs))
        flag->store(true);
    for (const CancelFlag& flag : std::as_const(m_preparationFlags))
        flag->store(true);
    m_runs.clear();
    m_preparationFlags.clear();
    m_awaitingReply.clear();
    m_progressTimes.clear();
    m_offersInFlight.clear();
    m_acceptQueue.clear();
    m_accepting.clear();
    m_acceptPending = false;
    m_deviceList = {};
    m_taskList = {};
    m_preparations = {};
    m_errors.clear();
    m_phases.clear();
    m_progressBytes.clear();
    m_notice.clear();
    m_snapshot.clear();
    m_preparationPaths.clear();
    m_savedState = {};
    m_serverTime = 0;
    m_relayEpochs.clear();
    m_relayAsked.clear();
    m_resumes.clear();
}

// Tells the service that this computer goes offline and blocks for at most about waitMs, in a
// local event loop that keeps the reply and the timer working. The request goes straight to the
// session, not through call.
void Controller::signOff(int waitMs)
{
    if (m_userId == 0)
        return;
    stopAll();
    QEventLoop loop;
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    bool answered = false;
    QJsonObject request {
        { QLatin1String("device"), m_deviceId },
        { QLatin1String("action"), QStringLiteral("heartbeat") },
        { QLatin1String("name"), announcedMachineName(m_machineName) },
        { QLatin1String("offline"), true },
    };
    m_session.rpc(request, &loop, [&answered, &loop](const QJsonObject&, const QString&) {
        answered = true;
        loop.quit();
    });
    // A callback that ran inside rpc has already called quit, which has no effect on a loop not
    // yet started. Without this test exec would then wait for the timer.
    if (!answered)
        loop.exec();
}

// Counts unfinished, unremoved tasks for which this computer holds a record: a source for those it
// sends, a receipt for those it receives. A task listed by the service without such a record is
// not counted.
int Controller::transfersUnderWay() const
{
    int count = 0;
    for (const QJsonValue& value : m_taskList) {
        const QJsonObject task = value.toObject();
        const QString id = task.value(QLatin1String("id")).toString();
        if (isFinalState(task) || isRemoved(id))
            continue;
        const bool outgoing = task.value(QLatin1String("sender")).toString() == m_deviceId;
        if ((outgoing && m_sources.contains(id)) || (!outgoing && m_receipts.contains(id)))
            ++count;
    }
    return count;
}

// Only one heartbeat is under way at a time; calls made meanwhile are dropped, not queued. The
// snapshot from the last good reply is sent back with it.
void Controller::refresh()
{
    if (m_userId == 0 || m_heartbeatPending)
        return;
    m_heartbeatPending = true;
    const QJsonObject request {
        { QLatin1String("name"), announcedMachineName(m_machineName) },
        { QLatin1String("endpoints"), m_server.endpoints() },
        { QLatin1String("snapshot"), m_snapshot },
        { QLatin1String("relay_v1"), true },
        { QLatin1String("route_modes_v1"), true },
        { QLatin1String("connection_approval_v1"), true },
    };
    call(QStringLiteral("heartbeat"), request,
         [this](const QJsonObject& data, const QString& error) { applyHeartbeat(data, error); });
}

void Controller::applyHeartbeat(const QJsonObject& data, const QString& error)
{
    // Reset before the error check so that the next tick can try again after a failure. On an
    // error the device and task lists keep their last contents.
    m_heartbeatPending = false;
    if (!error.isEmpty()) {
        m_statusText = error;
        emit changed();
        return;
    }
    // Set before mergeTasks, which passes it on to mergeTaskRecords.
    m_serverTime = data.value(QLatin1String("server_time")).toInteger();
    m_deviceList = data.value(QLatin1String("devices")).toArray();
    for (qsizetype i = 0; i < m_deviceList.size(); ++i)
        m_deviceList.replace(i, decodeDevice(m_deviceList.at(i).toObject()));
    mergeTasks(data.value(QLatin1String("tasks")).toArray());
    m_snapshot = data.value(QLatin1String("snapshot")).toString();
    m_statusText = QString::fromUtf8(OnlineStatusText).arg(m_machineName).arg(devices().size());
    process();
    offerQueued();
    emit changed();
}

void Controller::mergeTasks(const QJsonArray& tasks)
{
    // Tasks whose interruption either side has just retried: the service dropped the task's error.
    QSet<QString> retried;
    // Compares old and new errors while m_taskList still holds the old tasks. For example, a task
    // with a local error whose service error goes from "x" to empty, in a state that is not final,
    // counts as retried. If its service error was already empty, it does not.
    if (!m_errors.isEmpty()) {
        QHash<QString, bool> interrupted;
        for (const QJsonValue& value : std::as_const(m_taskList)) {
            const QJsonObject task = value.toObject();
            const QString id = task.value(QLatin1String("id")).toString();
            if (m_errors.contains(id))
                interrupted.insert(id, !task.value(QLatin1String("error")).toString().isEmpty());
        }
        for (const QJsonValue& value : tasks) {
            const QJsonObject task = value.toObject();
            const QString id = task.value(QLatin1String("id")).toString();
            if (interrupted.value(id) && task.value(QLatin1String("error")).toString().isEmpty() && !isFinalState(task))
                retried.insert(id);
        }
    }
    for (const QString& id : std::as_const(retried)) {
        // A failure of this computer's own run goes with it; a cancel or an ending of this side stays.
        const bool ending = m_sources.value(id).toObject().value(QLatin1String("cancelled")).toBool()
            || m_receipts.value(id).toObject().value(QLatin1String("cancelled")).toBool();
        // While a run is registered for the task, its error and phase stay.
        if (!ending && !m_runs.contains(id)) {
            m_errors.remove(id);
            m_phases.remove(id);
        }
    }
    // A new relay attempt starts from scratch on both sides.
    for (const QString& id : mergeTaskRecords(m_taskList, tasks, m_serverTime, maxTasks)) {
        // An id without a run gives a null flag. A run found here is only told to stop; its entry
        // stays in m_runs.
        if (const CancelFlag flag = m_runs.value(id))
            flag->store(true);
        m_errors.remove(id);
        m_relayEpochs.remove(id);
    }
}

// Leaves out this computer and devices marked transfer_only; a device without that field is
// included. From three entries, one of them this computer and one transfer_only, a single device
// remains, which is also the number in the status text.
QJsonArray Controller::devices() const
{
    QJsonArray result;
    for (const QJsonValue& value : m_deviceList) {
        const QJsonObject device = value.toObject();
        if (device.value(QLatin1String("id")) != QJsonValue(m_deviceId)
            && !device.value(QLatin1String("transfer_only")).toBool(false))
            result.append(device);
    }
    return result;
}

void Controller::setReceiveDirectory(const QString& path)
{
    if (path.isEmpty())
        return;
    // Stored resolved: the receive writers refuse links on the way, and a linked Downloads is the user's choice.
    m_receiveDirectory = resolvedFolder(path);
    QSettings settings(settingsPath(), QSettings::IniFormat);
    settings.setValue(QLatin1String(ReceiveDirectoryKey), m_receiveDirectory);
    settings.sync();
    emit changed();
}

// Acts only if the file no longer matches its source record. An unknown or already cancelled task
// is left as it is.
void Controller::servedForGood(const QString& id)
{
    // The receiver would only see a link that broke; the sender knows why and ends the task for both.
    if (m_sources.contains(id) && !m_sources.value(id).toObject().value(QLatin1String("cancelled")).toBool()
        && !File::fromSource(m_sources.value(id).toObject()).unchanged()) {
        endOutgoing(id, SourceEnd::Changed);
        emit changed();
    }
}

void Controller::reportPeerProgress(const QString& id, qint64 bytes)
{
    // The signal is queued, so it can arrive after the records were replaced for another user;
    // without this test it would leave progress for a task that has no source here.
    if (m_sources.contains(id))
        reportProgress(id, bytes, QString::fromUtf8(PeerProgressPhase));
}

// Bytes and phase are stored on every call, but the service and the listeners hear of them only
// when more than 1000 ms have passed since the task's last report. After a report at 5000, calls
// at 5800 and 6000 only store their values and one at 6001 reports again. A task without an
// earlier report counts from 0, so with the system clock its first call goes out at once.
void Controller::reportProgress(const QString& id, qint64 bytes, const QString& phase)
{
    m_progressBytes.insert(id, bytes);
    m_phases.insert(id, phase);
    const qint64 now = m_timings.progressClockMs ? m_timings.progressClockMs() : QDateTime::currentMSecsSinceEpoch();
    if (now - m_progressTimes.value(id, 0) <= ProgressReportIntervalMs)
        return;
    m_progressTimes.insert(id, now);
    call(QStringLiteral("progress"), QJsonObject { { QLatin1String("id"), id }, { QLatin1String("bytes"), bytes } });
    emit changed();
}

}  // namespace zoravi::transfer

#include "moc_controller.cpp"
