/*
 * Keeps two sets of computer ids per user in the transfer settings file and reads a size limit
 * from it. Both sets go through the same load and save helpers and differ only in their key; each
 * is stored as a JSON array of ids.
 */
#include "transfer/pairing/auto_accept_choices.h"

#include "transfer/pairing/saved_connections.h"
#include "transfer/payload/file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

#include <algorithm>

namespace zoravi::transfer {
namespace {

QString peersKey(qlonglong userId)
{
    // User 7 gets "auto-accept/7", which cannot meet the shared "auto-accept/size-limit".
    return QStringLiteral("auto-accept/%1").arg(userId);
}

QString offKey(qlonglong userId)
{
    return QStringLiteral("auto-accept-off/%1").arg(userId);
}

QSet<QString> loadIds(qlonglong userId, const QString& key)
{
    if (userId == 0)
        return {};
    const QSettings settings(settingsPath(), QSettings::IniFormat);
    return autoAcceptPeersFromStored(settings.value(key).toByteArray());
}

bool saveIds(qlonglong userId, const QString& key, const QSet<QString>& ids)
{
    // Too many ids are refused, not cut: reading stops at the same count and would lose the rest.
    if (userId == 0 || ids.size() > maxSavedConnections)
        return false;
    QStringList sorted(ids.cbegin(), ids.cend());
    if (!std::all_of(sorted.cbegin(), sorted.cend(), isValidId))
        return false;
    // A set has no fixed order; sorted, the same ids give the same stored text.
    sorted.sort();
    return storeSettingsValue(key, QJsonDocument(QJsonArray::fromStringList(sorted)).toJson(QJsonDocument::Compact));
}

}  // namespace

QSet<QString> autoAcceptPeersFromStored(const QByteArray& stored)
{
    if (stored.size() > maxStoredSettingsValue)
        return {};
    QSet<QString> ids;
    for (const QJsonValue& element : QJsonDocument::fromJson(stored).array()) {
        // Counts the ids kept, so invalid and repeated elements use up no place.
        if (ids.size() >= maxSavedConnections)
            break;
        const QString id = element.toString();
        if (isValidId(id))
            ids.insert(id);
    }
    return ids;
}

QSet<QString> loadAutoAcceptPeers(qlonglong userId)
{
    return loadIds(userId, peersKey(userId));
}

bool saveAutoAcceptPeers(qlonglong userId, const QSet<QString>& ids)
{
    return saveIds(userId, peersKey(userId), ids);
}

QSet<QString> loadAcceptAllOff(qlonglong userId)
{
    return loadIds(userId, offKey(userId));
}

bool saveAcceptAllOff(qlonglong userId, const QSet<QString>& ids)
{
    return saveIds(userId, offKey(userId), ids);
}

qint64 autoAcceptLimit()
{
    const QSettings settings(settingsPath(), QSettings::IniFormat);
    bool ok = false;
    // "2 GB" or "2.5" fails the conversion and "-1" the test for a positive number; both give the
    // default.
    const qint64 limit = settings.value(QStringLiteral("auto-accept/size-limit")).toString().toLongLong(&ok);
    return ok && limit > 0 ? limit : defaultAutoAcceptLimit;
}

}  // namespace zoravi::transfer
