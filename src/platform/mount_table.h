// The mounted file systems of this computer as /proc/self/mountinfo reports them, and the subset that stands for
// "drives": local block-device file systems, without pseudo, network, squashfs or loop mounts and without bind
// mounts of what another entry already shows.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace zoravi::platform {

struct MountEntry {
    QString mountPoint;  // absolute, unescaped
    QString root;        // the folder of the file system that is mounted there ("/" for the whole file system)
    QString fsType;
    QString source;      // the device, e.g. /dev/sda1
    unsigned long long deviceId = 0;  // major:minor as mountinfo gives it
};

// Every line of a mountinfo text, in file order; malformed lines are skipped.
QList<MountEntry> parseMountInfo(const QByteArray& text);

// The local block-device mounts among the entries, in mount order.
QList<MountEntry> localBlockMounts(const QList<MountEntry>& mounts);

// localBlockMounts of /proc/self/mountinfo (or of the file named by ZORAVI_MOUNTINFO, for tests);
// empty when it cannot be read.
QList<MountEntry> localBlockMounts();

// The mount that holds `path`: the latest of the entries with the longest mount point containing it; an entry with
// an empty mountPoint when none does.
MountEntry mountOf(const QString& path, const QList<MountEntry>& mounts);

// Every mount of the system (same source as localBlockMounts()).
QList<MountEntry> allMounts();

}  // namespace zoravi::platform
