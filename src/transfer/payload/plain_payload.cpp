/*
 * Turns a regular file into a File with its SHA-256 on the sending side, and on the receiving side
 * checks a finished part against that hash and renames it into the receive folder. Both directions
 * read through a PathGuard and share one hashing loop. A received part is size-checked, hashed and
 * renamed through the same held directory, and no name in the receive folder is taken before the
 * digest matches.
 */
#include "transfer/payload/plain_payload.h"

#include "platform/directory_chain.h"
#include "platform/running_sha256.h"
#include "transfer/payload/path_guard.h"
#include "transfer/payload/safe_paths.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace zoravi::transfer {

namespace {

// One buffer of this size serves a whole hash, and the cancel flag is looked at once per piece.
constexpr qint64 payloadPieceSize = 1024 * 1024;

enum class HashOutcome { Done, ReadError, Cancelled };

// Hashes from the file's current position, so callers pass a freshly opened one. 2.5 MiB takes
// reads of 1, 1 and 0.5 MiB and a fourth returning 0, which means Done; an empty file is Done at
// once with the hash of no bytes.
HashOutcome hashWhole(QFile& file, platform::RunningSha256& hash, const CancelFlag& cancel)
{
    QByteArray buffer(payloadPieceSize, Qt::Uninitialized);
    while (!cancelled(cancel)) {
        const qint64 count = file.read(buffer.data(), payloadPieceSize);
        if (count < 0)
            return HashOutcome::ReadError;
        if (count == 0)
            return HashOutcome::Done;
        hash.addData(QByteArrayView(buffer.constData(), count));
    }
    return HashOutcome::Cancelled;
}

qint64 payloadUnixMilliseconds(qint64 nanoseconds)
{
    qint64 ms = nanoseconds / 1000000;
    // Integer division truncates towards zero, so times before 1970 need rounding down: -1,500,000
    // ns gives -1 with remainder -500,000 and becomes -2 ms.
    if (nanoseconds % 1000000 < 0)
        --ms;
    return ms;
}

Result payloadFailure(const QString& message, FailureKind kind = FailureKind::Retryable)
{
    return Result::failure(message, kind);
}

// The text the stream preparation gives for the same failures.
File busyFailure()
{
    File file;
    file.error = QStringLiteral("源文件无法读取、正在写入或路径包含链接");
    return file;
}

}  // namespace

// Only the last dot splits the name: "a.tar.gz" with n = 2 becomes "a.tar (2).gz". A negative
// baseLimit leaves the base whole.
QString numberedName(const QString& name, int n, int baseLimit)
{
    if (n == 0)
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString base = dot < 0 ? name : name.left(dot);
    if (baseLimit >= 0 && base.size() > baseLimit)
        base.truncate(baseLimit);
    QString candidate = base + QStringLiteral(" (%1)").arg(n);
    if (dot >= 0)
        candidate += name.mid(dot);
    return candidate;
}

// The status taken at the start is the reference for the whole preparation: the opened file must
// match it, and so must the descriptor after hashing. Size and times in the result therefore
// belong to the bytes that were hashed.
File prepareFile(const QString& path, const QString& id, const CancelFlag& cancel)
{
    const QString absolute = resolvedAncestors(path);
    const platform::EntryStatus status = platform::entryStatus(absolute);
    if (status.exists && !status.regular && !status.directory && !status.symlink)
        return busyFailure();  // a FIFO, socket or device: never opened, said like a file being written
    // A missing path, a directory or a link ends here with an empty File and no error text.
    if (!status.exists || !status.regular)
        return {};
    const QFileInfo info(absolute);
    const QString ownName = info.fileName();
    // openSource picks the reader by name suffix, so a plain file already ending in one of these
    // would be read as a stream or folder.
    if (ownName.endsWith(folderSourceSuffix) || ownName.endsWith(folder2SourceSuffix)
        || ownName.endsWith(fileStreamSuffix) || !isValidId(id))
        return {};

    File file;
    file.id = id;
    file.name = safeName(ownName);
    file.path = absolute;
    file.size = status.size;
    file.modified = payloadUnixMilliseconds(status.modifiedNs);
    file.changedNs = status.changedNs;

    PathGuard guard;
    QFile source;
    if (!guard.hold(info.absolutePath(), ownName, NameRules::Local)
        || !guard.openRead(source, absolute, attributesOf(status)))
        return busyFailure();
    platform::RunningSha256 hash;
    if (hashWhole(source, hash, cancel) != HashOutcome::Done)
        return {};
    // The descriptor's own status catches a rewrite in place that kept size and time.
    if (!platform::sameVersion(platform::descriptorStatus(source.handle()), status) || !file.unchanged())
        return {};
    file.sha256 = QString::fromLatin1(hash.hexResult());
    return file;
}

