#include "indexing/path_presence.h"

#include "platform/file_name_codec.h"
#include "platform/mount_history.h"
#include "platform/path_identity.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace zoravi {

namespace {

bool exists(const QString& path, bool followLinks, int* error = nullptr)
{
    struct stat info;
    const QByteArray encoded = platform::encodeFileName(path);
    const int result = followLinks ? ::stat(encoded.constData(), &info) : ::lstat(encoded.constData(), &info);
    if (error)
        *error = result == 0 ? 0 : errno;
    return result == 0;
}

}  // namespace

bool isPathMissing(const QString& path)
{
    const QString absolute = longPathForm(path);
    if (absolute.isEmpty())
        return false;
    if (platform::isNetworkMount(platform::mountOf(absolute, platform::recentMounts())))
        return false;
    int error = 0;
    if (exists(absolute, false, &error))
        return false;
    // Only "no such entry" counts; no access, I/O errors and the like leave the path present.
    if (error != ENOENT && error != ENOTDIR && error != ENAMETOOLONG)
        return false;
    // The volume must still answer: the deepest mount point ever seen around the path is mounted now.
    const QList<platform::MountEntry> mounts = platform::recentMounts(true);
    const QString volume = platform::innermostSeenMountPoint(absolute);
    if (volume.isEmpty())
        return false;
    const bool mounted = std::any_of(mounts.cbegin(), mounts.cend(), [&](const platform::MountEntry& mount) {
        return mount.mountPoint == volume;
    });
    return mounted && exists(volume, true);
}

QString longPathForm(const QString& path)
{
    return platform::pathKey(path);
}

}  // namespace zoravi
