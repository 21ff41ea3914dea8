// Whether a block device holds removable media (a USB stick, a card reader), as the kernel marks the disk in sysfs.
// Such drives come and go and are not indexed as fixed drives.
#pragma once

#include <QString>

namespace zoravi::platform {

// deviceId is major:minor (makedev); a partition answers for its disk. False when sysfs does not know the device.
// sysfsRoot is for tests; empty means ZORAVI_SYSFS_ROOT when set, else "/sys".
bool isRemovableDevice(unsigned long long deviceId, const QString& sysfsRoot = QString());

}  // namespace zoravi::platform
