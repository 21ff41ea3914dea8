/*
 * Tests how analyzeRepeat finds the distance at which a pattern repeats, decides whether seams
 * show there, and reports both with the outer edges' verdict as a JSON object. Table-driven slots
 * write generated or damaged pictures into a temporary directory and compare the answer for the
 * file. Further slots call the stages on their own: shiftDifference scores one shift,
 * findRepeatPeriod picks a period with a confidence, acceptPeriod confirms it, and
 * seamBrokenAtPeriod looks at the lines there. These stages take a cancel flag, which has to be
 * false for a real answer.
 */
#include "imaging/image_completeness.h"
#include "imaging/load_preview.h"
#include "imaging/magick_input_check.h"
#include "imaging/repeat_types.h"
#include "repeat_verdicts.h"
#include "support/damaged_images.h"
#include "support/hostile_images.h"
#include "support/psd_writer.h"
#include "support/repeat_patterns.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/tiff_writer.h"
#include "support/tone_files.h"
#include "tools/repeat_analysis.h"

#include <QJsonDocument>

#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>
#include <random>

using namespace zoravi;
using test::allClear;
using test::broken;

namespace {

using Cancel = std::shared_ptr<std::atomic<bool>>;

// Shared by the calls that must run to the end, so no slot may set it; the cancel test makes a
// flag of its own.
const Cancel running = std::make_shared<std::atomic<bool>>(false);

const QString noPeriod = QStringLiteral("无法判断：未找到可信的重复周期");

QString oneDirection(const QString& where)
{
    return QStringLiteral("仅%1方向检测到回位，其他方向未确认（请人工核对）").arg(where);
}

// The whole answer for a file that is turned away before analysis. Rows compare complete objects,
// so a stray key such as periodFound would fail them.
QJsonObject statusShape(const QString& text)
{
    return { { "status", text }, { "abnormal", false } };
}

// Saves through libtiff for ".tif", else through Qt's writer for the suffix.
bool save(const QImage& image, const QString& path)
{
    if (!path.endsWith(QLatin1String(".tif")))
        return image.save(path);
    // Three bytes a pixel match what the TIFF rows hold. A QImage scan line may be padded at its
    // end, so only the row's own size is copied from it.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    test::TiffFixture fixture;
    fixture.width = rgb.width();
    fixture.height = rgb.height();
    fixture.compression = 5;  // LZW
    return test::writeTiff(path, fixture, [&](int, int y, uint8_t* row, qsizetype size) {
               std::copy_n(rgb.constScanLine(y), size, row);
           }).isEmpty();
}

// The mean absolute difference the plain way, pixel by pixel, rounded as the analysis rounds.
double referenceDifference(const QImage& image, int shift, bool horizontal)
{
    // Sums the byte differences of RGB888 pixel pairs that both lie inside the image, then divides
    // by three per pair. With a shift as large as the side no pair is left, and the answer is
    // infinity rather than a division by zero.
    uint64_t sum = 0;
    uint64_t count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int x2 = horizontal ? x + shift : x;
            const int y2 = horizontal ? y : y + shift;
            if (x2 >= image.width() || y2 >= image.height())
                continue;
            const uchar* a = image.constScanLine(y) + x * 3;
            const uchar* b = image.constScanLine(y2) + x2 * 3;
            for (int c = 0; c < 3; ++c)
                sum += uint64_t(std::abs(a[c] - b[c]));
            count += 3;
        }
    }
    return count ? double(float(double(sum) / double(count))) : std::numeric_limits<double>::infinity();
}

// Uniform columns of grey: line differences of `step` everywhere except `seam` at every multiple of `period`.
QImage columnSteps(int width, int height, int period, int step, int seam)
{
    QImage image(width, height, QImage::Format_RGB888);
    // The sign flips at every column, so the grey swings back instead of drifting out of a byte's
    // range. With period 25, step 1 and seam 12 it alternates 100 and 101 up to column 24, jumps
    // to 112 at column 25, alternates 111 and 112, and drops back to 100 at column 50.
    int value = 100;
    int direction = 1;
    for (int x = 0; x < width; ++x) {
        if (x > 0) {
            value += direction * (x % period == 0 ? seam : step);
            direction = -direction;
        }
        for (int y = 0; y < height; ++y)
            std::fill_n(image.scanLine(y) + x * 3, 3, uchar(value));
    }
    return image;
}

}  // namespace

