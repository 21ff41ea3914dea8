// Where a signed-in user's transfer state lives ("transfer-state/<user id>" beside the settings file) and the
// loading and saving of its "state.json".
#pragma once

#include <QJsonObject>
#include <QString>

namespace zoravi::transfer {

// Created with all missing parents on every call; a failure shows up when the file is opened.
QString stateDirectory(qint64 userId);
// A file of the user's state folder by name, without creating anything.
QString stateFilePath(qint64 userId, const QString& name);
// The JSON object of a small state file; empty when the file is missing, unreadable, over `limit` bytes or no object.
QJsonObject readJsonObjectFile(const QString& path, qint64 limit);
// Replaces the file completely (its folder made first) or leaves the previous one; true only after the commit.
bool writeJsonObjectFile(const QString& path, const QJsonObject& object);
// The object-store upload checkpoint of a task; empty for an invalid task id.
QString uploadStatePath(qint64 userId, const QString& taskId);
// True when the object has at least one of the members of the state the engine writes, each of its type (extra keys
// are fine).
bool isTransferState(const QJsonObject& state);
// The user's state, or an empty object when the file is missing, unreadable, over 4 MiB, no JSON object or one
// without any member of ours or with members of the wrong types. A file that is there but cannot be used is first
// renamed to "state.json.bad-<UTC time>" (its path in *setAside), so that the next save does not wipe what it held.
QJsonObject loadState(qint64 userId, QString* setAside = nullptr);
// Whether the user's "state.json" is there, without creating anything.
bool stateExists(qint64 userId);
// Replaces "state.json" completely or leaves the previous one; true only after the commit.
bool saveState(qint64 userId, const QJsonObject& state);

}  // namespace zoravi::transfer
