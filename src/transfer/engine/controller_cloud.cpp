// The object-store fallback of a task: the receiver asks for it, the sender uploads the sealed payload (resumable
// through its checkpoint) and declares it ready; the download is the receiving step's object-store way.
#include "transfer/engine/controller.h"

#include "transfer/link/cloud_link.h"
#include "transfer/link/link_endpoints.h"
#include "transfer/payload/state_store.h"

#include <QJsonObject>

#include <atomic>
#include <memory>

namespace zoravi::transfer {

namespace {

const char* const modeUnavailableText = "指定传输方式不可用，请稍后重试";
const char* const tooLargeText = "传输服务暂不可用；文件超过备用通道单次容量，请稍后重试";
const char* const waitingForUploadPhase = "等待七牛中转上传";
const char* const uploadingPhase = "中转上传中";

}  // namespace

void Controller::fallbackCloud(const QJsonObject& task)
{
    const File file = File::fromJson(task);
    const QString id = task.value(QLatin1String("id")).toString();
    const QString mode = task.value(QLatin1String("transport_mode")).toString(QStringLiteral("auto"));
    if (mode != QLatin1String("auto") && mode != QLatin1String("cloud")) {
        reportFailure(id, QString::fromUtf8(modeUnavailableText));
        return;
    }
    recordDiagnostic(id, QJsonObject { { QLatin1String("stage"), QLatin1String("cloud_request") } });
    if (file.size > cloudMaxPayload) {
        reportFailure(id, QString::fromUtf8(tooLargeText));
        return;
    }
    m_phases.insert(id, QString::fromUtf8(waitingForUploadPhase));
    m_awaitingReply.insert(id);
    call(QStringLiteral("fallback"), QJsonObject { { QLatin1String("id"), id } },
         [this, id](const QJsonObject&, const QString& error) {
             m_awaitingReply.remove(id);
             if (error.isEmpty())
                 refresh();
             else
                 reportFailure(id, error);
         });
}

void Controller::upload(const QJsonObject& task)
{
    const QString id = task.value(QLatin1String("id")).toString();
    const File file = sourceFile(id, task);
    m_phases.insert(id, QString::fromUtf8(uploadingPhase));
    const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    m_runs.insert(id, cancel);
    const QString checkpoint = uploadStatePath(m_userId, id);

    // Runs on the GUI thread once the payload is in the store: the receiver may download it then.
    auto uploaded = [this, id, cancel, file](const Result& result) {
        if (cancel->load())
            return;
        if (!result.ok) {
            if (result.kind == FailureKind::Cancelled)
                return;  // stopped, not failed: the next pass takes the upload up again
            if (result.kind == FailureKind::Final && !file.unchanged())
                endOutgoing(id, SourceEnd::Changed);
            else
                reportFailure(id, result.message);
            return;
        }
        m_awaitingReply.insert(id);
        call(QStringLiteral("ready"), QJsonObject { { QLatin1String("id"), id } },
             [this, id](const QJsonObject&, const QString& error) {
                 m_awaitingReply.remove(id);
                 m_phases.remove(id);
                 if (error.isEmpty())
                     refresh();
                 else
                     reportFailure(id, error);
             });
    };

    call(QStringLiteral("upload-grant"), QJsonObject { { QLatin1String("id"), id } },
         [this, id, file, checkpoint, cancel, uploaded](const QJsonObject& grant, const QString& error) {
             // Cancelled while the grant was asked for: neither an upload nor a report for a task that is gone.
             if (cancel->load()) {
                 if (m_runs.value(id) == cancel)
                     m_runs.remove(id);
                 return;
             }
             if (!error.isEmpty()) {
                 reportFailure(id, error);
                 return;
             }
             if (grant.value(QLatin1String("already_uploaded")).toBool()) {
                 m_runs.remove(id);
                 Result done;
                 done.ok = true;
                 uploaded(done);
                 return;
             }
             // The local development service serves its object store over plain http on loopback.
             const bool loopbackStore = isLoopbackDevelopmentBuild();
             run(id, cancel,
                 [file, grant, checkpoint, cancel, loopbackStore](std::function<void(long long, QString)> progress) {
                     return sendCloud(file, grant, checkpoint, cancel, progress, loopbackStore);
                 },
                 uploaded);
         });
}

}  // namespace zoravi::transfer
