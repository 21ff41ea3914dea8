/*
 * Asks statvfs() for a file system's capacity, and finds a volume label by searching a folder of
 * links for the one that leads to the device. A failed capacity call gives nullopt; a failed label
 * search gives an empty string.
 */
#include "platform/volume_info.h"

#include "platform/directory_reader.h"
#include "platform/file_name_codec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/statvfs.h>

namespace zoravi::platform {

namespace {

// udev writes unsafe bytes of a label as "\xHH".
QString decodeLabel(const QString& name)
{
    QByteArray bytes = encodeFileName(name);
    QByteArray out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Needs all four bytes of an escape: "My\x20Disk" becomes "My Disk", while a cut-off or
        // non-hex one is copied as it stands.
        if (bytes.at(i) == '\\' && i + 3 < bytes.size() && bytes.at(i + 1) == 'x') {
            bool ok = false;
            const int value = bytes.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(bytes.at(i));
    }
    // Decoded only after all escapes are bytes again, so a character escaped as several bytes,
    // such as "\xc3\xa9" for é, comes out whole.
    return QString::fromUtf8(out);
}

}  // namespace

std::optional<VolumeCapacity> readVolumeCapacity(const QString& path)
{
    const QByteArray encoded = encodeFileName(path);
    struct statvfs info;
    int result;
    do {
        result = ::statvfs(encoded.constData(), &info);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return std::nullopt;
    VolumeCapacity capacity;
    // Block counts are in units of f_frsize, not f_bsize; widening first keeps the product from
    // overflowing where the count type is 32 bits.
    capacity.freeBytes = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    capacity.totalBytes = static_cast<unsigned long long>(info.f_blocks) * info.f_frsize;
    return capacity;
}

QString volumeLabel(const QString& device, const QString& labelFolder)
{
    const QString target = QFileInfo(device).canonicalFilePath();
    if (target.isEmpty())
        return QString();
    const auto entries = listDirectory(labelFolder);
    if (!entries)
        return QString();
    const QDir folder(labelFolder);
    for (const DirectoryEntry& entry : *entries) {
        if (entry.type != EntryType::Symlink)
            continue;
        // Both sides are fully resolved, so the device may itself be given as a link.
        if (QFileInfo(folder.filePath(entry.name)).canonicalFilePath() == target)
            return decodeLabel(entry.name);
    }
    return QString();
}

}  // namespace zoravi::platform
