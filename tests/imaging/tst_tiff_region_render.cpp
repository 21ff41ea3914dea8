// Reading rows through strips, tiles and raw strips, and rendering regions with the box filter: pixels equal the
// file's (or a Little CMS reference for CMYK), scaling averages the right source pixels, failures and cancellation
// are reported with their stage and row, and the timing events carry their measurements.
#include "debug_event_collector.h"
#include "imaging/tiff_region_render.h"
#include "support/icc_profiles.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"
#include "tiff_fixture_rows.h"

#include <QColorSpace>
#include <QTemporaryDir>
#include <QTest>

#include <lcms2.h>
#include <tiffio.h>

using namespace zoravi::tiff_detail;
using namespace zoravi::test;

namespace {

// A layout together with the reader built from it; the reader stays null when the file could not
// be opened or its layout was refused.
struct Opened {
    TiffLayout layout;
    std::unique_ptr<TiffBlockReader> reader;
};

// On success the handle moves into the reader, which keeps the file open after this returns.
// Callers have to check the reader first, since a refusal shows up only as a null pointer there.
Opened openReader(const QString& path, bool allowUnprofiledCmyk = false)
{
    Opened opened;
    TiffHandle tiff = openTiff(path);
    if (tiff && readTiffLayout(tiff.get(), &opened.layout, allowUnprofiledCmyk))
        opened.reader = std::make_unique<TiffBlockReader>(std::move(tiff), opened.layout, path);
    return opened;
}

// The file's samples of pixel (x, y) as written by fillTestPattern.
std::vector<uchar> patternPixel(int x, int y, int samples)
{
    // Fills the row from its left edge up to and including x and keeps the last pixel. This gives
    // the file's samples only while the pattern does not depend on how long the row is.
    std::vector<uchar> row(size_t(x + 1) * size_t(samples));
    fillTestPattern(0, y, row.data(), qsizetype(row.size()));
    return std::vector<uchar>(row.end() - samples, row.end());
}

// Source pixels of the region as RGB888 (converted with Little CMS for CMYK), row-major.
std::vector<uchar> sourceRgb(const QRect& region, int samples, const QByteArray& cmykProfile)
{
    // An empty profile selects plain RGB, where the first three samples are copied. Otherwise the
    // first four samples are gathered as ink and converted in one call; a fifth sample is dropped
    // in both the gathering and the result.
    std::vector<uchar> rgb;
    std::vector<uchar> cmyk;
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            const std::vector<uchar> pixel = patternPixel(x, y, samples);
            if (cmykProfile.isEmpty())
                rgb.insert(rgb.end(), pixel.begin(), pixel.begin() + 3);
            else
                cmyk.insert(cmyk.end(), pixel.begin(), pixel.begin() + 4);
        }
    }
    if (!cmykProfile.isEmpty()) {
        cmsHPROFILE input = cmsOpenProfileFromMem(cmykProfile.constData(), cmsUInt32Number(cmykProfile.size()));
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        // The intent comes from the profile's header. Without optimisation Little CMS evaluates
        // the full pipeline instead of a precomputed shortcut, whose rounding could differ by a
        // step and upset the byte-exact comparisons.
        cmsHTRANSFORM transform = cmsCreateTransform(input, TYPE_CMYK_8, srgb, TYPE_RGB_8,
                                                     cmsGetHeaderRenderingIntent(input), cmsFLAGS_NOOPTIMIZE);
        // Four ink bytes become three RGB bytes: 70 x 45 pixels are 12600 bytes of ink and 9450
        // bytes of RGB.
        rgb.resize(cmyk.size() / 4 * 3);
        // The last argument counts pixels, not bytes.
        cmsDoTransform(transform, cmyk.data(), rgb.data(), cmsUInt32Number(cmyk.size() / 4));
        cmsDeleteTransform(transform);
        cmsCloseProfile(srgb);
        cmsCloseProfile(input);
    }
    return rgb;
}