class TestRepeatAnalysis : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    // One directory serves all slots and rows, so the names they write must not clash, and
    // missing.png stays missing only while nothing writes it.
    QString path(const QString& name) const { return dir.filePath(name); }

private slots:
    void fileVerdicts_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("horizontalFound");
        QTest::addColumn<bool>("verticalFound");
        QTest::addColumn<bool>("horizontalBroken");
        QTest::addColumn<bool>("verticalBroken");

        const QSize big(1024, 1024);
        const QSize tile(256, 256);
        QTest::newRow("seamless tile 4x4") << test::tiled(test::seamlessTile(tile), big) << "tiles.png" << allClear
                                           << true << true << false << false;
        // Textured: neighbouring lines differ clearly, so the seam test compares against a busy median.
        QTest::newRow("textured seamless tile, scaled down")
            << test::tiled(test::seamlessTile(QSize(300, 200), 10), QSize(1500, 1000)) << "textured.tif" << allClear
            << true << true << false << false;
        // A seam that shows does not undo the period: both found flags stay true, and only the
        // broken flag of the damaged direction changes.
        QTest::newRow("left-right seams") << test::tiled(test::seamedTile(tile, true, false), big) << "lr.bmp"
                                          << broken("左右", "有") << true << true << true << false;
        QTest::newRow("top-bottom seams") << test::tiled(test::seamedTile(tile, false, true), big) << "tb.tif"
                                          << broken("上下", "有") << true << true << false << true;
        QTest::newRow("seams both ways") << test::tiled(test::seamedTile(tile, true, true), big) << "both.png"
                                         << broken("左右和上下", "都有") << true << true << true << true;
        const QImage leftRight = test::leftRightRepeat(QSize(800, 600), 200);
        QTest::newRow("left-right only") << leftRight << "lr-only.png" << oneDirection("左右") << true << false
                                         << false << false;
        QTest::newRow("top-bottom only") << leftRight.transformed(QTransform().rotate(90)) << "tb-only.png"
                                         << oneDirection("上下") << false << true << false << false;
        // Every shift of a single colour fits equally well, so no shift stands out and no period
        // may be claimed.
        QImage flat(400, 300, QImage::Format_RGB888);
        flat.fill(QColor(90, 140, 200));
        QTest::newRow("flat colour") << flat << "flat.png" << noPeriod << false << false << false << false;
        QTest::newRow("noise") << test::noiseImage(QSize(300, 240), 3) << "noise.png" << noPeriod << false << false
                               << false << false;
    }

    void fileVerdicts()
    {
        QFETCH(QImage, image);
        QFETCH(QString, name);
        QFETCH(QString, status);
        QFETCH(bool, horizontalFound);
        QFETCH(bool, verticalFound);
        QFETCH(bool, horizontalBroken);
        QFETCH(bool, verticalBroken);
        QVERIFY(save(image, path(name)));

        // The two summary fields are true when either direction is: a picture with only left-right
        // seams is abnormal as a whole.
        const QJsonObject expected {
            { "status", status },
            { "abnormal", horizontalBroken || verticalBroken },
            { "periodFound", horizontalFound || verticalFound },
            { "horizontalBroken", horizontalBroken },
            { "verticalBroken", verticalBroken },
            { "horizontalPeriodFound", horizontalFound },
            { "verticalPeriodFound", verticalFound },
        };
        QJsonObject result = analyzeRepeat(path(name), running);
        // The edge verdict of the decoded picture rides along for the service.
        QVERIFY(result.contains("edgeStatus") && result.contains("edgeText"));
        for (const char* key : { "edgeStatus", "edgeText", "edgeHorizontalBroken", "edgeVerticalBroken" })
            result.remove(QLatin1String(key));
        QCOMPARE(result, expected);
    }

    // Read through the program's own readers, as the canvas reads them: a 16-bit CMYK TIFF with 128-row strips and
    // a layered document's composite, which Qt's reader cannot decode.
    void deepTiffsAndDocumentsAreAnalysed()
    {
        const QImage tiles = test::tiled(test::seamlessTile(QSize(256, 256)), QSize(1024, 1024));
        test::TiffFixture fixture;
        fixture.width = 1024;
        fixture.height = 1024;
        fixture.samplesPerPixel = 4;
        fixture.photometric = 5;
        fixture.bitsPerSample = 16;
        // 1024 rows at 128 a strip make eight strips, so the picture has to be put together from
        // several of them.
        fixture.rowsPerStrip = 128;
        QCOMPARE(test::writeTiff(path("deep.tif"), fixture, [&](int, int y, uint8_t* row, qsizetype) {
                     const uchar* rgb = tiles.constScanLine(y);
                     auto* inks = reinterpret_cast<quint16*>(row);
                     for (int x = 0; x < 1024; ++x) {
                         // Inks are the inverse of light, and the factor 257 spreads a byte over
                         // the full 16 bits: a channel of 0 becomes 255 * 257 = 65535, one of 200
                         // becomes 55 * 257 = 14135. Black stays 0 because the other three inks
                         // already carry the whole colour.
                         for (int c = 0; c < 3; ++c)
                             inks[x * 4 + c] = quint16((255 - rgb[x * 3 + c]) * 257);
                         inks[x * 4 + 3] = 0;
                     }
                 }),
                 QString());
        // The callback uses the channel as an offset into the three RGB888 bytes of a pixel, so it
        // must lie between 0 and 2.
        test::PsdFixture psd;
        psd.width = 1024;
        psd.height = 1024;
        psd.runLength = true;
        QCOMPARE(test::writePsd(path("tiles.psd"), psd,
                                [&](int x, int y, int channel) { return tiles.constScanLine(y)[x * 3 + channel]; }),
                 QString());
        for (const char* name : { "deep.tif", "tiles.psd" }) {
            const QJsonObject result = analyzeRepeat(path(name), running);
            QCOMPARE(result.value("status").toString(), allClear);
            QVERIFY(result.value("horizontalPeriodFound").toBool() && result.value("verticalPeriodFound").toBool());
            // 1024 is exactly four tiles, so the picture's own outer edges are tile edges and
            // continue each other too.
            QCOMPARE(result.value("edgeStatus").toInt(), int(RepeatNormal));
        }
    }

    // A single repeat unit repeats nowhere inside itself, so no period is found; its edges, which continue each
    // other, give the verdict the canvas gives it.
    void singleUnitCarriesItsEdgeVerdict()
    {
        QVERIFY(save(test::seamlessUnit(QSize(750, 500)), path("unit.png")));
        const QJsonObject unit = analyzeRepeat(path("unit.png"), running);
        QCOMPARE(unit.value("status").toString(), noPeriod);
        QCOMPARE(unit.value("edgeStatus").toInt(), int(RepeatNormal));
        QCOMPARE(unit.value("edgeText").toString(), allClear);
        QVERIFY(save(test::seamedTile(QSize(750, 500), true, false), path("seamed-unit.png")));
        const QJsonObject seamed = analyzeRepeat(path("seamed-unit.png"), running);
        // The same status value stands for one broken direction; the flags tell which one it is.
        QCOMPARE(seamed.value("edgeStatus").toInt(), int(RepeatOneDirection));
        QVERIFY(seamed.value("edgeHorizontalBroken").toBool());
        QVERIFY(!seamed.value("edgeVerticalBroken").toBool());
    }

    void refusedFiles_data()
    {
        // A row brings raw bytes, a picture to save, or neither. With neither, the test slot makes
        // the file by its name or leaves it absent, which the missing file row relies on.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QJsonObject>("expected");

        const QJsonObject unsupported = statusShape(QStringLiteral("无法判断：此格式暂不支持回位检查"));
        // The reader's reason rides along for the panel to say.
        const auto decode = [](const QString& format) {
            return QJsonObject { { "error", "decode" }, { "reason", cutShortImageText(format) } };
        };
        // The length is given because the content holds zero bytes; without it the array would end
        // before the first one, after 7 of the 14 bytes.
        QTest::newRow("gif") << QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14) << QImage() << "a.gif"
                             << unsupported;
        QTest::newRow("missing file") << QByteArray() << QImage() << "missing.png" << unsupported;
        QTest::newRow("text named png") << QByteArray("not an image") << QImage() << "text.png" << unsupported;
        // Header-only files: the size is known, the pixels cannot be decoded. Over the limit the answer comes from
        // the header alone; exactly at it, decoding is attempted.
        QTest::newRow("5000 x 4001") << test::pngHeaderOnly(QSize(5000, 4001)) << QImage() << "over.png"
                                     << statusShape(QStringLiteral("无法判断：图像超出当前自动检查的尺寸上限"));
        QTest::newRow("5000 x 4000") << test::pngHeaderOnly(QSize(5000, 4000)) << QImage() << "limit.png"
                                     << decode("PNG");
        QTest::newRow("undecodable") << test::pngHeaderOnly(QSize(64, 64)) << QImage() << "broken.png"
                                     << decode("PNG");
        // Cut short: the readers refuse it rather than hand over a picture half grey.
        QTest::newRow("JPEG cut short") << QByteArray() << QImage() << "cut.jpg" << decode("JPEG");
        // Qt's TIFF reader gets only what the TIFF checks pass, whatever the suffix: these few hundred bytes declare
        // strips of 500 MB.
        const QByteArray samples = test::hostileImageBytes(QStringLiteral("samples.tif"));
        QTest::newRow("many samples a pixel") << samples << QImage() << "samples.tif"
                                              << statusShape(magickDeclaredTooLargeText);
        QTest::newRow("the same named png") << samples << QImage() << "samples.png"
                                            << statusShape(magickDeclaredTooLargeText);
        // 4000 x 100 is scaled to 1200 x 30.
        QTest::newRow("too small after scaling") << QByteArray() << test::noiseImage(QSize(4000, 100), 1)
                                                 << "thin.png" << statusShape(QStringLiteral("无法判断：图像尺寸太小"));
        // 31 is one short of a side that is accepted: smallestAnalysedSize gets a 32 x 32 picture
        // judged.
        QTest::newRow("31 high") << QByteArray() << test::noiseImage(QSize(100, 31), 1) << "short.png"
                                 << statusShape(QStringLiteral("无法判断：图像尺寸太小"));
    }

    void refusedFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(QImage, image);
        QFETCH(QString, name);
        QFETCH(QJsonObject, expected);
        if (!content.isEmpty())
            QVERIFY(test::writeFile(path(name), content));
        if (!image.isNull())
            QVERIFY(image.save(path(name)));
        if (name == QLatin1String("cut.jpg")) {
            QCOMPARE(test::writeToneFile(path(name), test::ToneFile::Jpeg), QString());
            QVERIFY(test::cutShort(path(name)));
        }
        QCOMPARE(analyzeRepeat(path(name), running), expected);
    }

    // The damaged corpus gets no verdict: each file is refused before anything is judged.
    void damagedFilesAreNeverJudged_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString& name : test::damagedImageNames())
            QTest::newRow(qPrintable(name)) << name;
    }

    void damagedFilesAreNeverJudged()
    {
        QFETCH(QString, name);
        QCOMPARE(test::writeDamagedImage(path(name)), QString());
        // The reason must equal the error loadPreview gives for the same file, so both name one
        // cause. An empty object, as a cancelled run returns, does not count as a refusal and
        // fails the row.
        const QJsonObject result = analyzeRepeat(path(name), running);
        // A refusal is a decode error with the reader's reason or a status saying why; a judged picture also says
        // whether a period was found.
        const bool refused = (result.value("error").toString() == QLatin1String("decode")
                              && result.value("reason").toString() == loadPreview(path(name), {}).error)
            || (!result.value("status").toString().isEmpty() && !result.contains("periodFound"));
        QVERIFY2(refused, qPrintable(QJsonDocument(result).toJson(QJsonDocument::Compact)));
    }

    void smallestAnalysedSize()
    {
        QVERIFY(test::noiseImage(QSize(32, 32), 5).save(path("32.png")));
        const QJsonObject result = analyzeRepeat(path("32.png"), running);
        QCOMPARE(result.value("status").toString(), noPeriod);
        // Noise gives no period, so this key is what shows that the picture was judged and not
        // turned away for its size.
        QVERIFY(result.contains("periodFound"));
    }

    void vectorSumsEqualPlainSums()
    {
        std::mt19937 random(11);
        // The lengths surround multiples of 48 bytes, which is 16 RGB pixels: a full block, one
        // byte less and one byte more. 0 must sum to nothing, and 1 and 3 cannot fill a block.
        for (const qsizetype length : { 0, 1, 3, 47, 48, 49, 95, 96, 97, 1000, 3601 }) {
            QByteArray a(length, Qt::Uninitialized);
            QByteArray b(length, Qt::Uninitialized);
            for (qsizetype i = 0; i < length; ++i) {
                a[i] = char(random() & 0xff);
                // The inverted byte gives a large difference when the first is near an end of the
                // range: 10 gives 245 and a difference of 235. The cast to uchar is needed because
                // char may be signed.
                b[i] = char(i % 7 == 0 ? 255 - uchar(a[i]) : random() & 0xff);  // extremes too
            }
            const auto* pa = reinterpret_cast<const uchar*>(a.constData());
            const auto* pb = reinterpret_cast<const uchar*>(b.constData());
            QCOMPARE(repeat_detail::absoluteDifferenceSum(pa, pb, length),
                     repeat_detail::absoluteDifferenceSumScalar(pa, pb, length));
        }
        // Whole measures on random images whose rows end anywhere in a 16-pixel block.
        for (const QSize size : { QSize(33, 40), QSize(48, 17), QSize(101, 64), QSize(517, 90) }) {
            const QImage image = test::noiseImage(size, unsigned(size.width()));
            // Shift 0 must give 0. Shift 31 leaves two of 33 columns, and on the image only 17
            // rows high it leaves no vertical pair, so both sides must be infinite.
            for (const int shift : { 0, 1, 5, 16, 31 }) {
                QCOMPARE(shiftDifference(image, shift, true, running), referenceDifference(image, shift, true));
                QCOMPARE(shiftDifference(image, shift, false, running), referenceDifference(image, shift, false));
            }
        }
    }

    void differencesCarrySinglePrecision()
    {
        // One pixel pair differing by 1 in one channel: 1 / 3.
        QImage image(2, 1, QImage::Format_RGB888);
        image.fill(Qt::black);
        // Byte 3 is the first channel of the second pixel, so a shift by 1 compares three channels
        // and finds a total of 1.
        image.scanLine(0)[3] = 1;
        const double difference = shiftDifference(image, 1, true, running);
        QCOMPARE(difference, double(float(1.0 / 3.0)));
        // Rounding through float gives about 0.33333334, so a plain double quotient would be
        // noticed.
        QVERIFY(difference != 1.0 / 3.0);
        // A shift of 2 equals the width and a vertical shift of 1 equals the height; nothing
        // overlaps in either case.
        QVERIFY(std::isinf(shiftDifference(image, 2, true, running)));
        QVERIFY(std::isinf(shiftDifference(image, 1, false, running)));
    }

    void periodSearch()
    {
        // 1024 px: step 2, coarse shifts 230 … 471; zero at 256 and 384, the smaller wins; one tile (256) lies
        // below 45 %, so the period is two tiles.
        const QImage tiles = test::tiled(test::seamlessTile(QSize(256, 256)), QSize(1024, 1024));
        for (const bool horizontal : { true, false }) {
            const PeriodEstimate estimate = findRepeatPeriod(tiles, horizontal, running);
            // Coarse shift 256 times the step of 2 gives 512 at full size. 45 % of 1024 is 460.8,
            // which rules out 256.
            QCOMPARE(estimate.period, 512);
            QVERIFY(estimate.confidence > 1e6);  // the best coarse difference is 0
        }

        // The coarse copy takes every second column: its even columns repeat, the odd ones are noise. Only point
        // sampling keeps the coarse difference at exactly 0.
        QImage mixed = test::tiled(test::seamlessTile(QSize(256, 64)), QSize(1024, 64));
        const QImage noise = test::noiseImage(mixed.size(), 9);
        for (int y = 0; y < mixed.height(); ++y) {
            for (int x = 1; x < mixed.width(); x += 2)
                std::copy_n(noise.constScanLine(y) + x * 3, 3, mixed.scanLine(y) + x * 3);
        }
        const PeriodEstimate sampled = findRepeatPeriod(mixed, true, running);
        QCOMPARE(sampled.period, 512);
        QVERIFY(sampled.confidence > 1e6);

        // 50 px: the shifts start at nearbyint(22.5) = 22 (half to even), where a 22 px repeat is exact.
        const QImage narrow = test::tiled(test::noiseImage(QSize(22, 40), 4), QSize(50, 40));
        const PeriodEstimate rounded = findRepeatPeriod(narrow, true, running);
        // Rounding 22.5 up to 23 would step over this match and leave 44 as the nearest exact
        // repeat.
        QCOMPARE(rounded.period, 22);
        QVERIFY(rounded.confidence > 1e6);

        QImage flat(200, 100, QImage::Format_RGB888);
        flat.fill(Qt::gray);
        const PeriodEstimate none = findRepeatPeriod(flat, true, running);
        // Only the confidence is checked, because with equal differences at every shift the period
        // itself carries no meaning.
        QCOMPARE(none.confidence, 0.0);
    }

    void acceptanceThreshold()
    {
        // Blocks of 16 columns alternating between two greys; a 16 px shift compares every pixel with the other
        // grey. The spread is small, so the threshold is its floor, 8, and a difference of 8 still passes.
        const auto blocks = [](int contrast) {
            QImage image(128, 40, QImage::Format_RGB888);
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x)
                    std::fill_n(image.scanLine(y) + x * 3, 3, uchar(100 + ((x / 16) % 2) * contrast));
            }
            return image;
        };
        QVERIFY(acceptPeriod(blocks(8), 16, true, running));
        QVERIFY(!acceptPeriod(blocks(9), 16, true, running));
        QVERIFY(acceptPeriod(blocks(9), 32, true, running));
        // A single colour differs by 0 at any shift that overlaps, yet it is refused: a perfect
        // match without contrast proves no repeat.
        QVERIFY(!acceptPeriod(blocks(0), 7, true, running));
        QVERIFY(!acceptPeriod(blocks(0), 128, true, running));
    }

    void seamTest_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("seam");
        QTest::addColumn<bool>("broken");
        // Of the 99 differences between neighbouring columns 96 equal step, so step is the median.
        // For step 1, 1.6 times the median is only 1.6 and the floor of 12 decides, with 12 itself
        // counting as broken. For step 10 the limit is 16, between the 12 and the 17 of the last
        // two rows.
        QTest::newRow("smooth image, seam at the floor") << 1 << 12 << true;
        QTest::newRow("smooth image, seam below the floor") << 1 << 11 << false;
        QTest::newRow("busy image, seam under 1.6 x median") << 10 << 12 << false;
        QTest::newRow("busy image, seam over 1.6 x median") << 10 << 17 << true;
    }

    void seamTest()
    {
        QFETCH(int, step);
        QFETCH(int, seam);
        QFETCH(bool, broken);
        const QImage columns = columnSteps(100, 20, 25, step, seam);
        QCOMPARE(seamBrokenAtPeriod(columns, 25, true, running), broken);
        // Turning the picture makes column x into row x, so the seams stay at 25, 50 and 75 for
        // the vertical test.
        const QImage rows = columns.transformed(QTransform().rotate(90));
        QCOMPARE(seamBrokenAtPeriod(rows, 25, false, running), broken);
        // Multiples of 7 miss the seams at 25, 50 and 75, and a period of 100 has no line inside
        // the 100 columns, so even a strong seam must not be reported.
        QVERIFY(!seamBrokenAtPeriod(columns, 7, true, running));
        QVERIFY(!seamBrokenAtPeriod(columns, 100, true, running));
    }

    void medians()
    {
        // The input may be unsorted. An even count averages the two middle values: 1, 2, 3, 4
        // gives (2 + 3) / 2 = 2.5. An empty list gives 0.
        QCOMPARE(medianOf({}), 0.0);
        QCOMPARE(medianOf({ 5, 1, 3 }), 3.0);
        QCOMPARE(medianOf({ 4, 1, 3, 2 }), 2.5);
    }

    void cancelledWorkGivesNeutralAnswers()
    {
        const auto cancelled = std::make_shared<std::atomic<bool>>(true);
        const QImage tiles = test::tiled(test::seamlessTile(QSize(64, 64)), QSize(256, 256));
        QVERIFY(save(tiles, path("cancel.png")));
        QCOMPARE(analyzeRepeat(path("cancel.png"), cancelled), QJsonObject());
        // Two 64 px tiles make 128, so an uncancelled run would find a difference of 0; infinity
        // can only come from the flag.
        QVERIFY(std::isinf(shiftDifference(tiles, 128, true, cancelled)));
        const PeriodEstimate estimate = findRepeatPeriod(tiles, true, cancelled);
        QCOMPARE(estimate.period, 0);
        QCOMPARE(estimate.confidence, 0.0);
        QVERIFY(!acceptPeriod(tiles, 128, true, cancelled));
        QVERIFY(!seamBrokenAtPeriod(test::tiled(test::seamedTile(QSize(64, 64), true, false), QSize(256, 256)), 128,
                                    true, cancelled));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestRepeatAnalysis)
#include "tst_repeat_analysis.moc"
