// Receiving an accepted task into its receive folder: directly from the sender (forward, or reverse when the sender
// dials in), or from the object store once the sender's upload is ready; a verified payload is recorded in the
// receipt and confirmed to the service.
#include "transfer/engine/controller.h"

#include "transfer/link/cloud_link.h"
#include "transfer/link/diagnostic_scope.h"
#include "transfer/link/link_endpoints.h"
#include "transfer/link/receive_loop.h"
#include "transfer/link/reverse_transport.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <atomic>
#include <memory>

namespace zoravi::transfer {

namespace {

const QString invalidGrantText = QStringLiteral("传输授权无效，请重试");
const QString cloudPhaseText = QStringLiteral("中转下载中");
const QString connectingText = QStringLiteral("正在连接两台电脑");
const QString confirmingText = QStringLiteral("已保存，正在确认");

}  // namespace

void Controller::receiveFailed(const QJsonObject& task, const Result& result)
{
    // Stopped on purpose, not by this task's own flag (a closing link or slot): nothing failed, the next pass goes on.
    if (result.kind == FailureKind::Cancelled)
        return;
    // Every byte came sealed from the sender: a payload that failed a check would only fail it again.
    if (result.kind == FailureKind::Final)
        giveUpFailedCheck(task, result.message);
    else
        reportFailure(task.value(QLatin1String("id")).toString(), result.message);
}

void Controller::giveUpFailedCheck(const QJsonObject& task, const QString& message)
{
    const QString id = task.value(QLatin1String("id")).toString();
    recordDiagnostic(id, QJsonObject { { QLatin1String("stage"), QLatin1String("failure") },
                                       { QLatin1String("message"), diagnosticMessage(message) },
                                       { QLatin1String("bytes"), m_progressBytes.value(id, 0) } });
    m_runs.remove(id);
    m_phases.remove(id);
    // Marked first, so that every later pass (and a restart) repeats the cancel until the service confirms it.
    QJsonObject receipt = m_receipts.value(id).toObject();
    receipt.insert(QLatin1String("cancelled"), true);
    receipt.insert(QLatin1String("failure"), message);
    m_receipts.insert(id, receipt);
    saveRecords();
    m_errors.insert(id, message);
    // Nothing resumes the task any more: its partial data and checkpoints go now, not once the cancel is confirmed.
    CleanupRequest request;
    request.userId = m_userId;
    request.task = File::fromJson(task);
    request.receiveFolder = receipt.value(QLatin1String("directory")).toString();
    m_cleanup->enqueue(request);
    sendCancel(id, true, [this](const QString&) { refresh(); });
    emit changed();
}

void Controller::receive(const QJsonObject& task, bool objectStore)
{
    const File file = File::fromJson(task);
    const QString id = file.id;
    if (file.secret.size() != 32) {
        reportFailure(id, invalidGrantText);
        return;
    }
    if (stopForReceiveFolder(task))
        return;
    const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    m_phases.insert(id, objectStore ? cloudPhaseText : connectingText);
    m_runs.insert(id, cancel);
    const QString folder = m_receipts.value(id).toObject().value(QLatin1String("directory")).toString();

    auto done = [this, id, cancel, objectStore, task](const Result& result) {
        if (cancel->load())
            return;
        if (!result.ok) {
            if (!objectStore && result.interrupted && resumeInterrupted(id)) {
                refresh();
                return;
            }
            if (!objectStore && result.relayAllowed)
                requestRelay(task);
            else
                receiveFailed(task, result);
            return;
        }
        QJsonObject receipt = m_receipts.value(id).toObject();
        receipt.insert(QLatin1String("result"), result.result);
        m_receipts.insert(id, receipt);
        // A failed save shows in the status text; the receipt stays here and the next pass saves it again.
        saveRecords();
        m_phases.insert(id, confirmingText);
        m_awaitingReply.insert(id);
        call(QStringLiteral("complete"), QJsonObject { { QLatin1String("id"), id } },
             [this, id](const QJsonObject&, const QString&) {
                 m_awaitingReply.remove(id);
                 refresh();
             });
    };

    if (objectStore) {
        call(QStringLiteral("download-grant"), QJsonObject { { QLatin1String("id"), id } },
             [this, id, file, folder, cancel, done](const QJsonObject& data, const QString& error) {
                 if (!error.isEmpty()) {
                     reportFailure(id, error);
                     return;
                 }
                 const QUrl url(data.value(QLatin1String("url")).toString());
                 const bool loopback = isLoopbackDevelopmentBuild();
                 run(id, cancel,
                     [file, url, folder, cancel, loopback](const LinkProgress& progress) {
                         return receiveCloud(file, url, folder, cancel, progress, loopback);
                     },
                     done);
             });
        return;
    }

    QJsonArray endpoints;
    bool folderStream2 = false;
    bool reverseDirect = false;
    for (const QJsonValue& value : std::as_const(m_deviceList)) {
        const QJsonObject device = value.toObject();
        if (device.value(QLatin1String("id")) == task.value(QLatin1String("sender"))) {
            endpoints = device.value(QLatin1String("endpoints")).toArray();
            folderStream2 = device.value(QLatin1String("folder_stream2")).toBool();
            reverseDirect = device.value(QLatin1String("reverse_direct")).toBool();
            break;
        }
    }
    std::shared_ptr<ReverseSlot> slot;
    if (reverseDirect)
        slot = m_server.reverseTransport()->expect(file, cancel);
    const bool localOnly = m_server.serverAddress().isLoopback();
    run(id, cancel,
        [file, endpoints, folder, cancel, localOnly, folderStream2, slot,
         timings = m_timings.receive](const LinkProgress& progress) {
            return receiveDirect(file, endpoints, folder, cancel, progress, localOnly, folderStream2, slot, timings);
        },
        done);
}

}  // namespace zoravi::transfer
