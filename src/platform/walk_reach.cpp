/*
 * Tells whether a walk down from root that neither enters other mounts nor follows symbolic links
 * would arrive at path.
 */
#include "platform/walk_reach.h"

#include "platform/file_name_codec.h"
#include "platform/mount_history.h"
#include "platform/path_identity.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace zoravi::platform {

bool walkReaches(const QString& root, const QString& path)
{
    const QString rootKey = pathKey(root);
    const QString key = pathKey(path);
    if (!pathIsWithin(key, rootKey))
        return false;
    const QString mountPoint = mountOf(key, recentMounts()).mountPoint;
    // A mount at root itself is fine; one further down cuts the path off.
    if (!mountPoint.isEmpty() && mountPoint != rootKey && pathIsWithin(mountPoint, rootKey))
        return false;
    // For root /a and path /a/b/c this checks /a/b/c and /a/b, but not /a, so root may be a link.
    // Parts that lstat() cannot read do not count against the path.
    for (QString current = key; current.size() > rootKey.size(); current = QFileInfo(current).path()) {
        struct stat info;
        if (::lstat(encodeFileName(current).constData(), &info) == 0 && S_ISLNK(info.st_mode))
            return false;
    }
    return true;
}

}  // namespace zoravi::platform