// A plain area average of the source pixels, written independently of the renderer.
QImage referenceScale(const std::vector<uchar>& source, const QSize& sourceSize, const QSize& output)
{
    QImage image(output, QImage::Format_RGB888);
    for (int r = 0; r < output.height(); ++r) {
        // Multiplies before dividing, in 64 bits, so nothing is lost or overflows. For 40 rows
        // onto 11, output row 1 starts at 40 / 11 = 3 and ends before 80 / 11 = 7, four rows,
        // while row 0 has three.
        const int y0 = int(qint64(r) * sourceSize.height() / output.height());
        const int y1 = int(qint64(r + 1) * sourceSize.height() / output.height());
        for (int j = 0; j < output.width(); ++j) {
            const int x0 = int(qint64(j) * sourceSize.width() / output.width());
            const int x1 = int(qint64(j + 1) * sourceSize.width() / output.width());
            for (int c = 0; c < 3; ++c) {
                quint64 sum = 0;
                for (int y = y0; y < y1; ++y)
                    for (int x = x0; x < x1; ++x)
                        sum += source[(size_t(y) * sourceSize.width() + size_t(x)) * 3 + size_t(c)];
                const quint64 n = quint64(y1 - y0) * quint64(x1 - x0);
                // Adding half of n rounds to the nearest value, halves upwards: 0 and 1 average to
                // (1 + 1) / 2 = 1. The renderer has to round the same way to match.
                image.scanLine(r)[3 * j + c] = uchar((sum + n / 2) / n);
            }
        }
    }
    return image;
}

// Compares only the pixel bytes of each line. QImage pads lines to four bytes, so 70 RGB pixels
// take 210 bytes in a line of 212, and the last two are undefined. Colour space and resolution are
// left out, so tests check them separately. The width of three bytes per pixel assumes RGB888
// images.
bool sameRgbPixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.format() != b.format())
        return false;
    for (int y = 0; y < a.height(); ++y)
        if (memcmp(a.constScanLine(y), b.constScanLine(y), size_t(a.width()) * 3) != 0)
            return false;
    return true;
}

// The common small file: 45 rows in strips of 8 make five full strips and one of 5 rows. A given
// tile size makes the file tiled. Only the CMYK variant carries a profile, and sourceRgb relies on
// that to tell the two apart.
TiffFixture fixture(bool cmyk, int compression, QSize tiles = QSize())
{
    TiffFixture f;
    f.width = 70;
    f.height = 45;  // not a multiple of the strip height: the last strip is short
    f.rowsPerStrip = 8;
    f.compression = compression;
    f.tileSize = tiles;
    if (cmyk) {
        f.photometric = PHOTOMETRIC_SEPARATED;
        f.samplesPerPixel = 4;
        f.iccProfile = ghostscriptProfile("default_cmyk.icc");
    }
    return f;
}

}  // namespace

// The class has no fields: each slot writes its own files into a temporary directory of its own,
// so a file that one slot cuts or damages cannot affect another.
class TiffRegionRenderTest : public QObject {
    Q_OBJECT

private slots:
    void rendersRegionsOfEveryLayout_data()
    {
        QTest::addColumn<TiffFixture>("fixture");
        QTest::addColumn<QRect>("region");
        QTest::addColumn<QSize>("output");
        const QRect whole(0, 0, 70, 45);
        // Starts and ends away from the image's edges. Scaled to 17 x 11 it needs about 3.6 source
        // pixels per output pixel, so boxes of 3 and 4 mix.
        const QRect inner(5, 3, 61, 40);
        for (bool cmyk : { false, true }) {
            const char* kind = cmyk ? "cmyk" : "rgb";
            for (const auto& [name, compression, tiles] :
                 { std::tuple { "raw strips", COMPRESSION_NONE, QSize() },
                   std::tuple { "lzw strips", COMPRESSION_LZW, QSize() },
                   std::tuple { "deflate tiles", COMPRESSION_ADOBE_DEFLATE, QSize(32, 16) },
                   std::tuple { "packbits strips", COMPRESSION_PACKBITS, QSize() } }) {
                const TiffFixture f = fixture(cmyk, compression, tiles);
                QTest::addRow("%s %s whole", kind, name) << f << whole << whole.size();
                QTest::addRow("%s %s inner scaled", kind, name) << f << inner << QSize(17, 11);
                // Rows 38 to 44 cross from the strip of rows 32 to 39 into the short last one. In
                // the tiled file, columns 40 to 69 span two tiles, and the right one reaches past
                // the image's width of 70, as the tile row of 32 to 47 does past its height.
                QTest::addRow("%s %s last rows", kind, name) << f << QRect(40, 38, 30, 7) << QSize(30, 7);
            }
        }
        TiffFixture predicted = fixture(false, COMPRESSION_LZW);
        // Predictor 2 stores differences between neighbouring pixels, so the values are right only
        // if they are summed up after the LZW decoding. Only the width is halved here: each output
        // pixel averages two columns of a single row.
        predicted.predictor = 2;
        QTest::newRow("rgb lzw with predictor") << predicted << whole << QSize(35, 45);
    }

