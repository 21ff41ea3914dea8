// Which reader makes the quick and the full picture of each kind of file: embedded previews for TIFF, PSD and JCH,
// scaled reads within the pixel limits, the tiled TIFF render, the PSD composite, the Illustrator page and the
// ImageMagick fallback for what the readers here refuse.
#include "gallery/thumbnail_cache.h"
#include "gallery/thumbnail_decoders.h"

#include "gallery/folder_picture.h"
#include "support/damaged_images.h"
#include "support/hostile_images.h"
#include "support/icc_profiles.h"
#include "support/jch_writer.h"
#include "support/jpeg_writer.h"
#include "support/psd_writer.h"
#include "support/shared_block_tiff.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"
#include "support/tone_files.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QTest>

#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::test;

namespace {

const QColor red(220, 20, 20);
const QColor blue(20, 20, 220);

QByteArray jpegOf(const QColor& colour, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return encodeJpeg(image);
}

void fillRgb(const QColor& colour, uint8_t* row, qsizetype size)
{
    for (qsizetype i = 0; i + 3 <= size; i += 3) {
        row[i] = uint8_t(colour.red());
        row[i + 1] = uint8_t(colour.green());
        row[i + 2] = uint8_t(colour.blue());
    }
}

// Pixels of one colour, plus a Photoshop thumbnail resource of another when `embedded` is set.
QString writeTiffFile(const QString& path, const QColor& pixels, const QColor& embedded = QColor(),
                      int compression = COMPRESSION_NONE)
{
    TiffFixture fixture;
    fixture.width = 300;
    fixture.height = 200;
    fixture.compression = compression;
    if (embedded.isValid())
        fixture.photoshopResources =
            psdResourceBlock({ 1036, "", psdThumbnailData(jpegOf(embedded, 150, 100), 150, 100) });
    return writeTiff(path, fixture, [&](int, int, uint8_t* row, qsizetype size) { fillRgb(pixels, row, size); });
}

QString writePsdFile(const QString& path, const QColor& pixels, const QColor& embedded = QColor())
{
    PsdFixture fixture;
    fixture.width = 300;
    fixture.height = 200;
    if (embedded.isValid())
        fixture.resources = { { 1036, "", psdThumbnailData(jpegOf(embedded, 150, 100), 150, 100) } };
    return writePsd(path, fixture, [&](int, int, int channel) {
        return uint8_t(channel == 0 ? pixels.red() : channel == 1 ? pixels.green() : pixels.blue());
    });
}

void writeIllustrator(const QString& path, const QColor& colour)
{
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QSizeF(300, 200), QPageSize::Point));
    writer.setPageMargins(QMarginsF());
    QPainter painter(&writer);
    painter.fillRect(QRect(QPoint(0, 0), QSize(writer.width(), writer.height())), colour);
}

bool near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40
        && std::abs(a.blue() - b.blue()) < 40;
}

// 300 x 200 fitted into 112 x 110: the readers round the height either way.
bool fitted(const QImage& image)
{
    return image.width() == 112 && (image.height() == 74 || image.height() == 75);
}

QColor centre(const QImage& image)
{
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

}  // namespace

