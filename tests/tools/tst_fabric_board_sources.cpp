/*
 * Checks how picture files become pixel rows for a fabric board, and which files are turned away
 * with which message. A test writes a fixture, sometimes damages it by rewriting bytes in place,
 * and opens it into a FabricBoardInput: openFabricBoardTiff() takes TIFF files and
 * readFabricBoardImage() takes PNG and JPEG. Both answer with an error text that is empty on
 * success, after which size, resolution, channels and the rows from row() are compared with what
 * the fixture was made from. JPEG is lossy, so its tests use four flat colour quadrants and ask
 * only which quadrant a pixel belongs to.
 */
#include "case_folders.h"
#include "imaging/magick_input_check.h"
#include "imaging/tiff_layout.h"
#include "support/continuous_tone.h"
#include "support/jpeg_writer.h"
#include "support/png_writer.h"
#include "support/damaged_images.h"
#include "support/shared_block_tiff.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"
#include "tools/fabric_board_image_reader.h"
#include "tools/fabric_board_input.h"
#include "tools/fabric_board_tiff_reader.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <tiffio.h>

using namespace zoravi;
using test::entriesOf;
using zoravi::test::JpegFixture;
using zoravi::test::PngFixture;
using zoravi::test::TiffFixture;

// Qt Test's data columns carry values as QVariant, which needs the fixture types declared as
// metatypes. The macro has to stand outside any namespace, hence the full names.
Q_DECLARE_METATYPE(zoravi::test::TiffFixture)
Q_DECLARE_METATYPE(zoravi::test::PngFixture)
Q_DECLARE_METATYPE(zoravi::test::JpegFixture)

namespace {

// Rewrites the value (and count) of a tag in the first directory of a little-endian classic TIFF.
bool patchTiffEntry(const QString& path, uint16_t tag, uint32_t count, uint32_t value)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    // A TIFF header is 8 bytes long and "II" marks little-endian order; big-endian files are not
    // handled.
    if (bytes.size() < 8 || !bytes.startsWith("II"))
        return false;
    // Bytes 4 to 7 hold the offset of the first directory, which opens with a 16-bit count of its
    // entries.
    const auto ifd = qFromLittleEndian<uint32_t>(bytes.data() + 4);
    if (qsizetype(ifd) + 2 > bytes.size())
        return false;
    const auto entries = qFromLittleEndian<uint16_t>(bytes.data() + ifd);
    // An entry takes 12 bytes: tag (2), type (2), count (4) and value or offset (4). The second
    // condition stops the loop before an entry that would reach past the end of the file.
    for (int i = 0; i < entries && qsizetype(ifd) + 2 + (i + 1) * 12 <= bytes.size(); ++i) {
        char* entry = bytes.data() + ifd + 2 + i * 12;
        if (qFromLittleEndian<uint16_t>(entry) != tag)
            continue;
        // The type at entry + 2 stays as the writer chose it. A value such as 60000 reads the same
        // as a 16-bit or a 32-bit number, because in little-endian order the low bytes come first.
        qToLittleEndian<uint32_t>(count, entry + 4);
        qToLittleEndian<uint32_t>(value, entry + 8);
        // The length does not change, so writing from the start replaces the file completely.
        file.seek(0);
        return file.write(bytes) == bytes.size();
    }
    // The tag has to be there already: entries are rewritten, none is added. Callers check the
    // result, so a fixture without the tag fails the test instead of passing unpatched.
    return false;
}

// Four flat quadrants of distinct colours, for orientation checks on lossy files.
const uint8_t quadrantColours[4][4] = {
    { 200, 20, 20, 0 },
    { 20, 200, 20, 40 },
    { 20, 20, 200, 80 },
    { 120, 120, 20, 160 },
};

// Quadrants count 0 and 1 across the top, 2 and 3 across the bottom. In a 32 x 16 picture, pixel
// (28, 12) gets 2 for y >= 8 plus 1 for x >= 16, so 3. With three channels the fourth value of the
// colour is left out.
void fillQuadrants(int width, int height, int channels, int y, uint8_t* row)
{
    for (int x = 0; x < width; ++x) {
        const int quadrant = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
        std::copy_n(quadrantColours[quadrant], channels, row + x * channels);
    }
}

// CMYK JPEG fixtures hold stored samples: Adobe-marked files keep 255 minus the ink.
void fillQuadrantsAsStored(int width, int height, int channels, int y, uint8_t* row)
{
    fillQuadrants(width, height, channels, y, row);
    if (channels == 4) {
        // An ink value of 200 is stored as 55. The tests compare what is read with the colours
        // before this step, so the reader has to turn the samples back.
        for (int i = 0; i < width * channels; ++i)
            row[i] = uint8_t(255 - row[i]);
    }
}

// The quadrant whose colour the pixel carries, -1 when none is close.
int quadrantAt(const uint8_t* pixel, int channels)
{
    for (int q = 0; q < 4; ++q) {
        bool close = true;
        // Any two of the colours differ by at least 100 in one of the first three channels, so a
        // tolerance of 6 absorbs JPEG loss without letting a pixel match two quadrants.
        for (int k = 0; k < channels; ++k)
            close = close && std::abs(int(pixel[k]) - int(quadrantColours[q][k])) <= 6;
        if (close)
            return q;
    }
    return -1;
}

}  // namespace

class TestFabricBoardSources : public QObject {
    Q_OBJECT

private:
    // One folder serves the whole class, so a file name used twice is overwritten. Most tests hand
    // the readers a separate temporary folder for their working files, which can then be checked
    // for leftovers.
    QTemporaryDir m_dir;

    QString path(const QString& name) const { return m_dir.filePath(name); }

    QString openTiff(const QString& name, const TiffFixture& fixture, FabricBoardInput& input)
    {
        const QString file = path(name);
        // A failed write and a refusal both come back as text, so a caller's single comparison
        // with an empty text covers the two.
        const QString written = test::writeTiff(file, fixture);
        if (!written.isEmpty())
            return written;
        input.path = file;
        return openFabricBoardTiff(input);
    }

private slots:
    void collectsAcceptedFilesOnce()
    {
        const QString base = m_dir.path() + u'/';
        // Expected to drop out are e.jpeg, f.bmp, the second a.tif and the folder. The extension
        // is matched without regard to case, but duplicates are matched by exact spelling, so
        // A.TIF stays beside a.tif.
        const QStringList paths = { base + "a.tif", base + "B.TIFF", base + "c.png", base + "d.JPG",
                                    base + "e.jpeg", base + "f.bmp", base + "a.tif", base + "folder",
                                    base + "A.TIF" };
        const QStringList expected = { base + "a.tif", base + "B.TIFF", base + "c.png", base + "d.JPG",
                                       base + "A.TIF" };
        QCOMPARE(collectFabricBoardSources(paths), expected);

        // Relative paths become absolute; the same file written two ways counts once.
        QDir::setCurrent(m_dir.path());
        // The current folder belongs to the process and stays set for the tests that follow, which
        // build absolute paths from m_dir.
        QCOMPARE(collectFabricBoardSources({ "x.png", base + "x.png", "./x.png" }), QStringList{ base + "x.png" });
        QVERIFY(isTiffFile("a.TiF"));
        QVERIFY(!isTiffFile("a.png"));
    }

