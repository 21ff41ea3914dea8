#include "transfer/payload/state_store.h"

#include "transfer/payload/file.h"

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
    const QString directory = QFileInfo(stateFilePath(userId, QStringLiteral("state.json"))).absolutePath();
    QDir().mkpath(directory);
    return directory;
}

QString stateFilePath(qint64 userId, const QString& name)
{
    const QString settingsFolder = QFileInfo(settingsPath()).absolutePath();
    return settingsFolder + QStringLiteral("/transfer-state/") + QString::number(userId) + QLatin1Char('/') + name;
}

QJsonObject readJsonObjectFile(const QString& path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit)
        return {};
    // Read at most one byte past the limit: the size may have grown since it was asked.
    const QByteArray content = file.read(limit + 1);
    if (content.size() > limit)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(content);
    return document.isObject() ? document.object() : QJsonObject();
}

bool writeJsonObjectFile(const QString& path, const QJsonObject& object)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray content = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QString uploadStatePath(qint64 userId, const QString& taskId)
{
    if (!isValidId(taskId))
        return {};
    return stateDirectory(userId) + QLatin1Char('/') + taskId + QStringLiteral(".upload.json");
}

QJsonObject loadState(qint64 userId)
{
    return readJsonObjectFile(statePath(userId), stateFileLimit);
}

bool saveState(qint64 userId, const QJsonObject& state)
{
    return writeJsonObjectFile(statePath(userId), state);
}

}  // namespace zoravi::transfer
