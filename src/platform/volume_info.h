// Free and total bytes of the file system that holds a folder (statvfs) and the volume label of a block device
// (/dev/disk/by-label). Both may block on a slow device: call them off the GUI thread.
#pragma once

#include <QString>

#include <optional>

namespace zoravi::platform {

struct VolumeCapacity {
    unsigned long long freeBytes = 0;   // available to an unprivileged user
    unsigned long long totalBytes = 0;
};

std::optional<VolumeCapacity> readVolumeCapacity(const QString& path);

// The label udev published for the device (a link in labelFolder that resolves to it); empty when none.
QString volumeLabel(const QString& device, const QString& labelFolder = QStringLiteral("/dev/disk/by-label"));

}  // namespace zoravi::platform