class TestThumbnailDecoders : public QObject {
    Q_OBJECT

private slots:
    // The quick picture of TIFF, PSD and JCH files is their embedded preview and nothing else; the full one reads
    // the pixels, so a file whose preview differs from its pixels shows which reader answered.
    void embeddedPreviewsAreQuickPixelsAreFull_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("embedded");
        QTest::newRow("TIFF with preview") << "a.tif" << true;
        QTest::newRow("TIFF without") << "b.tiff" << false;
        QTest::newRow("PSD with preview") << "c.psd" << true;
        QTest::newRow("PSD without") << "d.psd" << false;
    }
    void embeddedPreviewsAreQuickPixelsAreFull()
    {
        QFETCH(QString, name);
        QFETCH(bool, embedded);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        const QColor preview = embedded ? blue : QColor();
        QCOMPARE(name.endsWith(".psd") ? writePsdFile(path, red, preview) : writeTiffFile(path, red, preview),
                 QString());

        const QImage quick = decodeQuickThumbnail(path);
        QCOMPARE(quick.isNull(), !embedded);
        if (embedded) {
            QVERIFY(fitted(quick));
            QVERIFY2(near(centre(quick), blue), qPrintable(centre(quick).name()));
        }
        const QImage full = decodeFullThumbnail(path);
        QVERIFY(fitted(full));
        QVERIFY2(near(centre(full), red), qPrintable(centre(full).name()));
    }

    // Neither thumbnail path draws a case of the damaged corpus; the one that refuses it says why, and the cache
    // keeps that answer for the file.
    void damagedFilesGiveNoPictureButAReason_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString& name : test::damagedImageNames())
            QTest::newRow(qPrintable(name)) << name;
    }

    void damagedFilesGiveNoPictureButAReason()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        QCOMPARE(test::writeDamagedImage(path), QString());
        QString quickRefusal;
        QVERIFY(decodeQuickThumbnail(path, &quickRefusal).isNull());
        QString fullRefusal;
        QVERIFY(decodeFullThumbnail(path, {}, nullptr, &fullRefusal).isNull());
        QVERIFY2(!fullRefusal.isEmpty() || !quickRefusal.isEmpty(), qPrintable(name));
        QString cached;
        QVERIFY(fileThumbnail(path, {}, nullptr, &cached).isNull());
        QVERIFY(!cached.isEmpty());
        QString again;
        QVERIFY(fileThumbnail(path, {}, nullptr, &again).isNull());
        QCOMPARE(again, cached);
    }

    void jpegWithoutEndMarkerHasItsPicture()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("no-end.jpg");
        const QString whole = dir.filePath("whole.jpg");
        QCOMPARE(test::writeJpegWithoutEndMarker(path, true, whole), QString());
        QString refusal;
        const QImage picture = decodeQuickThumbnail(path, &refusal);
        QCOMPARE(refusal, QString());
        QVERIFY(!picture.isNull());
        QCOMPARE(picture, decodeQuickThumbnail(whole));
    }

    void jchPreviewIsQuick()
    {
        QTemporaryDir dir;
        JchFixture fixture;
        fixture.previewJpeg = jpegOf(blue, 300, 200);
        fixture.layers = { JchLayerFixture() };
        QCOMPARE(writeJch(dir.filePath("design.jch"), fixture), QString());
        const QImage quick = decodeQuickThumbnail(dir.filePath("design.jch"));
        QVERIFY(fitted(quick));
        QVERIFY(near(centre(quick), blue));
    }

    // A TIFF our reader refuses (JPEG compression is not among its codecs) still gets a picture, through
    // ImageMagick; a PSD whose composite fails gets none, as there is no further fallback for PSD.
    void fallbacks()
    {
        QTemporaryDir dir;
        const QString tiff = dir.filePath("jpeg-compressed.tif");
        QCOMPARE(writeTiffFile(tiff, red, QColor(), COMPRESSION_JPEG), QString());
        const QImage picture = decodeFullThumbnail(tiff);
        QVERIFY(fitted(picture));
        QVERIFY2(near(centre(picture), red), qPrintable(centre(picture).name()));

        QFile broken(dir.filePath("broken.psd"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("8BPS\0\1 and then nothing useful");
        broken.close();
        QVERIFY(decodeQuickThumbnail(broken.fileName()).isNull());
        QVERIFY(decodeFullThumbnail(broken.fileName()).isNull());
    }

    // A file cut short gets no picture at all, quick or full, rather than one whose lower part is grey (JPEG, BMP)
    // or black; whole ones of the same kinds get theirs.
    void filesCutShortGetNoPicture()
    {
        QTemporaryDir dir;
        for (const ToneFile kind : { ToneFile::Jpeg, ToneFile::ProgressiveJpeg, ToneFile::Png, ToneFile::Bmp,
                                     ToneFile::TiffLzw16Rows, ToneFile::PsdRle16Bit }) {
            const QString whole = dir.filePath(QStringLiteral("whole-%1.").arg(int(kind)) + toneFileSuffix(kind));
            QCOMPARE(writeToneFile(whole, kind), QString());
            QVERIFY(fitted(decodeFullThumbnail(whole)));
            const QString cut = dir.filePath(QStringLiteral("cut-%1.").arg(int(kind)) + toneFileSuffix(kind));
            QVERIFY(QFile::copy(whole, cut));
            QVERIFY(cutShort(cut));
            QVERIFY2(decodeQuickThumbnail(cut).isNull(), qPrintable(cut));
            QVERIFY2(decodeFullThumbnail(cut).isNull(), qPrintable(cut));
        }
    }

    // Illustrator and EPS files never get a quick picture; the full one is the preview of their first page, and
    // nothing when the preview reader reports an error.
    void vectorFilesOnlyFull()
    {
        QTemporaryDir dir;
        const QString ai = dir.filePath("logo.ai");
        writeIllustrator(ai, red);
        QVERIFY(decodeQuickThumbnail(ai).isNull());
        const QImage page = decodeFullThumbnail(ai);
        QVERIFY(fitted(page));
        QVERIFY2(near(centre(page), red), qPrintable(centre(page).name()));

        QFile eps(dir.filePath("plain.eps"));
        QVERIFY(eps.open(QIODevice::WriteOnly));
        eps.write("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 100\n0 0 moveto 100 100 lineto stroke\n");
        eps.close();
        QVERIFY(decodeQuickThumbnail(eps.fileName()).isNull());
        QVERIFY(decodeFullThumbnail(eps.fileName()).isNull());
    }

    // JPEG photos, read scaled down, stay quick up to 100,000,000 pixels; beyond that the quick decode refuses and
    // leaves them to the full one (ImageMagick, whose 100-megapixel decode is too slow for a test). Grey photos keep
    // the files cheap to write.
    void pixelLimits()
    {
        QTemporaryDir dir;
        JpegFixture fixture;
        fixture.width = 10001;
        fixture.height = 10000;
        fixture.components = 1;
        fixture.quality = 10;
        const auto grey = [](int, uint8_t* row, qsizetype size) { memset(row, 90, size_t(size)); };
        QCOMPARE(writeJpeg(dir.filePath("huge.jpg"), fixture, grey), QString());
        QVERIFY(decodeQuickThumbnail(dir.filePath("huge.jpg")).isNull());

        fixture.width = 10000;
        QCOMPARE(writeJpeg(dir.filePath("large.jpg"), fixture, grey), QString());
        const QImage quick = decodeQuickThumbnail(dir.filePath("large.jpg"));
        QCOMPARE(quick.size(), QSize(110, 110));
        QVERIFY2(near(centre(quick), QColor(90, 90, 90)), qPrintable(centre(quick).name()));

        // Within the pixel limit but far beyond what its few hundred bytes hold: a progressive file costs a scaled
        // read its whole size (seconds and hundreds of megabytes), so neither picture decodes it.
        QFile claiming(dir.filePath("claiming.jpg"));
        QVERIFY(claiming.open(QIODevice::WriteOnly));
        QVERIFY(claiming.write(progressiveJpegClaiming(12000, 8000)) > 0);
        claiming.close();
        QVERIFY(decodeQuickThumbnail(claiming.fileName()).isNull());
        QVERIFY(decodeFullThumbnail(claiming.fileName()).isNull());
    }

    // A photo tagged with a wide-gamut profile comes back in sRGB: the same stored red is shown more saturated.
    void taggedJpegIsConvertedToSrgb()
    {
        QTemporaryDir dir;
        JpegFixture fixture;
        fixture.width = 200;
        fixture.height = 100;
        fixture.iccProfile = wideRgbProfile();
        const auto fill = [](int, uint8_t* row, qsizetype size) { fillRgb(QColor(180, 60, 60), row, size); };
        QCOMPARE(writeJpeg(dir.filePath("wide.jpg"), fixture, fill), QString());
        fixture.iccProfile.clear();
        QCOMPARE(writeJpeg(dir.filePath("plain.jpg"), fixture, fill), QString());

        const QImage wide = decodeQuickThumbnail(dir.filePath("wide.jpg"));
        const QImage plain = decodeQuickThumbnail(dir.filePath("plain.jpg"));
        QCOMPARE(wide.size(), QSize(112, 56));
        QCOMPARE(wide.colorSpace(), QColorSpace(QColorSpace::SRgb));
        QVERIFY2(centre(wide).red() > centre(plain).red() + 10 || centre(wide).green() < centre(plain).green() - 10,
                 qPrintable(centre(wide).name() + " " + centre(plain).name()));
    }

    // Two-colour designs saved as 1-bit palette PNGs (and 2-bit and 8-bit palettes) keep their colours: fine
    // stripes of red and blue average to purple, never to black, white or grey.
    void paletteImagesKeepTheirColours_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QSize>("size");
        QTest::newRow("1-bit, quick") << int(QImage::Format_Mono) << QSize(1200, 600);
        QTest::newRow("1-bit, full") << int(QImage::Format_Mono) << QSize(4000, 1200);
        QTest::newRow("8-bit palette") << int(QImage::Format_Indexed8) << QSize(1200, 600);
    }

    void paletteImagesKeepTheirColours()
    {
        QFETCH(int, format);
        QFETCH(QSize, size);
        QTemporaryDir dir;
        QImage design(size, QImage::Format(format));
        design.setColorTable({ qRgb(200, 30, 40), qRgb(20, 40, 210) });
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                design.setPixel(x, y, (x + y) % 2);
        const QString path = dir.filePath(QStringLiteral("two-colours.png"));
        QVERIFY(design.save(path));
        const QImage::Format stored = QImageReader(path).imageFormat();
        QVERIFY(stored == QImage::Format_Mono || stored == QImage::Format_Indexed8);

        // Beyond 4,000,000 pixels the quick decode refuses and the full one reads the file.
        QImage thumbnail = decodeQuickThumbnail(path);
        if (thumbnail.isNull())
            thumbnail = decodeFullThumbnail(path);
        QVERIFY(!thumbnail.isNull());
        QCOMPARE(thumbnail.size(), size.scaled(thumbnailSize, Qt::KeepAspectRatio));
        const QImage rgb = thumbnail.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < rgb.height(); y += 7) {
            for (int x = 0; x < rgb.width(); x += 5) {
                const QColor c = rgb.pixelColor(x, y);
                QVERIFY2(qAbs(c.red() - 110) <= 12 && qAbs(c.green() - 35) <= 12 && qAbs(c.blue() - 125) <= 12,
                         qPrintable(QStringLiteral("%1 at %2,%3").arg(c.name()).arg(x).arg(y)));
            }
        }
    }

    // A full decode with a budget gives up on a TIFF whose blocks all repeat one compressed block and says so; an
    // ordinary TIFF within the budget is drawn as before.
    void budgetEndsCostlyTiffDecodes()
    {
        QTemporaryDir dir;
        QCOMPARE(writeRepeatedBlockTiff(dir.filePath("hostile.tif"), 40000, 40000, 64), QString());
        bool timedOut = false;
        QVERIFY(decodeFullThumbnail(dir.filePath("hostile.tif"), std::chrono::milliseconds(300), &timedOut).isNull());
        QVERIFY(timedOut);

        TiffFixture plain;
        plain.width = 300;
        plain.height = 200;
        plain.compression = COMPRESSION_DEFLATE;
        QCOMPARE(writeTiff(dir.filePath("plain.tif"), plain), QString());
        timedOut = false;
        const QImage picture = decodeFullThumbnail(dir.filePath("plain.tif"), std::chrono::milliseconds(zoravi::test::HangGuardMs), &timedOut);
        QCOMPARE(picture.size(), QSize(112, 74));
        QVERIFY(!timedOut);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({ "hostile.tif", "plain.tif" }));

        // A folder picture passes over such a file for the next image (too big for a quick decode as well).
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        QVERIFY(QFile::copy(dir.filePath("hostile.tif"), dir.filePath("folder/a.tif")));
        QImage big(2400, 2000, QImage::Format_RGB32);
        big.fill(blue);
        QVERIFY(big.save(dir.filePath("folder/b.png")));
        const FolderThumbnailEntry entry =
            composeFolderThumbnail(dir.filePath("folder"), true, std::chrono::milliseconds(300));
        QCOMPARE(entry.childPath, dir.filePath("folder/b.png"));
        QVERIFY(!entry.image.isNull());

        // Strips that all point at the same compressed bytes are refused before decoding: no budget is spent.
        QCOMPARE(writeSharedBlockTiff(dir.filePath("shared.tif"), 40000, 40000, 64), QString());
        timedOut = false;
        QVERIFY(decodeFullThumbnail(dir.filePath("shared.tif"), std::chrono::minutes(10), &timedOut).isNull());
        QVERIFY(!timedOut);
    }
};

ZORAVI_TEST_MAIN(TestThumbnailDecoders)
#include "tst_thumbnail_decoders.moc"
