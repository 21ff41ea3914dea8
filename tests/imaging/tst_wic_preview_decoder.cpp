// The streaming preview decoder for large PNG and TIFF files: band geometry, pixels equal to a full decode (and
// to the area average when scaling), colour tags, refusals, interruption between bands, and the stage events.
#include "debug_event_collector.h"
#include "imaging/wic_preview_decoder.h"
#include "support/icc_profiles.h"
#include "support/png_writer.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"
#include "tiff_fixture_rows.h"

#include <QColorSpace>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <png.h>
#include <tiffio.h>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// One call of the band callback. The image holds rows y to y + image.height() - 1 of the preview,
// and previewSize is the size of the whole preview, not of the band.
struct Band {
    QImage image;
    int y;
    QSize previewSize;
};

// What one decode left behind: its return value, its two outputs and the bands in the order they
// came. Bands can be present although ok is false, when decoding stopped part way.
struct Decoded {
    bool ok = false;
    bool rawSized = false;
    QImage image;
    QList<Band> bands;
};

// Runs the decoder once and gathers its results. With withBands false the decoder gets an empty
// std::function, so tests can compare a run with a callback against one without.
Decoded decode(const QString& path, QSize sourceSize, QSize target, bool withBands = true)
{
    Decoded d;
    // Starts as true so that a refusal has to write false itself; tiffLayouts() checks that.
    d.rawSized = true;
    auto onBand = [&](QImage band, int y, QSize size) { d.bands.append({ band, y, size }); };
    d.ok = decodeWicRasterPreview(path, sourceSize, target, &d.image, &d.rawSized,
                                  withBands ? std::function<void(QImage, int, QSize)>(onBand) : nullptr);
    return d;
}

// Compares two images byte by byte in one common format, so their own formats may differ. The
// tolerance applies to each channel of each pixel: with 1, values 100 and 101 match and 100 and
// 102 do not. An image that failed to load has no size and so does not match a decoded one.
bool samePixels(const QImage& a, const QImage& b, int tolerance = 0)
{
    if (a.size() != b.size())
        return false;
    // Premultiplied, so that the colour of a fully transparent pixel does not count.
    const QImage x = a.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    // Four bytes per pixel are compared, not bytesPerLine(), so that padding at the end of a row
    // has no influence.
    for (int row = 0; row < x.height(); ++row)
        for (int i = 0; i < x.width() * 4; ++i)
            if (qAbs(x.constScanLine(row)[i] - y.constScanLine(row)[i]) > tolerance)
                return false;
    return true;
}

// Makes a file longer by count zero bytes. A failed check in here returns from this helper only:
// the calling test is marked as failed but runs on. The file closes at the end of the scope, so a
// later size query sees the new length.
void appendBytes(const QString& path, qint64 count)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(QByteArray(count, '\0')), count);
}

}  // namespace

