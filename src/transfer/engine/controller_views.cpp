// The task list every transfer view reads: the service's records joined with what only this computer knows
// (preparations, sources the service does not list yet, local progress, phase and failure texts), records removed
// here left out. Also the removability rule, the local path of a task and the delivery of preparation progress.
#include "transfer/engine/controller.h"

#include <QMetaObject>

namespace zoravi::transfer {
namespace {

// Returns whether the suffix was there, so the caller can draw a conclusion from it; otherwise the
// view stays as it was.
bool cutSuffix(QJsonObject& view, const QString& suffix)
{
    const QString name = view.value(QLatin1String("name")).toString();
    if (!name.endsWith(suffix))
        return false;
    view.insert(QLatin1String("name"), name.chopped(suffix.size()));
    return true;
}

}  // namespace

// Works on copies and builds the list anew at each call, so nothing done to a view reaches the
// held records. Prepending puts preparations on top, then sources the service does not list, then
// the service's tasks.
QJsonArray Controller::tasks() const
{
    QJsonArray list = m_taskList;
    QSet<QString> listed;
    for (const QJsonValue& value : m_taskList)
        listed.insert(value.toObject().value(QLatin1String("id")).toString());
    for (auto it = m_sources.constBegin(); it != m_sources.constEnd(); ++it) {
        if (listed.contains(it.key()))
            continue;
        QJsonObject waiting = it.value().toObject();
        // Details of the local source that a view has no use for; the path is available through
        // localPath.
        for (QLatin1String key : { QLatin1String("path"), QLatin1String("modified"), QLatin1String("manifest") })
            waiting.remove(key);
        waiting.insert(QLatin1String("sender"), m_deviceId);
        waiting.insert(QLatin1String("state"), QStringLiteral("waiting"));
        list.prepend(waiting);
    }
    for (const QJsonValue& preparation : m_preparations)
        list.prepend(preparation);

    // Walked from the end, because removing an entry shifts those behind it: with five entries,
    // removing index 3 moves only index 4, which was already checked.
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (isRemoved(list.at(i).toObject().value(QLatin1String("id")).toString()))
            list.removeAt(i);
    }

    for (qsizetype i = 0; i < list.size(); ++i) {
        QJsonObject view = list.at(i).toObject();
        view.remove(QLatin1String("secret"));
        const QString id = view.value(QLatin1String("id")).toString();
        const bool outgoing = view.value(QLatin1String("sender")).toString() == m_deviceId;
        // The name carries the kind of payload as a suffix. It is cut for display, and a folder
        // suffix survives as the folder flag.
        for (const QString* suffix : { &folderSourceSuffix, &folder2SourceSuffix }) {
            if (cutSuffix(view, *suffix))
                view.insert(QLatin1String("folder"), true);
        }
        cutSuffix(view, fileStreamSuffix);
        view.insert(QLatin1String("outgoing"), outgoing);
        const QJsonValue peer = view.value(outgoing ? QLatin1String("recipient") : QLatin1String("sender"));
        // Being in the device list is what counts as online, as in peerSignature.
        bool online = false;
        for (const QJsonValue& device : m_deviceList) {
            if (device.toObject().value(QLatin1String("id")) == peer) {
                online = true;
                break;
            }
        }
        view.insert(QLatin1String("peer_online"), online);
        // Asked before the local texts go in: awaitedText takes an error in the view for an
        // interruption reported by the service, and a local failure put there first would make a
        // task given up here look as if it would continue.
        const QString awaited = awaitedText(view, online);
        // A failure of the current attempt comes first, then the reason kept in the receipt; with
        // neither, an error from the service stays in the view.
        const auto error = m_errors.constFind(id);
        if (error != m_errors.constEnd())
            view.insert(QLatin1String("error"), *error);
        else if (const QString failure = m_receipts.value(id).toObject().value(QLatin1String("failure")).toString();
                 !failure.isEmpty())
            view.insert(QLatin1String("error"), failure);  // the reason this computer gave the task up
        if (!awaited.isEmpty())
            view.insert(QLatin1String("resume"), awaited);
        // Must follow the error texts, since the rule reads the error from this view.
        view.insert(QLatin1String("record_removable"), isRecordRemovable(view));
        view.insert(QLatin1String("phase"), m_phases.value(id));
        // -1 says that no progress is known here, unlike 0, which is a reported count.
        view.insert(QLatin1String("bytes"), m_progressBytes.value(id, -1));
        list.replace(i, view);
    }
    return list;
}

bool Controller::isRecordRemovable(const QJsonObject& view) const
{
    const QString id = view.value(QLatin1String("id")).toString();
    if (!isValidId(id))
        return false;
    // This computer must be one end of the task.
    const QJsonValue own(m_deviceId);
    if (view.value(QLatin1String("sender")) != own && view.value(QLatin1String("recipient")) != own)
        return false;
    if (isFinalState(view))
        return true;
    // An unfinished task without an error is still under way or waiting for someone, so its record
    // stays.
    if (view.value(QLatin1String("error")).toString().isEmpty())
        return false;
    // An error alone is not enough: a retry may already be running, or a reply, preparation, offer
    // or acceptance may be outstanding, and its result would come back to a removed record.
    // m_accepting counts only while an acceptance is pending.
    const bool working = m_runs.contains(id) || m_awaitingReply.contains(id) || m_preparationFlags.contains(id)
        || m_offersInFlight.contains(id) || (m_acceptPending && m_accepting == id);
    return !working;
}

// The first place that knows a path wins: the live source, the received result, the record of sent
// files, then the remembered preparation path. Empty when none has one.
QString Controller::localPath(const QString& id) const
{
    const QString source = m_sources.value(id).toObject().value(QLatin1String("path")).toString();
    if (!source.isEmpty())
        return source;
    const QString result = receiptResult(id);
    if (!result.isEmpty())
        return result;
    const QString sent = m_sent.value(id).toObject().value(QLatin1String("path")).toString();
    if (!sent.isEmpty())
        return sent;
    return m_preparationPaths.value(id);
}

// The returned function is called on the preparation thread, so it only posts to the GUI thread,
// where the members may be changed. The byte count is ignored; only the text is shown.
PreparationProgress Controller::preparationProgress(const QString& id, quint64 generation, const CancelFlag& cancel)
{
    return [this, id, generation, cancel](long long, const QString& text) {
        if (cancelled(cancel))
            return;
        QMetaObject::invokeMethod(
            this, [this, id, generation, text] { applyPreparationProgress(id, generation, text); },
            Qt::QueuedConnection);
    };
}

void Controller::applyPreparationProgress(const QString& id, quint64 generation, const QString& text)
{
    // Checked again on arrival, because the user may have changed or the preparation ended while
    // the call was queued. A late text would otherwise replace the phase of a task that has moved
    // on.
    if (generation != m_generation || !m_preparationFlags.contains(id))
        return;
    m_phases.insert(id, text);
    emit changed();
}

}  // namespace zoravi::transfer
