/*
 * Checks when isPathMissing may report a path as gone, using real temporary files, a tmpfs that is
 * mounted and then unmounted, and a made-up mount table. Absence counts only where the path's file
 * system can be asked, so paths below an unmounted drive or a network mount are expected to be
 * reported as not missing. The cases share no state and can run in any order.
 */
#include "indexing/path_presence.h"
#include "support/generated_tree.h"
#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using zoravi::isPathMissing;

class TestPathPresence : public QObject {
    Q_OBJECT

private slots:
    void localPaths()
    {
        QTemporaryDir dir;
        QVERIFY(zoravi::test::makeTree(dir.path(), { "here.png", "folder/" }));
        // The link's target does not exist, so a check that follows links, as QFile::exists does,
        // would report this path as missing.
        QVERIFY(QFile::link(dir.path() + "/nowhere", dir.path() + "/dangling"));
        QVERIFY(!isPathMissing(dir.path() + "/here.png"));
        QVERIFY(!isPathMissing(dir.path() + "/folder"));
        QVERIFY(!isPathMissing(dir.path() + "/dangling"));  // the link itself is there
        QVERIFY(isPathMissing(dir.path() + "/gone.png"));
        QVERIFY(isPathMissing(dir.path() + "/no/such/folder/x.png"));
        QVERIFY(isPathMissing(dir.path() + "/here.png/below"));  // a file where a folder is expected
        QVERIFY(isPathMissing(dir.path() + "/" + QString(300, 'n')));  // a name too long to exist
    }

    void unmountedDriveKeepsItsFiles()
    {
        QTemporaryDir dir;
        zoravi::test::ScopedTmpfs mount(dir.path() + "/usb");
        // Mounting can be refused to an ordinary user; the test is then skipped with the reason
        // instead of failing.
        if (!mount.isMounted())
            QSKIP(qPrintable(mount.error()));
        QVERIFY(zoravi::test::makeTree(dir.path() + "/usb", { "photos/a.tif" }));
        QVERIFY(!isPathMissing(dir.path() + "/usb/photos/a.tif"));
        QVERIFY(isPathMissing(dir.path() + "/usb/photos/deleted.tif"));
        QVERIFY(mount.unmount());
        QVERIFY(!QFile::exists(dir.path() + "/usb/photos/a.tif"));
        QVERIFY(!isPathMissing(dir.path() + "/usb/photos/a.tif"));
        // While the drive was mounted this same path was reported missing; with the drive gone its
        // absence proves nothing.
        QVERIFY(!isPathMissing(dir.path() + "/usb/photos/deleted.tif"));
    }

    void networkMountsAreNeverProbed()
    {
        QTemporaryDir dir;
        const QString table = dir.filePath("mountinfo");
        const QByteArray share = QFile::encodeName(dir.path() + "/nas");
        // The fifth field is the mount point and the word after " - " the file system type: a
        // local root, an NFS share and an sshfs share.
        QVERIFY(zoravi::test::writeFile(table, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                               "2 1 0:50 / " + share + " rw - nfs4 server:/export rw\n"
                                               "3 1 0:51 / " + share + "-ssh rw - fuse.sshfs me@host:/x rw\n"));
        // The mount points exist, so only the network rule keeps these paths present.
        QVERIFY(QDir().mkpath(dir.path() + "/nas") && QDir().mkpath(dir.path() + "/nas-ssh"));
        zoravi::test::ScopedEnv env("ZORAVI_MOUNTINFO", QFile::encodeName(table));
        QVERIFY(!isPathMissing(dir.path() + "/nas/nothing.png"));
        QVERIFY(!isPathMissing(dir.path() + "/nas-ssh/nothing.png"));
        // Only the ext4 root line covers this path, so it is looked up on disk as usual.
        QVERIFY(isPathMissing(dir.path() + "/local-nothing.png"));
    }

    void longPathForm()
    {
        // The doubled slash collapses and "x/.." cancels out; a relative path is completed from
        // the current directory.
        QCOMPARE(zoravi::longPathForm("/data//x/../Photos/a.png"), QString("/data/Photos/a.png"));
        QCOMPARE(zoravi::longPathForm("rel/a.png"), QDir::currentPath() + "/rel/a.png");
    }
};

ZORAVI_TEST_MAIN(TestPathPresence)
#include "tst_path_presence.moc"
