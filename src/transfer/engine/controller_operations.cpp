// The task operations the user starts from the transfer views: offering a prepared source, accepting, declining,
// cancelling and retrying.
#include "transfer/engine/controller.h"

#include "transfer/engine/transfer_protocol.h"
#include "transfer/payload/safe_paths.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <chrono>

namespace zoravi::transfer {

namespace {

const QString streamRefusedText = QStringLiteral("对方版本不支持边传边校验，请更新后重试");
const QString folderRefusedText = QStringLiteral("请对方更新到支持文件夹直传的新版后重试");
const QString cancellingText = QStringLiteral("正在取消，已停止本机传输");
const QString cancelUnconfirmedText = QStringLiteral("取消尚未确认，请重试：");
const QString sourceChangedText = QStringLiteral("源文件已改变，请重新发送");
const QString sourceLostText = QStringLiteral("本机已无该文件的发送记录，请重新发送");

QJsonObject idBody(const QString& id)
{
    return QJsonObject { { QLatin1String("id"), id } };
}

// Readings are only comparable with other readings of the same clock, so they must not be stored
// or mixed with wall-clock times.
qint64 monotonicMs(const std::function<qint64()>& clock)
{
    if (clock)
        return clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Builds the offer from the stored source record and checks it against the recipient's entry in
// the device list before anything is sent. A recipient that is not listed leaves an empty object,
// whose capabilities all read false: streams and folders are then refused here, while a plain file
// is still offered.
void Controller::offerSource(const QString& id)
{
    if (isRemoved(id))
        return;
    const QJsonObject source = m_sources.value(id).toObject();
    const File file = File::fromSource(source);
    QJsonObject body = file.toJson();
    body.insert(QLatin1String("recipient"), source.value(QLatin1String("recipient")));
    body.insert(QLatin1String("transport_mode"),
                source.value(QLatin1String("transport_mode")).toString(QStringLiteral("auto")));

    QJsonObject recipient;
    for (const QJsonValue& device : std::as_const(m_deviceList)) {
        if (device.toObject().value(QLatin1String("id")) == source.value(QLatin1String("recipient")))
            recipient = device.toObject();  // the last match decides
    }
    QString refusal;
    if (isStream(file) && !recipient.value(QLatin1String("file_stream")).toBool()) {
        refusal = streamRefusedText;
    } else if (isFolder(file)) {
        // The two folder formats are separate capabilities: a name ending in the folder2 suffix
        // needs "folder_stream2", and having "folder_stream" alone does not satisfy it.
        const bool takes = file.name.endsWith(folder2SourceSuffix)
                               ? recipient.value(QLatin1String("folder_stream2")).toBool()
                               : recipient.value(QLatin1String("folder_stream")).toBool();
        if (!takes)
            refusal = folderRefusedText;
    }
    if (!refusal.isEmpty()) {
        // The stored error also keeps offerQueued from picking this source again; retryTask clears
        // it and so allows another attempt.
        m_errors.insert(id, refusal);
        emit changed();
        return;
    }

    m_awaitingReply.insert(id);
    // Two sets with different uses: m_awaitingReply blocks a second request for this id, while
    // m_offersInFlight holds offers alone, so that offerQueued can limit them.
    m_offersInFlight.insert(id);
    call(QStringLiteral("offer"), body,
         [this, id](const QJsonObject& data, const QString& error) { offerAnswered(id, data, error); });
}

// Takes the id out of both waiting sets first, since each later path, including a failure, must
// leave the task open to a retry. A successful offer is then either cancelled, if the user asked
// for that meanwhile, or routed, after which the freed place goes to the next queued source.
void Controller::offerAnswered(const QString& id, const QJsonObject& data, const QString& error)
{
    m_awaitingReply.remove(id);
    m_offersInFlight.remove(id);
    if (!error.isEmpty()) {
        m_errors.insert(id, error);
        m_statusText = error;
        emit changed();
        return;
    }
    const QJsonObject task = data.value(QLatin1String("task")).toObject();
    if (!confirmTransport(id, task))
        return;
    recordDiagnostic(id, QJsonObject { { QLatin1String("stage"), QStringLiteral("offer") } });
    // While the offer was unanswered, cancel() could only mark the record. The service knows the
    // task now, so the cancel can be sent, and the payload is not routed.
    if (m_sources.value(id).toObject().value(QLatin1String("cancelled")).toBool()) {
        sendCancel(id, true, [this](const QString&) { refresh(); });
        return;
    }
    routeDirect(task, sourceFile(id, task));
    offerQueued();
    refresh();
}

// Keeps at most two offers in flight. With five queued sources and none in flight, the first two
// are offered and the third turn of the loop returns; the answer to a successful offer calls this
// again. Sources the service already lists are skipped, so they are not offered twice.
void Controller::offerQueued()
{
    QSet<QString> known;
    for (const QJsonValue& task : std::as_const(m_taskList))
        known.insert(task.toObject().value(QLatin1String("id")).toString());
    const QStringList ids = m_sources.keys();
    for (const QString& id : ids) {
        if (m_offersInFlight.size() > 1)
            return;
        if (known.contains(id))
            continue;
        const QJsonObject source = m_sources.value(id).toObject();
        // A source with an error waits for a retry instead of being offered again on each call,
        // and one marked cancelled is never offered from here.
        if (!source.value(QLatin1String("queued")).toBool() || m_errors.contains(id) || m_awaitingReply.contains(id)
            || source.value(QLatin1String("cancelled")).toBool())
            continue;
        offerSource(id);
    }
}

bool Controller::isAcceptable(const QString& id) const
{
    // Only an offer still waiting for this computer, and never one whose payload was already saved here: a second
    // accept would replace the receipt and lose the saved result.
    if (!isValidId(id) || isRemoved(id) || !receiptResult(id).isEmpty())
        return false;
    for (const QJsonValue& value : std::as_const(m_taskList)) {
        const QJsonObject task = value.toObject();
        if (task.value(QLatin1String("id")).toString() == id)
            return task.value(QLatin1String("state")).toString() == QLatin1String("offered")
                && task.value(QLatin1String("recipient")).toString() == m_deviceId;
    }
    // A task absent from the current list cannot be accepted, even if it was listed when it was
    // queued.
    return false;
}

void Controller::accept(const QString& id)
{
    if (!isAcceptable(id))
        return;
    // Repeated clicks add nothing: the id may be waiting in the queue or, already taken from it,
    // be the one whose request is unanswered.
    if (!m_acceptQueue.contains(id) && id != m_accepting)
        m_acceptQueue.append(id);
    acceptNext();
}

// Sends one accept request at a time. m_acceptPending closes the method until the reply, and the
// reply handler calls it again, so the queue drains in order whether or not a request fails.
void Controller::acceptNext()
{
    if (m_acceptPending)
        return;
    // A queued task may have changed (cancelled by the sender, accepted elsewhere) while it waited.
    while (!m_acceptQueue.isEmpty() && !isAcceptable(m_acceptQueue.first()))
        m_acceptQueue.removeFirst();
    if (m_acceptQueue.isEmpty())
        return;
    m_acceptPending = true;
    const QString id = m_acceptQueue.takeFirst();
    m_accepting = id;
    // The folder is made as the file is taken: once taking, a folder that is gone was removed and is waited for.
    QDir().mkpath(m_receiveDirectory);
    // The folder is fixed per task and put on record before the request goes out, so changing the
    // receive directory later does not move a task already being accepted.
    m_receipts.insert(id, QJsonObject { { QLatin1String("directory"), m_receiveDirectory } });
    saveRecords();
    call(QStringLiteral("accept"), idBody(id), [this, id](const QJsonObject&, const QString& error) {
        if (error.isEmpty())
            recordDiagnostic(id, QJsonObject { { QLatin1String("stage"), QStringLiteral("accept") },
                                               { QLatin1String("message"), QString() } });
        else
            recordDiagnostic(id, QJsonObject { { QLatin1String("stage"), QStringLiteral("failure") },
                                               { QLatin1String("message"), error.left(240) } });
        // Both must be reset before acceptNext below, which returns at once while a request is
        // pending.
        m_acceptPending = false;
        m_accepting.clear();
        if (!error.isEmpty())
            m_errors.insert(id, error);
        acceptNext();
        refresh();
    });
}

// Queues the acceptable tasks in list order, but starts at most one request; the others follow
// from the replies.
void Controller::acceptAll()
{
    for (const QJsonValue& value : std::as_const(m_taskList)) {
        const QString id = value.toObject().value(QLatin1String("id")).toString();
        if (isAcceptable(id) && !m_acceptQueue.contains(id) && id != m_accepting)
            m_acceptQueue.append(id);
    }
    acceptNext();
}

void Controller::decline(const QString& id)
{
    // Left in the queue, the task could still be accepted by acceptNext before the list shows it
    // as declined.
    m_acceptQueue.removeAll(id);
    call(QStringLiteral("decline"), idBody(id), [this](const QJsonObject&, const QString&) { refresh(); });
}

// The cases are tested in order, and the first that fits decides: a running preparation is only
// flagged to stop; a payload saved here is confirmed as complete; a source the service does not
// list is dropped, or marked if a reply is due; anything else is stopped here and cancelled on the
// service.
void Controller::cancel(const QString& id)
{
    m_acceptQueue.removeAll(id);
    // Without its resume entry the task has no pending automatic retry that could start it again
    // after the cancel.
    m_resumes.remove(id);
    m_server.withdraw(id);
    if (const auto flag = m_preparationFlags.constFind(id); flag != m_preparationFlags.constEnd()) {
        if (*flag)
            flag.value()->store(true);
        return;
    }
    if (!receiptResult(id).isEmpty()) {
        // Saved and verified here: the transfer is complete whatever the service still shows, so it is confirmed,
        // never cancelled.
        if (!m_awaitingReply.contains(id)) {
            m_awaitingReply.insert(id);
            call(QStringLiteral("complete"), idBody(id), [this, id](const QJsonObject&, const QString&) {
                m_awaitingReply.remove(id);
                refresh();
            });
        }
        return;
    }
    bool known = false;
    for (const QJsonValue& task : std::as_const(m_taskList)) {
        if (task.toObject().value(QLatin1String("id")).toString() == id) {
            known = true;
            break;
        }
    }
    if (!known && m_sources.contains(id)) {
        QJsonObject source = m_sources.value(id).toObject();
        if (m_awaitingReply.contains(id)) {
            // The offer reply cancels the new task on the service.
            source.insert(QLatin1String("cancelled"), true);
            m_sources.insert(id, source);
        } else {
            // No reply is outstanding and the service lists no such task, so there is nothing to
            // cancel there and the record can go at once.
            removeFolderSource(File::fromSource(source));
            m_sources.remove(id);
        }
        saveRecords();
        emit changed();
        return;
    }

    // The flag is shared with the run, so setting it reaches the worker without waiting for it;
    // the entry in m_runs stays in place here.
    if (const auto run = m_runs.constFind(id); run != m_runs.constEnd() && *run)
        run.value()->store(true);
    // Sender and receiver use the same path, so the mark goes into whichever record exists.
    // value() returns a copy, which is why the changed object has to be inserted again.
    for (QJsonObject* records : { &m_sources, &m_receipts }) {
        if (!records->contains(id))
            continue;
        QJsonObject record = records->value(id).toObject();
        record.insert(QLatin1String("cancelled"), true);
        records->insert(id, record);
    }
    saveRecords();
    m_errors.insert(id, cancellingText);
    emit changed();
    sendCancel(id, true, [this, id](const QString& error) {
        if (!error.isEmpty())
            m_errors.insert(id, cancelUnconfirmedText + error);
        refresh();
    });
}

void Controller::retry(const QString& id)
{
    // The user asks to go on: a receive folder that is gone is made again, as accepting makes it.
    if (const QString folder = m_receipts.value(id).toObject().value(QLatin1String("directory")).toString();
        !folder.isEmpty())
        QDir().mkpath(folder);
    // Forgets the doubled waits, so a later automatic retry begins with the first interval again.
    m_resumes.remove(id);
    retryTask(id);
}

// Chooses between asking the service to retry and offering the source again. A task the service
// lists, or one without a source record here, goes to the service; a source it does not list has
// no task there yet and is offered anew. An unanswered request for the id makes this do nothing.
void Controller::retryTask(const QString& id)
{
    if (m_awaitingReply.contains(id) || isRemoved(id))
        return;
    m_errors.remove(id);
    m_phases.remove(id);
    bool known = false;
    for (const QJsonValue& task : std::as_const(m_taskList)) {
        if (task.toObject().value(QLatin1String("id")).toString() == id) {
            known = true;
            break;
        }
    }
    // Going on would send bytes that no longer match what was offered, so a changed source ends
    // the task instead.
    if (known && m_sources.contains(id) && !File::fromSource(m_sources.value(id).toObject()).unchanged()) {
        endOutgoing(id, SourceEnd::Changed);
        emit changed();
        return;
    }
    if (known || !m_sources.contains(id)) {
        call(QStringLiteral("retry"), idBody(id), [this](const QJsonObject&, const QString& error) {
            if (!error.isEmpty())
                m_statusText = error;
            refresh();
        });
        return;
    }
    offerSource(id);
}

// Stops serving the task before telling the service: the direct server withdraws it and a running
// transfer is flagged. The reason is then stored, because the cancel may have to be repeated, and
// sendCancel reads it each time it builds a request.
void Controller::endOutgoing(const QString& id, SourceEnd reason)
{
    const bool changedSource = reason == SourceEnd::Changed;
    const QString code = changedSource ? QStringLiteral("source_changed") : QStringLiteral("source_lost");
    m_server.withdraw(id);
    if (const CancelFlag run = m_runs.value(id))
        run->store(true);
    // Saved with the source record, the reason outlives the program. When the source is lost there
    // may be no such record, and m_cancelReasons alone carries the code.
    if (m_sources.contains(id)) {
        QJsonObject source = m_sources.value(id).toObject();
        source.insert(QLatin1String("cancelled"), true);
        source.insert(QLatin1String("reason"), code);
        m_sources.insert(id, source);
        saveRecords();
    }
    m_cancelReasons.insert(id, code);
    m_errors.insert(id, changedSource ? sourceChangedText : sourceLostText);
    m_phases.remove(id);
    // Passing false respects the back-off, unlike a cancel by the user, so ending the same task
    // repeatedly does not send a request each time.
    sendCancel(id, false, [this](const QString&) { refresh(); });
}

void Controller::repeatCancel(const QString& id)
{
    sendCancel(id, false, {});
}

// Returns true when a request was sent. On false, done is dropped and never runs. With now set,
// the back-off is skipped, but an unanswered cancel still blocks a second one.
bool Controller::sendCancel(const QString& id, bool now, std::function<void(const QString&)> done)
{
    // Creates the entry on first use with notBefore at zero. The reference is not used once the
    // request is under way, since changes to the hash could invalidate it.
    CancelState& state = m_cancels[id];
    if (state.generation != m_generation)
        state = CancelState { m_generation };  // left over from an earlier sign-in; its reply never comes
    const qint64 time = monotonicMs(m_timings.cancelClockMs);
    if (state.inFlight || (!now && time < state.notBefore))
        return false;
    state.inFlight = true;
    QJsonObject body = idBody(id);
    // A cancel of this computer's own ending carries its reason, also when repeated after a restart.
    const QString reason = m_cancelReasons.contains(id)
        ? m_cancelReasons.value(id)
        : m_sources.value(id).toObject().value(QLatin1String("reason")).toString();
    if (!reason.isEmpty())
        body.insert(QLatin1String("reason"), reason);
    call(QStringLiteral("cancel"), body, [this, id, done](const QJsonObject&, const QString& error) {
        // Looked up again by id because the entry may have been removed before the reply; done
        // runs either way.
        if (const auto entry = m_cancels.find(id); entry != m_cancels.end()) {
            entry->inFlight = false;
            entry->failures = error.isEmpty() ? 0 : std::min(entry->failures + 1, 16);
            // With the default timings a success leaves a wait of 2000 ms, the first failure gives
            // 2000 << 1 = 4000, then 8000, 16000 and 32000; the fifth gives 64000, cut to 60000.
            // Capping failures at 16 keeps the shift small enough for 64 bits however long the
            // refusals last.
            const qint64 wait = std::min<qint64>(qint64(m_timings.cancelRetryMs) << entry->failures,
                                                 m_timings.cancelRetryMaxMs);
            // The wait counts from the reply, not from the request, so a slow answer does not use
            // it up.
            entry->notBefore = monotonicMs(m_timings.cancelClockMs) + wait;
        }
        if (done)
            done(error);
    });
    return true;
}

}  // namespace zoravi::transfer