// Qt Test runs the private slots, and a slot ending in _data supplies the rows for the test of the
// same name. The tests write their files into a temporary directory of their own and, with two
// exceptions that call the decoder directly, go through decode().
class WicPreviewDecoderTest : public QObject {
    Q_OBJECT

private slots:
    // Halves a 5120 x 2560 image, so that band positions and averaged pixels can both be worked
    // out by hand.
    void bandsOfALargePng()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("large.png");
        PngFixture f;
        f.width = 5120;
        f.height = 2560;
        QCOMPARE(writePng(path, f), QString());
        const Decoded d = decode(path, QSize(5120, 2560), QSize(2560, 2560));
        QVERIFY(d.ok);
        // The target is a box to fit into with the proportions kept: the width limits the scale to
        // 1/2, which gives 1280 rows, or ten bands of 128.
        QCOMPARE(d.image.size(), QSize(2560, 1280));
        QCOMPARE(d.image.format(), QImage::Format_RGBA8888);
        QCOMPARE(d.bands.size(), 10);
        for (int i = 0; i < d.bands.size(); ++i) {
            QCOMPARE(d.bands[i].y, i * 128);
            QCOMPARE(d.bands[i].image.size(), QSize(2560, 128));
            QCOMPARE(d.bands[i].previewSize, QSize(2560, 1280));
            // A band has to carry the final pixels, not a rough version that the finished image
            // replaces.
            QVERIFY(d.bands[i].image == d.image.copy(0, i * 128, 2560, 128));
        }
        // Each preview pixel is the mean of its 2 x 2 source pixels.
        std::vector<uchar> row0(5120 * 3), row1(5120 * 3);
        // Preview row 77 comes from source rows 154 and 155, and preview column 1000 from source
        // columns 2000 and 2001. The source has three bytes per pixel, the preview four.
        fillPngPattern(2 * 77, row0.data(), qsizetype(row0.size()));
        fillPngPattern(2 * 77 + 1, row1.data(), qsizetype(row1.size()));
        const uchar* pixel = d.image.constScanLine(77) + 4 * 1000;
        for (int c = 0; c < 3; ++c) {
            const int sum = row0[2000 * 3 + c] + row0[2001 * 3 + c] + row1[2000 * 3 + c] + row1[2001 * 3 + c];
            // Adding 2 before the division rounds halves up: a sum of 10 gives 3, a sum of 9 gives
            // 2.
            QCOMPARE(int(pixel[c]), (sum + 2) / 4);
        }
        QCOMPARE(int(pixel[3]), 255);
    }

    // The last column lists the band heights from top to bottom. They add up to the preview
    // height, and the last band takes what is left: 300 = 128 + 128 + 44.
    void bandGeometryAndSizes_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<QSize>("preview");
        QTest::addColumn<QList<int>>("bandRows");
        QTest::newRow("300 rows") << QSize(600, 600) << QSize(300, 300) << QSize(300, 300) << QList<int> { 128, 128, 44 };
        // Small sources are enlarged to fill the box: the factor is 4, and the 20 rows fit in a
        // single band.
        QTest::newRow("enlarged") << QSize(10, 5) << QSize(40, 40) << QSize(40, 20) << QList<int> { 20 };
        // The height is 301 x 400 / 999 = 120.5, and the fraction is dropped.
        QTest::newRow("odd factors") << QSize(999, 301) << QSize(400, 400) << QSize(400, 120) << QList<int> { 120 };
    }

    void bandGeometryAndSizes()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, target);
        QFETCH(QSize, preview);
        QFETCH(QList<int>, bandRows);
        QTemporaryDir dir;
        PngFixture f;
        f.width = source.width();
        f.height = source.height();
        QCOMPARE(writePng(dir.filePath("a.png"), f), QString());
        const Decoded d = decode(dir.filePath("a.png"), source, target);
        QVERIFY(d.ok);
        QCOMPARE(d.image.size(), preview);
        QList<int> rows;
        for (const Band& band : d.bands)
            rows.append(band.image.height());
        QCOMPARE(rows, bandRows);
        // The callback must not change the result: without it the image is the same and no band is
        // recorded.
        const Decoded whole = decode(dir.filePath("a.png"), source, target, false);
        QVERIFY(whole.ok && whole.bands.isEmpty());
        QVERIFY(whole.image == d.image);
        // The caller's source size has to match the file; one pixel too many in the width is
        // refused, and so is a target with a negative side.
        QVERIFY(!decode(dir.filePath("a.png"), source + QSize(1, 0), target).ok);
        QVERIFY(!decode(dir.filePath("a.png"), source, QSize(-1, 5)).ok);
    }

    void pixelsOfEveryPngKind_data()
    {
        QTest::addColumn<int>("colorType");
        QTest::addColumn<int>("bitDepth");
        QTest::newRow("rgb 8") << PNG_COLOR_TYPE_RGB << 8;
        QTest::newRow("rgb 16") << PNG_COLOR_TYPE_RGB << 16;
        QTest::newRow("rgba 8") << PNG_COLOR_TYPE_RGB_ALPHA << 8;
        QTest::newRow("grey 8") << PNG_COLOR_TYPE_GRAY << 8;
        QTest::newRow("grey 2") << PNG_COLOR_TYPE_GRAY << 2;
        QTest::newRow("grey alpha 16") << PNG_COLOR_TYPE_GRAY_ALPHA << 16;
        QTest::newRow("palette") << PNG_COLOR_TYPE_PALETTE << 8;
    }

    // Decodes at the original size, so no averaging takes part and Qt's own PNG reader can serve
    // as the reference.
    void pixelsOfEveryPngKind()
    {
        QFETCH(int, colorType);
        QFETCH(int, bitDepth);
        QTemporaryDir dir;
        const QString path = dir.filePath("k.png");
        PngFixture f;
        // The odd width makes packed rows end inside a byte: at 2 bits, 37 pixels take 74 bits,
        // which leaves 6 unused bits in the tenth byte.
        f.width = 37;
        f.height = 23;
        f.colorType = colorType;
        f.bitDepth = bitDepth;
        QCOMPARE(writePng(path, f), QString());
        const Decoded d = decode(path, QSize(37, 23), QSize(37, 23));
        QVERIFY(d.ok);
        // Qt premultiplies 16-bit samples before reducing them to 8 bits: allow that rounding.
        QVERIFY(samePixels(d.image, QImage(path), bitDepth == 16 ? 1 : 0));
    }

    // Shrinks two equal rows of red and transparent blue to one pixel. Weighted by alpha, the
    // colour stays pure red and the alpha is 255 / 2, rounded up to 128. A plain average of the
    // channels would mix in blue that nobody can see.
    void alphaWeightsTheAverage()
    {
        QTemporaryDir dir;
        PngFixture f;
        f.width = 2;
        f.height = 2;
        f.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
        const uchar pixels[8] = { 255, 0, 0, 255, 0, 0, 255, 0 };  // opaque red beside transparent blue
        QCOMPARE(writePng(dir.filePath("a.png"), f, [&](int, uint8_t* row, qsizetype) { memcpy(row, pixels, 8); }),
                 QString());
        const Decoded png = decode(dir.filePath("a.png"), QSize(2, 2), QSize(1, 1));
        QVERIFY(png.ok);
        QCOMPARE(png.image.pixel(0, 0), qRgba(255, 0, 0, 128));

        TiffFixture t;
        t.width = 2;
        t.height = 2;
        t.samplesPerPixel = 4;
        // Marks the fourth sample as alpha that is not multiplied into the colours, so the same
        // bytes mean the same as in the PNG and the expected pixel is equal.
        t.extraSamples = { EXTRASAMPLE_UNASSALPHA };
        QCOMPARE(writeTiff(dir.filePath("a.tif"), t, [&](int, int, uint8_t* row, qsizetype) { memcpy(row, pixels, 8); }),
                 QString());
        const Decoded tiff = decode(dir.filePath("a.tif"), QSize(2, 2), QSize(1, 1));
        QVERIFY(tiff.ok);
        QCOMPARE(tiff.image.pixel(0, 0), qRgba(255, 0, 0, 128));
    }

    // One fixture is changed step by step and copied into each row, so a row inherits the settings
    // of the rows before it until the fixture is reset. Moving or removing a row can change what
    // the later ones test.
    void tiffLayouts_data()
    {
        QTest::addColumn<TiffFixture>("fixture");
        QTest::addColumn<bool>("decodes");
        TiffFixture f;
        f.width = 45;
        f.height = 30;
        // 30 rows in strips of 7 leave a last strip of 2 rows.
        f.rowsPerStrip = 7;
        QTest::newRow("rgb strips") << f << true;
        f.compression = COMPRESSION_LZW;
        // 45 x 30 is no multiple of 16, so tiles at the right and bottom edges are only partly
        // filled. The LZW setting stays on for the 16-bit and grey rows below.
        f.tileSize = QSize(16, 16);
        QTest::newRow("rgb lzw tiles") << f << true;
        f.tileSize = QSize();
        f.bitsPerSample = 16;
        QTest::newRow("rgb 16") << f << true;
        f.bitsPerSample = 8;
        f.samplesPerPixel = 1;
        f.photometric = PHOTOMETRIC_MINISBLACK;
        QTest::newRow("grey") << f << true;
        f = TiffFixture();
        f.width = 45;
        f.height = 30;
        f.planarConfig = PLANARCONFIG_SEPARATE;
        QTest::newRow("separate planes") << f << true;
        f.planarConfig = PLANARCONFIG_CONTIG;
        f.photometric = PHOTOMETRIC_SEPARATED;
        f.samplesPerPixel = 4;
        QTest::newRow("cmyk") << f << false;
        f = TiffFixture();
        f.width = 45;
        f.height = 30;
        f.iccProfile = ghostscriptProfile("default_cmyk.icc");
        QTest::newRow("rgb with a cmyk profile") << f << false;
        // Cleared so that the orientation is the only reason left for a refusal; line by line the
        // same is done for the JPEG row with the orientation.
        f.iccProfile.clear();
        f.orientation = ORIENTATION_BOTRIGHT;
        QTest::newRow("rotated") << f << false;
        f.orientation = 0;
        f.compression = COMPRESSION_JPEG;
        QTest::newRow("jpeg compressed") << f << false;
    }

    // Layouts that decode must equal Qt's reading exactly, 16-bit included. For the others the
    // decoder must return false, leave the image null and set rawSized to false, which decode()
    // had preset to true.
    void tiffLayouts()
    {
        QFETCH(TiffFixture, fixture);
        QFETCH(bool, decodes);
        QTemporaryDir dir;
        const QString path = dir.filePath("t.tif");
        QCOMPARE(writeTiff(path, fixture), QString());
        const Decoded d = decode(path, QSize(45, 30), QSize(45, 30));
        QCOMPARE(d.ok, decodes);
        if (decodes)
            QVERIFY(samePixels(d.image, QImage(path)));
        else
            QVERIFY(d.image.isNull() && !d.rawSized);
    }

    // Colour space and resolution have to travel from the file to the preview, in PNG and in TIFF.
    void colourTagsAndResolution()
    {
        QTemporaryDir dir;
        PngFixture f;
        f.width = 20;
        f.height = 10;
        QCOMPARE(writePng(dir.filePath("plain.png"), f), QString());
        f.srgbChunk = true;
        // 11811 pixels per metre are 300 per inch (300 / 0.0254), the resolution the TIFF below
        // states in inches.
        f.pixelsPerMeter = 11811;
        QCOMPARE(writePng(dir.filePath("srgb.png"), f), QString());
        f.srgbChunk = false;
        f.iccProfile = wideRgbProfile();
        QCOMPARE(writePng(dir.filePath("wide.png"), f), QString());

        Decoded d = decode(dir.filePath("plain.png"), QSize(20, 10), QSize(10, 10));
        QVERIFY(d.ok && !d.image.colorSpace().isValid());
        // Without a resolution in the file, the preview keeps the default of a newly made QImage.
        QCOMPARE(d.image.dotsPerMeterX(), QImage(1, 1, QImage::Format_RGBA8888).dotsPerMeterX());
        d = decode(dir.filePath("srgb.png"), QSize(20, 10), QSize(10, 10));
        QVERIFY(d.ok);
        QCOMPARE(d.image.colorSpace(), QColorSpace(QColorSpace::SRgb));
        QCOMPARE(d.image.dotsPerMeterX(), 11811);
        // Bands are handed out before the decode returns, so they need the tag themselves to be
        // shown in the right colours.
        QCOMPARE(d.bands.first().image.colorSpace(), QColorSpace(QColorSpace::SRgb));
        d = decode(dir.filePath("wide.png"), QSize(20, 10), QSize(10, 10));
        QVERIFY(d.ok);
        QCOMPARE(d.image.colorSpace(), QColorSpace::fromIccProfile(f.iccProfile));  // tagged, not converted

        TiffFixture t;
        t.width = 20;
        t.height = 10;
        t.resolutionUnit = RESUNIT_INCH;
        t.xResolution = 300;
        t.yResolution = 300;
        t.iccProfile = wideRgbProfile();
        QCOMPARE(writeTiff(dir.filePath("r.tif"), t), QString());
        d = decode(dir.filePath("r.tif"), QSize(20, 10), QSize(10, 10));
        QVERIFY(d.ok);
        QCOMPARE(d.image.dotsPerMeterX(), 11811);
        QCOMPARE(d.image.colorSpace(), QColorSpace::fromIccProfile(t.iccProfile));
    }

    // Tests both sides of the limit with one image: 1000 x 1000 pixels at three bytes make
    // 3,000,000 bytes. A file of 2,999,999 bytes is not raw sized, one more byte makes it so.
    void rawSizedFollowsTheFileLength()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("a.png");
        PngFixture f;
        f.width = 1000;
        f.height = 1000;
        QCOMPARE(writePng(path, f), QString());
        // The count is the gap up to the wanted length, so the written PNG has to be shorter than
        // that; a negative count fails the check in appendBytes().
        appendBytes(path, 2'999'999 - QFileInfo(path).size());  // bytes after the image are never read
        Decoded d = decode(path, QSize(1000, 1000), QSize(100, 100));
        QVERIFY(d.ok);
        QVERIFY(!d.rawSized);
        appendBytes(path, 1);
        d = decode(path, QSize(1000, 1000), QSize(100, 100));
        QVERIFY(d.ok && d.rawSized);
    }

    // Goes through files that must give false: a valid but interlaced PNG, one cut in half, one
    // with foreign content and one that does not exist.
    void refusesBrokenAndUnstreamableFiles()
    {
        QTemporaryDir dir;
        PngFixture f;
        f.width = 300;
        f.height = 300;
        f.interlaced = true;
        QCOMPARE(writePng(dir.filePath("interlaced.png"), f), QString());
        QVERIFY(!decode(dir.filePath("interlaced.png"), QSize(300, 300), QSize(100, 100)).ok);

        f.interlaced = false;
        // Without compression, half of the file holds about half of the 300 rows. That is more
        // than the 128 rows of the first band, so at least one band comes out before the data
        // ends.
        f.compressionLevel = 0;
        QCOMPARE(writePng(dir.filePath("cut.png"), f), QString());
        QVERIFY(QFile::resize(dir.filePath("cut.png"), QFileInfo(dir.filePath("cut.png")).size() / 2));
        const Decoded cut = decode(dir.filePath("cut.png"), QSize(300, 300), QSize(300, 300));
        QVERIFY(!cut.ok);
        QVERIFY(cut.image.isNull());
        QVERIFY(!cut.bands.isEmpty());  // bands before the damage were delivered

        QFile junk(dir.filePath("junk.png"));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("GIF89a...");
        junk.close();
        QVERIFY(!decode(junk.fileName(), QSize(1, 1), QSize(1, 1)).ok);
        QVERIFY(!decode(dir.filePath("missing.png"), QSize(1, 1), QSize(1, 1)).ok);
        QImage image;
        // The pointer for rawSized may be null and the callback empty; a failing decode still just
        // returns false.
        QVERIFY(!decodeWicRasterPreview(dir.filePath("cut.png"), QSize(300, 300), QSize(10, 10), &image, nullptr, {}));
    }

    // Asks for interruption from inside the first band callback and expects no further band.
    // Uninterrupted, the 500 preview rows would give four bands: three of 128 and one of 116.
    void interruptionBetweenBands()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("a.png");
        PngFixture f;
        f.width = 1000;
        f.height = 1000;
        QCOMPARE(writePng(path, f), QString());
        // Both start with values that fail the checks below, in case the thread body never runs.
        int bands = -1;
        bool ok = true;
        // An interruption request belongs to a QThread, so the decode gets a thread of its own and
        // the one running the tests is left alone.
        std::unique_ptr<QThread> thread(QThread::create([&] {
            bands = 0;
            QImage image;
            bool rawSized = false;
            ok = decodeWicRasterPreview(path, QSize(1000, 1000), QSize(500, 500), &image, &rawSized,
                                        [&](QImage, int, QSize) {
                                            ++bands;
                                            QThread::currentThread()->requestInterruption();
                                        });
        }));
        thread->start();
        // The thread writes bands and ok through references, so they may be read only after it has
        // finished.
        QVERIFY(thread->wait(zoravi::test::HangGuardMs));
        QVERIFY(!ok);
        QCOMPARE(bands, 1);
    }

    // Checks the timing events of a single decode: their number, common fields, order and shared
    // trace id.
    void stageEvents()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("a.png");
        PngFixture f;
        f.width = 400;
        f.height = 300;
        QCOMPARE(writePng(path, f), QString());
        // Has to exist before the decode starts, as it collects the events sent from then on.
        DebugEventCollector events;
        QVERIFY(decode(path, QSize(400, 300), QSize(200, 200)).ok);
        const QList<QJsonObject> sent = events.waitFor(8);
        QCOMPARE(sent.size(), 8);
        QStringList stages;
        QSet<QString> traces;
        for (const QJsonObject& event : sent) {
            QCOMPARE(event.value("location").toString(), QStringLiteral("wic_tiff_preview:decodeWicRasterPreview"));
            QCOMPARE(event.value("msg").toString(), QStringLiteral("[DEBUG] PNG decoder timing"));
            QVERIFY(event.value("ts").toDouble() > 0);
            traces.insert(event.value("traceId").toString());
            const QJsonObject data = event.value("data").toObject();
            QCOMPARE(data.value("previewWidth").toInt(), 200);
            QCOMPARE(data.value("previewHeight").toInt(), 150);
            stages.append(event.value("hypothesisId").toString() + ":" + data.value("stage").toString());
            // Only the presence of these figures is tested, as their values differ from run to
            // run.
            if (data.value("stage") == "copy-pixels")
                QVERIFY(data.contains("threadCpuMs") && data.contains("processCpuMs") && data.contains("processReadBytes"));
            if (data.value("stage") == "production-progressive-first-band")
                QCOMPARE(data.value("bandHeight").toInt(), 128);
        }
        // A set keeps equal ids once, so a size of 1 means that the eight events belong to the
        // same trace.
        QCOMPARE(traces.size(), 1);
        // The order counts as well: the event for the first band is expected ahead of those for
        // the setup stages, and the total comes last.
        QCOMPARE(stages, (QStringList { "M:production-progressive-first-band", "A:factory-creation", "A:source-decoder",
                                        "C:color-context", "C:scaler-converter-setup", "D:output-allocation",
                                        "B:copy-pixels", "B:wic-total" }));
    }
};

ZORAVI_TEST_MAIN(WicPreviewDecoderTest)
#include "tst_wic_preview_decoder.moc"
