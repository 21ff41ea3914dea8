// The transfer lists' thumbnails from real files: PNG and CMYK TIFF pictures made by the shared thumbnail function,
// the file icon for what cannot be decoded and for other file types, the cap on waiting requests, results that a
// clear made stale, the bounded icon cache, and a render still running when the object goes.
#include "support/continuous_tone.h"
#include "support/png_writer.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"
#include "transfer/panel/thumbnails.h"

#include "gallery/thumbnail_cache.h"

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using transfer::Thumbnails;

namespace {

QImage iconImage(const QIcon& icon)
{
    const QList<QSize> sizes = icon.availableSizes();
    const QSize size = sizes.isEmpty() ? QSize(32, 32) : sizes.first();
    return icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
}

bool isFileIcon(const QIcon& icon)
{
    const QIcon generic = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32)
        == generic.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

QImage expectedThumbnail(const QString& path)
{
    return QPixmap::fromImage(fileThumbnail(path)).toImage().convertToFormat(QImage::Format_ARGB32);
}

QString writeTone(const QString& path, int width, int height)
{
    test::PngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    return test::writePng(path, fixture, [width](int y, uint8_t* row, qsizetype) {
        test::fillContinuousTone(y, row, width, 3);
    });
}

QString writeCmykTiff(const QString& path, int width, int height, QSize tile)
{
    test::TiffFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.samplesPerPixel = 4;
    fixture.photometric = 5;  // separated (CMYK)
    fixture.compression = 5;  // LZW
    fixture.tileSize = tile;
    fixture.iccProfile = test::ghostscriptProfile(QStringLiteral("default_cmyk.icc"));
    return test::writeTiff(path, fixture, [width](int, int y, uint8_t* row, qsizetype) {
        test::fillContinuousTone(y, row, width, 4);
    });
}

// Waits until no request is pending any more.
bool settle(Thumbnails& thumbnails)
{
    return QTest::qWaitFor([&] { return thumbnails.pendingCount() == 0; }, zoravi::test::HangGuardMs);
}

}  // namespace

class ThumbnailsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_png;

    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_png = path(QStringLiteral("tone.png"));
        QCOMPARE(writeTone(m_png, 96, 64), QString());
        QVERIFY(!test::ghostscriptProfile(QStringLiteral("default_cmyk.icc")).isEmpty());
    }

    // Image files, whatever the letter case of their suffix, come back as the shared thumbnail after `ready`; a
    // file that cannot be decoded gets the file icon, and `ready` still comes.
    void rendersImageFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("picture");
        QTest::newRow("png") << "tone.png" << true;
        QTest::newRow("capital suffix") << "TONE.PNG" << true;
        QTest::newRow("tiled cmyk tiff") << "tiled.tif" << true;
        QTest::newRow("striped cmyk tiff, capitals") << "striped.TIFF" << true;
        QTest::newRow("undecodable") << "broken.png" << false;
    }

    void rendersImageFiles()
    {
        QFETCH(QString, name);
        QFETCH(bool, picture);
        const QString file = path(name);
        if (name == QStringLiteral("TONE.PNG"))
            QVERIFY(QFile::copy(m_png, file) || QFile::exists(file));
        if (name == QStringLiteral("tiled.tif"))
            QCOMPARE(writeCmykTiff(file, 80, 72, QSize(16, 16)), QString());
        if (name == QStringLiteral("striped.TIFF"))
            QCOMPARE(writeCmykTiff(file, 120, 40, QSize()), QString());
        if (name == QStringLiteral("broken.png")) {
            QFile broken(file);
            QVERIFY(broken.open(QIODevice::WriteOnly));
            broken.write("\x89PNG\r\n\x1a\n but nothing of a picture follows");
        }

        Thumbnails thumbnails;
        QSignalSpy ready(&thumbnails, &Thumbnails::ready);
        QVERIFY(isFileIcon(thumbnails.icon(QStringLiteral("row"), file)));
        QCOMPARE(thumbnails.pendingCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, zoravi::test::HangGuardMs);
        QCOMPARE(ready.first().first().toString(), QStringLiteral("row"));
        QCOMPARE(thumbnails.pendingCount(), 0);

        const QIcon icon = thumbnails.icon(QStringLiteral("row"), file);
        QCOMPARE(thumbnails.pendingCount(), 0);
        if (picture) {
            const QImage expected = expectedThumbnail(file);
            QVERIFY(!expected.isNull());
            QCOMPARE(iconImage(icon), expected);
        } else {
            QVERIFY(isFileIcon(icon));
        }
        // Asked again, the row is answered from the cache: nothing new is rendered.
        QTest::qWait(50);
        QCOMPARE(ready.count(), 1);
    }

    // Other file types, even holding a picture, and rows without a path never reach the renderer.
    void othersGetTheFileIcon()
    {
        const QString text = path(QStringLiteral("notes.txt"));
        const QString design = path(QStringLiteral("pattern.jch"));
        QVERIFY(QFile::copy(m_png, text));
        QVERIFY(QFile::copy(m_png, design));

        Thumbnails thumbnails;
        QSignalSpy ready(&thumbnails, &Thumbnails::ready);
        QVERIFY(isFileIcon(thumbnails.icon(QStringLiteral("a"), text)));
        QVERIFY(isFileIcon(thumbnails.icon(QStringLiteral("b"), design)));
        QVERIFY(isFileIcon(thumbnails.icon(QStringLiteral("c"), QString())));
        QVERIFY(isFileIcon(thumbnails.icon(QStringLiteral("d"), path(QStringLiteral("noSuffix")))));
        QCOMPARE(thumbnails.pendingCount(), 0);
        QTest::qWait(100);
        QCOMPARE(ready.count(), 0);
    }

    // One id asked twice while it waits is queued once.
    void pendingIdQueuedOnce()
    {
        Thumbnails thumbnails;
        QSignalSpy ready(&thumbnails, &Thumbnails::ready);
        thumbnails.icon(QStringLiteral("a"), m_png);
        thumbnails.icon(QStringLiteral("a"), m_png);
        QCOMPARE(thumbnails.pendingCount(), 1);
        QVERIFY(settle(thumbnails));
        QTest::qWait(50);
        QCOMPARE(ready.count(), 1);
    }

    // At most 32 requests wait; one turned away gets the file icon now and is taken when asked again later.
    void pendingCap()
    {
        Thumbnails thumbnails;
        QSignalSpy ready(&thumbnails, &Thumbnails::ready);
        for (int i = 0; i < 40; ++i)
            QVERIFY(isFileIcon(thumbnails.icon(QString::number(i), m_png)));
        QCOMPARE(thumbnails.pendingCount(), Thumbnails::maxPending);

        QVERIFY(settle(thumbnails));
        QCOMPARE(ready.count(), Thumbnails::maxPending);
        QStringList readyIds;
        for (const QList<QVariant>& args : ready)
            readyIds.append(args.first().toString());
        QVERIFY(!readyIds.contains(QStringLiteral("35")));
        QCOMPARE(readyIds.first(), QStringLiteral("0"));
        QCOMPARE(readyIds.last(), QStringLiteral("31"));

        QVERIFY(isFileIcon(thumbnails.icon(QStringLiteral("35"), m_png)));
        QCOMPARE(thumbnails.pendingCount(), 1);
        QTRY_COMPARE(ready.count(), Thumbnails::maxPending + 1);
        QCOMPARE(iconImage(thumbnails.icon(QStringLiteral("35"), m_png)), expectedThumbnail(m_png));
    }

    // After clear, a render that was under way neither enters the cache nor announces itself; what was asked for
    // after the clear still comes.
    void clearDropsStaleResults()
    {
        const QString big = path(QStringLiteral("big.tif"));
        QCOMPARE(writeCmykTiff(big, 1600, 1200, QSize()), QString());

        Thumbnails thumbnails;
        QSignalSpy ready(&thumbnails, &Thumbnails::ready);
        thumbnails.icon(QStringLiteral("old"), big);
        thumbnails.icon(QStringLiteral("queued"), m_png);
        QCOMPARE(thumbnails.pendingCount(), 2);
        thumbnails.clear();
        QCOMPARE(thumbnails.pendingCount(), 0);
        thumbnails.icon(QStringLiteral("new"), m_png);

        QVERIFY(settle(thumbnails));
        QTest::qWait(50);
        QCOMPARE(ready.count(), 1);
        QCOMPARE(ready.first().first().toString(), QStringLiteral("new"));
        QCOMPARE(thumbnails.cachedCount(), 1);
        QVERIFY(isFileIcon(thumbnails.icon(QStringLiteral("old"), QString())));
    }

    // The cache keeps at most 128 icons: storing one more drops one first.
    void cacheCap()
    {
        Thumbnails thumbnails;
        const int rows = Thumbnails::maxIcons + 5;
        for (int i = 0; i < rows; ++i) {
            QVERIFY(QTest::qWaitFor([&] { return thumbnails.pendingCount() < Thumbnails::maxPending; }, zoravi::test::HangGuardMs));
            thumbnails.icon(QString::number(i), m_png);
        }
        QVERIFY(settle(thumbnails));
        QCOMPARE(thumbnails.cachedCount(), Thumbnails::maxIcons);
        // The newest is among those kept.
        QCOMPARE(iconImage(thumbnails.icon(QString::number(rows - 1), QString())), expectedThumbnail(m_png));
    }

    // Destroyed with a render under way: it waits for that render and nothing arrives afterwards.
    void destroyedWhileRendering()
    {
        const QString big = path(QStringLiteral("going.tif"));
        QCOMPARE(writeCmykTiff(big, 1800, 1400, QSize(256, 256)), QString());
        auto thumbnails = std::make_unique<Thumbnails>();
        thumbnails->icon(QStringLiteral("a"), big);
        thumbnails->icon(QStringLiteral("b"), m_png);
        thumbnails.reset();
        QTest::qWait(50);
    }
};

ZORAVI_TEST_MAIN(ThumbnailsTest)
#include "tst_thumbnails.moc"
