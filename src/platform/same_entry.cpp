/*
 * Compares the device and inode that lstat() gives for both paths; if either path cannot be read,
 * the answer is false.
 */
#include "platform/same_entry.h"

#include "platform/file_name_codec.h"

#include <QFile>

#include <sys/stat.h>

namespace zoravi::platform {

bool isSameEntry(const QString& first, const QString& second)
{
    struct stat a {};
    struct stat b {};
    if (::lstat(encodeFileName(first).constData(), &a) != 0 || ::lstat(encodeFileName(second).constData(), &b) != 0)
        return false;
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino)
        return false;
    // Folders skip the link count, which their subfolders can raise on many file systems.
    return S_ISDIR(a.st_mode) || a.st_nlink == 1;
}

}  // namespace zoravi::platform