bool File::unchanged() const
{
    if (isStream(*this))
        return streamUnchanged();
    if (isFolder(*this))
        return folderUnchanged();
    // A File whose changedNs is 0 carries no change time and is judged by size and modification
    // time alone.
    const platform::EntryStatus status = platform::entryStatus(longPath(path));
    return !path.isEmpty() && status.exists && status.regular && status.size == size
           && payloadUnixMilliseconds(status.modifiedNs) == modified
           && (changedNs == 0 || status.changedNs == changedNs);
}

Result finishFile(const File& file, const QString& receiveFolder, const CancelFlag& cancel)
{
    const QString partName = file.id + QStringLiteral(".part");
    const QString part = partialPath(receiveFolder, file.id);
    PathGuard guard;
    QFile partFile;
    if (part.isEmpty() || !guard.hold(receiveFolder, QStringLiteral(".zoravi-partial/") + partName))
        return payloadFailure(QStringLiteral("文件尚未完整接收"));
    const int fd = platform::openRegularAt(guard.directoryFd(), partName.toUtf8(), O_RDONLY);
    // A part of the wrong size is refused before any hashing and stays on disk.
    if (!adoptHandle(partFile, fd, QIODevice::ReadOnly | QIODevice::Unbuffered) || partFile.size() != file.size)
        return payloadFailure(QStringLiteral("文件尚未完整接收"));

    platform::RunningSha256 hash;
    switch (hashWhole(partFile, hash, cancel)) {
    case HashOutcome::ReadError:
        return payloadFailure(QStringLiteral("无法读取接收文件"));
    case HashOutcome::Cancelled:
        return payloadFailure(QStringLiteral("已取消"), FailureKind::Cancelled);
    case HashOutcome::Done:
        break;
    }
    partFile.close();
    if (QString::fromLatin1(hash.hexResult()) != file.sha256) {
        // Which bytes are wrong is unknown: the part goes, and the next run fetches the whole file again.
        ::unlinkat(guard.directoryFd(), partName.toUtf8().constData(), 0);
        return payloadFailure(QStringLiteral("完整性校验失败，请重新传输"), FailureKind::FreshStart);
    }

    const QString baseName = fitEntryName(safeName(file.name));
    const QString folder = longPath(receiveFolder);
    for (int n = 0; n <= 9999; ++n) {
        // The longest number, " (9999)", takes 7 bytes, so reserving 8 keeps every numbered
        // candidate within the 255-byte limit.
        const QString candidate = n == 0 ? baseName : numberedName(fitEntryName(baseName, 8), n);
        const QByteArray target = platform::entryNameBytes(candidate);
        if (target.isEmpty())
            return payloadFailure(QStringLiteral("保存失败，请检查接收目录权限和剩余空间"));
        // The rename itself reports a taken name, so there is no gap between looking and placing.
        // The guard holds .zoravi-partial, which makes its parent descriptor the receive folder.
        switch (platform::renameNoReplaceAt(guard.directoryFd(), partName.toUtf8(), guard.parentFd(), target)) {
        case platform::Placement::Placed: {
            Result result;
            result.ok = true;
            result.result = QDir(folder).filePath(candidate);
            return result;
        }
        case platform::Placement::TargetExists:
            continue;
        case platform::Placement::Failed:
            return payloadFailure(QStringLiteral("保存失败，请检查接收目录权限和剩余空间"));
        }
    }
    return payloadFailure(QStringLiteral("接收目录同名文件过多"));
}

}  // namespace zoravi::transfer
