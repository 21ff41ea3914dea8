// The shared fixture writers produce what they promise, read back by other readers (Qt, libtiff): every area's
// image tests build on them.
#include "support/icc_profiles.h"
#include "support/jpeg_writer.h"
#include "support/png_writer.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"

#include <QColorSpace>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>

#include <tiffio.h>

using namespace zoravi::test;

// Each test writes fixtures into a temporary directory of its own and reads them back with a
// decoder other than the writer. The writers return an error text, so comparing it with an empty
// QString puts the reason for a failed write into the test output.
class FixtureFilesTest : public QObject {
    Q_OBJECT

private slots:
    void tiffRoundTrip_data()
    {
        // The compression column holds TIFF tag values. An invalid QSize() selects strips instead
        // of tiles.
        QTest::addColumn<int>("compression");
        QTest::addColumn<QSize>("tileSize");
        QTest::addColumn<bool>("repeat");
        QTest::newRow("striped none") << 1 << QSize() << false;
        QTest::newRow("striped lzw") << 5 << QSize() << false;
        QTest::newRow("tiled deflate") << 8 << QSize(16, 16) << false;
        QTest::newRow("striped lzw repeated") << 5 << QSize() << true;
        QTest::newRow("tiled packbits repeated") << 32773 << QSize(16, 32) << true;
    }

    void tiffRoundTrip()
    {
        QFETCH(int, compression);
        QFETCH(QSize, tileSize);
        QFETCH(bool, repeat);
        QTemporaryDir dir;
        const QString path = dir.filePath("a.tif");
        TiffFixture f;
        f.width = 40;
        f.height = 70;
        f.compression = compression;
        f.tileSize = tileSize;
        // 70 rows are no multiple of 8 or 16, so the last strip holds only 6 rows and the last row
        // of 16-high tiles is partly padding.
        f.rowsPerStrip = 8;
        f.repeatFirstBlock = repeat;
        QCOMPARE(writeTiff(path, f), QString());

        TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
        QVERIFY(tiff);
        std::vector<uint32_t> raster(40 * 70);
        // The top-left orientation makes raster row 0 the top image row, which the index y * 40 +
        // x below relies on.
        QVERIFY(TIFFReadRGBAImageOriented(tiff, 40, 70, raster.data(), ORIENTATION_TOPLEFT, 0));
        TIFFClose(tiff);
        // With repetition every block shows the first block's rows, so row 33 must equal pattern
        // row 1 for strips of 8 (33 % 8) and for tiles 32 high (33 % 32). Without it, 70 leaves y
        // unchanged.
        const int period = repeat ? (tileSize.isValid() ? tileSize.height() : 8) : 70;
        // Strips span the full width, so only repeated tiles wrap sideways: in 16-wide tiles x =
        // 39 shows column 7.
        const int columns = repeat && tileSize.isValid() ? tileSize.width() : 40;
        for (int y : { 0, 9, 33, 69 }) {
            std::vector<uint8_t> expected(40 * 3);
            fillTestPattern(0, y % period, expected.data(), qsizetype(expected.size()));
            for (int x : { 0, 17, 39 }) {
                const uint32_t pixel = raster[size_t(y) * 40 + size_t(x)];
                const int column = x % columns;
                QCOMPARE(int(TIFFGetR(pixel)), int(expected[size_t(column) * 3]));
                QCOMPARE(int(TIFFGetB(pixel)), int(expected[size_t(column) * 3 + 2]));
            }
        }
    }

    void sparseTiffIsReadableAndCheap()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("big.tif");
        TiffFixture f;
        f.width = 50000;
        f.height = 30000;
        f.samplesPerPixel = 4;
        f.photometric = 5;
        f.iccProfile = ghostscriptProfile("default_cmyk.icc");
        QVERIFY(!f.iccProfile.isEmpty());
        QCOMPARE(writeSparseTiff(path, f), QString());
        // 50000 x 30000 pixels of 4 bytes are 6,000,000,000 bytes of strip data. size() gives the
        // logical length, holes included.
        QVERIFY(QFileInfo(path).size() > 6'000'000'000LL);  // BigTIFF past 4 GiB

        TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
        QVERIFY(tiff);
        uint32_t width = 0, height = 0, length = 0;
        void* icc = nullptr;
        QVERIFY(TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width));
        QVERIFY(TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height));
        // The profile data belongs to the TIFF handle and is valid only until TIFFClose.
        QVERIFY(TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &length, &icc));
        QCOMPARE(width, 50000u);
        QCOMPARE(height, 30000u);
        QCOMPARE(qsizetype(length), f.iccProfile.size());
        std::vector<uint8_t> strip(size_t(TIFFStripSize64(tiff)));
        // The last strip lies at the far end of the file. It holds 30000 % 64 = 48 rows, so
        // 9,600,000 bytes come back although the buffer has room for a full 64-row strip.
        QCOMPARE(TIFFReadEncodedStrip(tiff, TIFFNumberOfStrips(tiff) - 1, strip.data(), tmsize_t(strip.size())),
                 tmsize_t(50000 * 4 * (30000 % 64)));
        TIFFClose(tiff);
        // Rounded up, 30000 rows in strips of 64 make 469 strips.
        QCOMPARE(readTiffBlocks(path).offsets.size(), (30000 + 63) / 64);
    }

    void pngAndJpegFixtures()
    {
        QTemporaryDir dir;
        PngFixture png;
        png.width = 33;
        png.height = 21;
        png.interlaced = true;
        png.bitDepth = 16;
        png.iccProfile = wideRgbProfile();
        // 11811 pixels per metre is 300 dpi (300 / 0.0254, rounded).
        png.pixelsPerMeter = 11811;
        QCOMPARE(writePng(dir.filePath("a.png"), png), QString());
        QImage image(dir.filePath("a.png"));
        QCOMPARE(image.size(), QSize(33, 21));
        QCOMPARE(image.dotsPerMeterX(), 11811);
        QVERIFY(image.colorSpace().isValid());
        // A valid colour space that is not sRGB shows that the embedded profile was read, not a
        // default assumed.
        QVERIFY(image.colorSpace() != QColorSpace(QColorSpace::SRgb));

        JpegFixture jpeg;
        jpeg.width = 30;
        jpeg.height = 20;
        jpeg.components = 4;
        jpeg.dotsPerInch = 300;
        QCOMPARE(writeJpeg(dir.filePath("c.jpg"), jpeg), QString());
        QImageReader reader(dir.filePath("c.jpg"));
        // size() is asked before read(), so the header alone must give the dimensions; the read
        // then decodes the four-component data.
        QCOMPARE(reader.size(), QSize(30, 20));
        QVERIFY(!reader.read().isNull());
        QVERIFY(!encodeJpeg(QImage(8, 8, QImage::Format_RGB32)).isEmpty());
        QVERIFY(!grayProfile().isEmpty() && !srgbProfile().isEmpty() && !labProfile().isEmpty());
    }
};

ZORAVI_TEST_MAIN(FixtureFilesTest)
#include "tst_fixture_files.moc"
