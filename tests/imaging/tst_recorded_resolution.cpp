// Whether a file records a resolution, read from the file itself: TIFF tags, PNG pHYs, JPEG JFIF and EXIF, with
// metric values kept exact; and the preview record that carries it.
#include "imaging/load_preview.h"
#include "imaging/recorded_resolution.h"
#include "support/jpeg_writer.h"
#include "support/png_writer.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// An APP1 "Exif" payload whose first directory holds XResolution, YResolution (RATIONAL) and ResolutionUnit.
QByteArray exifResolutionBlock(quint32 x, quint32 y, quint16 unit)
{
    // The explicit lengths here and for the "Exif" prefix below keep the embedded zero bytes, at
    // which a plain C string would end. These eight bytes are a little-endian TIFF header: the
    // byte order mark, the number 42 and the offset 8 of the first directory, which follows at
    // once.
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    const auto u16 = [&](quint16 v) { tiff.append(char(v & 0xff)).append(char(v >> 8)); };
    const auto u32 = [&](quint32 v) { u16(quint16(v & 0xffff)); u16(quint16(v >> 16)); };
    // Offsets count from the TIFF header, not from the "Exif" prefix. Header 8, entry count 2,
    // three entries of 12 and the next-directory offset 4 put the first rational at 50 and the
    // second at 58. One more entry would move both.
    const quint32 values = 8 + 2 + 3 * 12 + 4;
    u16(3);
    u16(0x011A); u16(5); u32(1); u32(values);
    u16(0x011B); u16(5); u32(1); u32(values + 8);
    // A SHORT fits the four-byte value field, so the unit is stored in the entry itself, padded
    // with a zero. A RATIONAL takes eight bytes, so the two entries above hold offsets instead.
    u16(0x0128); u16(3); u32(1); u16(unit); u16(0);
    u32(0);
    u32(x); u32(1);
    u32(y); u32(1);
    return QByteArray("Exif\0\0", 6) + tiff;
}

// The JPEG with an APP1 segment inserted right after its start marker.
QByteArray withApp1(const QByteArray& jpeg, const QByteArray& payload)
{
    QByteArray segment("\xFF\xE1", 2);
    // The segment length is big-endian, unlike the payload, and counts its own two bytes but not
    // the marker: the 72-byte resolution block gives 74, written as 00 4A. Two bytes limit a
    // payload to 65,533 bytes.
    segment.append(char((payload.size() + 2) >> 8)).append(char((payload.size() + 2) & 0xff));
    return jpeg.left(2) + segment + payload + jpeg.mid(2);
}

bool save(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The kind is both the file's name and the choice of what is written into it. The result is the
// path, or an empty string when writing fails or no branch knows the kind, so a misspelled data
// row fails the test's first check.
QString makeFile(const QString& folder, const QString& kind)
{
    const QString path = folder + QLatin1Char('/') + kind;
    // The fixture writers return an error text, empty on success; this turns it into the path or
    // an empty string.
    const auto ok = [&](const QString& error) { return error.isEmpty() ? path : QString(); };
    TiffFixture tiff;
    tiff.width = 20;
    tiff.height = 15;
    PngFixture png;
    JpegFixture jpeg;
    if (kind == "96dpi.tif") {
        tiff.resolutionUnit = RESUNIT_INCH;
        tiff.xResolution = tiff.yResolution = 96;
        return ok(writeTiff(path, tiff));
    }
    if (kind == "10ppcm.tif") {
        tiff.resolutionUnit = RESUNIT_CENTIMETER;
        tiff.xResolution = tiff.yResolution = 10;
        return ok(writeTiff(path, tiff));
    }
    if (kind == "300dpi-no-unit-tag.tif") {
        // The unit is left as the fixture has it, to cover a file without the unit tag, for which
        // TIFF prescribes inches.
        tiff.xResolution = tiff.yResolution = 300;
        return ok(writeTiff(path, tiff));
    }
    if (kind == "aspect-only.tif") {
        tiff.resolutionUnit = RESUNIT_NONE;
        tiff.xResolution = tiff.yResolution = 72;
        return ok(writeTiff(path, tiff));
    }
    if (kind == "unmarked.tif")
        return ok(writeTiff(path, tiff));
    if (kind == "3780ppm.png") {
        png.pixelsPerMeter = 3780;
        return ok(writePng(path, png));
    }
    if (kind == "1000ppm.png") {
        png.pixelsPerMeter = 1000;
        return ok(writePng(path, png));
    }
    if (kind == "unknown-unit.png") {
        png.pixelsPerMeter = 3780;
        png.physUnit = 0;
        return ok(writePng(path, png));
    }
    if (kind == "unmarked.png")
        return ok(writePng(path, png));
    if (kind == "96dpi.jpg") {
        jpeg.dotsPerInch = 96;
        return ok(writeJpeg(path, jpeg));
    }
    if (kind == "10ppcm.jpg") {
        jpeg.densityUnit = 2;
        jpeg.xDensity = jpeg.yDensity = 10;
        return ok(writeJpeg(path, jpeg));
    }
    if (kind == "aspect-only.jpg") {
        jpeg.densityUnit = 0;
        jpeg.xDensity = jpeg.yDensity = 1;
        return ok(writeJpeg(path, jpeg));
    }
    if (kind == "exif-300dpi.jpg") {
        jpeg.jfif = false;
        return save(path, withApp1(encodeJpeg(jpeg), exifResolutionBlock(300, 300, 2))) ? path : QString();
    }
    if (kind == "exif-118ppcm.jpg") {
        jpeg.jfif = false;
        return save(path, withApp1(encodeJpeg(jpeg), exifResolutionBlock(118, 118, 3))) ? path : QString();
    }
    if (kind == "aspect-jfif-exif-240dpi.jpg") {
        // The JFIF density is only an aspect ratio here, so the resolution has to come from the
        // EXIF block, which withApp1 puts ahead of whatever segments the encoder wrote.
        jpeg.densityUnit = 0;
        jpeg.xDensity = jpeg.yDensity = 1;
        return save(path, withApp1(encodeJpeg(jpeg), exifResolutionBlock(240, 240, 2))) ? path : QString();
    }
    if (kind == "unmarked.jpg")
        return ok(writeJpeg(path, jpeg));
    return {};
}

}  // namespace

