// The mount table as recently read, plus every mount point this process has seen: a path on a drive that went away
// can then be told from a deleted file. Also says which mounts are network file systems, which are never probed
// with a blocking call.
#pragma once

#include "platform/mount_table.h"

#include <QSet>
#include <QStringList>

namespace zoravi::platform {

// The mounts of the system, read again when fresh is true or the kernel reports that the table changed since the
// last reading. Every reading adds its mount points to the remembered ones. Thread-safe.
QList<MountEntry> recentMounts(bool fresh = false);

// The deepest mount point that contains path among every one seen so far (path cleaned and absolute); empty when
// none was seen.
QString innermostSeenMountPoint(const QString& path);

// The mount points of recentMounts() that lie strictly below one of the folders (cleaned, absolute). A walk that must
// not cross into another mount skips these without opening them: even opening the mount point of a network share
// whose server is gone can block for good. (The file system's device number still guards against the rest.)
QSet<QString> mountPointsBelow(const QStringList& folders);

// NFS, SMB/CIFS, AFS, Ceph, 9p and the like, and FUSE mounts of a remote source ("host:/folder").
bool isNetworkMount(const MountEntry& mount);

}  // namespace zoravi::platform
