/*
 * Checks the size and the label read for a volume. Sizes come from a real temporary folder, while
 * labels are looked up in a made-up folder of links, so no actual device or mounted disk is
 * needed.
 */
#include "platform/volume_info.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::platform;

class TestVolumeInfo : public QObject {
    Q_OBJECT

private slots:
    void capacityOfARealFolder()
    {
        QTemporaryDir dir;
        const auto capacity = readVolumeCapacity(dir.path());
        QVERIFY(capacity);
        QVERIFY(capacity->totalBytes > 0);
        QVERIFY(capacity->freeBytes <= capacity->totalBytes);
        // Both the last folder and its parent are missing, and the answer must be empty rather
        // than the figures of a parent that exists.
        QVERIFY(!readVolumeCapacity(QDir(dir.path()).filePath("missing/deeper")));
    }

    void labelFromLinksToTheDevice()
    {
        QTemporaryDir dir;
        const QDir root(dir.path());
        QVERIFY(root.mkdir("by-label"));
        for (const char* device : { "sdz1", "sdz2" }) {
            QFile file(root.filePath(device));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The relative target counts from by-label, so it leads to root/sdz1. The link's name
        // holds a literal backslash and x20, which the lookup must turn back into a space.
        QVERIFY(QFile::link("../sdz1", root.filePath("by-label/Work\\x20Disk")));
        QVERIFY(QFile::link(root.filePath("sdz2"), root.filePath("by-label/Other")));
        const QString labels = root.filePath("by-label");
        QCOMPARE(volumeLabel(root.filePath("sdz1"), labels), QStringLiteral("Work Disk"));
        QCOMPARE(volumeLabel(root.filePath("sdz2"), labels), QStringLiteral("Other"));
        // No link leads to sdz3, so the label is empty, as it is when the label folder itself is
        // missing.
        QCOMPARE(volumeLabel(root.filePath("sdz3"), labels), QString());
        QCOMPARE(volumeLabel(root.filePath("sdz1"), root.filePath("no-such-folder")), QString());
    }
};

ZORAVI_TEST_MAIN(TestVolumeInfo)
#include "tst_volume_info.moc"
