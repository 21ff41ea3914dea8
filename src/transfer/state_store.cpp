/*
 * Stores one JSON state object per user in a folder beside the settings file, and names the upload
 * checkpoints kept in the same folder. Asking for a path also creates the folder, even when only
 * reading.
 */
#include "transfer/state_store.h"

#include "transfer/file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace zoravi::transfer {

namespace {

constexpr qint64 stateFileLimit = 4 * 1024 * 1024;

QString statePath(qint64 userId)
{
    return stateDirectory(userId) + QStringLiteral("/state.json");
}

}  // namespace

QString stateDirectory(qint64 userId)
{
    const QString settingsFolder = QFileInfo(settingsPath()).absolutePath();
    const QString directory = settingsFolder + QStringLiteral("/transfer-state/") + QString::number(userId);
    QDir().mkpath(directory);
    return directory;
}

QString uploadStatePath(qint64 userId, const QString& taskId)
{
    // The id becomes part of a file name, so an invalid one gives an empty path, which callers
    // must check for.
    if (!isValidId(taskId))
        return {};
    return stateDirectory(userId) + QLatin1Char('/') + taskId + QStringLiteral(".upload.json");
}

QJsonObject loadState(qint64 userId)
{
    QFile file(statePath(userId));
    // A missing, oversized or malformed file reads as an empty object, the same as a state with
    // nothing in it.
    if (!file.open(QIODevice::ReadOnly) || file.size() > stateFileLimit)
        return {};
    // Read at most one byte past the limit: the size may have grown since it was asked.
    const QByteArray content = file.read(stateFileLimit + 1);
    if (content.size() > stateFileLimit)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(content);
    return document.isObject() ? document.object() : QJsonObject();
}

bool saveState(qint64 userId, const QJsonObject& state)
{
    // QSaveFile writes to a temporary file and replaces the old state only in commit(), so a
    // failed write leaves the previous state intact.
    QSaveFile file(statePath(userId));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray content = QJsonDocument(state).toJson(QJsonDocument::Compact);
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace zoravi::transfer
