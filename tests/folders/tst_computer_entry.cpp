/*
 * Checks the list of places a computer view offers, the details read for one of them, the text for
 * byte sizes and the cache of entry icons. The list tests feed computerEntries() a written mount
 * table through ZORAVI_MOUNTINFO, so the result doesn't depend on the machine's disks. The detail
 * tests call readComputerEntryInfo() with hand-made entries and query the real file system. The
 * icon test changes the application's palette to see that cached icons follow it.
 */
#include "folders/byte_size.h"
#include "folders/computer_entry.h"
#include "folders/entry_icon.h"

#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QApplication>
#include <QDir>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;

class TestComputerEntry : public QObject {
    Q_OBJECT

private slots:
    void desktopThenRootThenDrives()
    {
        QTemporaryDir dir;
        // The table lists zeta before efi before Alpha, while the expected list is in path order,
        // so passing needs a sort. The proc line has no device behind it and must be left out:
        // five lines give four drives.
        QVERIFY(test::writeFile(dir.path() + "/mountinfo",
                                "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                                "23 22 0:21 / /proc rw - proc proc rw\n"
                                "26 22 8:17 / /media/zeta rw - exfat /dev/sdb1 rw\n"
                                "27 22 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
                                "28 22 8:33 / /media/Alpha rw - ext4 /dev/sdc1 rw\n"));
        test::ScopedEnv mounts("ZORAVI_MOUNTINFO", (dir.path() + "/mountinfo").toLocal8Bit());
        test::ScopedEnv home("HOME", dir.path().toLocal8Bit());
        // Qt looks for a user's desktop folder in user-dirs.dirs under this directory. An empty
        // place makes it fall back to Desktop under HOME.
        test::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() + "/config").toLocal8Bit());

        // No desktop folder: no desktop entry, which could only fail to open.
        QCOMPARE(computerEntries().size(), 4);
        QCOMPARE(computerEntries().first().path, QStringLiteral("/"));
        QVERIFY(QDir().mkpath(dir.path() + "/Desktop"));
        // Asked again after the folder was made, so its existence has to be checked per call.
        const QList<ComputerEntry> entries = computerEntries();
        QCOMPARE(entries.size(), 5);
        QCOMPARE(entries.at(0).path, dir.path() + "/Desktop");
        QCOMPARE(entries.at(0).label, QStringLiteral("桌面"));
        QVERIFY(entries.at(0).desktop);
        const QStringList expected { "/", "/boot/efi", "/media/Alpha", "/media/zeta" };
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(entries.at(i + 1).path, expected.at(i));
            QCOMPARE(entries.at(i + 1).label, QStringLiteral("本地磁盘 (%1)").arg(expected.at(i)));
            QVERIFY(!entries.at(i + 1).desktop);
        }
    }

    void rootIsThereWithoutALocalFileSystem()
    {
        // A container whose root is an overlay still offers "/".
        QTemporaryDir dir;
        QVERIFY(test::writeFile(dir.path() + "/mountinfo", "22 1 0:40 / / rw - overlay overlay rw\n"));
        test::ScopedEnv mounts("ZORAVI_MOUNTINFO", (dir.path() + "/mountinfo").toLocal8Bit());
        const QList<ComputerEntry> entries = computerEntries();
        QVERIFY(!entries.isEmpty());
        // HOME is not redirected here, so a desktop entry may come first; the root is therefore
        // looked for at the end and the size is left open.
        QCOMPARE(entries.last().path, QStringLiteral("/"));
    }

    void infoOfTheRootDrive()
    {
        const ComputerEntryInfo info = readComputerEntryInfo({ "/", "本地磁盘 (/)", false });
        QVERIFY(info.capacityKnown);
        QVERIFY(info.totalBytes > 0);
        QVERIFY(info.freeBytes <= info.totalBytes);
        // Just the ending is fixed, because the text before it can depend on the machine's volume.
        QVERIFY(info.label.endsWith(" (/)"));
        QVERIFY(info.icon.isNull());
    }

    void infoOfAGoneDriveAndTheDesktop()
    {
        // For a path that isn't mounted the label passed in comes back unchanged and the sizes
        // stay zero.
        const ComputerEntryInfo gone = readComputerEntryInfo({ "/media/zoravi-not-mounted", "本地磁盘 (x)", false });
        QCOMPARE(gone.label, QStringLiteral("本地磁盘 (x)"));
        QVERIFY(!gone.capacityKnown);
        QCOMPARE(gone.freeBytes, 0ull);
        QCOMPARE(gone.totalBytes, 0ull);

        QTemporaryDir dir;
        // The folder exists on a file system with a capacity, so it is the desktop flag that keeps
        // the capacity unknown.
        const ComputerEntryInfo desktop = readComputerEntryInfo({ dir.path(), "桌面", true });
        QCOMPARE(desktop.label, QStringLiteral("桌面"));
        QVERIFY(!desktop.capacityKnown);
    }

    void byteSizes_data()
    {
        QTest::addColumn<qulonglong>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0ull << "0.00 B";
        QTest::newRow("bytes") << 1023ull << "1023 B";
        QTest::newRow("one and a half KB") << 1536ull << "1.50 KB";
        // Three digits are kept and the rest is cut: 500000000000 / 1024^3 is 465.66, which
        // rounding would turn into 466. The next row is 13.97, shown as 13.9 and not 14.0.
        QTest::newRow("cut not rounded") << 500000000000ull << "465 GB";
        QTest::newRow("one decimal") << 15000000000ull << "13.9 GB";
        QTest::newRow("two TB") << 2199023255552ull << "2.00 TB";
        QTest::newRow("fifty GiB") << 53687091200ull << "50.0 GB";
        // The largest 64-bit value, 2^64 - 1, becomes 2^64 as a double, and 2^64 / 2^50 is 16384.
        // PB is the last unit, so the number grows past 1023.
        QTest::newRow("beyond PB") << 18446744073709551615ull << "16384 PB";
    }
    void byteSizes()
    {
        QFETCH(qulonglong, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatByteSize(bytes), text);
    }

    void entryIconsAreCachedPerPalette()
    {
        QStyle* style = QApplication::style();
        // Icons that share their data have equal cache keys, so an equal key on the second call
        // shows that the icon was not built again.
        const qint64 folder = entryIcon(style, QStyle::SP_DirIcon).cacheKey();
        QCOMPARE(entryIcon(style, QStyle::SP_DirIcon).cacheKey(), folder);
        const qint64 file = entryIcon(style, QStyle::SP_FileIcon).cacheKey();
        QCOMPARE(entryIcon(style, QStyle::SP_FileIcon).cacheKey(), file);
        QVERIFY(file != folder);
        // Drive icons are outside the cache: two calls give two different icons.
        QVERIFY(entryIcon(style, QStyle::SP_DriveHDIcon).cacheKey()
                != entryIcon(style, QStyle::SP_DriveHDIcon).cacheKey());

        QPalette palette = QGuiApplication::palette();
        palette.setColor(QPalette::Window, Qt::darkMagenta);
        QGuiApplication::setPalette(palette);
        QVERIFY(entryIcon(style, QStyle::SP_DirIcon).cacheKey() != folder);
        // A null icon has a different key too, so the check above would not notice an empty
        // result.
        QVERIFY(!entryIcon(style, QStyle::SP_DirIcon).isNull());
    }
};

ZORAVI_TEST_MAIN(TestComputerEntry)
#include "tst_computer_entry.moc"
