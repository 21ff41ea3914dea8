/*
 * Takes a snapshot of a path's kind, size, times, inode and device with a single statx call, so
 * that all fields describe the same moment. The path goes through the file name codec, so names
 * that are not UTF-8 work too.
 */
#include "platform/file_identity.h"

#include "platform/file_name_codec.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace zoravi::platform {

std::optional<FileIdentity> fileIdentity(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    const QByteArray encoded = encodeFileName(path);
    struct statx info;
    if (::statx(AT_FDCWD, encoded.constData(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return std::nullopt;
    FileIdentity identity;
    identity.directory = S_ISDIR(info.stx_mode);
    identity.regularFile = S_ISREG(info.stx_mode);
    identity.size = info.stx_size;
    identity.modifiedNs = (long long)info.stx_mtime.tv_sec * 1000000000LL + info.stx_mtime.tv_nsec;
    // The kernel clears this bit where it has no creation time; bornNs then keeps its 0 instead of
    // an unfilled value.
    if (info.stx_mask & STATX_BTIME)
        identity.bornNs = (long long)info.stx_btime.tv_sec * 1000000000LL + info.stx_btime.tv_nsec;
    identity.inode = info.stx_ino;
    identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    return identity;
}

}  // namespace zoravi::platform