    void rendersRegionsOfEveryLayout()
    {
        QFETCH(TiffFixture, fixture);
        QFETCH(QRect, region);
        QFETCH(QSize, output);
        QTemporaryDir dir;
        const QString path = dir.filePath("a.tif");
        QCOMPARE(writeTiff(path, fixture), QString());
        Opened opened = openReader(path);
        QVERIFY(opened.reader);

        const QImage image = renderRegion(*opened.reader, opened.layout, region, output, nullptr);
        QCOMPARE(image.size(), output);
        QCOMPARE(image.format(), QImage::Format_RGB888);
        const std::vector<uchar> source = sourceRgb(region, fixture.samplesPerPixel, fixture.iccProfile);
        // The reference converts each source pixel first and averages the RGB values afterwards.
        // The renderer has to keep that order, as averaging the inks before the conversion would
        // give other bytes.
        QVERIFY(sameRgbPixels(image, referenceScale(source, region.size(), output)));
        if (!fixture.iccProfile.isEmpty())
            QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
    }

    void boxFilterColumnsAndRows()
    {
        // A 3-pixel-wide region scaled to 2: column 0 is pixel 0, column 1 the rounded mean of pixels 1 and 2.
        QTemporaryDir dir;
        const QString path = dir.filePath("b.tif");
        TiffFixture f = fixture(false, COMPRESSION_NONE);
        f.width = 3;
        f.height = 1;
        const uchar values[9] = { 10, 20, 30, 100, 0, 255, 101, 1, 0 };
        // The writer's own pattern is replaced by these nine bytes, one full row of three RGB
        // pixels, so the expected means can be worked out by hand.
        QCOMPARE(writeTiff(path, f, [&](int, int, uint8_t* row, qsizetype) { memcpy(row, values, 9); }), QString());
        Opened opened = openReader(path);
        QVERIFY(opened.reader);
        const QImage image = renderRegion(*opened.reader, opened.layout, QRect(0, 0, 3, 1), QSize(2, 1), nullptr);
        QVERIFY(!image.isNull());
        const uchar* out = image.constScanLine(0);
        QCOMPARE((std::vector<int> { out[0], out[1], out[2], out[3], out[4], out[5] }),
                 (std::vector<int> { 10, 20, 30, 101, 1, 128 }));  // (100 + 101 + 1) / 2, (0 + 1 + 1) / 2, (255 + 1) / 2
    }

    void cmykExtraSampleAndPlainFormula()
    {
        QTemporaryDir dir;
        // Five samples: only the first four are ink.
        TiffFixture five = fixture(true, COMPRESSION_LZW);
        // Pixels are now five bytes apart while four are converted. A reader that stepped by four
        // would take the extra sample for the next pixel's first ink and shift the rest of the
        // row.
        five.samplesPerPixel = 5;
        five.extraSamples = { EXTRASAMPLE_UNSPECIFIED };
        QCOMPARE(writeTiff(dir.filePath("five.tif"), five), QString());
        Opened opened = openReader(dir.filePath("five.tif"));
        QVERIFY(opened.reader);
        const QRect region(0, 0, 70, 45);
        QVERIFY(sameRgbPixels(renderRegion(*opened.reader, opened.layout, region, region.size(), nullptr),
                              referenceScale(sourceRgb(region, 5, five.iccProfile), region.size(), region.size())));
        // Same with raw strips (the reader drops the extra sample while copying from the file).
        five.compression = COMPRESSION_NONE;
        QCOMPARE(writeTiff(dir.filePath("five-raw.tif"), five), QString());
        Opened raw = openReader(dir.filePath("five-raw.tif"));
        // Makes sure that the uncompressed file really takes the raw path; otherwise this would
        // only repeat the check on the LZW file.
        QVERIFY(raw.reader && raw.layout.rawStrips);
        QVERIFY(sameRgbPixels(renderRegion(*raw.reader, raw.layout, region, region.size(), nullptr),
                              referenceScale(sourceRgb(region, 5, five.iccProfile), region.size(), region.size())));

        // Without a profile: white for no ink, black for full K, the plain formula in between.
        TiffFixture plain = fixture(true, COMPRESSION_NONE);
        plain.iccProfile.clear();
        plain.width = 3;
        plain.height = 1;
        // The third pixel's C, M and Y leave 204, 153 and 102, and its K leaves 155. Green is 153
        // * 155 / 255 = 93 and blue 102 * 155 / 255 = 62.
        const uchar inks[12] = { 0, 0, 0, 0, 0, 0, 0, 255, 51, 102, 153, 100 };
        QCOMPARE(writeTiff(dir.filePath("plain.tif"), plain, [&](int, int, uint8_t* row, qsizetype) { memcpy(row, inks, 12); }),
                 QString());
        // CMYK without a profile is refused by default; the plain formula is used only when the
        // caller allows it, as the next open does.
        QVERIFY(!openReader(dir.filePath("plain.tif")).reader);
        Opened unprofiled = openReader(dir.filePath("plain.tif"), true);
        QVERIFY(unprofiled.reader);
        const QImage image = renderRegion(*unprofiled.reader, unprofiled.layout, QRect(0, 0, 3, 1), QSize(3, 1), nullptr);
        const uchar* out = image.constScanLine(0);
        // (255 - 51) * (255 - 100) / 255 = 124, and so on, truncated.
        QCOMPARE((std::vector<int>(out, out + 9)), (std::vector<int> { 255, 255, 255, 0, 0, 0, 124, 93, 62 }));
    }

