/*
 * Stores and restores the list of files below one folder as a binary QDataStream file whose name
 * comes from a hash of the folder's key. Loading turns the relative entries back into absolute
 * paths and hands over the complete list or none, since paths and the loaded flag are set after
 * the last check has passed. Saving writes the same layout and, once the new file is in place,
 * prunes the others. Both directions must agree on stream version, field order and limits.
 */
#include "indexing/folder_search_cache.h"

#include "indexing/drive_index_cache.h"
#include "indexing/stream_strings.h"
#include "platform/directory_reader.h"
#include "platform/file_name_codec.h"
#include "platform/path_identity.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace zoravi::folder_index {

namespace {

constexpr qint32 fileMagic = 0x5A565349;  // "ZVSI"
constexpr qint16 fileVersion = 1;
constexpr int keptOtherFiles = 5;
// QDataStream writes this length for a null QString; an empty but non-null one has length 0.
constexpr quint32 nullString = 0xffffffff;

// One QDataStream string, its length checked against what the file still holds.
bool readString(QDataStream& stream, QString& text)
{
    quint32 bytes = 0;
    stream >> bytes;
    if (stream.status() != QDataStream::Ok)
        return false;
    if (bytes == nullString) {
        text = QString();
        return true;
    }
    // The length counts bytes of UTF-16, two per code unit, so an odd one is refused: "abc" is
    // stored as the length 6 and six bytes.
    return bytes % 2 == 0 && bytes <= stream.device()->bytesAvailable()
        && readUtf16BigEndian(stream.device(), bytes, text, false);
}

// The entry names a path inside the folder (or the folder itself); climbing out or absolute paths reject the file.
bool resolveEntry(const QString& folder, const QString& rootClean, const QString& entry, QString& absolute)
{
    // No file has an empty name: such entries would only multiply the folder's own path.
    if (entry.isEmpty() || !QDir::isRelativePath(entry))
        return false;
    // Cleaning folds inner ".." parts first, so only a leading one still climbs out: "a/../b"
    // becomes "b" and passes, "a/../../b" becomes "../b" and is refused.
    const QString clean = QDir::cleanPath(entry);
    if (clean == QLatin1String("..") || clean.startsWith(QLatin1String("../")))
        return false;
    absolute = QDir(folder).absoluteFilePath(clean);
    const QString absClean = QDir::cleanPath(absolute);
    if (absClean == rootClean)
        return true;
    // The closing slash keeps siblings out: for the root /data/a, the path /data/ab/x does not
    // start with "/data/a/". The root "/" already has its slash.
    const QString prefix = rootClean.endsWith(QLatin1Char('/')) ? rootClean : rootClean + QLatin1Char('/');
    return absClean.startsWith(prefix);
}

// Keeps the five newest other files of this service; the drive index files that share the folder are not ours.
void pruneOthers(const QString& directory, const QString& written)
{
    QFileInfoList others;
    for (const QFileInfo& info : QDir(directory).entryInfoList({ QStringLiteral("folder-search-*.bin") }, QDir::Files,
                                                              QDir::NoSort)) {
        if (info.absoluteFilePath() != written && !info.fileName().startsWith(QLatin1String("folder-search-fixed-")))
            others.append(info);
    }
    std::sort(others.begin(), others.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime ta = a.fileTime(QFileDevice::FileModificationTime);
        const QDateTime tb = b.fileTime(QFileDevice::FileModificationTime);
        if (ta != tb)
            return ta > tb;
        return a.fileName() < b.fileName();
    });
    // With eight other files, indexes 5, 6 and 7 go, the three oldest; with five or fewer the loop
    // does not run.
    for (qsizetype i = keptOtherFiles; i < others.size(); ++i)
        QFile::remove(others.at(i).absoluteFilePath());
}

}  // namespace

QString folderKey(const QString& path)
{
    return platform::pathKey(path);
}

QString cacheDirectory()
{
    return fixed_drive_index_storage::cacheDirectory();
}

QString cacheFilePath(const QString& folder)
{
    const QString directory = cacheDirectory();
    if (directory.isEmpty())
        return QString();
    const QByteArray digest = QCryptographicHash::hash(platform::encodeFileName(folderKey(folder)), QCryptographicHash::Sha256).toHex();
    return QDir(directory).filePath(QStringLiteral("folder-search-%1.bin").arg(QString::fromLatin1(digest)));
}

CacheResult loadCache(const QString& folder)
{
    CacheResult result;
    if (!platform::DirectoryReader(QDir(folder).absolutePath()).isOpen())
        return result;  // missing, no folder, or not readable
    // Set before the cache is looked at, so that a caller can tell an unreadable folder from one
    // that merely has no usable cache.
    result.folderReadable = true;
    const QString path = cacheFilePath(folder);
    if (path.isEmpty())
        return result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0 || file.size() > maxFileBytes)
        return result;
    QDataStream stream(&file);
    stream.setVersion(QDataStream::Qt_6_0);
    qint32 magic = 0;
    qint16 version = 0;
    QString key;
    stream >> magic >> version;
    // The key inside the file must match as well; the file name alone does not prove whose paths
    // these are.
    if (stream.status() != QDataStream::Ok || magic != fileMagic || version != fileVersion
        || !readString(stream, key) || key != folderKey(folder))
        return result;
    quint32 count = 0;
    // saveCache streams the whole list at once, which puts a 32-bit count before the strings; it
    // is read by hand here so that it can be checked first.
    stream >> count;
    // Every entry takes four bytes at least: no room is reserved for more than the file can hold.
    if (stream.status() != QDataStream::Ok || count > maxEntries || count > file.bytesAvailable() / 4)
        return result;
    const QString rootClean = QDir::cleanPath(folder);
    QStringList paths;
    paths.reserve(count);
    for (quint32 i = 0; i < count; ++i) {
        QString entry;
        QString absolute;
        if (!readString(stream, entry) || !resolveEntry(folder, rootClean, entry, absolute))
            return result;
        paths.append(absolute);
    }
    if (stream.status() != QDataStream::Ok || !file.atEnd())
        return result;
    result.paths = std::move(paths);
    result.loaded = true;
    return result;
}

void saveCache(const QString& folder, const QStringList& paths)
{
    if (paths.size() > maxEntries)
        return;
    const QString directory = cacheDirectory();
    const QString path = cacheFilePath(folder);
    if (directory.isEmpty() || path.isEmpty() || !QDir().mkpath(directory))
        return;
    const QDir dir(folder);
    QStringList relative;
    relative.reserve(paths.size());
    qint64 estimate = 128;
    for (const QString& entry : paths) {
        if (entry.contains(QChar(0)))
            return;
        relative.append(dir.relativeFilePath(entry));
        // Two bytes per UTF-16 unit plus eight, a little above the four-byte length really
        // written: "a/b.txt" counts as 22 and takes 18.
        estimate += 2 * relative.constLast().size() + 8;
        if (estimate > maxFileBytes) {
            QFile::remove(path);
            return;
        }
    }
    // Until commit() succeeds an older cache file stays as it was; returning earlier discards the
    // new data.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    QDataStream stream(&file);
    stream.setVersion(QDataStream::Qt_6_0);
    // The constants' types fix the widths in the file, four bytes for the magic and two for the
    // version, just as loadCache reads them.
    stream << fileMagic << fileVersion << folderKey(folder) << relative;
    if (stream.status() != QDataStream::Ok || !file.commit())
        return;
    pruneOthers(directory, path);
}

}  // namespace zoravi::folder_index
