// The paired computers of each signed-in user, kept on this computer as one JSON list ("connections/" + user id)
// in the transfer settings file: read, replace and add-or-update. The remark rule is Contacts::isValidRemark.
#pragma once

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

// The user's list in stored order; entries without a valid "id" are left out, at most 300 kept.
QJsonArray loadConnections(qlonglong userId);
// Replaces the user's list; false for user 0, more than 300 entries or a failed write.
bool saveConnections(qlonglong userId, const QJsonArray& list);
// Adds the computer or updates its entry (name, trimmed remark, account flag; shown again); other fields stay.
// false when the user is 0, the id or the remark is invalid, the list is full or the write fails.
bool upsertConnection(qlonglong userId, const QJsonObject& peer, const QString& remark);

}  // namespace zoravi::transfer