    void outputMetadata()
    {
        QTemporaryDir dir;
        TiffFixture f = fixture(false, COMPRESSION_LZW);
        f.iccProfile = wideRgbProfile();
        f.resolutionUnit = RESUNIT_INCH;
        f.xResolution = 300;
        f.yResolution = 150;
        QCOMPARE(writeTiff(dir.filePath("wide.tif"), f), QString());
        Opened opened = openReader(dir.filePath("wide.tif"));
        QVERIFY(opened.reader);
        const QRect region(0, 0, 70, 45);
        const QImage image = renderRegion(*opened.reader, opened.layout, region, region.size(), nullptr);
        QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
        QCOMPARE(image.dotsPerMeterX(), 11811);
        // Dots per inch divided by 0.0254 metres: 300 gives 11811.02 and 150 gives 5905.51. The
        // second value shows that the result is rounded, since cutting it off would give 5905.
        QCOMPARE(image.dotsPerMeterY(), 5906);
        // The pixels were converted from the wide profile, so they differ from the stored ones.
        QVERIFY(!sameRgbPixels(image, referenceScale(sourceRgb(region, 3, {}), region.size(), region.size())));
        // The stored pixels, unscaled, are converted by Qt itself. With one source pixel per
        // output pixel, averaging plays no part and only the colour conversion is compared.
        QImage expected = referenceScale(sourceRgb(region, 3, {}), region.size(), region.size());
        expected.setColorSpace(QColorSpace::fromIccProfile(f.iccProfile));
        expected.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
        QVERIFY(sameRgbPixels(image, expected));
    }

    void failuresAndCancellation()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("c.tif");
        QCOMPARE(writeTiff(path, fixture(true, COMPRESSION_NONE)), QString());
        Opened opened = openReader(path);
        QVERIFY(opened.reader);
        QImage target(QSize(70, 45), QImage::Format_RGB888);
        qint64 timings[2] = { 0, 0 };
        // Starts at a value that no failure reports, so the checks cannot pass on something left
        // over; it is reset before the next failure for the same reason.
        int stage = -1;
        int row = -1;

        auto cancel = std::make_shared<std::atomic<bool>>(true);
        QVERIFY(renderRegion(*opened.reader, opened.layout, QRect(0, 0, 70, 45), QSize(7, 5), cancel).isNull());
        QVERIFY(!renderRows(*opened.reader, opened.layout, QRect(0, 0, 70, 45), QSize(7, 5), 2, 5, target.bits(),
                            target.bytesPerLine(), cancel, timings, &stage, &row));
        // Output rows 2 to 4 were asked for and the flag was already set, so the render stops
        // before its first row and names row 2, counted in the whole output and not from the start
        // of the range.
        QCOMPARE(stage, int(Cancelled));
        QCOMPARE(row, 2);
        // The flag is still set, yet this succeeds: cancellation is noticed when a row is about to
        // be rendered, and here there is none.
        QVERIFY(renderRows(*opened.reader, opened.layout, QRect(0, 0, 70, 45), QSize(7, 5), 3, 3, target.bits(),
                           target.bytesPerLine(), cancel, timings, &stage, &row));  // an empty range succeeds

