/*
 * Checks recolorImage, strokeAlpha and defaultSourceColor on tiny synthetic images whose expected
 * pixels can be worked out by hand. Helpers build flat images, single rows and a closed ring; a
 * case changes a few settings, runs the engine and compares exact colours together with
 * selectedPixels. The cases follow the engine's stages: selecting background by tolerance and
 * scope, blending towards the target colour, artwork protection, and the edge pass for mixed
 * border pixels. The rest covers refused input, cancellation and guessing the source colour. Most
 * expected values depend on the default cream and teal and on the default tolerance 38 and
 * softness 12.
 */
#include "recolor/recolor_engine.h"
#include "support/test_main.h"

#include <QColorSpace>
#include <QTest>

#include <thread>

using namespace zoravi::recolor;

namespace {

const QRgb cream = qRgb(250, 244, 232);   // the default source colour
const QRgb teal = qRgb(45, 96, 100);      // the default target colour
const QRgb ink = qRgb(50, 60, 40);        // artwork far from the background

QImage filled(int width, int height, QRgb color, QImage::Format format = QImage::Format_ARGB32)
{
    QImage image(width, height, format);
    // With a QRgb argument, fill stores a raw pixel value: in ARGB32 that is the colour itself, in
    // an 8-bit format just its lowest byte.
    image.fill(color);
    return image;
}

Settings plain(int edgeRadius = 0)
{
    Settings settings;
    // Radius 0 switches the edge pass off, so results come from selection and blending alone. The
    // remaining fields keep their defaults.
    settings.edgeRadius = edgeRadius;
    return settings;
}

// A square ring of artwork two pixels from the border, enclosing background.
QImage ring()
{
    QImage image = filled(9, 9, cream);
    // The ring covers 16 pixels and encloses 9, so the block it spans has 25 of the 81. The
    // corners are set as well, which leaves no diagonal gap.
    for (int i = 2; i <= 6; ++i) {
        image.setPixel(i, 2, ink);
        image.setPixel(i, 6, ink);
        image.setPixel(2, i, ink);
        image.setPixel(6, i, ink);
    }
    return image;
}

QList<QRgb> row(const QImage& image, int y = 0)
{
    QList<QRgb> values;
    for (int x = 0; x < image.width(); ++x)
        values.append(image.pixel(x, y));
    return values;
}

QImage fromRow(const QList<QRgb>& values)
{
    // In an image one pixel high every pixel lies on the image border, so none counts as enclosed
    // by artwork.
    QImage image(int(values.size()), 1, QImage::Format_ARGB32);
    for (int x = 0; x < values.size(); ++x)
        image.setPixel(x, 0, values[x]);
    return image;
}

}  // namespace

