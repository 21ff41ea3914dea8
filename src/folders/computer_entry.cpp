/*
 * Splits the places into a quick list and the slow facts about each. computerEntries supplies
 * paths with placeholder labels; readComputerEntryInfo later takes one of these entries and looks
 * up its volume name and capacity. A failed lookup leaves a usable result: the placeholder label,
 * or zero sizes marked as unknown.
 */
#include "folders/computer_entry.h"

#include "platform/mount_table.h"
#include "platform/path_identity.h"
#include "platform/volume_info.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

namespace zoravi {

namespace {

QString driveLabel(const QString& name, const QString& mountPoint)
{
    return QStringLiteral("%1 (%2)").arg(name, mountPoint);
}

}  // namespace

QList<ComputerEntry> computerEntries()
{
    QList<ComputerEntry> entries;
    // Qt names ~/Desktop here whether or not it exists; a place that cannot be opened is not offered.
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (!desktop.isEmpty() && QFileInfo(desktop).isDir())
        entries.append({ desktop, QStringLiteral("桌面"), true });

    // "/" is always a place, whatever file system holds it (a container's overlay, for example).
    QStringList mountPoints { QStringLiteral("/") };
    for (const platform::MountEntry& mount : platform::localBlockMounts()) {
        // The root is already in the list and may be reported again; each mount point gets one
        // card.
        if (!mountPoints.contains(mount.mountPoint))
            mountPoints.append(mount.mountPoint);
    }
    std::sort(mountPoints.begin(), mountPoints.end(), platform::pathOrderLess);
    for (const QString& mountPoint : std::as_const(mountPoints))
        entries.append({ mountPoint, driveLabel(QStringLiteral("本地磁盘"), mountPoint), false });
    return entries;
}

ComputerEntryInfo readComputerEntryInfo(const ComputerEntry& entry)
{
    ComputerEntryInfo info;
    info.label = entry.label;
    if (entry.desktop)
        return info;

    const platform::MountEntry mount = platform::mountOf(entry.path, platform::allMounts());
    // The volume name is used only if the mount found sits at the entry's own path. Otherwise the
    // card would carry the name of another volume.
    if (!mount.mountPoint.isEmpty() && platform::samePath(mount.mountPoint, entry.path)) {
        const QString volume = platform::volumeLabel(mount.source).trimmed();
        info.label = driveLabel(volume.isEmpty() ? QStringLiteral("本地磁盘") : volume, entry.path);
    }
    if (const auto capacity = platform::readVolumeCapacity(entry.path)) {
        info.freeBytes = capacity->freeBytes;
        info.totalBytes = capacity->totalBytes;
        info.capacityKnown = capacity->totalBytes != 0;
    }
    // A total of 0 counts as unknown, and any free figure read with it is cleared too.
    if (!info.capacityKnown) {
        info.freeBytes = 0;
        info.totalBytes = 0;
    }
    return info;
}

}  // namespace zoravi
