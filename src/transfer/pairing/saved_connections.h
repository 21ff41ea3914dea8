// The paired computers of each signed-in user, kept on this computer as one JSON list ("connections/" + user id)
// in the transfer settings file: read, replace and add-or-update. The remark rule is Contacts::isValidRemark.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace zoravi::transfer {

// One paired computer: "id", "name", "label", "external", "hidden", "profile_id" and whatever else the remark sync
// stored with it.
using SavedConnection = QJsonObject;

inline constexpr int maxSavedConnections = 300;
// A stored value above this size reads as empty.
inline constexpr qsizetype maxStoredSettingsValue = 0x40000;

// Writes one value of the transfer settings file and syncs it; false when it is larger than the read cap or the
// file cannot be written, and then the value readers of this process see stays the stored one.
bool storeSettingsValue(const QString& key, const QByteArray& value);

// A stored value read as a list: empty when above the cap or not a JSON array; entries without a valid "id" are
// left out, at most 300 kept, in stored order.
QJsonArray connectionsFromStored(const QByteArray& stored);

// The user's list in stored order; entries without a valid "id" are left out, at most 300 kept.
QJsonArray loadConnections(qlonglong userId);
// Replaces the user's list; false for user 0, more than 300 entries or a failed write.
bool saveConnections(qlonglong userId, const QJsonArray& list);
// Adds the computer or updates its entry (name, trimmed remark, account flag; shown again); other fields stay.
// false when the user is 0, the id or the remark is invalid, the list is full or the write fails.
bool upsertConnection(qlonglong userId, const QJsonObject& peer, const QString& remark);

}  // namespace zoravi::transfer