        // Another program cuts the file short: rows past the end fail with stage 2 and the source row.
        QVERIFY(QFile::resize(path, qint64(opened.layout.stripOffsets[2])));
        stage = row = -1;
        QVERIFY(!renderRows(*opened.reader, opened.layout, QRect(0, 0, 70, 45), QSize(70, 45), 0, 45, target.bits(),
                            target.bytesPerLine(), nullptr, timings, &stage, &row));
        QCOMPARE(stage, int(RowUnreadable));
        QCOMPARE(row, 16);
        // The time spent on reading is reported even though the render failed.
        QVERIFY(timings[0] > 0);

        // A damaged compressed strip fails the rows it holds, and the failure is not cached.
        const QString lzw = dir.filePath("lzw.tif");
        QCOMPARE(writeTiff(lzw, fixture(false, COMPRESSION_LZW)), QString());
        // Finds where strip 1 lies in the file. Overwriting exactly its byte count leaves the
        // neighbouring strips and the directory as they were.
        const TiffBlocks blocks = readTiffBlocks(lzw);
        Opened compressed = openReader(lzw);
        QVERIFY(compressed.reader);
        QFile file(lzw);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(qint64(blocks.offsets[1])));
        file.write(QByteArray(int(blocks.byteCounts[1]), '\xff'));
        // Closing flushes the bytes to the file. The reader has not decoded a row yet, so it meets
        // the damaged strip on its first access.
        file.close();
        std::vector<uchar> pixels(70 * 3);
        // Row 0 lies in strip 0, which is intact. Row 9 lies in the damaged strip of rows 8 to 15,
        // and row 17 in the next one, which has to decode again after the failures.
        QVERIFY(compressed.reader->readRow(0, 0, 70, pixels.data()));
        QVERIFY(!compressed.reader->readRow(9, 0, 70, pixels.data()));
        // Asked twice on purpose: if the failed strip were remembered as loaded, the second call
        // would succeed and hand out undecoded pixels.
        QVERIFY(!compressed.reader->readRow(9, 0, 70, pixels.data()));
        QVERIFY(compressed.reader->readRow(17, 5, 60, pixels.data()));
    }

    void timingEvents()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("t.tif");
        QCOMPARE(writeTiff(path, fixture(true, COMPRESSION_LZW)), QString());
        Opened opened = openReader(path);
        QVERIFY(opened.reader);
        // Created before the render, so that its events are caught. The size checks below expect
        // the region and output sizes, 40 x 30 and 20 x 15, and not the file's 70 x 45.
        DebugEventCollector events;
        QVERIFY(!renderRegion(*opened.reader, opened.layout, QRect(10, 5, 40, 30), QSize(20, 15), nullptr).isNull());
        const QList<QJsonObject> sent = events.waitFor(3);
        QCOMPARE(sent.size(), 3);
        QStringList hypotheses;
        for (const QJsonObject& event : sent) {
            hypotheses.append(event.value("hypothesisId").toString());
            QCOMPARE(event.value("location").toString(), QStringLiteral("tiff_block_source:render"));
            const QJsonObject data = event.value("data").toObject();
            QCOMPARE(data.value("sourceWidth").toInt(), 40);
            QCOMPARE(data.value("sourceHeight").toInt(), 30);
            QCOMPARE(data.value("outputWidth").toInt(), 20);
            QCOMPARE(data.value("outputHeight").toInt(), 15);
            QVERIFY(data.value("rawReadMs").toDouble() > 0);
            QVERIFY(data.value("colorConvertMs").toDouble() > 0);
            // The total includes the reading, so it can never be the smaller one, and what remains
            // for other work must not come out negative.
            QVERIFY(data.value("totalRenderMs").toDouble() >= data.value("rawReadMs").toDouble());
            QVERIFY(data.value("remainingRenderMs").toDouble() >= 0);
        }
        // Sorted first, so the test does not depend on the order in which the three events arrive.
        hypotheses.sort();
        QCOMPARE(hypotheses, (QStringList { "B", "C", "D" }));

        // A failed render sends nothing.
        auto cancel = std::make_shared<std::atomic<bool>>(true);
        QVERIFY(renderRegion(*opened.reader, opened.layout, QRect(0, 0, 40, 30), QSize(20, 15), cancel).isNull());
        // The collector still holds the three events of the first render, so a total of three
        // after waiting means that the cancelled one added none.
        QCOMPARE(events.settle().size(), 3);
    }
};

ZORAVI_TEST_MAIN(TiffRegionRenderTest)
#include "tst_tiff_region_render.moc"