    void opensTiff_data()
    {
        QTest::addColumn<TiffFixture>("fixture");
        // An empty text means the file must open. Otherwise %1 takes the file name, and the two
        // resolutions, given as 0, are not looked at.
        QTest::addColumn<QString>("error");
        QTest::addColumn<double>("dpiX");
        QTest::addColumn<double>("dpiY");

        const QString mode = QStringLiteral("%1 不是 RGB 或 CMYK 图像（例如灰度、索引色或带透明通道），无法用于米样打板；"
                                            "请在 Photoshop 中转为 RGB 或 CMYK、去掉透明通道后另存为 TIFF。");
        const QString planes = QStringLiteral("%1 的像素格式（各通道分开存放（逐通道平面））无法用于米样打板；"
                                              "请在 Photoshop 中另存为 8 位或 16 位、像素交错存储的 TIFF。");
        TiffFixture rgb;
        TiffFixture cmyk;
        cmyk.samplesPerPixel = 4;
        cmyk.photometric = PHOTOMETRIC_SEPARATED;

        QTest::newRow("rgb without resolution") << rgb << QString() << 300.0 << 300.0;
        // f goes back to rgb or cmyk before each case that changes it, so no field is carried from
        // one case into the next.
        TiffFixture f = cmyk;
        f.inkSet = INKSET_CMYK;
        f.resolutionUnit = RESUNIT_INCH;
        f.xResolution = f.yResolution = 150;
        QTest::newRow("cmyk with inkset") << f << QString() << 150.0 << 150.0;
        QTest::newRow("cmyk without inkset") << cmyk << QString() << 300.0 << 300.0;
        f = cmyk;
        f.inkSet = INKSET_MULTIINK;
        QTest::newRow("multi-ink") << f << QStringLiteral("暂不支持非 CMYK 分色 TIFF：%1") << 0.0 << 0.0;
        f = rgb;
        f.samplesPerPixel = 4;
        f.extraSamples = { EXTRASAMPLE_UNASSALPHA };
        QTest::newRow("rgba") << f << mode << 0.0 << 0.0;
        f = rgb;
        f.samplesPerPixel = 1;
        f.photometric = PHOTOMETRIC_MINISBLACK;
        QTest::newRow("grey") << f << mode << 0.0 << 0.0;
        f = rgb;
        f.tileSize = QSize(16, 16);
        f.width = f.height = 40;
        QTest::newRow("tiled") << f << QString() << 300.0 << 300.0;
        f = rgb;
        f.bitsPerSample = 16;
        QTest::newRow("16-bit") << f << QString() << 300.0 << 300.0;
        f = rgb;
        f.planarConfig = PLANARCONFIG_SEPARATE;
        QTest::newRow("planar") << f << planes << 0.0 << 0.0;
        f = rgb;
        f.orientation = ORIENTATION_BOTLEFT;
        QTest::newRow("bottom-up") << f << QString() << 300.0 << 300.0;
        f = rgb;
        f.orientation = ORIENTATION_TOPLEFT;
        f.resolutionUnit = RESUNIT_CENTIMETER;
        f.xResolution = f.yResolution = 118.11;
        // 118.11 per centimetre is 299.9994 per inch. The factor is written as a float because
        // libtiff hands out resolutions as float, and the expected number should lose the same
        // digits.
        QTest::newRow("per centimetre, not rounded") << f << QString() << 118.11f * 2.54 << 118.11f * 2.54;
        f = rgb;
        f.resolutionUnit = RESUNIT_NONE;
        f.xResolution = f.yResolution = 300;
        QTest::newRow("unit none") << f << QString() << 300.0 << 300.0;
        f = rgb;
        f.resolutionUnit = RESUNIT_INCH;
        f.yResolution = 150;
        // With only the vertical resolution set, it is expected to serve for both axes.
        QTest::newRow("only vertical") << f << QString() << 150.0 << 150.0;
        f = rgb;
        f.resolutionUnit = RESUNIT_INCH;
        f.xResolution = 200;
        f.yResolution = 100;
        QTest::newRow("unequal") << f << QString() << 200.0 << 100.0;
    }

    void opensTiff()
    {
        QFETCH(TiffFixture, fixture);
        QFETCH(QString, error);
        QFETCH(double, dpiX);
        QFETCH(double, dpiY);
        const QString name = QStringLiteral("open-%1.tif").arg(QTest::currentDataTag()).replace(u' ', u'_');
        FabricBoardInput input;
        const QString result = openTiff(name, fixture, input);
        if (!error.isEmpty()) {
            // Messages name the file without its folder.
            QCOMPARE(result, error.arg(name));
            return;
        }
        QCOMPARE(result, QString());
        QCOMPARE(input.width, fixture.width);
        QCOMPARE(input.height, fixture.height);
        QCOMPARE(input.channels, fixture.samplesPerPixel);
        QCOMPARE(int(input.photometric), fixture.photometric);
        // Resolutions pass through TIFF's fractions and libtiff's floats, so they are compared
        // with a margin and not exactly.
        QVERIFY(qAbs(input.dpiX - dpiX) < 1e-3);
        QVERIFY(qAbs(input.dpiY - dpiY) < 1e-3);
        QVERIFY(input.iccProfile.isEmpty());
    }

