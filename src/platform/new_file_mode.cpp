#include "platform/new_file_mode.h"

#include <QFile>

namespace zoravi::platform {
namespace {

// The kernel reports the umask in /proc/self/status; setting and restoring it with umask() would race with
// every other thread that creates files.
unsigned processUmask()
{
    // Files in /proc report a size of 0, so the file is read to its end rather than up to its size.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        const QByteArray text = status.readAll();
        for (const QByteArray& line : text.split('\n')) {
            if (!line.startsWith("Umask:"))
                continue;
            bool ok = false;
            const unsigned mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok)
                return mask & 0777;
        }
    }
    return 022;
}

}  // namespace

QFileDevice::Permissions newFilePermissions()
{
    const unsigned mode = 0666 & ~processUmask();
    QFileDevice::Permissions permissions;
    const auto grant = [&](unsigned bit, QFileDevice::Permissions granted) {
        if (mode & bit)
            permissions |= granted;
    };
    grant(0400, QFileDevice::ReadOwner | QFileDevice::ReadUser);
    grant(0200, QFileDevice::WriteOwner | QFileDevice::WriteUser);
    grant(0040, QFileDevice::ReadGroup);
    grant(0020, QFileDevice::WriteGroup);
    grant(0004, QFileDevice::ReadOther);
    grant(0002, QFileDevice::WriteOther);
    return permissions;
}

}  // namespace zoravi::platform
