// The mount table as recently read, plus every mount point this process has seen: a path on a drive that went away
// can then be told from a deleted file. Also says which mounts are network file systems, which are never probed
// with a blocking call.
#pragma once

#include "platform/mount_table.h"

namespace zoravi::platform {

// The mounts of the system, read again when fresh is true or the kernel reports that the table changed since the
// last reading. Every reading adds its mount points to the remembered ones. Thread-safe.
QList<MountEntry> recentMounts(bool fresh = false);

// The deepest mount point that contains path among every one seen so far (path cleaned and absolute); empty when
// none was seen.
QString innermostSeenMountPoint(const QString& path);

// NFS, SMB/CIFS, AFS, Ceph, 9p and the like, and FUSE mounts of a remote source ("host:/folder").
bool isNetworkMount(const MountEntry& mount);

}  // namespace zoravi::platform