    void keepsIccProfileAndRefusesBrokenOnes()
    {
        TiffFixture fixture;
        fixture.samplesPerPixel = 4;
        fixture.photometric = PHOTOMETRIC_SEPARATED;
        fixture.iccProfile = test::ghostscriptProfile("default_cmyk.icc");
        // Without this check a missing profile would leave the comparison below with nothing to
        // prove.
        QVERIFY(!fixture.iccProfile.isEmpty());
        FabricBoardInput input;
        QCOMPARE(openTiff("icc.tif", fixture, input), QString());
        QCOMPARE(input.iccProfile, fixture.iccProfile);

        // An ICC tag of 0 bytes.
        fixture.iccProfile = QByteArray("abcd");
        QCOMPARE(test::writeTiff(path("icc-empty.tif"), fixture), QString());
        QVERIFY(patchTiffEntry(path("icc-empty.tif"), TIFFTAG_ICCPROFILE, 0, 0));
        FabricBoardInput empty;
        empty.path = path("icc-empty.tif");
        const QString error = openFabricBoardTiff(empty);
        // libtiff may drop a tag without data on reading; then the file opens without a profile.
        if (!error.isEmpty())
            QCOMPARE(error, QStringLiteral("TIFF ICC 配置无效：icc-empty.tif"));
        else
            QVERIFY(empty.iccProfile.isEmpty());
    }

    void refusesUnreadableFiles()
    {
        QFile notTiff(path("text.tif"));
        QVERIFY(notTiff.open(QIODevice::WriteOnly));
        notTiff.write("this is not a TIFF file");
        notTiff.close();
        FabricBoardInput input;
        input.path = notTiff.fileName();
        QCOMPARE(openFabricBoardTiff(input), QStringLiteral("无法打开 TIFF：text.tif"));
        input.path = path("missing.tif");
        QCOMPARE(openFabricBoardTiff(input), QStringLiteral("无法打开 TIFF：missing.tif"));
        // The same input was used for both refusals, and neither may leave a reader behind.
        QVERIFY(!input.hasTiffReader());

        // A width of 2^31 cannot be represented as a signed size.
        TiffFixture fixture;
        QCOMPARE(test::writeTiff(path("huge.tif"), fixture), QString());
        QVERIFY(patchTiffEntry(path("huge.tif"), TIFFTAG_IMAGEWIDTH, 1, 0x80000000u));
        input.path = path("huge.tif");
        const QString error = openFabricBoardTiff(input);
        // Two messages are accepted because either the opening itself or the size check after it
        // may be what refuses the file.
        QVERIFY2(error == QStringLiteral("TIFF 尺寸无效或无法表示：huge.tif")
                     || error == QStringLiteral("无法打开 TIFF：huge.tif"),
                 qPrintable(error));
    }

    // Tag data beyond 256 MiB is refused before libtiff allocates anything.
    void refusesOversizedTagData()
    {
        TiffFixture fixture;
        // A run of 64 equal bytes is easy to find again in the file. It is also too long for the
        // entry's four value bytes, so the entry holds an offset.
        fixture.iccProfile = QByteArray(64, 'p');
        const QString file = path("tags.tif");
        QCOMPARE(test::writeTiff(file, fixture), QString());
        FabricBoardInput input;
        input.path = file;
        // The untouched file opens, so the refusal further down can only come from the changed
        // count.
        QCOMPARE(openFabricBoardTiff(input), QString());
        QFile bytes(file);
        QVERIFY(bytes.open(QIODevice::ReadOnly));
        const QByteArray content = bytes.readAll();
        const qsizetype offset = content.indexOf(fixture.iccProfile);
        QVERIFY(offset > 0);
        // 300,000,000 is above the limit of 268,435,456 bytes. patchTiffEntry() overwrites count
        // and value together, so the offset found above is passed back in to keep the tag pointing
        // at the same place.
        QVERIFY(patchTiffEntry(file, TIFFTAG_ICCPROFILE, 300'000'000u, uint32_t(offset)));
        QCOMPARE(openFabricBoardTiff(input), QStringLiteral("无法打开 TIFF：tags.tif"));
        // The input held a working reader from the first opening; the failed second one must not
        // leave it in place.
        QVERIFY(!input.hasTiffReader());
    }

    // Every layout the preview reads gives the picture's rows, in any order: 8 and 16-bit, RGB and CMYK, strips of
    // 1 to 128 rows (taller than the block limit: read in parts), tiles, the codecs, and every orientation.
    void readsWhatThePreviewReads_data()
    {
        QTest::addColumn<TiffFixture>("fixture");
        TiffFixture f;
        f.width = 45;
        f.height = 70;
        f.compression = COMPRESSION_LZW;
        f.rowsPerStrip = 16;
        QTest::newRow("rgb lzw 16 rows") << f;
        // Unlike in opensTiff_data(), settings carry over here: a field keeps its value for the
        // following rows until it is set again, so the order of these cases matters.
        f.rowsPerStrip = 1;
        f.compression = COMPRESSION_PACKBITS;
        QTest::newRow("rgb packbits 1 row") << f;
        f.samplesPerPixel = 4;
        f.photometric = PHOTOMETRIC_SEPARATED;
        f.bitsPerSample = 16;
        f.compression = COMPRESSION_LZW;
        f.rowsPerStrip = 64;
        f.iccProfile = test::ghostscriptProfile("default_cmyk.icc");
        QTest::newRow("16-bit cmyk lzw 64 rows") << f;
        f.bitsPerSample = 8;
        f.rowsPerStrip = 128;
        // 300 rows in strips of 128 make strips of 128, 128 and 44 rows, so the last one is
        // shorter than the others.
        f.height = 300;
        f.compression = COMPRESSION_ADOBE_DEFLATE;
        f.predictor = PREDICTOR_HORIZONTAL;
        QTest::newRow("cmyk deflate 128 rows in parts") << f;
        // The predictor was only for the deflate case and would otherwise stay on for the tiled
        // one.
        f.predictor = 0;
        f.height = 70;
        f.compression = COMPRESSION_NONE;
        f.tileSize = QSize(16, 32);
        f.bitsPerSample = 16;
        QTest::newRow("16-bit cmyk tiled") << f;
        // A fresh fixture drops the tiles, CMYK and profile set above. Width and height differ, so
        // a swap of the two by orientations 5 to 8 cannot go unnoticed.
        f = TiffFixture();
        f.width = 45;
        f.height = 30;
        f.compression = COMPRESSION_LZW;
        for (int orientation = 1; orientation <= 8; ++orientation) {
            f.orientation = orientation;
            QTest::newRow(qPrintable(QStringLiteral("orientation %1").arg(orientation))) << f;
        }
    }

