/*
 * Follows the sysfs link for a device number to the real device folder, steps up to the disk when
 * that is a partition, and reads the disk's removable flag.
 */
#include "platform/removable_media.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/sysmacros.h>

namespace zoravi::platform {

namespace {

bool readsOne(const QString& path)
{
    // A flag file that is missing or cannot be read counts as "not removable".
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(8).trimmed() == "1";
}

}  // namespace

bool isRemovableDevice(unsigned long long deviceId, const QString& sysfsRoot)
{
    QString base = sysfsRoot.isEmpty() ? qEnvironmentVariable("ZORAVI_SYSFS_ROOT") : sysfsRoot;
    if (base.isEmpty())
        base = QStringLiteral("/sys");
    // Device 8:1 gives /sys/dev/block/8:1, which may resolve to a folder ending in sda/sda1; the
    // flag is then read from sda.
    const QString link = QStringLiteral("%1/dev/block/%2:%3").arg(base).arg(major(deviceId)).arg(minor(deviceId));
    const QString device = QFileInfo(link).canonicalFilePath();
    if (device.isEmpty())
        return false;
    // A partition has a "partition" file; its disk is the folder above it.
    const QString disk = QFileInfo::exists(device + QStringLiteral("/partition")) ? QFileInfo(device).path() : device;
    return readsOne(disk + QStringLiteral("/removable"));
}

}  // namespace zoravi::platform
