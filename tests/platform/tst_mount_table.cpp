/*
 * Checks how text in the kernel's mountinfo format becomes mount entries, which entries are kept
 * as local disks, and which mount a path belongs to. One sample table is parsed and then filtered
 * or searched, so a changed row also changes the counts, positions and lists expected below. The
 * last test reads the machine's own table, then the same sample through a file named in the
 * environment.
 */
#include "platform/mount_table.h"

#include "support/temp_env.h"
#include "support/test_main.h"

#include <QTemporaryFile>
#include <QTest>

#include <sys/sysmacros.h>

using namespace zoravi::platform;

namespace {

// A computer with a root disk, an EFI partition, pseudo and network mounts, loop mounts, bind mounts and btrfs
// sub-volumes, as the kernel writes it.
const QByteArray mountInfo =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "24 22 0:22 / /sys rw - sysfs sysfs rw\n"
    "25 22 0:23 / /run rw - tmpfs tmpfs rw\n"
    "26 22 8:1 / /boot/efi rw shared:5 - vfat /dev/sda1 rw\n"
    "27 22 0:40 / /net/share rw - nfs4 server:/export rw\n"
    "28 22 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
    "29 22 7:1 / /mnt/image rw - ext4 /dev/loop1 rw\n"
    "30 22 8:2 /srv /mnt/srv rw - ext4 /dev/sda2 rw\n"
    "31 22 8:17 / /media/Photo\\040Disk rw - exfat /dev/sdb1 rw\n"
    "32 22 8:17 / /mnt/again rw - exfat /dev/sdb1 rw\n"
    "33 22 0:50 /@data /data rw - btrfs /dev/sdc1 rw\n"
    "34 22 0:50 /@home /home rw - btrfs /dev/sdc1 rw\n"
    "35 22 0:60 / /var/lib/docker/overlay rw - overlay overlay rw\n"
    "garbage line\n"
    "36 22 8:33 / /mnt/ntfs rw - ntfs3 /dev/sdc2 rw\n";

QStringList mountPoints(const QList<MountEntry>& mounts)
{
    QStringList points;
    for (const MountEntry& mount : mounts)
        points.append(mount.mountPoint);
    return points;
}

}  // namespace

class TestMountTable : public QObject {
    Q_OBJECT

private slots:
    void parsesEveryWellFormedLine()
    {
        const QList<MountEntry> mounts = parseMountInfo(mountInfo);
        // The sample has sixteen lines; the garbage line is skipped without ending the parse, so
        // the ntfs3 line after it still counts.
        QCOMPARE(mounts.size(), 15);
        const MountEntry& disk = mounts.at(9);
        // The kernel writes a space in a path as the octal escape \040, which has to be decoded.
        QCOMPARE(disk.mountPoint, QStringLiteral("/media/Photo Disk"));
        QCOMPARE(disk.fsType, QStringLiteral("exfat"));
        QCOMPARE(disk.source, QStringLiteral("/dev/sdb1"));
        QCOMPARE(disk.root, QStringLiteral("/"));
        QCOMPARE(disk.deviceId, static_cast<unsigned long long>(makedev(8, 17)));
    }

    void keepsLocalBlockDevicesOnly()
    {
        const QList<MountEntry> local = localBlockMounts(parseMountInfo(mountInfo));
        // Loop devices and mounts without a disk behind them drop out, as do the bind mount of
        // /srv and the second mount of 8:17. Both btrfs sub-volumes stay, although they share the
        // device number 0:50 and their roots are not "/".
        QCOMPARE(mountPoints(local),
                 QStringList({ "/", "/boot/efi", "/media/Photo Disk", "/data", "/home", "/mnt/ntfs" }));
    }

    void mountOfPicksTheInnermost()
    {
        const QList<MountEntry> mounts = parseMountInfo(mountInfo);
        QCOMPARE(mountOf("/boot/efi/EFI/x", mounts).source, QStringLiteral("/dev/sda1"));
        // Sharing /boot with the mount /boot/efi is not enough, so this path falls to the root
        // disk.
        QCOMPARE(mountOf("/boot/grub", mounts).source, QStringLiteral("/dev/sda2"));
        QCOMPARE(mountOf("/media/Photo Disk/a.tif", mounts).mountPoint, QStringLiteral("/media/Photo Disk"));
        // With no mount to match, the answer is an empty entry.
        QVERIFY(mountOf("relative/../../x", {}).mountPoint.isEmpty());
    }

    void readsTheSystemTableOrAnOverride()
    {
        // The real table of this machine parses; its root is always there.
        QVERIFY(!allMounts().isEmpty());
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(mountInfo);
        // The file stays open while it is read by name, so the text must leave the buffer first.
        file.flush();
        zoravi::test::ScopedEnv env("ZORAVI_MOUNTINFO", file.fileName().toLocal8Bit());
        QCOMPARE(localBlockMounts().size(), 6);
    }
};

ZORAVI_TEST_MAIN(TestMountTable)
#include "tst_mount_table.moc"