class RecordedResolutionTest : public QObject {
    Q_OBJECT

private slots:
    // Metric values are converted without rounding: 3780 per metre times 0.0254 is 96.012, and 118
    // per centimetre times 2.54 is 299.72. Only the shown value is a whole number, 96 and 300 for
    // these two.
    void fromTheFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<double>("dpi");  // 0: none recorded
        QTest::addColumn<int>("shownDpi");
        QTest::newRow("TIFF 96 dpi") << "96dpi.tif" << 96.0 << 96;
        QTest::newRow("TIFF 10 px/cm") << "10ppcm.tif" << 25.4 << 25;
        QTest::newRow("TIFF without a unit tag (inch)") << "300dpi-no-unit-tag.tif" << 300.0 << 300;
        QTest::newRow("TIFF aspect ratio only") << "aspect-only.tif" << 0.0 << 0;
        QTest::newRow("TIFF without resolution") << "unmarked.tif" << 0.0 << 0;
        QTest::newRow("PNG pHYs 3780 per metre") << "3780ppm.png" << 96.012 << 96;
        QTest::newRow("PNG pHYs 1000 per metre") << "1000ppm.png" << 25.4 << 25;
        QTest::newRow("PNG pHYs of unknown unit") << "unknown-unit.png" << 0.0 << 0;
        QTest::newRow("PNG without pHYs") << "unmarked.png" << 0.0 << 0;
        QTest::newRow("JPEG JFIF 96 dpi") << "96dpi.jpg" << 96.0 << 96;
        QTest::newRow("JPEG JFIF 10 per cm") << "10ppcm.jpg" << 25.4 << 25;
        QTest::newRow("JPEG JFIF aspect ratio only") << "aspect-only.jpg" << 0.0 << 0;
        QTest::newRow("JPEG EXIF 300 dpi") << "exif-300dpi.jpg" << 300.0 << 300;
        QTest::newRow("JPEG EXIF 118 per cm") << "exif-118ppcm.jpg" << 299.72 << 300;
        QTest::newRow("JPEG JFIF aspect, EXIF 240 dpi") << "aspect-jfif-exif-240dpi.jpg" << 240.0 << 240;
        QTest::newRow("JPEG without density") << "unmarked.jpg" << 0.0 << 0;
    }

    void fromTheFile()
    {
        QFETCH(QString, kind);
        QFETCH(double, dpi);
        QFETCH(int, shownDpi);
        QTemporaryDir dir;
        const QString path = makeFile(dir.path(), kind);
        QVERIFY(!path.isEmpty());

        const RecordedResolution resolution = readRecordedResolution(path);
        QCOMPARE(resolution.recorded(), dpi > 0);
        // An absolute tolerance also works for the rows that expect 0, where a relative comparison
        // would not. It is tight enough to tell 96.012 from a value rounded to 96.
        QVERIFY2(qAbs(resolution.dotsPerInchX - dpi) < 1e-4, qPrintable(QString::number(resolution.dotsPerInchX)));
        QVERIFY(qAbs(resolution.dotsPerInchY - dpi) < 1e-4);

        // The same file goes through the preview loader, which has to carry both the rounded and
        // the exact value. Files without a resolution must still load, with 0 in both.
        const Preview preview = loadPreview(path, {});
        QVERIFY2(preview.succeeded(), qPrintable(preview.error));
        QCOMPARE(preview.dpi, shownDpi);
        QVERIFY(qAbs(preview.exactDpi - dpi) < 1e-4);
    }

    void unreadableAndForeignFilesRecordNothing()
    {
        QTemporaryDir dir;
        QVERIFY(!readRecordedResolution(dir.filePath("missing.tif")).recorded());
        QVERIFY(save(dir.filePath("junk.tif"), "II*\0junk"));
        QVERIFY(!readRecordedResolution(dir.filePath("junk.tif")).recorded());
        // A truncated EXIF directory and a JPEG cut inside a segment.
        JpegFixture jpeg;
        jpeg.jfif = false;
        const QByteArray exif = exifResolutionBlock(300, 300, 2);
        // The 12 bytes cut off are the denominator of XResolution and all of YResolution. The
        // three directory entries stay whole but point to values that are no longer all there.
        QVERIFY(save(dir.filePath("cut-exif.jpg"), withApp1(encodeJpeg(jpeg), exif.left(exif.size() - 12))));
        QVERIFY(!readRecordedResolution(dir.filePath("cut-exif.jpg")).recorded());
        // Twenty bytes leave the start marker, the APP1 marker, its length and 14 of the 72
        // payload bytes, so the segment announces more than the file holds.
        QVERIFY(save(dir.filePath("cut.jpg"), withApp1(encodeJpeg(jpeg), exif).left(20)));
        QVERIFY(!readRecordedResolution(dir.filePath("cut.jpg")).recorded());
    }
};

ZORAVI_TEST_MAIN(RecordedResolutionTest)
#include "tst_recorded_resolution.moc"
