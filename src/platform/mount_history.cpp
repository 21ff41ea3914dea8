/*
 * Keeps one process-wide copy of the mount table together with the mount points gathered from its
 * readings, all under one mutex. Points are added to that set but not taken out, so a lookup still
 * finds a drive that has since been unmounted. The lookup reads nothing itself and knows just what
 * earlier calls of recentMounts() collected.
 */
#include "platform/mount_history.h"

#include "platform/path_identity.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <fcntl.h>
#include <poll.h>

namespace zoravi::platform {

namespace {

constexpr qint64 maxAgeMs = 1000;

struct History {
    QMutex mutex;
    QList<MountEntry> latest;
    QElapsedTimer age;
    QSet<QString> seen;
    int changes = -1;  // /proc/self/mountinfo, polled for POLLPRI: the kernel flags every change of the table
};

// Whether the mount table may have changed since the last reading.
bool tableChanged(History& state)
{
    // Opened before the first reading, so that no change after it goes unnoticed.
    if (state.changes < 0)
        state.changes = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    // The timer first starts with a reading, so until then there is no table to serve.
    if (!state.age.isValid())
        return true;
    if (qEnvironmentVariableIsSet("ZORAVI_MOUNTINFO"))
        return true;  // a test's table: cheap to read, and a plain file cannot be polled for changes
    // Without a descriptor to poll, age alone decides.
    if (state.changes < 0)
        return state.age.elapsed() > maxAgeMs;
    // The zero timeout makes this a check rather than a wait, so the mutex is not held for long.
    pollfd descriptor { state.changes, POLLPRI, 0 };
    return ::poll(&descriptor, 1, 0) > 0 && (descriptor.revents & (POLLPRI | POLLERR));
}

History& history()
{
    static History instance;
    return instance;
}

}  // namespace

QList<MountEntry> recentMounts(bool fresh)
{
    History& state = history();
    QMutexLocker lock(&state.mutex);
    if (fresh || tableChanged(state)) {
        state.latest = allMounts();
        state.age.start();
        for (const MountEntry& mount : state.latest)
            state.seen.insert(mount.mountPoint);
    }
    // Returned by value under the lock, so the caller can go through the list while another thread
    // replaces the table.
    return state.latest;
}

QString innermostSeenMountPoint(const QString& path)
{
    History& state = history();
    QMutexLocker lock(&state.mutex);
    QString best;
    for (const QString& point : std::as_const(state.seen)) {
        // The cheap length test comes first, as only a longer point can win: of "/" and
        // "/media/usb", the path "/media/usb/a.txt" gets "/media/usb".
        if (point.size() > best.size() && pathIsWithin(path, point))
            best = point;
    }
    return best;
}

QSet<QString> mountPointsBelow(const QStringList& folders)
{
    QSet<QString> below;
    for (const MountEntry& mount : recentMounts()) {
        for (const QString& folder : folders) {
            // For the folder "/home", a mount at "/home" itself is left out and one at "/home/nas"
            // is taken.
            if (mount.mountPoint != folder && pathIsWithin(mount.mountPoint, folder)) {
                below.insert(mount.mountPoint);
                break;
            }
        }
    }
    return below;
}

bool isNetworkMount(const MountEntry& mount)
{
    static const QSet<QString> network { QStringLiteral("nfs"),    QStringLiteral("nfs4"),  QStringLiteral("cifs"),
                                         QStringLiteral("smb3"),   QStringLiteral("smbfs"), QStringLiteral("ncpfs"),
                                         QStringLiteral("afs"),    QStringLiteral("ceph"),  QStringLiteral("glusterfs"),
                                         QStringLiteral("9p"),     QStringLiteral("lustre"), QStringLiteral("gpfs"),
                                         QStringLiteral("beegfs"), QStringLiteral("davfs"), QStringLiteral("coda") };
    if (network.contains(mount.fsType))
        return true;
    // FUSE also serves local file systems, so the type is not enough: the colon in a source such
    // as "host:/folder" marks a remote one.
    return mount.fsType.startsWith(QLatin1String("fuse.")) && mount.source.contains(QLatin1Char(':'));
}

}  // namespace zoravi::platform
