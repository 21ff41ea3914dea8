// Long-path attributes, the relative path rule and the guard's opens through held folders.
#include "transfer/payload/path_guard.h"

#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <utime.h>

using namespace zoravi::transfer;

// Checks the path helpers and PathGuard against real files, links and a FIFO in temporary folders.
// The first slot pins what pathAttributes reports, and the last one relies on it, because openRead
// compares a file with attributes taken earlier. In that last slot one guard lives through all the
// steps, so their order matters: the folder held by an early hold() is the one that later opens
// are judged against, until release() drops it.
class TestPathGuard : public QObject {
    Q_OBJECT

private slots:
    void attributes()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("a.bin"));
        QVERIFY(zoravi::test::writeFile(file, "12345"));
        // 2001-09-09 01:46:40.123 UTC
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(1000000000123LL, Qt::UTC);
        QFile f(file);
        // ReadWrite keeps the five bytes, where WriteOnly alone would truncate them. The file has
        // to be open before setFileTime can work, and the && keeps that order.
        QVERIFY(f.open(QIODevice::ReadWrite) && f.setFileTime(when, QFileDevice::FileModificationTime));
        f.close();
        const PathAttributes a = pathAttributes(file);
        QVERIFY(a.exists && !a.isDirectory && !a.isReparsePoint);
        QCOMPARE(a.size, 5);
        // The reported time is Unix milliseconds plus a fixed offset: 1000000000123 becomes
        // 12644473600123. The odd 123 at the end shows that milliseconds survive.
        QCOMPARE(a.modified, 1000000000123LL + 11644473600000LL);

        const PathAttributes folder = pathAttributes(dir.path());
        QVERIFY(folder.exists && folder.isDirectory);
        QCOMPARE(folder.size, 0);

        // The link leads to the five-byte file, yet the attributes must describe the link itself,
        // so its size is 0 and not 5.
        QVERIFY(QFile::link(file, dir.filePath(QStringLiteral("link"))));
        const PathAttributes link = pathAttributes(dir.filePath(QStringLiteral("link")));
        QVERIFY(link.exists && link.isReparsePoint && !link.isDirectory);
        QCOMPARE(link.size, 0);

        // A missing path gives zeros, and a folder or link also has size 0, so a caller must test
        // exists first.
        const PathAttributes missing = pathAttributes(dir.filePath(QStringLiteral("none")));
        QVERIFY(!missing.exists);
        QCOMPARE(missing.size, 0);
        QCOMPARE(missing.modified, 0);
        // Dots are resolved: "b" is cancelled by "..", which leaves /a/c. A relative path is
        // completed from the current directory.
        QCOMPARE(longPath(QStringLiteral("/a/./b/../c")), QStringLiteral("/a/c"));
        QCOMPARE(longPath(QStringLiteral("rel")), QDir::current().filePath(QStringLiteral("rel")));
    }

    void relativePaths()
    {
        QStringList parts256;
        for (int i = 0; i < 256; ++i)
            parts256 << QStringLiteral("p");
        // 256 parts and 255 slashes make 511 characters, far below the length limit, so the next
        // check fails on the 257th part alone.
        const QString ok256 = parts256.join(QLatin1Char('/'));
        QVERIFY(isSafeRelativePath(ok256));
        QVERIFY(!isSafeRelativePath(ok256 + QStringLiteral("/p")));
        QVERIFY(!isSafeRelativePath(QString()));
        QVERIFY(!isSafeRelativePath(QStringLiteral("a//b")));
        QVERIFY(!isSafeRelativePath(QStringLiteral("/a")));
        QVERIFY(!isSafeRelativePath(QStringLiteral("a/")));
        QVERIFY(!isSafeRelativePath(QStringLiteral("a/../b")));
        // 30,001 units is too long even when every part is fine.
        QString longText;
        while (longText.size() < 30001)
            longText += QString(199, QLatin1Char('x')) + QLatin1Char('/');
        // The loop stops at 30,200 characters. Cutting to 30,001 leaves 150 whole chunks of 200
        // and one "x", so the text has 151 parts and no trailing slash, and only its length can
        // refuse it.
        longText.truncate(30001);
        QVERIFY(!isSafeRelativePath(longText));
        QVERIFY(isSafeRelativePath(QStringLiteral("a/b.txt")));
    }

    void holdAndOpen()
    {
        QTemporaryDir dir;
        QVERIFY(zoravi::test::writeFile(dir.filePath(QStringLiteral("real/in.bin")), "abc"));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("real")), dir.filePath(QStringLiteral("link"))));
        PathGuard guard;
        QVERIFY(!guard.hold(dir.path(), QStringLiteral("link/in.bin")));
        QVERIFY(guard.heldDirectory().isEmpty());
        QVERIFY(!guard.hold(dir.path(), QStringLiteral("real/../in.bin")));
        QVERIFY(guard.hold(dir.path(), QStringLiteral("real/in.bin")));
        QCOMPARE(guard.heldDirectory(), dir.filePath(QStringLiteral("real")));
        const int fd = guard.directoryFd();
        // The base and the relative path are split differently here, but the parent is again
        // "real". The last step, other.bin, does not exist and need not.
        QVERIFY(guard.hold(dir.filePath(QStringLiteral("real")), QStringLiteral("other.bin")));
        QCOMPARE(guard.directoryFd(), fd);  // same parent: nothing reopened

        const QString path = dir.filePath(QStringLiteral("real/in.bin"));
        const PathAttributes expected = pathAttributes(path);
        QFile file;
        QVERIFY(guard.openRead(file, path, expected));
        QCOMPARE(file.readAll(), QByteArray("abc"));
        PathAttributes stale = expected;
        stale.size = 4;
        QVERIFY(!guard.openRead(file, path, stale));
        // Same size and time but another file (replaced): the inode tells them apart.
        QVERIFY(QFile::remove(path));
        QVERIFY(zoravi::test::writeFile(path, "xyz"));
        QFile touch(path);
        QVERIFY(touch.open(QIODevice::ReadWrite));
        // Takes the offset off again to get Unix milliseconds. "xyz" is as long as "abc", so size
        // and time both match the old snapshot.
        QVERIFY(touch.setFileTime(QDateTime::fromMSecsSinceEpoch((expected.modified - 11644473600000LL), Qt::UTC),
                                  QFileDevice::FileModificationTime));
        touch.close();
        QCOMPARE(pathAttributes(path).modified, expected.modified);
        QVERIFY(!guard.openRead(file, path, expected));

        // The last argument says whether the file must already exist: false creates a new one and
        // refuses a taken name, true opens a present one and refuses a missing one.
        QVERIFY(!guard.openReadWrite(file, path, false));  // exists
        QVERIFY(!guard.openReadWrite(file, dir.filePath(QStringLiteral("real/new.bin")), true));  // missing
        QVERIFY(guard.openReadWrite(file, dir.filePath(QStringLiteral("real/new.bin")), false));
        QVERIFY(file.write("n") == 1);
        file.close();
        // A file outside the held folder is never opened by path.
        QVERIFY(zoravi::test::writeFile(dir.filePath(QStringLiteral("top.bin")), "t"));
        QVERIFY(!guard.openReadWrite(file, dir.filePath(QStringLiteral("top.bin")), true));
        // The FIFO exists and its owner may read and write it, so the refusal below comes from its
        // kind.
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("real/fifo"))).constData(), 0600) == 0);
        QVERIFY(!guard.openReadWrite(file, dir.filePath(QStringLiteral("real/fifo")), true));
        guard.release();
        QVERIFY(guard.heldDirectory().isEmpty());
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestPathGuard)
#include "tst_path_guard.moc"