class RecolorEngineTest : public QObject {
    Q_OBJECT

private slots:
    // Fully background images of every thin shape: the fill reaches every pixel and reads nothing outside.
    void wholeBackgroundIsReplaced_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("scope");
        QTest::newRow("1x1") << QSize(1, 1) << 0;
        QTest::newRow("one row") << QSize(37, 1) << 0;
        QTest::newRow("one column") << QSize(1, 29) << 0;
        QTest::newRow("square") << QSize(16, 16) << 0;
        QTest::newRow("square, whole image") << QSize(16, 16) << 1;
        QTest::newRow("one row, whole image") << QSize(37, 1) << 1;
    }

    void wholeBackgroundIsReplaced()
    {
        QFETCH(QSize, size);
        QFETCH(int, scope);
        // Radius 5 must give the same flat result as radius 0: without artwork there is nothing
        // for the edge pass to unmix.
        for (int radius : { 0, 5 }) {
            Settings settings = plain(radius);
            settings.scope = scope;
            const Result result = recolorImage(filled(size.width(), size.height(), cream), settings, nullptr);
            QVERIFY(result.error.isEmpty());
            QCOMPARE(result.image.format(), QImage::Format_ARGB32);
            QCOMPARE(result.image.size(), size);
            QCOMPARE(result.selectedPixels, qint64(size.width()) * size.height());
            QCOMPARE(result.image, filled(size.width(), size.height(), teal));
        }
    }

    void enclosedBackgroundDependsOnScope()
    {
        for (int radius : { 0, 2 }) {
            Settings settings = plain(radius);
            settings.scope = 0;
            const Result connected = recolorImage(ring(), settings, nullptr);
            QCOMPARE(connected.image.pixel(0, 0), teal);
            QCOMPARE(connected.image.pixel(1, 4), teal);
            QCOMPARE(connected.image.pixel(4, 4), cream);   // enclosed by the ring
            QCOMPARE(connected.image.pixel(3, 3), cream);
            QCOMPARE(connected.image.pixel(2, 4), ink);
            // Scope 0 leaves out the ring and its inside, 25 pixels; scope 1 below leaves out only
            // the 16 ring pixels.
            QCOMPARE(connected.selectedPixels, qint64(81 - 25));

            settings.scope = 1;
            const Result everywhere = recolorImage(ring(), settings, nullptr);
            QCOMPARE(everywhere.image.pixel(4, 4), teal);
            QCOMPARE(everywhere.image.pixel(3, 3), teal);
            QCOMPARE(everywhere.image.pixel(2, 4), ink);
            QCOMPARE(everywhere.selectedPixels, qint64(81 - 16));
        }
    }

    // A scope-0 fill passes through transparent pixels nowhere, and nothing transparent changes.
    void transparentPixelsAreNeverTouched()
    {
        QImage image = filled(5, 5, cream);
        // Three cases in one row: background colour at alpha 0, another colour at alpha 0, and
        // background at alpha 128. Only the last is recoloured, and it keeps its alpha. The count
        // is therefore 25 - 2 = 23.
        image.setPixel(2, 2, qRgba(250, 244, 232, 0));
        image.setPixel(1, 2, qRgba(12, 34, 56, 0));
        image.setPixel(3, 2, qRgba(250, 244, 232, 128));
        // copy() gives the reference its own buffer. A plain assignment would share the pixels,
        // and a write into the input could then change both sides of the comparison.
        const QImage input = image.copy();
        for (int scope : { 0, 1 }) {
            Settings settings = plain(2);
            settings.scope = scope;
            const Result result = recolorImage(image, settings, nullptr);
            QCOMPARE(result.image.pixel(2, 2), qRgba(250, 244, 232, 0));
            QCOMPARE(result.image.pixel(1, 2), qRgba(12, 34, 56, 0));
            QCOMPARE(result.image.pixel(3, 2), qRgba(45, 96, 100, 128));
            QCOMPARE(result.selectedPixels, qint64(23));
        }
        QCOMPARE(image, input);
    }

    void toleranceZeroSelectsExactColourOnly()
    {
        const QImage image = fromRow({ cream, qRgb(249, 244, 232), cream, qRgb(200, 244, 232) });
        Settings settings = plain();
        settings.tolerance = 0;
        settings.scope = 1;
        // At tolerance 0, protection must not bring in stroke candidates either: (200, 244, 232)
        // stays here, although protectArtwork() recolours it at the default tolerance.
        for (bool protect : { false, true }) {
            settings.protectArtwork = protect;
            const Result result = recolorImage(image, settings, nullptr);
            QCOMPARE(row(result.image), QList<QRgb>({ teal, qRgb(249, 244, 232), teal, qRgb(200, 244, 232) }));
            QCOMPARE(result.selectedPixels, qint64(2));
        }
    }

    // Tolerance 38: pixels at channel distance 0, 10, 19, 30 and 38 from the source.
    void toleranceRamp_data()
    {
        QTest::addColumn<int>("softness");
        QTest::addColumn<bool>("preserveShading");
        QTest::addColumn<QList<QRgb>>("expected");
        QTest::newRow("softness 0 replaces fully")
            << 0 << false << QList<QRgb> { teal, teal, teal, teal, teal };
        // Inner core 26: full weight to 26, then (38 - d) / 12.
        QTest::newRow("default softness")
            << 12 << false
            << QList<QRgb> { teal, teal, teal, qRgb(103, 145, 144), qRgb(212, 244, 232) };
        // Softness at or above the tolerance: weight (38 - d) / 38 over the whole range.
        QTest::newRow("softness = tolerance")
            << 38 << false
            << QList<QRgb> { teal, qRgb(96, 135, 135), qRgb(138, 170, 166), qRgb(183, 213, 204),
                             qRgb(212, 244, 232) };
        QTest::newRow("softness above tolerance")
            << 200 << false
            << QList<QRgb> { teal, qRgb(96, 135, 135), qRgb(138, 170, 166), qRgb(183, 213, 204),
                             qRgb(212, 244, 232) };
        // Preserving shading aims at the pixel's own offset from the old background.
        QTest::newRow("softness 0, shading kept")
            << 0 << true
            << QList<QRgb> { teal, qRgb(35, 96, 100), qRgb(26, 96, 100), qRgb(15, 96, 100), qRgb(7, 96, 100) };
    }

    void toleranceRamp()
    {
        QFETCH(int, softness);
        QFETCH(bool, preserveShading);
        QFETCH(QList<QRgb>, expected);
        const QImage image = fromRow({ cream, qRgb(240, 244, 232), qRgb(231, 244, 232), qRgb(220, 244, 232),
                                       qRgb(212, 244, 232) });
        Settings settings = plain();
        settings.softness = softness;
        settings.preserveShading = preserveShading;
        const Result result = recolorImage(image, settings, nullptr);
        QCOMPARE(row(result.image), expected);
        QCOMPARE(result.selectedPixels, qint64(5));
    }

    void preserveShadingKeepsTheOffset()
    {
        const QImage image = filled(3, 3, qRgb(240, 234, 222));
        Settings settings = plain();
        settings.preserveShading = true;
        // The pixel is 10 below the source on every channel, so it ends 10 below the target on
        // every channel.
        QCOMPARE(recolorImage(image, settings, nullptr).image.pixel(1, 1), qRgb(35, 86, 90));
        settings.preserveShading = false;
        QCOMPARE(recolorImage(image, settings, nullptr).image.pixel(1, 1), teal);
    }

    // With artwork protection, softness plays no part; a pixel darker on all channels alike is a flat shade of the
    // background; a faint stroke keeps its own share; a strong stroke is not selected at all.
    void protectArtwork()
    {
        const QRgb shade = qRgb(230, 224, 212);      // 20 darker on every channel
        const QRgb faint = qRgb(200, 244, 232);      // red coverage 0.2, outside the tolerance
        const QRgb strong = qRgb(60, 244, 232);      // red coverage 0.76
        const QImage image = fromRow({ cream, shade, faint, cream, strong, cream });
        Settings settings = plain();
        settings.protectArtwork = true;
        // The faint pixel has red coverage 50 / 250 = 0.2, so 0.8 of the background change is
        // added to it: 200 + 0.8 * (45 - 250) = 36 for red and 244 + 0.8 * (96 - 244) = 125.6,
        // rounded to 126, for green. Its green and blue match the background exactly, which sets
        // it apart from the even shade beside it.
        const QList<QRgb> expected { teal, teal, qRgb(36, 126, 126), teal, strong, teal };
        for (int softness : { 0, 12, 255 }) {
            settings.softness = softness;
            const Result result = recolorImage(image, settings, nullptr);
            QCOMPARE(row(result.image), expected);
            // Five of six: the faint stroke counts as selected although its distance 50 exceeds
            // the tolerance, and only the strong one is left out.
            QCOMPARE(result.selectedPixels, qint64(5));
        }
        settings.preserveShading = true;
        // Protection and shading combine: the even shade, 20 darker than the source, ends 20
        // darker than the target.
        QCOMPARE(recolorImage(image, settings, nullptr).image.pixel(1, 0), qRgb(25, 76, 80));
        // The same faint pixel without protection is simply outside the tolerance.
        settings.protectArtwork = false;
        QCOMPARE(recolorImage(image, settings, nullptr).image.pixel(2, 0), faint);
    }

    // A stroke candidate enclosed by artwork is not reached by the edge-connected fill.
    void strokeCandidatesOnlyFollowTheFill()
    {
        QImage image = ring();
        // The centre pixel has the same faint colour as in protectArtwork(), so once scope 1
        // reaches it, the same arithmetic gives (36, 126, 126).
        image.setPixel(4, 4, qRgb(200, 244, 232));
        Settings settings = plain();
        settings.protectArtwork = true;
        QCOMPARE(recolorImage(image, settings, nullptr).image.pixel(4, 4), qRgb(200, 244, 232));
        settings.scope = 1;
        QCOMPARE(recolorImage(image, settings, nullptr).image.pixel(4, 4), qRgb(36, 126, 126));
    }

    void strokeAlphaOfChannels_data()
    {
        QTest::addColumn<QRgb>("pixel");
        QTest::addColumn<QColor>("source");
        QTest::addColumn<double>("alpha");
        QTest::newRow("same colour") << cream << QColor(cream) << 0.0;
        QTest::newRow("3 darker counts as nothing") << qRgb(247, 241, 229) << QColor(cream) << 0.0;
        // Differences up to 3 count as zero, but from 4 on the whole difference counts, not just
        // the part above 3. The divisor is the room the channel has, here from 250 down to 0.
        QTest::newRow("4 darker") << qRgb(246, 244, 232) << QColor(cream) << 4.0 / 250.0;
        QTest::newRow("lighter than a light background") << qRgb(255, 255, 255) << QColor(cream) << 0.0;
        // Red gives 50 / 250 = 0.2 and green 100 / 244, about 0.41; the larger share is returned,
        // not a mean.
        QTest::newRow("largest channel wins") << qRgb(200, 144, 232) << QColor(cream) << 100.0 / 244.0;
        QTest::newRow("black on light") << qRgb(0, 0, 0) << QColor(cream) << 1.0;
        // On a dark background coverage is measured upwards, so the divisor is 255 - 20 = 235.
        QTest::newRow("lighter on dark") << qRgb(30, 20, 20) << QColor(20, 20, 20) << 10.0 / 235.0;
        QTest::newRow("darker on dark") << qRgb(0, 0, 0) << QColor(20, 20, 20) << 0.0;
        // Direction is chosen per channel. Green at 128 is treated as light, so a pixel value of
        // 255 adds nothing; treated as dark it would give 127 / 127 = 1 and win. Blue at 20 is
        // dark and gives 80 / 235.
        QTest::newRow("mixed background") << qRgb(120, 255, 100) << QColor(127, 128, 20) << 80.0 / 235.0;
    }

    void strokeAlphaOfChannels()
    {
        QFETCH(QRgb, pixel);
        QFETCH(QColor, source);
        QFETCH(double, alpha);
        QCOMPARE(strokeAlpha(pixel, source), alpha);
    }

    // background | mixed 50 % | artwork: the mixed pixel outside the selection gets half the new background.
    void edgePassUnmixesBorderPixels()
    {
        // This is the exact midpoint of cream and ink. Unmixing keeps the ink half and exchanges
        // the cream half: 150 + 0.5 * (45 - 250) = 47.5, rounded to 48, for red.
        const QRgb mixed = qRgb(150, 152, 136);
        const QImage image = fromRow({ cream, cream, mixed, ink, ink });
        Settings settings = plain(0);
        Result result = recolorImage(image, settings, nullptr);
        QCOMPARE(row(result.image), QList<QRgb>({ teal, teal, mixed, ink, ink }));
        QCOMPARE(result.selectedPixels, qint64(2));

        for (int radius : { 1, 2, 5 }) {
            settings.edgeRadius = radius;
            result = recolorImage(image, settings, nullptr);
            QCOMPARE(row(result.image), QList<QRgb>({ teal, teal, qRgb(48, 78, 70), ink, ink }));
            // The unmixed pixel joins the count, although it lies outside the tolerance and was
            // not selected with radius 0.
            QCOMPARE(result.selectedPixels, qint64(3));
        }
    }

    // A selected pixel that is 10 % artwork keeps that share instead of becoming the flat target colour.
    void edgePassRefinesSelectedPixels()
    {
        // The third pixel is cream with a tenth of ink, rounded. It is at most 20 from cream,
        // inside the full-weight core of 26, so without the edge pass it would turn flat teal.
        // With it, about 0.9 of the change applies: 226 - 0.9 * 148 is about 93 for green.
        const QImage image = fromRow({ cream, cream, qRgb(230, 226, 213), ink, ink });
        const Result result = recolorImage(image, plain(1), nullptr);
        QCOMPARE(row(result.image), QList<QRgb>({ teal, teal, qRgb(45, 93, 94), ink, ink }));
        QCOMPARE(result.selectedPixels, qint64(3));
    }

    // Radius 1 treats only the pixels right beside the selection border; a mixed pixel one further in stays.
    void edgeRadiusLimitsTheBand()
    {
        const QRgb mixed = qRgb(150, 152, 136);
        // The selection ends at index 1 and the mixed pixel sits at index 3, so radius 1 covers
        // only the ink at index 2 between them.
        const QImage image = fromRow({ cream, cream, ink, mixed, ink, ink, ink });
        Result result = recolorImage(image, plain(1), nullptr);
        QCOMPARE(result.image.pixel(3, 0), mixed);
        // The walk from the mixed pixel towards the selection crosses the ink, which is farther from the background.
        result = recolorImage(image, plain(3), nullptr);
        QCOMPARE(result.image.pixel(3, 0), mixed);
    }

    // Near-background pixels enclosed by artwork stay protected from the edge pass with scope 0.
    void edgePassKeepsEnclosedBackground()
    {
        QImage image = ring();
        // This pixel is only 10 from the source colour and two columns from the selected pixel at
        // (1, 4), well within radius 5. Distance alone would therefore let the edge pass change
        // it; being enclosed by the ring is what protects it.
        image.setPixel(3, 4, qRgb(240, 234, 222));
        const Result result = recolorImage(image, plain(5), nullptr);
        QCOMPARE(result.image.pixel(3, 4), qRgb(240, 234, 222));
        QCOMPARE(result.image.pixel(4, 4), cream);
    }

    void resultKeepsResolutionAndColourSpace()
    {
        QImage image = filled(4, 3, cream, QImage::Format_RGB32);
        image.setDotsPerMeterX(11811);
        // The two resolutions differ so that swapped axes would be noticed.
        image.setDotsPerMeterY(5905);
        image.setColorSpace(QColorSpace(QColorSpace::SRgb));
        const QImage input = image.copy();
        const Result result = recolorImage(image, plain(2), nullptr);
        QCOMPARE(result.image.dotsPerMeterX(), 11811);
        QCOMPARE(result.image.dotsPerMeterY(), 5905);
        QCOMPARE(result.image.colorSpace(), QColorSpace(QColorSpace::SRgb));
        QCOMPARE(image, input);
    }

    void greyInputIsAccepted()
    {
        QImage grey(6, 4, QImage::Format_Grayscale8);
        // For an 8-bit image fill uses the lowest byte of the value, here 240.
        grey.fill(qRgb(240, 240, 240));
        Settings settings = plain();
        settings.sourceColor = QColor(240, 240, 240);
        const Result result = recolorImage(grey, settings, nullptr);
        QVERIFY(result.error.isEmpty());
        QCOMPARE(result.image, filled(6, 4, teal));
    }

    void refusals_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<Settings>("settings");
        QTest::addColumn<QString>("error");
        const QString empty = QStringLiteral("图片为空或超过换底色的 1600 万像素上限。");
        const QString depth = QStringLiteral("换底色需要 8 位 RGB/灰度工作图。");
        const QString invalid = QStringLiteral("换底色参数无效。");
        const QImage small = filled(2, 2, cream);
        QTest::newRow("null image") << QImage() << Settings() << empty;
        // One pixel above the limit. The 8-bit format keeps this image at about 16 MB instead of
        // 64.
        QTest::newRow("16,000,001 pixels") << filled(16'000'001, 1, cream, QImage::Format_Grayscale8) << Settings()
                                           << empty;
        QTest::newRow("64-bit") << filled(2, 2, cream, QImage::Format_RGBA64) << Settings() << depth;
        QTest::newRow("16-bit grey") << filled(2, 2, cream, QImage::Format_Grayscale16) << Settings() << depth;
        // Builds default settings with a single change, so a refusal can only come from the
        // changed field. The numeric values lie one step outside the accepted range; for example,
        // radii 0 and 5 are used successfully in other cases.
        const auto with = [](auto change) {
            Settings settings;
            change(settings);
            return settings;
        };
        QTest::newRow("invalid source") << small << with([](Settings& s) { s.sourceColor = QColor(); }) << invalid;
        QTest::newRow("invalid target") << small << with([](Settings& s) { s.targetColor = QColor(); }) << invalid;
        QTest::newRow("tolerance -1") << small << with([](Settings& s) { s.tolerance = -1; }) << invalid;
        QTest::newRow("tolerance 256") << small << with([](Settings& s) { s.tolerance = 256; }) << invalid;
        QTest::newRow("softness 256") << small << with([](Settings& s) { s.softness = 256; }) << invalid;
        QTest::newRow("scope 2") << small << with([](Settings& s) { s.scope = 2; }) << invalid;
        QTest::newRow("radius 6") << small << with([](Settings& s) { s.edgeRadius = 6; }) << invalid;
        QTest::newRow("radius -1") << small << with([](Settings& s) { s.edgeRadius = -1; }) << invalid;
    }

    void refusals()
    {
        QFETCH(QImage, image);
        QFETCH(Settings, settings);
        QFETCH(QString, error);
        const Result result = recolorImage(image, settings, nullptr);
        QCOMPARE(result.error, error);
        // A refusal is told apart from a cancellation by its text: error is set, cancelled stays
        // false, and both come with a null image.
        QVERIFY(result.image.isNull());
        QVERIFY(!result.cancelled);
    }

    void cancelledBeforeStart()
    {
        const std::atomic<bool> cancel { true };
        // The null image would be refused with an error, so an empty error shows that the flag is
        // looked at before the input is validated.
        const Result result = recolorImage(QImage(), Settings(), &cancel);
        QVERIFY(result.cancelled);
        QVERIFY(result.error.isEmpty());
        QVERIFY(result.image.isNull());
    }

    // A flag set while a 16-megapixel image is being processed ends the work without a partial result.
    void cancelledWhileRunning()
    {
        const QImage image = filled(4000, 4000, cream);
        std::atomic<bool> cancel { false };
        Result result;
        std::thread worker([&] { result = recolorImage(image, plain(5), &cancel); });
        // The pause lets the worker get into the 16,000,000 pixels, the largest size accepted. If
        // it starts late and meets the flag at once, the expected result is the same. The result
        // is read only after join, since the worker writes it without a lock.
        QThread::msleep(5);
        cancel = true;
        worker.join();
        QVERIFY(result.cancelled);
        QVERIFY(result.error.isEmpty());
        QVERIFY(result.image.isNull());
    }

    void defaultSourceColour_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("null") << QImage() << QColor(Qt::white);
        // Three samples each; equal counts go to the larger 15-bit key.
        QTest::newRow("black and white") << fromRow({ qRgb(0, 0, 0), qRgb(255, 255, 255) }) << QColor(Qt::white);
        QTest::newRow("border not opaque enough")
            << filled(5, 5, qRgba(10, 20, 30, 239)) << QColor(Qt::white);
        QImage framed = filled(40, 30, qRgb(10, 20, 30));
        for (int x = 0; x < 40; ++x) {
            // Blue alternates between 233 and 232 in the top row only. Both values share a bucket,
            // and the average of about 232.25 rounds down to 232.
            framed.setPixel(x, 0, qRgb(250, 244, x % 2 ? 232 : 233));
            framed.setPixel(x, 29, qRgb(250, 244, 232));
        }
        // 80 cream samples (one 15-bit bucket, averaged with rounding) beat 56 dark ones on the sides.
        QTest::newRow("most frequent bucket, averaged") << framed << QColor(250, 244, 232);
        // The two reds fall into one bucket with equal counts, and their mean 248.5 has to become
        // 249.
        QImage rounding = fromRow({ qRgb(248, 0, 0), qRgb(249, 0, 0) });
        QTest::newRow("average rounds half away from zero") << rounding << QColor(249, 0, 0);
        // Red on the even columns of the top and bottom rows: every pixel would make blue the winner, but with
        // width + height above 4,095 only every second column is sampled.
        QImage wide = filled(5000, 8, qRgb(30, 90, 200));
        for (int x = 0; x < 5000; x += 2) {
            wide.setPixel(x, 0, qRgb(200, 0, 0));
            wide.setPixel(x, 7, qRgb(200, 0, 0));
        }
        QTest::newRow("sampled with a step on large images") << wide << QColor(200, 0, 0);
    }

    void defaultSourceColour()
    {
        QFETCH(QImage, image);
        QFETCH(QColor, expected);
        QCOMPARE(defaultSourceColor(image), expected);
    }
};

ZORAVI_TEST_GUILESS_MAIN(RecolorEngineTest)
#include "tst_recolor_engine.moc"
