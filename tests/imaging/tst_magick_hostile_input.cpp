// Tiny files that declare huge work (a tile far larger than its image, pixels their bytes cannot hold, a canvas
// that dwarfs the file) are refused by our own header checks before ImageMagick runs, with a clear text, at once,
// and without writing anything outside the temporary folders; real files of the same kinds still pass.
#include "imaging/magick_input_check.h"
#include "imaging/magick_runner.h"
#include "imaging/psd_preview.h"
#include "support/hostile_images.h"
#include "support/jpeg_writer.h"
#include "support/magick_fakes.h"
#include "support/png_writer.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

using namespace zoravi;
using namespace zoravi::test;

namespace {

QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

}  // namespace

class MagickHostileInputTest : public QObject {
    Q_OBJECT

    QTemporaryDir scratch;
    QString files;
    QString temp;
    QString home;

private slots:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        files = scratch.filePath("files");
        temp = scratch.filePath("tmp");
        home = scratch.filePath("home");
        QVERIFY(QDir().mkpath(files) && QDir().mkpath(temp) && QDir().mkpath(home));
        // Every temporary folder of the runs (ImageMagick's cache files included) goes below our own.
        qputenv("TMPDIR", QFile::encodeName(temp));
        qputenv("HOME", QFile::encodeName(home));
        QCOMPARE(QDir::tempPath(), temp);
    }

    void hostileFilesAreRefusedBeforeImageMagickRuns_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        QTest::newRow("16x16 TIFF, one 65,520 px tile") << "tile.tif" << magickOversizedBlockText;
        QTest::newRow("16x16 TIFF, one 8,192 px tile") << "tile8192.tif" << magickOversizedBlockText;
        QTest::newRow("40,000 px TIFF, strips sharing bytes") << "strips.tif" << tiffOverlappingBlocksText;
        QTest::newRow("grey TIFF, 64,254 samples a pixel") << "samples.tif" << magickDeclaredTooLargeText;
        QTest::newRow("JPEG claiming 16,000 x 10,000") << "claim.jpg" << magickDeclaredTooLargeText;
        QTest::newRow("PNG claiming 100,000 px a side") << "claim.png" << magickDeclaredTooLargeText;
        QTest::newRow("BMP claiming 50,000 px a side") << "claim.bmp" << magickDeclaredTooLargeText;
        QTest::newRow("PSB claiming 300,000 px a side") << "claim.psd" << magickDeclaredTooLargeText;
    }

    void hostileFilesAreRefusedBeforeImageMagickRuns()
    {
        QFETCH(QString, name);
        QFETCH(QString, error);
        const QString path = files + QLatin1Char('/') + name;
        const QString written = writeHostileImage(path);
        QCOMPARE(written, QString());
        QVERIFY(QFileInfo(path).size() < 2 * 1024 * 1024);

        // A stand-in ImageMagick that leaves a mark when anything starts it.
        const QString mark = scratch.filePath("ran");
        {
            FakeMagick fake(QStringLiteral("touch '%1'; printf '16 16'").arg(mark),
                            QStringLiteral("touch '%1'").arg(mark));
            const Preview preview = name.endsWith(".psd") ? psdCompositePreview(path, QSize(2560, 2560))
                                                          : magickLimitedPreview(path, QSize(2560, 2560));
            QCOMPARE(preview.error, error);
            QVERIFY(preview.image.isNull());
            if (!name.endsWith(".psd"))
                QCOMPARE(magickLimitedPreview(path, QSize(112, 110)).error, error);  // the thumbnails' call
        }
        QVERIFY2(!QFileInfo::exists(mark), "ImageMagick was started");

        // Through the real tool the refusal is the same, and nothing is left anywhere.
        if (!magickExecutable().isEmpty()) {
            const Preview preview = name.endsWith(".psd") ? psdCompositePreview(path, QSize(2560, 2560))
                                                          : magickLimitedPreview(path, QSize(2560, 2560));
            QCOMPARE(preview.error, error);
        }
        QCOMPARE(entriesOf(temp), QStringList());
        QCOMPARE(entriesOf(home), QStringList());
        QCOMPARE(entriesOf(files), QStringList { name });
        QVERIFY(QFile::remove(path));
    }

    void realFilesOfTheSameKindsPass()
    {
        // A small image in one 256 x 256 tile, a large flat JPEG (a few hundred bytes per megapixel) and a
        // large smooth PNG: sizes the checks must never refuse.
        TiffFixture tiled;
        tiled.width = 100;
        tiled.height = 60;
        tiled.tileSize = QSize(256, 256);
        QCOMPARE(writeTiff(files + "/tiled.tif", tiled), QString());
        QCOMPARE(checkMagickInput(files + "/tiled.tif", "TIFF").refusal, QString());
        QCOMPARE(checkMagickInput(files + "/tiled.tif", "TIFF").declaredSize, QSize(100, 60));

        JpegFixture flat;
        flat.width = 9000;
        flat.height = 6000;
        QCOMPARE(writeJpeg(files + "/flat.jpg", flat, [](int, uint8_t* row, qsizetype size) { memset(row, 0xa0, size_t(size)); }),
                 QString());
        const MagickInputCheck jpeg = checkMagickInput(files + "/flat.jpg", "JPEG");
        QCOMPARE(jpeg.refusal, QString());
        QCOMPARE(jpeg.declaredSize, QSize(9000, 6000));

        PngFixture smooth;
        smooth.width = 12000;
        smooth.height = 6000;
        smooth.compressionLevel = 9;
        QCOMPARE(writePng(files + "/smooth.png", smooth, [](int, uint8_t* row, qsizetype size) { memset(row, 0x40, size_t(size)); }),
                 QString());
        QCOMPARE(checkMagickInput(files + "/smooth.png", "PNG").refusal, QString());

        if (magickExecutable().isEmpty())
            QSKIP("ImageMagick is not installed");
        Preview preview = magickLimitedPreview(files + "/tiled.tif", QSize(2560, 2560));
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.image.size(), QSize(100, 60));
        // The large JPEG is scaled while it is decoded and still gives the full size and a bound-sized preview.
        preview = magickLimitedPreview(files + "/flat.jpg", QSize(2560, 2560));
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.sourceSize, QSize(9000, 6000));
        QCOMPARE(preview.image.size(), QSize(2560, 1707));
        QCOMPARE(entriesOf(temp), QStringList());
        QCOMPARE(entriesOf(home), QStringList());
    }

    void headersTheChecksCannotReadAreLeftToImageMagick()
    {
        for (const char* coder : { "TIFF", "JPEG", "PNG", "BMP", "PSD", "WEBP" }) {
            QFile junk(files + "/junk");
            QVERIFY(junk.open(QIODevice::WriteOnly | QIODevice::Truncate));
            junk.write("not an image at all");
            junk.close();
            const MagickInputCheck check = checkMagickInput(files + "/junk", coder);
            QCOMPARE(check.refusal, QString());
            QCOMPARE(check.declaredSize, QSize(-1, -1));
            QVERIFY(!check.cmykWithProfile);
        }
        QCOMPARE(checkMagickInput(files + "/missing.png", "PNG").refusal, QString());
    }
};

ZORAVI_TEST_MAIN(MagickHostileInputTest)
#include "tst_magick_hostile_input.moc"