    void readsWhatThePreviewReads()
    {
        QFETCH(TiffFixture, fixture);
        // 8192 bytes is less than the tall strips need: 128 rows of 45 CMYK pixels are 128 * 180 =
        // 23040 bytes. A strip of 16 RGB rows, 2160 bytes, still fits whole.
        tiff_detail::setDecodedBlockLimitForTesting(8 * 1024);
        // The guard also runs when a failed check returns early, so the small limit does not reach
        // the tests that follow.
        const auto restore = qScopeGuard([] { tiff_detail::setDecodedBlockLimitForTesting(0); });
        const int samples = fixture.samplesPerPixel;
        const int sampleBytes = fixture.bitsPerSample / 8;
        // Stored pixels: continuous tone in the high byte, a pattern in the low byte of 16-bit samples.
        const auto stored = [&](int x, int y, int c) {
            // fillContinuousTone() fills whole rows, so a row is rebuilt for a single sample. It
            // returns the 8-bit tone only; the low byte of 16-bit samples is added by the caller.
            std::vector<uint8_t> tone(size_t(fixture.width) * size_t(samples));
            test::fillContinuousTone(y, tone.data(), fixture.width, samples);
            return tone[size_t(x) * size_t(samples) + size_t(c)];
        };
        const QString file = path(QStringLiteral("reads-%1.tif").arg(QTest::currentDataTag()).replace(u' ', u'_'));
        QCOMPARE(test::writeTiff(file, fixture,
                                 [&](int, int y, uint8_t* row, qsizetype) {
                                     std::vector<uint8_t> tone(size_t(fixture.width) * size_t(samples));
                                     test::fillContinuousTone(y, tone.data(), fixture.width, samples);
                                     for (size_t i = 0; i < tone.size(); ++i) {
                                         // i counts samples along the row, so the low byte is (x *
                                         // samples + c) % 128. expected() rebuilds it by that
                                         // formula, and the two have to change together.
                                         if (sampleBytes == 1)
                                             row[i] = tone[i];
                                         else
                                             reinterpret_cast<quint16*>(row)[i] = quint16(tone[i] << 8 | (i % 128));
                                     }
                                 }),
                 QString());
        QTemporaryDir pixels;
        FabricBoardInput input;
        input.path = file;
        QCOMPARE(openFabricBoardTiff(input, pixels.path()), QString());
        // A fixture without an orientation holds 0, which is treated as 1, the upright case.
        const int orientation = fixture.orientation ? fixture.orientation : 1;
        // Orientations 5 to 8 exchange rows and columns: a stored 45 x 30 picture is read as 30
        // wide and 45 high.
        const bool transposed = orientation >= 5;
        QCOMPARE(input.width, transposed ? fixture.height : fixture.width);
        QCOMPARE(input.height, transposed ? fixture.width : fixture.height);
        QCOMPARE(input.channels, samples);

        // The picture's pixel (X, Y) is stored at (x, y) as TIFF orientations define it.
        const auto expected = [&](int X, int Y, int c) {
            const int w = fixture.width;
            const int h = fixture.height;
            int x = X;
            int y = Y;
            // For orientation 6 and h = 30, the picture's top left pixel (0, 0) comes from stored
            // x = 0, y = 29: the bottom of the left column becomes the start of the top row.
            switch (orientation) {
            case 2: x = w - 1 - X; break;
            case 3: x = w - 1 - X; y = h - 1 - Y; break;
            case 4: y = h - 1 - Y; break;
            case 5: x = Y; y = X; break;
            case 6: x = Y; y = h - 1 - X; break;
            case 7: x = w - 1 - Y; y = h - 1 - X; break;
            case 8: x = w - 1 - Y; y = X; break;
            default: break;
            }
            // The 16-bit formula divides by 257 and rounds instead of dropping the low byte. Tone
            // 200 with low byte 5 is 51205, and 51205 / 257 = 199.2 gives 199, not 200. The
            // largest product, for 65535, still fits in 32 bits.
            const int value = stored(x, y, c);
            // 16-bit samples come down to 8 bits with Little CMS's rounding.
            return sampleBytes == 1 ? value
                                    : int((quint32(value << 8 | ((x * samples + c) % 128)) * 65281u + 8388608u) >> 24);
        };
        QList<int> order;
        // Going upwards in steps of three first, as in 69, 66, ..., 0 for 70 rows, makes the
        // reader go back to earlier blocks. The full downward pass then covers the rows that were
        // left out.
        for (int y = input.height - 1; y >= 0; y -= 3)
            order.append(y);
        for (int y = 0; y < input.height; ++y)
            order.append(y);
        for (int Y : order) {
            const uint8_t* row = input.row(Y);
            QVERIFY2(row, qPrintable(QString::number(Y)));
            for (int X = 0; X < input.width; ++X) {
                for (int c = 0; c < samples; ++c) {
                    // A plain comparison keeps the loop cheap over tens of thousands of samples;
                    // the message is built only for a mismatch.
                    if (row[X * samples + c] != expected(X, Y, c))
                        QFAIL(qPrintable(QStringLiteral("pixel %1,%2 sample %3: %4, expected %5").arg(X).arg(Y).arg(c)
                                             .arg(row[X * samples + c]).arg(expected(X, Y, c))));
                }
            }
        }
        // Rows outside the picture give null on both sides, not the nearest row.
        QVERIFY(!input.row(input.height));
        QVERIFY(!input.row(-1));
    }

