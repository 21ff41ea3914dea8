// The payload descriptor of one transfer task (`File`), the outcome of a run (`Result`) and the small rules every
// transfer component leans on: task ids, the settings file, safe names, the plain partial path, the payload kind
// by name suffix and the capability tags of the announced machine name.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <memory>

namespace zoravi::transfer {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline bool cancelled(const CancelFlag& flag)
{
    return flag && flag->load();
}

inline const QString fileStreamSuffix = QStringLiteral(".zoravi-file-v1");
inline const QString folderSourceSuffix = QStringLiteral(".zoravi-folder-v1");
inline const QString folder2SourceSuffix = QStringLiteral(".zoravi-folder-v2");
inline const QString reverseTag = QStringLiteral(" [ZVR1]");
inline const QString fileStreamTag = QStringLiteral(" [ZVS1]");
inline const QString folder2StreamTag = QStringLiteral(" [ZVF2]");
inline const QString folderStreamTag = QStringLiteral(" [ZVF1]");

struct FolderIndex;

// What a failed run leaves for its task. The engine decides on this, never on the message, which is only shown.
enum class FailureKind {
    // Nothing that arrived is in doubt: another run (a retry, the relay) continues from it.
    Retryable,
    // The partial data could not be trusted and was dropped: another run starts from offset 0.
    FreshStart,
    // The payload cannot arrive as offered (it failed a check, its source changed): the task ends, the message
    // being its reason.
    Final,
    // The run was asked to stop.
    Cancelled,
};

struct Result {
    bool ok = false;
    QString message;
    QString result;
    bool relayAllowed = false;
    // The link was up and then dropped (the other side or the relay went away): a new run resumes from what
    // arrived.
    bool interrupted = false;
    // Meaningful only when ok is false.
    FailureKind kind = FailureKind::Retryable;

    static Result failure(const QString& message, FailureKind kind = FailureKind::Retryable)
    {
        Result result;
        result.message = message;
        result.kind = kind;
        return result;
    }
};

struct File {
    QString id;
    QString name;
    QString path;
    QString sha256;
    QString manifest;
    QString error;
    QByteArray secret;
    qint64 size = 0;
    qint64 modified = 0;
    // The source's status change time (ns) when it was prepared, for a folder the latest of its entries'; 0 when
    // not known. It moves with every write, also one that puts the old modification time back.
    qint64 changedNs = 0;

    // The last holder of the key wipes it.
    ~File();

    QJsonObject toJson() const;
    static File fromJson(const QJsonObject& object);
    QJsonObject toSource() const;
    static File fromSource(const QJsonObject& object);

    // True while the prepared source is still the one that was prepared (asks the file system every time).
    bool unchanged() const;
    bool streamUnchanged() const;
    // A prepared folder (either version) still has the kind and modification time it was prepared with, and none
    // of its entries changed status since (when that time is known).
    bool folderUnchanged() const;
    // Reads the first-version source record named by `manifest` into the index; false unless it matches this File.
    bool loadFolderSource(FolderIndex& index) const;
};

bool isValidId(const QString& text);
QString settingsPath();
QString safeName(QString name);
// <receive folder>/.zoravi-partial/<id>.part; empty for an invalid id.
QString partialPath(const QString& receiveFolder, const QString& id);
bool isStream(const File& file);
bool isFolder(const File& file);

// The machine name announced to the transfer service: at most 52 units of the host name, then the four tags.
QString announcedMachineName(const QString& hostName);

struct PeerCapabilities {
    QString name;  // the announced name without any tag
    bool reverseDirect = false;
    bool fileStream = false;
    bool folderStream = false;
    bool folderStream2 = false;
};
PeerCapabilities readPeerName(const QString& announcedName);
// A sender or recipient name of a task, tags removed.
QString withoutTags(QString name);

}  // namespace zoravi::transfer
