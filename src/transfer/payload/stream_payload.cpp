/*
 * Turns one local file into the description of a single-file stream and later tells whether the
 * source still matches it. prepareStream() takes size and times from the file's attributes, opens
 * the file once as a test and stores the hash of the header, not of the body.
 * File::streamUnchanged() rebuilds that header from fresh attributes, so both must derive the
 * name, size and time in the same way.
 */
#include "transfer/payload/stream_payload.h"

#include "platform/running_sha256.h"
#include "transfer/payload/path_guard.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

namespace zoravi::transfer {

namespace {

File failedPreparation(const QString& message)
{
    File file;
    file.error = message;
    return file;
}

}  // namespace

QByteArray stream::buildHeader(const QString& name, qint64 size, qint64 modified)
{
    // QJsonDocument writes keys in ascending order: modified, name, size, version.
    const QJsonObject object{{QStringLiteral("modified"), modified},
                             {QStringLiteral("name"), name},
                             {QStringLiteral("size"), size},
                             {QStringLiteral("version"), 1}};
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // The length field counts the JSON alone: 100 bytes of JSON give a block of 8 + 4 + 100 = 112
    // bytes.
    QByteArray block(magic, 8);
    char length[4];
    qToBigEndian(quint32(json.size()), length);
    block.append(length, 4);
    block.append(json);
    return block;
}

File prepareStream(const QString& path, const QString& id, const CancelFlag& cancel)
{
    const QString absolute = resolvedAncestors(path);
    const PathAttributes attributes = pathAttributes(absolute);
    if (cancelled(cancel))
        return failedPreparation(QStringLiteral("已取消文件准备"));
    if (!isValidId(id) || !attributes.exists || attributes.isDirectory || attributes.isReparsePoint)
        return failedPreparation(QStringLiteral("源文件不存在、不可读取或属于链接"));

    const QFileInfo info(absolute);
    {
        // Only a trial opening: nothing read here is kept, and the handle ends with this scope.
        PathGuard guard;
        QFile source;
        if (!guard.hold(info.absolutePath(), info.fileName(), NameRules::Local)
            || !guard.openRead(source, absolute, attributes))
            return failedPreparation(QStringLiteral("源文件无法读取、正在写入或路径包含链接"));
    }

    const QString headerName = safeName(info.fileName());
    const QByteArray header = stream::buildHeader(headerName, attributes.size, attributes.modified);
    // Subtracting from the limit avoids the overflow that adding up the three sizes could cause.
    if (header.size() > stream::maxHeaderBlock
        || attributes.size > stream::maxStreamSize - stream::footerSize - header.size())
        return failedPreparation(QStringLiteral("源文件大小或名称超出支持范围"));

    // The header keeps the full name; only File::name is cut. A cut at 225 UTF-16 units can split
    // a surrogate pair, so a leading half left at the end is dropped, which leaves 224.
    QString wireName = headerName.left(225);
    if (wireName.size() == 225 && wireName.back().isHighSurrogate())
        wireName.chop(1);
    File file;
    file.id = id;
    file.name = wireName + fileStreamSuffix;
    file.path = absolute;
    file.sha256 = QString::fromLatin1(platform::RunningSha256::hash(header).toHex());
    file.size = header.size() + attributes.size + stream::footerSize;
    file.modified = attributes.modified;
    file.changedNs = attributes.changedNs;
    if (cancelled(cancel))
        return failedPreparation(QStringLiteral("已取消文件准备"));
    return file;
}

bool File::streamUnchanged() const
{
    // A recorded changedNs of 0 is not compared. A changed size or name shows up below, in the
    // stream size or the header hash.
    const PathAttributes attributes = pathAttributes(path);
    if (path.isEmpty() || !attributes.exists || attributes.isDirectory || attributes.isReparsePoint
        || attributes.modified != modified || (changedNs != 0 && attributes.changedNs != changedNs))
        return false;
    const QByteArray header = stream::buildHeader(safeName(QFileInfo(longPath(path)).fileName()), attributes.size,
                                                  attributes.modified);
    return header.size() + attributes.size + stream::footerSize == size
           && QString::fromLatin1(platform::RunningSha256::hash(header).toHex()) == sha256;
}

}  // namespace zoravi::transfer
