// Relay transfers of a task: the receiver asks for the relay, both sides fetch their grant and run the relay link,
// and the sender remembers which relay attempt (epoch) it delivered or gave up so it does not start it again. One
// relay step per task runs at a time, and each side runs an attempt once: a step whose attempt is no longer the
// task's is dropped without a word. A run whose link dropped mid-way ends its attempt; the receiver then asks for
// a new one at once and resumes from what arrived, as a direct link tries again. The receiver runs only attempts
// it asked for itself since it started, so that after a restart it never waits at the relay for a sender that
// is done with the old attempt.
#include "transfer/engine/controller.h"

#include "transfer/link/receive_loop.h"
#include "transfer/link/relay_link.h"

#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <memory>

namespace zoravi::transfer {

namespace {

const char* const directFailedText = "直连失败，请稍后重试";
const char* const requestFailedPrefix = "加速申请失败：";
const char* const badSecretText = "传输授权无效";
const char* const requestingPhase = "正在申请加速传输";
const char* const connectingPhase = "正在连接传输服务";
const char* const deliveredPhase = "已发送，等待接收确认";
const char* const savedPhase = "已保存，正在确认";
const char* const waitingForReceiverPhase = "加速未接通，等待接收端处理";

QString relayModeOf(const QJsonObject& task)
{
    return task.value(QLatin1String("transport_mode")).toString(QStringLiteral("auto"));
}

}  // namespace

bool Controller::isCurrentRelayAttempt(const QString& id, const QString& epoch) const
{
    for (const QJsonValue& value : m_taskList) {
        const QJsonObject listed = value.toObject();
        if (listed.value(QLatin1String("id")).toString() == id)
            return listed.value(QLatin1String("state")).toString() == QLatin1String("relay_requested")
                && listed.value(QLatin1String("relay_epoch")).toString() == epoch;
    }
    return false;
}

void Controller::requestRelay(const QJsonObject& task)
{
    const QString id = task.value(QLatin1String("id")).toString();
    const QString mode = relayModeOf(task);
    if (mode != QLatin1String("auto") && mode != QLatin1String("relay")) {
        reportFailure(id, QString::fromUtf8(directFailedText));
        return;
    }
    recordDiagnostic(id, QJsonObject { { QLatin1String("stage"), QLatin1String("relay_request") } });
    m_awaitingReply.insert(id);
    m_phases.insert(id, QString::fromUtf8(requestingPhase));
    call(QStringLiteral("relay-request"), QJsonObject { { QLatin1String("id"), id } },
         [this, task, id, mode](const QJsonObject&, const QString& error) {
             m_awaitingReply.remove(id);
             if (error.isEmpty()) {
                 m_relayAsked.insert(id);
                 refresh();
             }
             else if (mode == QLatin1String("auto"))
                 fallbackCloud(task);
             else
                 reportFailure(id, QString::fromUtf8(requestFailedPrefix) + error);
         });
}

void Controller::relay(const QJsonObject& task)
{
    const QString id = task.value(QLatin1String("id")).toString();
    const QString epoch = task.value(QLatin1String("relay_epoch")).toString();
    const bool sending = task.value(QLatin1String("sender")).toString() == m_deviceId;
    if (sending && !epoch.isEmpty() && m_relayEpochs.contains(id) && m_relayEpochs.value(id) == epoch)
        return;
    if (m_runs.contains(id))
        return;  // the task's step that runs now ends first, whichever attempt it belongs to
    if (!sending && !receiptResult(id).isEmpty()) {
        // Saved here already and only the confirmation is missing: receiving again would wait for a sender that
        // is done with this attempt and then fall through to the object store.
        m_awaitingReply.insert(id);
        call(QStringLiteral("complete"), QJsonObject { { QLatin1String("id"), id } },
             [this, id](const QJsonObject&, const QString&) { m_awaitingReply.remove(id); });
        return;
    }
    File file = sending ? sourceFile(id, task) : File::fromJson(task);
    file.secret = File::fromJson(task).secret;
    if (file.secret.size() != 32) {
        reportFailure(id, QString::fromUtf8(badSecretText));
        return;
    }
    if (!sending && !m_relayAsked.contains(id)) {
        // An attempt from before this program started, or one whose run is over: its sender may be done with it.
        requestRelay(task);
        return;
    }
    const QString folder = m_receipts.value(id).toObject().value(QLatin1String("directory")).toString();

    const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    m_runs.insert(id, cancel);
    m_phases.insert(id, QString::fromUtf8(connectingPhase));
    call(QStringLiteral("relay-grant"), QJsonObject { { QLatin1String("id"), id } },
         [this, task, id, epoch, sending, file, folder, cancel](const QJsonObject& grant, const QString& error) {
             // A later step of the task may hold the entry by now; only this step's own is dropped.
             const auto dropRun = [this, &id, &cancel] {
                 if (m_runs.value(id) == cancel)
                     m_runs.remove(id);
             };
             if (cancel->load()) {
                 dropRun();
                 return;
             }
             if (!error.isEmpty()) {
                 dropRun();
                 if (!isCurrentRelayAttempt(id, epoch))
                     return;
                 if (sending)
                     relayFailed(task, epoch, error);
                 else
                     fallbackCloud(task);
                 return;
             }
             if (!sending)
                 m_relayAsked.remove(id);
             const QString attempt = grant.value(QLatin1String("relay_epoch")).toString(epoch);
             for (qsizetype i = 0; i < m_taskList.size(); ++i) {
                 QJsonObject listed = m_taskList.at(i).toObject();
                 if (listed.value(QLatin1String("id")).toString() == id) {
                     listed.insert(QLatin1String("relay_epoch"), attempt);
                     m_taskList.replace(i, listed);
                     break;
                 }
             }
             Transport transport;
             if (sending) {
                 transport = [file, grant, cancel](std::function<void(long long, QString)> progress) {
                     return sendRelay(file, grant, cancel, progress);
                 };
             } else {
                 transport = [file, grant, folder, cancel, timings = m_timings.receive](
                                 std::function<void(long long, QString)> progress) {
                     return receiveRelay(file, grant, folder, cancel, progress, timings);
                 };
             }
             run(id, cancel, std::move(transport), [this, task, id, attempt, sending, cancel](const Result& result) {
                 if (cancel->load() || !isCurrentRelayAttempt(id, attempt))
                     return;
                 if (!result.ok && result.interrupted) {
                     // The other side or the relay went away mid-way. The receiver asks for a new attempt and
                     // resumes from what arrived; the sender waits for it, in every mode.
                     if (sending) {
                         m_relayEpochs.insert(id, attempt);
                         m_phases.insert(id, QString::fromUtf8(waitingForReceiverPhase));
                     } else {
                         requestRelay(task);
                     }
                     return;
                 }
                 if (!result.ok) {
                     // The sender's final failure is its source, saved again since the offer.
                     if (sending && result.kind == FailureKind::Final && !sourceFile(id, task).unchanged())
                         endOutgoing(id, SourceEnd::Changed);
                     else if (sending)
                         relayFailed(task, attempt, result.message);
                     else if (result.relayAllowed)
                         fallbackCloud(task);
                     else
                         receiveFailed(task, result);
                     return;
                 }
                 if (sending) {
                     // The receiver confirms the task; nothing is sent from here.
                     m_relayEpochs.insert(id, attempt);
                     m_phases.insert(id, QString::fromUtf8(deliveredPhase));
                     return;
                 }
                 QJsonObject receipt = m_receipts.value(id).toObject();
                 receipt.insert(QLatin1String("result"), result.result);
                 m_receipts.insert(id, receipt);
                 saveRecords();
                 m_phases.insert(id, QString::fromUtf8(savedPhase));
                 m_awaitingReply.insert(id);
                 call(QStringLiteral("complete"), QJsonObject { { QLatin1String("id"), id } },
                      [this, id](const QJsonObject&, const QString&) {
                          m_awaitingReply.remove(id);
                          refresh();
                      });
             });
         });
}

void Controller::relayFailed(const QJsonObject& task, const QString& epoch, const QString& message)
{
    const QString id = task.value(QLatin1String("id")).toString();
    m_relayEpochs.insert(id, epoch);
    if (relayModeOf(task) != QLatin1String("auto")) {
        reportFailure(id, message);
        return;
    }
    // The receiver's own relay step moves on to the object store.
    m_phases.insert(id, QString::fromUtf8(waitingForReceiverPhase));
    emit changed();
}

}  // namespace zoravi::transfer
