// The local records of the loaded user: sources, receipts, paths of finished sends, removed records and the
// transport mode, kept in the user's "state.json" and written only when they differ from what was stored last or the
// file is gone.
#include "transfer/engine/controller.h"

#include "transfer/payload/state_store.h"

namespace zoravi::transfer {
namespace {

const char* const SaveFailedText = "无法保存本机传输记录，请检查磁盘权限";
const char* const RemovalCapText = "本机移除记录已达上限";
const char* const StateSetAsideText = "本机传输记录已损坏，无法读取；原文件已另存为 %1";

}  // namespace

void Controller::loadUserRecords()
{
    QString setAside;
    const QJsonObject state = transfer::loadState(m_userId, &setAside);
    if (!setAside.isEmpty())
        m_notice = QString::fromUtf8(StateSetAsideText).arg(setAside);
    m_sources = state.value(QLatin1String("sources")).toObject();
    m_receipts = state.value(QLatin1String("receipts")).toObject();
    m_sent = state.value(QLatin1String("sent")).toObject();
    m_savedState = state;
    m_removedRecords = state.value(QLatin1String("removed_records")).toObject();
    // Only "relay" survives a restart; anything else starts the user on direct links again.
    const bool relay = state.value(QLatin1String("transport_mode")).toString() == QLatin1String("relay");
    m_transportMode = relay ? QStringLiteral("relay") : QStringLiteral("direct");
}

bool Controller::saveRecords()
{
    if (m_userId == 0)
        return true;
    const QJsonObject state {
        { QLatin1String("sources"), m_sources },
        { QLatin1String("receipts"), m_receipts },
        { QLatin1String("sent"), m_sent },
        { QLatin1String("removed_records"), m_removedRecords },
        { QLatin1String("transport_mode"), m_transportMode },
    };
    // A file removed behind the engine's back is written again, or a restart would find no sources.
    if (state == m_savedState && transfer::stateExists(m_userId))
        return true;
    if (!transfer::saveState(m_userId, state)) {
        m_statusText = QString::fromUtf8(SaveFailedText);
        return false;
    }
    m_savedState = state;
    return true;
}

QString Controller::receiptResult(const QString& id) const
{
    return m_receipts.value(id).toObject().value(QLatin1String("result")).toString();
}

QString Controller::removedKey(const QString& id) const
{
    return m_deviceId + QLatin1Char(':') + id;
}

bool Controller::isRemoved(const QString& id) const
{
    return m_removedRecords.contains(removedKey(id));
}

void Controller::removeRecord(const QString& id)
{
    if (m_userId == 0 || !isValidId(id))
        return;
    QJsonObject view;
    for (const QJsonValue& value : tasks()) {
        const QJsonObject candidate = value.toObject();
        if (candidate.value(QLatin1String("id")).toString() == id
            && candidate.value(QLatin1String("record_removable")).toBool(false)) {
            view = candidate;
            break;
        }
    }
    if (view.isEmpty())
        return;
    const QString key = removedKey(id);
    if (m_removedRecords.contains(key))
        return;
    if (m_removedRecords.size() >= maxRemovedRecords) {
        m_notice = QString::fromUtf8(RemovalCapText);
        emit changed();
        return;
    }
    m_removedRecords.insert(key, true);
    if (saveRecords()) {
        if (view.value(QLatin1String("state")).toString() != QLatin1String("cancelled"))
            cancel(id);
        emit recordRemoved(id);
    } else {
        m_removedRecords.remove(key);
    }
    emit changed();
}

}  // namespace zoravi::transfer
