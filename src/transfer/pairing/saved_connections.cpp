/*
 * Keeps each user's saved connections as one compact JSON array in an INI settings file. Loading
 * filters the stored array through connectionsFromStored(), and saving goes through
 * storeSettingsValue(), with limits checked on both sides. upsertConnection() joins the two: it
 * loads the whole list, changes or adds one entry and writes everything back.
 */
#include "transfer/pairing/saved_connections.h"

#include "transfer/pairing/contacts.h"
#include "transfer/payload/file.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QSettings>

namespace zoravi::transfer {
namespace {

constexpr int maxNameLength = 80;

QString connectionsKey(qlonglong userId)
{
    // User 42 gets the key "connections/42", so accounts on one computer keep separate lists.
    return QStringLiteral("connections/%1").arg(userId);
}

}  // namespace

bool storeSettingsValue(const QString& key, const QByteArray& value)
{
    // A value above the cap would read back as nothing: refuse it rather than lose what is stored.
    if (value.size() > maxStoredSettingsValue)
        return false;
    QSettings settings(settingsPath(), QSettings::IniFormat);
    const QVariant previous = settings.value(key);
    settings.setValue(key, value);
    // setValue() alone changes only memory; the write error shows in status() after sync().
    settings.sync();
    if (settings.status() == QSettings::NoError)
        return true;
    // Settings objects of one file share unsynced changes; take the failed one back so readers see the file.
    if (previous.isValid())
        settings.setValue(key, previous);
    else
        settings.remove(key);
    return false;
}

QJsonArray loadConnections(qlonglong userId)
{
    if (userId == 0)
        return {};
    const QSettings settings(settingsPath(), QSettings::IniFormat);
    return connectionsFromStored(settings.value(connectionsKey(userId)).toByteArray());
}

QJsonArray connectionsFromStored(const QByteArray& stored)
{
    if (stored.size() > maxStoredSettingsValue)
        return {};
    QJsonArray kept;
    // Text that is not a JSON array yields an empty list. Entries without a valid id are skipped
    // and do not count towards the limit.
    for (const QJsonValue& element : QJsonDocument::fromJson(stored).array()) {
        if (kept.size() >= maxSavedConnections)
            break;
        if (isValidId(element.toObject().value(QLatin1String("id")).toString()))
            kept.append(element);
    }
    return kept;
}

bool saveConnections(qlonglong userId, const QJsonArray& list)
{
    // Too long a list is refused whole, not cut, so the stored one stays as it was.
    if (userId == 0 || list.size() > maxSavedConnections)
        return false;
    return storeSettingsValue(connectionsKey(userId), QJsonDocument(list).toJson(QJsonDocument::Compact));
}

bool upsertConnection(qlonglong userId, const QJsonObject& peer, const QString& remark)
{
    const QString id = peer.value(QLatin1String("id")).toString();
    if (userId == 0 || !isValidId(id) || !Contacts::isValidRemark(remark))
        return false;
    QJsonArray list = loadConnections(userId);
    qsizetype index = -1;
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list.at(i).toObject().value(QLatin1String("id")).toString() == id) {
            index = i;
            break;
        }
    }
    // A full list still accepts a change to a computer it already holds.
    if (index < 0 && list.size() >= maxSavedConnections)
        return false;
    // Starting from the old entry keeps fields that are not set here.
    QJsonObject entry = index >= 0 ? list.at(index).toObject() : QJsonObject {};
    entry.insert(QLatin1String("id"), id);
    entry.insert(QLatin1String("name"), peer.value(QLatin1String("name")).toString().left(maxNameLength));
    entry.insert(QLatin1String("label"), remark.trimmed());
    entry.insert(QLatin1String("external"), peer.value(QLatin1String("external")).toBool());
    // Pairing again with a computer the user removed shows it again.
    entry.remove(QLatin1String("hidden"));
    if (index >= 0)
        list.replace(index, entry);
    else
        list.append(entry);
    return saveConnections(userId, list);
}

}  // namespace zoravi::transfer
