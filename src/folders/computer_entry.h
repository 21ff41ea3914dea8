// The places of "this computer": the desktop and the drives, which on this system are "/" and the mount points of
// local block-device file systems; and the slow facts about one of them, read on a worker thread.
#pragma once

#include <QImage>
#include <QList>
#include <QMetaType>
#include <QString>

namespace zoravi {

struct ComputerEntry {
    QString path;   // the desktop folder, or a mount point ("/", "/media/Photos")
    QString label;  // "桌面", or "本地磁盘 (<mount point>)"
    bool desktop = false;
};

struct ComputerEntryInfo {
    QString label;     // the entry's label unless a volume label was read
    QImage icon;       // a picture of the place; null when none was obtained (there is no shell icon here)
    unsigned long long freeBytes = 0;   // available to the user
    unsigned long long totalBytes = 0;
    bool capacityKnown = false;         // both read and the total is not 0
};

// The desktop (when the system names one), then "/" and the other local drives in path order. GUI thread.
QList<ComputerEntry> computerEntries();

// May block as long as the device takes to answer: run it on a worker thread.
ComputerEntryInfo readComputerEntryInfo(const ComputerEntry& entry);

}  // namespace zoravi

Q_DECLARE_METATYPE(zoravi::ComputerEntryInfo)
