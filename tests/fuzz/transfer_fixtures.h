// What the fuzz targets of the transfer stores and receive writers share: their scratch folders, a flag that never
// cancels, and the ids of a signed-in user's stores.
#pragma once

#include "transfer/payload/file.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

namespace zoravi::fuzz {

inline transfer::CancelFlag notCancelled()
{
    return std::make_shared<std::atomic<bool>>(false);
}

// A folder in memory when there is one: every checkpoint a receive writer saves syncs to disk, which there costs
// nothing, so runs stay short.
inline QTemporaryDir& memoryFolder()
{
    static QTemporaryDir dir(QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                 ? QStringLiteral("/dev/shm/zoravi-fuzz-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/zoravi-fuzz-XXXXXX"));
    return dir;
}

// The folder of the transfer settings file and of the per-user state beside it, set up on first use.
inline QTemporaryDir& transferSettingsFolder()
{
    static QTemporaryDir dir;
    static const bool configured = [] {
        qputenv("ZORAVI_TRANSFER_SETTINGS", dir.filePath(QStringLiteral("transfer.ini")).toUtf8());
        return true;
    }();
    Q_UNUSED(configured);
    return dir;
}

// The signed-in user, this computer and a paired computer of the stores.
inline constexpr qint64 storeUserId = 7;
inline const QString storeDeviceId = QStringLiteral("d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0");
inline const QString storePeerId = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");

// Task id <n>, as 32 hexadecimal digits.
inline QString numberedTaskId(int n)
{
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

}  // namespace zoravi::fuzz