    // The board's sources in the damaged corpus (JPEG, PNG, TIFF) are refused when read, by name (libpng's own
    // errors end the PNG reads).
    void damagedSourcesAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString& name : test::damagedCloudImageNames(true)) {
            if (name != QLatin1String("tiff-lzw-damaged.tif"))  // its rows fail when the board reads them
                QTest::newRow(qPrintable(name)) << name;
        }
    }

    void damagedSourcesAreRefused()
    {
        QFETCH(QString, name);
        QCOMPARE(test::writeDamagedImage(path(name)), QString());
        FabricBoardInput input;
        input.path = path(name);
        QTemporaryDir folder;
        // The suffix picks the opener, as the two accept different formats.
        const QString error = name.endsWith(QLatin1String(".tif")) ? openFabricBoardTiff(input)
                                                                   : readFabricBoardImage(input, folder.path(), nullptr);
        // Only the beginning and the file name are compared, because the reason in the message can
        // be the decoding library's own wording.
        QVERIFY2(error.startsWith(QStringLiteral("无法读取")) && error.contains(name), qPrintable(error));
    }

    // Files that cannot be what they declare are refused when opened, saying why: strips sharing bytes, a huge
    // picture in a few bytes, a strip said to be gigabytes long, a codec the program does not decode.
    void refusesImpossibleFiles()
    {
        const auto opened = [&](const QString& name) {
            FabricBoardInput input;
            input.path = path(name);
            const QString error = openFabricBoardTiff(input);
            // Success must leave a reader and a refusal must leave none. A mismatch returns a text
            // of its own, which fails the caller's comparison.
            return error.isEmpty() == input.hasTiffReader() ? error : QStringLiteral("reader kept after a refusal");
        };
        QCOMPARE(test::writeSharedBlockTiff(path("shared.tif"), 16000, 16000, 64), QString());
        QCOMPARE(opened("shared.tif"), QStringLiteral("无法读取 shared.tif：%1").arg(tiffOverlappingBlocksText));

        TiffFixture f;
        f.width = 64;
        f.height = 64;
        f.rowsPerStrip = 64;
        f.compression = COMPRESSION_LZW;
        // Constant rows shrink well under LZW: 64 * 64 * 3 = 12288 bytes end up in a file below
        // 3000, which makes the size declared next impossible.
        const auto flat = [](int, int, uint8_t* row, qsizetype size) { std::fill_n(row, size, uint8_t(0)); };
        QCOMPARE(test::writeTiff(path("claims.tif"), f, flat), QString());
        QVERIFY(QFileInfo(path("claims.tif")).size() < 3000);
        // The file now claims 60000 * 60000 * 3 bytes, about 10.8 GB.
        QVERIFY(patchTiffEntry(path("claims.tif"), TIFFTAG_IMAGEWIDTH, 1, 60000));
        QVERIFY(patchTiffEntry(path("claims.tif"), TIFFTAG_IMAGELENGTH, 1, 60000));
        // Rows per strip grows along with the height, so the single strip still stands for the
        // whole picture. Left at 64, the height would call for 938 strips and the file would be
        // wrong in a second way.
        QVERIFY(patchTiffEntry(path("claims.tif"), TIFFTAG_ROWSPERSTRIP, 1, 60000));
        QCOMPARE(opened("claims.tif"), QStringLiteral("无法读取 claims.tif：%1").arg(magickDeclaredTooLargeText));

        QCOMPARE(test::writeTiff(path("long-strip.tif"), f, flat), QString());
        // With 64 rows per strip the picture is one strip, so its byte count sits in the entry
        // itself and can be replaced there. 0xfffffff0 is 4,294,967,280 bytes, far past the end of
        // the file.
        QVERIFY(patchTiffEntry(path("long-strip.tif"), TIFFTAG_STRIPBYTECOUNTS, 1, 0xfffffff0u));
        QCOMPARE(opened("long-strip.tif"), QStringLiteral("无法读取 long-strip.tif：%1").arg(tiffBlocksPastEndText));

        // libtiff can be built without JPEG, and then the fixture could not be written.
        if (TIFFIsCODECConfigured(COMPRESSION_JPEG)) {
            f.compression = COMPRESSION_JPEG;
            QCOMPARE(test::writeTiff(path("jpeg.tif"), f, flat), QString());
            QCOMPARE(opened("jpeg.tif"), QStringLiteral("jpeg.tif 使用的压缩方式（如 JPEG）无法用于米样打板；"
                                                         "请另存为不压缩、LZW 或 ZIP 压缩的 TIFF。"));
        }
    }

    void keepsTheTwoLastRows()
    {
        TiffFixture fixture;
        fixture.height = 12;
        const QString file = path("slots.tif");
        QCOMPARE(test::writeTiff(file, fixture), QString());
        FabricBoardInput input;
        input.path = file;
        QCOMPARE(openFabricBoardTiff(input), QString());

        // row() returns pointers into two buffers owned by the input. A pointer therefore outlives
        // one request for a different row but not two, which is why the addresses themselves are
        // compared here.
        const uint8_t* row7 = input.row(7);
        const uint8_t* row8 = input.row(8);
        QVERIFY(row7 && row8 && row7 != row8);
        std::vector<uint8_t> expected(size_t(input.rowBytes()));
        test::fillTestPattern(0, 7, expected.data(), input.rowBytes());
        QVERIFY(std::equal(expected.begin(), expected.end(), row7));
        // Asking row 8 again keeps it the most recent; row 9 then replaces row 7.
        QCOMPARE(input.row(8), row8);
        // Row 7 was asked for longest ago, so row 9 lands in its buffer: the address is the same,
        // the content is not. Row 8 has to stay intact, as checked next.
        QCOMPARE(input.row(9), row7);
        test::fillTestPattern(0, 8, expected.data(), input.rowBytes());
        QVERIFY(std::equal(expected.begin(), expected.end(), row8));
        test::fillTestPattern(0, 9, expected.data(), input.rowBytes());
        // Asking for row 9 again must return the row already held, with its own content.
        QVERIFY(std::equal(expected.begin(), expected.end(), input.row(9)));
    }

    void copiesRowsForRotation()
    {
        TiffFixture fixture;
        fixture.width = 21;
        fixture.height = 35;
        // LZW rows cannot be used straight from the file, so mappedPixels() is null until
        // prepareRotated() has made a copy. 35 rows in strips of 16 also give a short last strip
        // of 3.
        fixture.compression = COMPRESSION_LZW;
        fixture.rowsPerStrip = 16;
        QTemporaryDir folder;
        {
            // The input lives only in this scope, so the folder check after it shows whether the
            // copy was removed with its owner.
            FabricBoardInput input;
            QCOMPARE(openTiff("rotate.tif", fixture, input), QString());
            QVERIFY(!input.mappedPixels());
            QVERIFY(input.prepareRotated(folder.path()));
            QVERIFY(input.mappedPixels());
            std::vector<uint8_t> expected(size_t(input.rowBytes()));
            for (int y = 0; y < fixture.height; ++y) {
                test::fillTestPattern(0, y, expected.data(), input.rowBytes());
                // The copy holds the rows back to back, rowBytes() apart with no padding, which is
                // what code stepping down a column relies on.
                QVERIFY(std::equal(expected.begin(), expected.end(), input.mappedPixels() + y * input.rowBytes()));
                // Once the copy exists, row() points into it and no longer into the two row
                // buffers.
                QCOMPARE(input.row(y), input.mappedPixels() + y * input.rowBytes());
            }
            const uint8_t* mapped = input.mappedPixels();
            // A second call succeeds without copying again, so pointers taken before it stay
            // valid.
            QVERIFY(input.prepareRotated(folder.path()));
            QCOMPARE(input.mappedPixels(), mapped);
        }
        QVERIFY(entriesOf(folder.path()).isEmpty());

        // A cancelled copy leaves nothing behind.
        std::atomic<bool> cancel{ true };
        // The flag is raised before the copy starts, so prepareRotated() must report failure, map
        // nothing and leave no partial file.
        FabricBoardInput input;
        QCOMPARE(openTiff("rotate.tif", fixture, input), QString());
        QVERIFY(!input.prepareRotated(folder.path(), &cancel));
        QVERIFY(!input.mappedPixels());
        QVERIFY(entriesOf(folder.path()).isEmpty());
    }

    void readsPngResolution_data()
    {
        QTest::addColumn<PngFixture>("fixture");
        QTest::addColumn<double>("dpiX");
        QTest::addColumn<double>("dpiY");
        PngFixture f;
        QTest::newRow("none") << f << 300.0 << 300.0;
        // Settings carry over from case to case in this table. 11811 pixels per metre * 0.0254 is
        // 299.9994 dpi, and the 5906 used below gives 150.01.
        f.pixelsPerMeter = 11811;
        QTest::newRow("metres") << f << 11811 * 0.0254 << 11811 * 0.0254;
        f.pixelsPerMeterY = 5906;
        QTest::newRow("unequal") << f << 11811 * 0.0254 << 5906 * 0.0254;
        f.pixelsPerMeterY = 0;
        // Unit 0 in pHYs gives only the shape of a pixel, not its size, so the default of 300 is
        // expected.
        f.physUnit = 0;
        QTest::newRow("unknown unit") << f << 300.0 << 300.0;
        f.physUnit = 1;
        // PNG wants pHYs before the image data; one that follows it is expected to count like
        // none.
        f.physAfterImageData = true;
        QTest::newRow("after image data") << f << 300.0 << 300.0;
    }

    void readsPngResolution()
    {
        QFETCH(PngFixture, fixture);
        QFETCH(double, dpiX);
        QFETCH(double, dpiY);
        const QString file = path(QStringLiteral("res-%1.png").arg(QTest::currentDataTag()));
        QCOMPARE(test::writePng(file, fixture), QString());
        FabricBoardInput input;
        input.path = file;
        QTemporaryDir folder;
        QCOMPARE(readFabricBoardImage(input, folder.path(), nullptr), QString());
        QVERIFY2(qAbs(input.dpiX - dpiX) < 0.01, qPrintable(QString::number(input.dpiX)));
        QVERIFY2(qAbs(input.dpiY - dpiY) < 0.01, qPrintable(QString::number(input.dpiY)));
    }

    void readsJpegResolution_data()
    {
        QTest::addColumn<JpegFixture>("fixture");
        QTest::addColumn<double>("dpiX");
        QTest::addColumn<double>("dpiY");
        // The resolution Qt gives an image that declares none can differ between systems, so it is
        // asked of a fresh QImage and not written down as a number.
        const double qtDefault = QImage(1, 1, QImage::Format_RGB888).dotsPerMeterX() * 0.0254;
        for (int components : { 3, 4 }) {
            const QByteArray kind = components == 4 ? "cmyk " : "rgb ";
            JpegFixture f;
            f.components = components;
            f.densityUnit = 0;
            f.xDensity = f.yDensity = 72;
            // libjpeg writes no JFIF header for CMYK, so those files declare nothing.
            QTest::newRow(kind + "aspect ratio only") << f << 300.0 << 300.0;
            if (components == 3) {
                f.densityUnit = 1;
                f.xDensity = 200;
                f.yDensity = 100;
                QTest::newRow(kind + "per inch") << f << 200.0 << 100.0;
                f.densityUnit = 2;
                // 118 per centimetre * 2.54 = 299.72 per inch.
                f.xDensity = f.yDensity = 118;
                QTest::newRow(kind + "per centimetre") << f << 299.72 << 299.72;
                f.densityUnit = 0;
            }
            // With an EXIF block and no JFIF header, both kinds are expected to end at Qt's own
            // default, not at the 300 used for files that declare only an aspect ratio.
            f.jfif = false;
            f.exifOrientation = 1;
            QTest::newRow(kind + "exif") << f << qtDefault << qtDefault;
        }
    }

    void readsJpegResolution()
    {
        QFETCH(JpegFixture, fixture);
        QFETCH(double, dpiX);
        QFETCH(double, dpiY);
        const QString file = path(QStringLiteral("res-%1.jpg").arg(QTest::currentDataTag()).replace(u' ', u'_'));
        QCOMPARE(test::writeJpeg(file, fixture), QString());
        FabricBoardInput input;
        input.path = file;
        QTemporaryDir folder;
        QCOMPARE(readFabricBoardImage(input, folder.path(), nullptr), QString());
        QCOMPARE(input.channels, fixture.components);
        QVERIFY2(qAbs(input.dpiX - dpiX) < 0.01, qPrintable(QString::number(input.dpiX)));
        QVERIFY2(qAbs(input.dpiY - dpiY) < 0.01, qPrintable(QString::number(input.dpiY)));
    }

    void bringsPngToRgb()
    {
        QTemporaryDir folder;
        PngFixture grey;
        // PNG colour types used in these tests: 0 is grey, 2 is RGB, 3 is palette and 6 is RGB
        // with alpha.
        grey.colorType = 0;
        QCOMPARE(test::writePng(path("grey.png"), grey), QString());
        FabricBoardInput input;
        input.path = path("grey.png");
        QCOMPARE(readFabricBoardImage(input, folder.path(), nullptr), QString());
        QCOMPARE(input.channels, 3);
        // 2 is TIFF's photometric value for RGB; PNG input is described in the same terms as a
        // TIFF source.
        QCOMPARE(input.photometric, quint16(2));
        std::vector<uint8_t> expected(16);
        // One byte per pixel is enough here. The grey file must show it in each of the three
        // channels, and the palette file further down uses the same bytes as indices.
        test::fillPngPattern(3, expected.data(), 16);
        const uint8_t* row = input.row(3);
        for (int x = 0; x < 16; ++x) {
            QCOMPARE(row[x * 3], expected[size_t(x)]);
            QCOMPARE(row[x * 3 + 2], expected[size_t(x)]);
        }

        PngFixture palette;
        palette.colorType = 3;
        QCOMPARE(test::writePng(path("palette.png"), palette), QString());
        FabricBoardInput indexed;
        indexed.path = path("palette.png");
        QCOMPARE(readFabricBoardImage(indexed, folder.path(), nullptr), QString());
        QCOMPARE(indexed.channels, 3);
        // The fixture's palette maps index i to (i, 255 - i, i / 2).
        QCOMPARE(indexed.row(3)[0], expected[0]);
        QCOMPARE(indexed.row(3)[1], uint8_t(255 - expected[0]));
        QCOMPARE(indexed.row(3)[2], uint8_t(expected[0] / 2));

        // Transparent areas become white.
        PngFixture alpha;
        alpha.colorType = 6;
        QCOMPARE(test::writePng(path("alpha.png"), alpha, [](int y, uint8_t* row, qsizetype size) {
                     for (qsizetype i = 0; i < size; i += 4) {
                         row[i] = 10;
                         row[i + 1] = 20;
                         row[i + 2] = 30;
                         // The colour stays (10, 20, 30) under alpha 0, so a reader that merely
                         // dropped the alpha channel would show it in row 0 instead of white.
                         row[i + 3] = y < 8 ? 0 : 255;
                     }
                 }),
                 QString());
        FabricBoardInput transparent;
        transparent.path = path("alpha.png");
        QCOMPARE(readFabricBoardImage(transparent, folder.path(), nullptr), QString());
        QCOMPARE(transparent.channels, 3);
        QCOMPARE(transparent.row(0)[0], uint8_t(255));
        QCOMPARE(transparent.row(0)[2], uint8_t(255));
        QCOMPARE(transparent.row(12)[0], uint8_t(10));
        QCOMPARE(transparent.row(12)[2], uint8_t(30));
        // PNG pixels are already mapped after reading, so prepareRotated() has nothing to copy and
        // must leave the address alone.
        const uint8_t* mapped = transparent.mappedPixels();
        QVERIFY(mapped);
        QVERIFY(transparent.prepareRotated(folder.path()));
        QCOMPARE(transparent.mappedPixels(), mapped);
    }

    // 16-bit PNGs, as the format converter writes them from 16-bit sources, come down to 8 bits the way the board's
    // 16-bit TIFF sources do (rounded, v / 257); transparent areas become white first.
    void acceptsWidePngSamples_data()
    {
        QTest::addColumn<int>("colorType");
        QTest::newRow("rgb 16") << 2;
        QTest::newRow("grey 16") << 0;
        QTest::newRow("rgba 16") << 6;
    }

    void acceptsWidePngSamples()
    {
        QFETCH(int, colorType);
        const int channels = colorType == 2 ? 3 : colorType == 0 ? 1 : 4;
        PngFixture fixture;
        fixture.colorType = colorType;
        fixture.bitDepth = 16;
        fixture.width = 40;
        fixture.height = 30;
        // Sample (x, y, c) = (x * 1601 + y * 97 + c * 5003) mod 65536, big-endian; alpha 0 in the top rows.
        const auto sample = [](int x, int y, int c) { return quint16((x * 1601 + y * 97 + c * 5003) & 0xffff); };
        // Three bands of ten rows are fully transparent, half transparent and opaque. Rows 0, 15
        // and 29, read below, take one from each.
        const auto alpha = [](int y) { return quint16(y < 10 ? 0 : y < 20 ? 32768 : 65535); };
        const QString file = path(QStringLiteral("wide-%1.png").arg(colorType));
        QCOMPARE(test::writePng(file, fixture, [&](int y, uint8_t* row, qsizetype) {
                     for (int x = 0; x < 40; ++x) {
                         for (int c = 0; c < channels; ++c) {
                             const quint16 value = c == 3 ? alpha(y) : sample(x, y, c);
                             // PNG stores 16-bit samples with the high byte first, so sample c of
                             // pixel x begins at byte (x * channels + c) * 2.
                             qToBigEndian(value, row + (x * channels + c) * 2);
                         }
                     }
                 }),
                 QString());
        FabricBoardInput input;
        input.path = file;
        QTemporaryDir folder;
        QCOMPARE(readFabricBoardImage(input, folder.path(), nullptr), QString());
        QCOMPARE(input.width, 40);
        QCOMPARE(input.height, 30);
        QCOMPARE(input.channels, 3);
        QCOMPARE(input.photometric, quint16(2));
        // Rounded division by 257: 1000 / 257 = 3.9 gives 4, where taking the high byte alone
        // would give 3.
        const auto eightBits = [](quint32 value) { return uint8_t((value * 65281u + 8388608u) >> 24); };
        for (const int y : { 0, 15, 29 }) {
            const uint8_t* row = input.row(y);
            QVERIFY(row);
            for (const int x : { 0, 7, 39 }) {
                for (int c = 0; c < 3; ++c) {
                    // A grey file has one channel, so its value is expected in all three output
                    // channels.
                    quint32 value = sample(x, y, colorType == 0 ? 0 : c);
                    // Blending with white is done in 16 bits, before the reduction. At x = 0, y =
                    // 15, c = 0 the sample 1455 under alpha 32768 becomes 33495, which comes down
                    // to 130. The sum stays below 2^32 for any alpha, so unsigned 32-bit
                    // arithmetic is enough.
                    if (colorType == 6)
                        value = (value * alpha(y) + 65535u * (65535u - alpha(y)) + 32767u) / 65535u;
                    QCOMPARE(row[x * 3 + c], eightBits(value));
                }
            }
        }
        if (colorType == 6)
            QCOMPARE(input.row(0)[0], uint8_t(255));
    }

    void refusesBrokenImages()
    {
        QTemporaryDir folder;
        FabricBoardInput input;
        // A missing file has no size to read, so it is reported by the size message and not by one
        // of its own.
        input.path = path("missing.png");
        QCOMPARE(readFabricBoardImage(input, folder.path(), nullptr),
                 QStringLiteral("图片尺寸无效或超出安全范围：missing.png"));

        // Detection by content is off: a PNG named .jpg is read as JPEG and fails.
        PngFixture fixture;
        QCOMPARE(test::writePng(path("disguised.jpg"), fixture), QString());
        input.path = path("disguised.jpg");
        const QString error = readFabricBoardImage(input, folder.path(), nullptr);
        QVERIFY2(error == QStringLiteral("图片尺寸无效或超出安全范围：disguised.jpg")
                     || error == QStringLiteral("无法读取图片：disguised.jpg"),
                 qPrintable(error));

        // A size beyond 100,000 pixels per side is refused before decoding.
        QCOMPARE(test::writePng(path("tall.png"), fixture), QString());
        QFile tall(path("tall.png"));
        QVERIFY(tall.open(QIODevice::ReadWrite));
        QByteArray bytes = tall.readAll();
        // Height sits at byte 20: signature 8, chunk length 4, chunk type 4, width 4. PNG numbers
        // are big-endian.
        qToBigEndian<quint32>(100'001, bytes.data() + 20);  // IHDR height (CRC left stale)
        tall.seek(0);
        tall.write(bytes);
        tall.close();
        input.path = tall.fileName();
        const QString tallError = readFabricBoardImage(input, folder.path(), nullptr);
        // Only the size message is accepted here, which shows that the limit acted before decoding
        // could fail on the stale checksum.
        QVERIFY2(tallError == QStringLiteral("图片尺寸无效或超出安全范围：tall.png"), qPrintable(tallError));
        QVERIFY(entriesOf(folder.path()).isEmpty());
    }

    void stopsWhenCancelled()
    {
        QTemporaryDir folder;
        JpegFixture cmyk;
        cmyk.components = 4;
        std::atomic<bool> cancel{ true };
        // The two files take different ways through the reader, as CMYK JPEGs are decoded by
        // libjpeg and not by Qt's reader. Both have to notice a flag raised in advance and leave
        // no pixel file.
        for (const QString& name : { QStringLiteral("c.png"), QStringLiteral("c.jpg") }) {
            if (name.endsWith("png"))
                QCOMPARE(test::writePng(path(name), PngFixture()), QString());
            else
                QCOMPARE(test::writeJpeg(path(name), cmyk), QString());
            FabricBoardInput input;
            input.path = path(name);
            QCOMPARE(readFabricBoardImage(input, folder.path(), &cancel), QStringLiteral("已取消"));
            QVERIFY(!input.mappedPixels());
        }
        QVERIFY(entriesOf(folder.path()).isEmpty());
    }

    void keepsCmykJpegAsFourChannels()
    {
        JpegFixture fixture;
        fixture.components = 4;
        fixture.width = 32;
        fixture.height = 16;
        // Full quality keeps the decoded colours within the tolerance of quadrantAt().
        fixture.quality = 100;
        fixture.iccProfile = test::ghostscriptProfile("default_cmyk.icc");
        const auto quadrants = [&](int y, uint8_t* row, qsizetype) { fillQuadrantsAsStored(32, 16, 4, y, row); };
        QCOMPARE(test::writeJpeg(path("cmyk.jpg"), fixture, quadrants), QString());
        QTemporaryDir folder;
        FabricBoardInput input;
        input.path = path("cmyk.jpg");
        QCOMPARE(readFabricBoardImage(input, folder.path(), nullptr), QString());
        QCOMPARE(input.channels, 4);
        // 5 is TIFF's photometric value for separated inks, so a CMYK JPEG is described like a
        // CMYK TIFF.
        QCOMPARE(input.photometric, quint16(5));
        QCOMPARE(input.width, 32);
        QCOMPARE(input.height, 16);
        QCOMPARE(input.iccProfile, fixture.iccProfile);
        // The quadrants meet at x = 16 and y = 8; the four probes stay well away from those edges,
        // where compression could mix colours. Matching the colours as inks also shows that the
        // stored inversion was undone.
        QCOMPARE(quadrantAt(input.row(3) + 4 * 4, 4), 0);
        QCOMPARE(quadrantAt(input.row(3) + 28 * 4, 4), 1);
        QCOMPARE(quadrantAt(input.row(12) + 4 * 4, 4), 2);
        QCOMPARE(quadrantAt(input.row(12) + 28 * 4, 4), 3);
    }

    void appliesStoredOrientation_data()
    {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<int>("components");
        for (int orientation = 1; orientation <= 8; ++orientation) {
            QTest::addRow("rgb %d", orientation) << orientation << 3;
            QTest::addRow("cmyk %d", orientation) << orientation << 4;
        }
    }

    // CMYK files take libjpeg's path; they must come out turned exactly like RGB files through Qt's reader.
    void appliesStoredOrientation()
    {
        QFETCH(int, orientation);
        QFETCH(int, components);
        JpegFixture fixture;
        fixture.components = components;
        fixture.width = 32;
        fixture.height = 16;
        fixture.exifOrientation = orientation;
        fixture.quality = 100;
        const QString file = path(QStringLiteral("turn-%1-%2.jpg").arg(orientation).arg(components));
        QCOMPARE(test::writeJpeg(file, fixture,
                                 [&](int y, uint8_t* row, qsizetype) { fillQuadrantsAsStored(32, 16, components, y, row); }),
                 QString());
        QImageReader reader(file);
        reader.setAutoTransform(true);
        const QImage reference = reader.read().convertToFormat(QImage::Format_RGB888);
        // Qt's own decoding is needed only for RGB; CMYK files are judged by the layout built
        // below.
        QVERIFY(!reference.isNull() || components == 4);

        QTemporaryDir folder;
        FabricBoardInput input;
        input.path = file;
        QCOMPARE(readFabricBoardImage(input, folder.path(), nullptr), QString());
        const bool turned = orientation >= 5;
        QCOMPARE(input.width, turned ? 16 : 32);
        QCOMPARE(input.height, turned ? 32 : 16);
        // Where the stored top-left quadrant ends up, as Qt turns the same file.
        const QImage layout = [&] {
            QImage stored(32, 16, QImage::Format_RGB888);
            for (int y = 0; y < 16; ++y)
                fillQuadrants(32, 16, 3, y, stored.scanLine(y));
            QImageReader turnedReader(file);
            turnedReader.setAutoTransform(true);
            QImage probe = stored;
            // The turn comes from what Qt reads in the file, not from a table in this test. It
            // applies to CMYK files as well, since only the orientation is needed and not their
            // pixels.
            QImageIOHandler::Transformations t = turnedReader.transformation();
            // Mirror and flip come before the quarter turn, as Qt combines these flags. Turning
            // first would exchange left-right with up-down and give another layout.
            probe = probe.mirrored(t.testFlag(QImageIOHandler::TransformationMirror),
                                   t.testFlag(QImageIOHandler::TransformationFlip));
            if (t.testFlag(QImageIOHandler::TransformationRotate90))
                probe = probe.transformed(QTransform().rotate(90));
            return probe;
        }();
        QCOMPARE(layout.size(), QSize(input.width, input.height));
        // Starting at 2 in steps of 4, the probes nearest to an edge are 14 and 18 around 16, and
        // 6 and 10 around 8, so none falls on a border between colours.
        for (int y = 2; y < input.height; y += 4) {
            for (int x = 2; x < input.width; x += 4) {
                // The layout has three channels and the input may have four, so quadrant numbers
                // are compared instead of samples.
                const int expected = quadrantAt(layout.constScanLine(y) + x * 3, 3);
                QCOMPARE(quadrantAt(input.row(y) + x * components, components), expected);
                if (components == 3)
                    QCOMPARE(quadrantAt(reference.constScanLine(y) + x * 3, 3), expected);
            }
        }
    }
};

ZORAVI_TEST_MAIN(TestFabricBoardSources)
#include "tst_fabric_board_sources.moc"
