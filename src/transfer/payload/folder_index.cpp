/*
 * Parses the header block of a first-version folder stream into entries with stream offsets, finds
 * the entry under a position, and ties the index to a folder on disk. When sending,
 * loadFolderSource checks the recorded header block against the file's digest, has
 * parseFolderIndex fill the index, then adds the source folder and modification times, which the
 * parser leaves unset. folderUnchanged compares the folder with the times kept in the File.
 */
#include "transfer/payload/folder_index.h"

#include "platform/directory_chain.h"
#include "platform/running_sha256.h"
#include "transfer/payload/file.h"
#include "transfer/payload/path_guard.h"
#include "transfer/payload/safe_paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace zoravi::transfer {

namespace {

qint64 unixMilliseconds(qint64 nanoseconds)
{
    // Division truncates toward zero, so a negative time with a remainder is moved down one:
    // -1500000 ns gives -1, then -2.
    qint64 ms = nanoseconds / 1000000;
    if (nanoseconds % 1000000 < 0)
        --ms;
    return ms;
}

// "s": a whole JSON number within 0 to 2^53 - 1; -1 for anything else.
qint64 entrySize(const QJsonValue& value)
{
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    // The negated comparison also rejects NaN, and the range is settled before the conversion to
    // qint64.
    if (!(number >= 0.0) || number > double(folder1::maxTotal) || std::floor(number) != number)
        return -1;
    return qint64(number);
}

qint64 entryEnd(const FolderIndex::Entry& entry)
{
    // A directory takes no bytes in the stream. A 5-byte file at offset 100 ends at 137, behind
    // its digest.
    return entry.isDir ? entry.offset : entry.offset + entry.size + folder1::digestSize;
}

}  // namespace

int FolderIndex::entryAt(qint64 position) const
{
    // The binary search relies on ends that never decrease, which the parser's running total
    // ensures. With a directory and then a 5-byte file both at offset 100, position 100 passes the
    // directory and finds the file.
    const auto found = std::partition_point(entries.cbegin(), entries.cend(),
                                            [position](const Entry& entry) { return entryEnd(entry) <= position; });
    return int(found - entries.cbegin());
}

bool parseFolderIndex(const QByteArray& block, FolderIndex& index)
{
    // The size test comes first because the length is read from bytes 8 to 11. That length counts
    // only the JSON, so a 112-byte block must state 100.
    if (block.size() < 12 || block.size() > folder1::maxHeaderBlock || !block.startsWith(QByteArrayView(folder1::magic, 8))
        || qint64(qFromBigEndian<quint32>(block.constData() + 8)) != qint64(block.size()) - 12)
        return false;
    // Malformed JSON gives an empty object, which the version check then refuses.
    const QJsonObject object = QJsonDocument::fromJson(block.mid(12)).object();
    const QJsonValue version = object.value(QStringLiteral("version"));
    const QJsonValue entriesValue = object.value(QStringLiteral("entries"));
    if (!version.isDouble() || version.toDouble() != 1.0 || !entriesValue.isArray())
        return false;

    index = FolderIndex();
    index.header = block;
    index.root = object.value(QStringLiteral("root")).toString();
    // The first entry starts right behind the header block, so its size begins the running total.
    index.total = block.size();
    if (!isReceivableName(index.root))
        return false;
    const QJsonArray entries = entriesValue.toArray();
    if (entries.size() > folder1::maxEntries)
        return false;
    index.entries.reserve(entries.size());

    // Case-folded paths seen so far and whether each is a directory. Checking the direct parent is enough: it was
    // admitted only after its own parent was found, so every shorter prefix is a directory listed earlier.
    QHash<QString, bool> seen;
    seen.reserve(entries.size());
    for (const QJsonValue& element : entries) {
        const QJsonObject item = element.toObject();
        const QString path = item.value(QStringLiteral("p")).toString();
        const QJsonValue dirValue = item.value(QStringLiteral("d"));
        if (path.isEmpty() || path.size() > folder1::maxPathUnits || !dirValue.isBool())
            return false;
        const QStringList parts = path.split(QLatin1Char('/'));
        if (parts.size() > folder1::maxPathParts)
            return false;
        for (const QString& part : parts) {
            if (!isReceivableName(part))
                return false;
        }
        // Paths that differ only in case count as duplicates, since they would collide on a file
        // system that ignores case.
        const QString folded = path.toCaseFolded();
        const qsizetype slash = folded.lastIndexOf(QLatin1Char('/'));
        if (slash >= 0) {
            const auto parent = seen.constFind(folded.left(slash));
            // A parent that is missing, listed later or a file fails the whole block.
            if (parent == seen.cend() || !parent.value())
                return false;
        }
        if (seen.contains(folded))
            return false;
        const bool isDir = dirValue.toBool();
        seen.insert(folded, isDir);

        const qint64 size = entrySize(item.value(QStringLiteral("s")));
        if (size < 0 || (isDir && size != 0))
            return false;
        FolderIndex::Entry entry;
        entry.path = path;
        entry.size = size;
        // The offset is taken before the total grows, so a directory shares its offset with the
        // entry after it.
        entry.offset = index.total;
        entry.isDir = isDir;
        if (!isDir) {
            // Subtracting from the limit keeps the test free of overflow however large the stated
            // size is.
            if (size > folder1::maxTotal - folder1::digestSize - index.total)
                return false;
            index.total += size + folder1::digestSize;
        }
        index.entries.append(entry);
    }
    return true;
}

