/*
 * Turns mountinfo text into entries and derives from them the local drives and the mount that
 * holds a path. Parsing undoes the escapes, so the later steps compare plain paths. The drive list
 * filters by file system type and source device, then drops a mount whose content an already kept
 * mount of the same device shows. These steps work on the entries they are given; reading the
 * system's table is left to allMounts(), on which the overload without arguments builds.
 */
#include "platform/mount_table.h"

#include "platform/file_name_codec.h"
#include "platform/path_identity.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <sys/sysmacros.h>

namespace zoravi::platform {

namespace {

// A list of what is accepted: a type not named here does not count as a drive.
const QSet<QString>& localFileSystems()
{
    static const QSet<QString> types { QStringLiteral("ext2"), QStringLiteral("ext3"), QStringLiteral("ext4"),
                                       QStringLiteral("xfs"),  QStringLiteral("btrfs"), QStringLiteral("f2fs"),
                                       QStringLiteral("vfat"), QStringLiteral("exfat"), QStringLiteral("ntfs3") };
    return types;
}

bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}

// mountinfo escapes blanks, tabs, newlines and backslashes as three octal digits.
QString unescape(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field.at(i);
        // A backslash without three octal digits after it is kept as it stands.
        if (c == '\\' && i + 3 < field.size() && isOctal(field.at(i + 1)) && isOctal(field.at(i + 2))
            && isOctal(field.at(i + 3))) {
            // Each digit carries three bits: "\040" gives 0 | 4 << 3 | 0 = 32, a blank.
            out.append(char(((field.at(i + 1) - '0') << 6) | ((field.at(i + 2) - '0') << 3) | (field.at(i + 3) - '0')));
            i += 3;
            continue;
        }
        out.append(c);
    }
    return decodeFileName(out);
}

QByteArray readMountInfo()
{
    QByteArray name = qgetenv("ZORAVI_MOUNTINFO");
    if (name.isEmpty())
        name = "/proc/self/mountinfo";
    QFile file(decodeFileName(name));
    // procfs reports size 0, so read until the end rather than by size.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

}  // namespace

QList<MountEntry> parseMountInfo(const QByteArray& text)
{
    QList<MountEntry> mounts;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        const qsizetype separator = fields.indexOf(QByteArray("-"), 6);
        // Six fixed fields come before the optional ones, so the search starts at index 6 and an
        // earlier field that is just "-" is not taken for the separator. Without optional fields
        // the separator sits at 6 and three fields follow, which makes 10 the shortest complete
        // line.
        if (fields.size() < 10 || separator < 0 || separator + 2 >= fields.size())
            continue;
        const QList<QByteArray> numbers = fields.at(2).split(':');
        if (numbers.size() != 2)
            continue;
        bool majorOk = false;
        bool minorOk = false;
        const unsigned major = numbers.at(0).toUInt(&majorOk);
        const unsigned minor = numbers.at(1).toUInt(&minorOk);
        if (!majorOk || !minorOk)
            continue;
        MountEntry entry;
        // Packs the pair into the form that stat() uses for st_dev.
        entry.deviceId = makedev(major, minor);
        entry.root = unescape(fields.at(3));
        entry.mountPoint = unescape(fields.at(4));
        entry.fsType = unescape(fields.at(separator + 1));
        entry.source = unescape(fields.at(separator + 2));
        if (!entry.mountPoint.startsWith(QLatin1Char('/')))
            continue;
        mounts.append(entry);
    }
    return mounts;
}

QList<MountEntry> localBlockMounts(const QList<MountEntry>& mounts)
{
    // Holds indexes rather than entries, so that mount order can be restored after the sort by
    // root.
    QList<qsizetype> candidates;
    for (qsizetype i = 0; i < mounts.size(); ++i) {
        const MountEntry& mount = mounts.at(i);
        if (!localFileSystems().contains(mount.fsType))
            continue;
        if (!mount.source.startsWith(QLatin1String("/dev/")) || mount.source.startsWith(QLatin1String("/dev/loop")))
            continue;
        candidates.append(i);
    }
    // Shallowest roots first, so a bind mount of a sub-folder meets the mount that already shows it.
    std::stable_sort(candidates.begin(), candidates.end(), [&](qsizetype a, qsizetype b) {
        // Length can stand in for depth because a folder's path is shorter than that of anything
        // inside it. Equal lengths keep mount order, so of two mounts of the same root the earlier
        // one stays.
        return mounts.at(a).root.size() < mounts.at(b).root.size();
    });
    QList<qsizetype> kept;
    for (qsizetype index : candidates) {
        const MountEntry& mount = mounts.at(index);
        // With root "/" of a device kept, a bind mount of its "/home/data" is dropped. Roots "/@"
        // and "/@home" both stay, since neither lies within the other.
        const bool shown = std::any_of(kept.cbegin(), kept.cend(), [&](qsizetype other) {
            const MountEntry& keptMount = mounts.at(other);
            return keptMount.deviceId == mount.deviceId && keptMount.source == mount.source
                && pathIsWithin(mount.root, keptMount.root);
        });
        if (!shown)
            kept.append(index);
    }
    // Ascending indexes are the order of the input again.
    std::sort(kept.begin(), kept.end());
    QList<MountEntry> result;
    result.reserve(kept.size());
    for (qsizetype index : kept)
        result.append(mounts.at(index));
    return result;
}

QList<MountEntry> allMounts()
{
    return parseMountInfo(readMountInfo());
}

QList<MountEntry> localBlockMounts()
{
    return localBlockMounts(allMounts());
}

MountEntry mountOf(const QString& path, const QList<MountEntry>& mounts)
{
    MountEntry best;
    for (const MountEntry& mount : mounts) {
        // Greater or equal lets the later of two mounts on the same point win, as it covers the
        // earlier one. The initial empty mount point has length 0, so the first entry that
        // contains the path is accepted.
        if (pathIsWithin(path, mount.mountPoint) && mount.mountPoint.size() >= best.mountPoint.size())
            best = mount;
    }
    return best;
}

}  // namespace zoravi::platform
