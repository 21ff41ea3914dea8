/*
 * Keeps each user's transfer state as JSON in a folder of their own beside the settings file.
 * Reads are limited in size and give an empty object on any failure, so the result alone does not
 * tell a missing file from an unusable one. loadState also checks the shape and moves a damaged
 * file aside before a later saveState can replace it. Writes go through QSaveFile, so a failed
 * save leaves the previous file in place.
 */
#include "transfer/payload/state_store.h"

#include "platform/directory_chain.h"
#include "transfer/payload/file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace zoravi::transfer {

namespace {

constexpr qint64 stateFileLimit = 4 * 1024 * 1024;

}  // namespace

// At least one of the members this program writes, every table an object of records, every record an object, the
// removed keys flags and the mode a text.
bool isTransferState(const QJsonObject& state)
{
    // One known member is enough. An empty object has none and is rejected, so loadState treats a
    // file holding "{}" as damaged.
    const auto ours = [&state](const char* member) { return state.contains(QLatin1String(member)); };
    if (!ours("sources") && !ours("receipts") && !ours("sent") && !ours("removed_records") && !ours("transport_mode"))
        return false;
    for (const char* table : { "sources", "receipts", "sent" }) {
        const QJsonValue value = state.value(QLatin1String(table));
        // An absent table is fine, as not every state has all of them; one that is present must
        // have the right shape, and a single wrong record rejects the whole state.
        if (value.isUndefined())
            continue;
        if (!value.isObject())
            return false;
        for (const QJsonValue record : value.toObject()) {
            if (!record.isObject())
                return false;
        }
    }
    const QJsonValue removed = state.value(QLatin1String("removed_records"));
    if (!removed.isUndefined()) {
        if (!removed.isObject())
            return false;
        for (const QJsonValue flag : removed.toObject()) {
            if (!flag.isBool())
                return false;
        }
    }
    const QJsonValue mode = state.value(QLatin1String("transport_mode"));
    return mode.isUndefined() || mode.isString();
}

namespace {

QString statePath(qint64 userId)
{
    return stateDirectory(userId) + QStringLiteral("/state.json");
}

}  // namespace

// Creates the folder as a side effect, so even loading the state of a new user makes it.
// stateFilePath only builds the path.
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
    // Text that does not parse gives a null document, which ends as an empty object just like a
    // top-level array.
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
    // After a short write the temporary file is dropped and the old content stays; the target is
    // replaced only by commit.
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QString uploadStatePath(qint64 userId, const QString& taskId)
{
    // The id becomes part of a file name, so an invalid one gives an empty path before any folder
    // is created.
    if (!isValidId(taskId))
        return {};
    return stateDirectory(userId) + QLatin1Char('/') + taskId + QStringLiteral(".upload.json");
}

QJsonObject loadState(qint64 userId, QString* setAside)
{
    const QString path = statePath(userId);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray content = file.read(stateFileLimit + 1);
    file.close();
    // Content over the limit is not parsed. It becomes a null document and is set aside like
    // damaged text.
    const QJsonDocument document = content.size() > stateFileLimit ? QJsonDocument() : QJsonDocument::fromJson(content);
    if (document.isObject() && isTransferState(document.object()))
        return document.object();
    // The next save would replace it: sources, receipts and removed records would be gone without a trace.
    if (content.isEmpty())
        return {};
    // The stamp is precise to the second, so a second bad file within that second needs the "-1"
    // ending, and so on up to "-99".
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    platform::DirectoryChain folder;
    if (!folder.hold(QFileInfo(path).absolutePath()))
        return {};
    for (int n = 0; n < 100; ++n) {
        QString name = QStringLiteral("state.json.bad-") + stamp;
        if (n > 0)
            name += QStringLiteral("-%1").arg(n);
        // Both names are in the same held folder, and a file set aside earlier is not overwritten:
        // a taken name leads to the next number.
        switch (platform::renameNoReplaceAt(folder.fd(), "state.json", folder.fd(), name.toUtf8())) {
        case platform::Placement::Placed:
            // The caller learns a name only when the move worked; otherwise setAside keeps its
            // value.
            if (setAside)
                *setAside = folder.directory() + QLatin1Char('/') + name;
            return {};
        case platform::Placement::TargetExists:
            continue;
        case platform::Placement::Failed:
            return {};
        }
    }
    // With all 100 names taken, the damaged file stays where it is.
    return {};
}

bool stateExists(qint64 userId)
{
    // Asks through stateFilePath, so no folder is created. A damaged file counts as existing too.
    return QFileInfo::exists(stateFilePath(userId, QStringLiteral("state.json")));
}

bool saveState(qint64 userId, const QJsonObject& state)
{
    // The object replaces the whole file and nothing is merged, so the caller passes the complete
    // state.
    return writeJsonObjectFile(statePath(userId), state);
}

}  // namespace zoravi::transfer