bool File::loadFolderSource(FolderIndex& index) const
{
    if (manifest.isEmpty())
        return false;
    QFile record(manifest);
    if (!record.open(QIODevice::ReadOnly) || record.size() > folder1::maxSourceRecord)
        return false;
    // Asking for one byte above the limit reveals a record that grew after the size check.
    const QByteArray content = record.read(folder1::maxSourceRecord + 1);
    if (content.size() > folder1::maxSourceRecord)
        return false;
    const QJsonObject object = QJsonDocument::fromJson(content).object();
    const QByteArray block = QByteArray::fromBase64(object.value(QStringLiteral("header")).toString().toLatin1());
    // For this kind of payload sha256 is the digest of the header block alone, in lower-case hex.
    if (QString::fromLatin1(platform::RunningSha256::hash(block).toHex()) != sha256)
        return false;
    if (!parseFolderIndex(block, index) || index.total != size)
        return false;
    index.source = object.value(QStringLiteral("source")).toString();
    if (index.source != path)
        return false;
    const QJsonObject times = object.value(QStringLiteral("times")).toObject();
    // A path without a recorded time gets 0, which entryAsRecorded later compares like any other
    // time.
    for (FolderIndex::Entry& entry : index.entries)
        entry.modified = times.value(entry.path).toInteger(0);
    return true;
}

namespace {

// An entry below the folder whose status changed after `latest` (ns): written since, also where its size and
// modification time were put back. Links are not followed.
bool changedSince(const QString& folder, qint64 latest)
{
    if (latest == 0)
        return false;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (platform::entryStatus(it.next()).changedNs > latest)
            return true;
    }
    return false;
}

}  // namespace

bool File::folderUnchanged() const
{
    if (manifest.isEmpty())
        return false;
    // The name's suffix selects the check: this branch walks the whole tree for later changes,
    // while the other looks only at the folder itself and leaves the entries to
    // FolderInput::verifySource.
    if (name.endsWith(folder2SourceSuffix)) {
        const PathAttributes attributes = pathAttributes(path);
        return attributes.exists && attributes.isDirectory && !attributes.isReparsePoint
               && attributes.modified == modified && !changedSince(path, changedNs);
    }
    const platform::EntryStatus status = platform::entryStatus(longPath(path));
    return !path.isEmpty() && status.exists && status.directory && !status.symlink
           && unixMilliseconds(status.modifiedNs) == modified;
}

}  // namespace zoravi::transfer
