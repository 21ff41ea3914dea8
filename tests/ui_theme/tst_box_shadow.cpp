// Box shadows: parsing, margins, the blur passes at several device pixel ratios, the rendered layers (against a
// straightforward reference blur), the composite image, and the fatal stops.
#include "fatal_run.h"
#include "support/test_main.h"
#include "ui_theme/box_shadow.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTest>

#include <cmath>

using namespace zoravi::ui_theme::website;

namespace {

// The same three box blurs computed the slow way: every output sums its whole window with clamped indices.
std::vector<int> referenceBlur(std::vector<int> plane, int width, int height, const std::array<int, 3>& radii)
{
    // One box pass along rows or columns. Adding rho before dividing by 2 * rho + 1 rounds the
    // average to the nearest integer instead of down.
    const auto pass = [&](int rho, bool rows) {
        // Radius 0 means a window of one pixel, which would return the plane unchanged.
        if (rho <= 0)
            return;
        std::vector<int> out(plane.size());
        const int count = rows ? width : height;
        const int lines = rows ? height : width;
        for (int line = 0; line < lines; ++line) {
            for (int p = 0; p < count; ++p) {
                int sum = 0;
                for (int k = -rho; k <= rho; ++k) {
                    // Indices past an end repeat the edge pixel: with rho 3 at p = 0, index 0 is
                    // counted four times.
                    const int q = std::clamp(p + k, 0, count - 1);
                    sum += rows ? plane[std::size_t(line * width + q)] : plane[std::size_t(q * width + line)];
                }
                (rows ? out[std::size_t(line * width + p)] : out[std::size_t(p * width + line)]) = (sum + rho) / (2 * rho + 1);
            }
        }
        // Results are collected in a second buffer and copied back only here, so no window reads
        // values this pass has already blurred.
        plane = out;
    };
    for (int rho : radii) {
        // Each radius blurs rows, then columns. Every pass rounds to integers, so another order
        // could give slightly different values.
        pass(rho, true);
        pass(rho, false);
    }
    return plane;
}

}  // namespace

class BoxShadowTest : public QObject {
    Q_OBJECT

private slots:
    void parsing()
    {
        const QList<BoxShadow> window = parseBoxShadow(QStringLiteral("0px 5px 18px 0px rgba(0,0,0,0.30)"));
        QCOMPARE(window.size(), 1);
        QCOMPARE(window[0].x, 0.0);
        QCOMPARE(window[0].y, 5.0);
        QCOMPARE(window[0].blur, 18.0);
        QCOMPARE(window[0].spread, 0.0);
        QVERIFY(!window[0].inset);
        // QColor compares 16-bit channels, so an alpha first rounded to eight bits would not match
        // here.
        QCOMPARE(window[0].color, QColor::fromRgbF(0, 0, 0, 0.3f));
        // The outer margins expected in this test fit the larger offset plus 1.5 times the blur
        // plus the spread plus 2. Here that is 5 + 27 + 0 + 2 = 34.
        QCOMPARE(shadowMargin(window), 34);

        // The colour may stand before the lengths, and blur and spread are 0 when left out.
        const QList<BoxShadow> two = parseBoxShadow(QStringLiteral("rgba(1, 2, 3, .5) 2px 3px"));
        QCOMPARE(two[0].x, 2.0);
        QCOMPARE(two[0].y, 3.0);
        QCOMPARE(two[0].blur, 0.0);
        QCOMPARE(two[0].spread, 0.0);

        // A number without the unit is not a length.
        const QList<BoxShadow> unitless = parseBoxShadow(QStringLiteral("0 5px 18px #102030"));
        // The bare 0 is skipped, so the two remaining lengths move up: 5px becomes x, 18px becomes
        // y, and nothing is left for the blur.
        QCOMPARE(unitless[0].x, 5.0);
        QCOMPARE(unitless[0].y, 18.0);
        QCOMPARE(unitless[0].blur, 0.0);
        QCOMPARE(unitless[0].color, QColor(0x10, 0x20, 0x30));

        // Commas inside rgba() must not split the list; only the one between the two shadows does.
        const QList<BoxShadow> mixed =
            parseBoxShadow(QStringLiteral("inset 0px 1px 0px rgba(255,255,255,0.2), rgba(0,0,0,0.1) 0px 2px 6px"));
        QCOMPARE(mixed.size(), 2);
        QVERIFY(mixed[0].inset);
        QVERIFY(!mixed[1].inset);
        // The outer layer alone accounts for this margin: 2 + 9 + 2 = 13.
        QCOMPARE(shadowMargin(mixed), 13);

        // A negative offset counts by its size: 8 + 6 + 2 = 16.
        QCOMPARE(shadowMargin(parseBoxShadow(QStringLiteral("#000 -8px 0px 4px"))), 16);
        QVERIFY(parseBoxShadow(QStringLiteral("none")).isEmpty());
        QVERIFY(parseBoxShadow(QString()).isEmpty());
        QCOMPARE(shadowMargin({}), 0);
    }

    void blurPasses_data()
    {
        QTest::addColumn<double>("blur");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QList<int>>("radii");
        // The radii fit a Gaussian whose sigma is half the blur times the ratio. For 18 at 1,
        // sigma is 9 and the variance 81; boxes 17, 17 and 19 wide have variances 24 + 24 + 30 =
        // 78, close to it, and their radii are 8, 8 and 9.
        QTest::newRow("18 at 1") << 18.0 << 1.0 << QList<int> { 8, 8, 9 };
        QTest::newRow("18 at 1.5") << 18.0 << 1.5 << QList<int> { 13, 13, 13 };
        QTest::newRow("18 at 2") << 18.0 << 2.0 << QList<int> { 17, 17, 18 };
        QTest::newRow("1 at 1") << 1.0 << 1.0 << QList<int> { 0, 0, 0 };
        QTest::newRow("0") << 0.0 << 2.0 << QList<int> { 0, 0, 0 };
        QTest::newRow("6.784 at 1") << 6.784 << 1.0 << QList<int> { 3, 3, 3 };
    }
    void blurPasses()
    {
        QFETCH(double, blur);
        QFETCH(double, ratio);
        QFETCH(QList<int>, radii);
        const std::array<int, 3> passes = shadowBlurRadii(blur, ratio);
        QCOMPARE((QList<int> { passes[0], passes[1], passes[2] }), radii);
    }

    // The running-sum blur gives exactly what summing every window gives.
    void layerMatchesReferenceBlur_data()
    {
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QString>("shadow");
        // Colours in these rows are fully opaque, so the layer's alpha can be compared with the
        // blurred coverage without scaling.
        QTest::newRow("ratio 1") << 1.0 << "rgba(0,0,0,1) 3px 4px 10px 1px";
        QTest::newRow("ratio 1.5") << 1.5 << "rgba(0,0,0,1) 0px 2px 8px 0px";
        QTest::newRow("ratio 2") << 2.0 << "rgba(0,0,0,1) -2px 0px 6px 2px";
    }
    void layerMatchesReferenceBlur()
    {
        QFETCH(double, ratio);
        QFETCH(QString, shadow);
        const BoxShadow layer = parseBoxShadow(shadow).front();
        const QSize box(30, 20);
        const int margin = shadowMargin({ layer });
        const QImage image = renderShadowLayer(box, margin, ratio, 6, 0, layer);
        // The canvas is the box plus the margin on both sides, in device pixels; rounding up keeps
        // a partly covered last pixel.
        const int width = int(std::ceil((box.width() + 2 * margin) * ratio));
        const int height = int(std::ceil((box.height() + 2 * margin) * ratio));
        QCOMPARE(image.size(), QSize(width, height));
        QCOMPARE(image.devicePixelRatio(), ratio);

        // The same shape, blurred by the reference.
        QImage shape(width, height, QImage::Format_ARGB32_Premultiplied);
        shape.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the pixels of the shape are read.
            QPainter painter(&shape);
            painter.scale(ratio, ratio);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            // A pen would draw an outline and make the shape larger than its rectangle.
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::white);
            // Spread grows the shape on all four sides, so width and height gain twice its value,
            // and the corner radius of 6 grows with it.
            const double s = layer.spread;
            painter.drawRoundedRect(QRectF(margin + layer.x - s, margin + layer.y - s, box.width() + 2 * s,
                                           box.height() + 2 * s), 6 + s, 6 + s, Qt::AbsoluteSize);
        }
        std::vector<int> plane(std::size_t(width * height));
        // White on a transparent ground makes the alpha of each pixel its coverage, from 0 to 255,
        // which is the plane the blur works on.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                plane[std::size_t(y * width + x)] = qAlpha(shape.pixel(x, y));
        const std::vector<int> blurred = referenceBlur(plane, width, height, shadowBlurRadii(layer.blur, ratio));

        // Outside the box the layer's alpha is the blurred alpha; inside the box nothing is painted.
        const QRectF boxInDevice(margin * ratio, margin * ratio, box.width() * ratio, box.height() * ratio);
        int compared = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const QPointF centre(x + 0.5, y + 0.5);
                const int alpha = qAlpha(image.pixel(x, y));
                // A band around the box edge is left unchecked, since pixels there can be partly
                // cut. The inner limit is 2 logical pixels, the outer one 2 device pixels.
                if (boxInDevice.adjusted(ratio * 2, ratio * 2, -ratio * 2, -ratio * 2).contains(centre)) {
                    QCOMPARE(alpha, 0);
                } else if (!boxInDevice.adjusted(-2, -2, 2, 2).contains(centre)) {
                    QVERIFY2(std::abs(alpha - blurred[std::size_t(y * width + x)]) <= 1,
                             qPrintable(QStringLiteral("%1,%2: %3 vs %4").arg(x).arg(y).arg(alpha).arg(blurred[std::size_t(y * width + x)])));
                    ++compared;
                }
            }
        }
        // Guards against a test that passes because the loop skipped nearly every pixel.
        QVERIFY(compared > 100);
    }

    void shadowFollowsOffsetAndColour()
    {
        // With margin 30 the box covers 30 to 50 in the image, and the shadow, 10 lower, covers
        // rows 40 to 60. Row 55 is below the box but inside the shadow shape; row 25 is 15 above
        // its top.
        const QImage image = renderShadowLayer(QSize(20, 20), 30, 1, 0, 0,
                                               parseBoxShadow(QStringLiteral("rgba(255,0,0,0.5) 0px 10px 6px")).front());
        // Below the box (offset down) there is shadow, above it much less.
        const int below = qAlpha(image.pixel(40, 55));
        const int above = qAlpha(image.pixel(40, 25));
        QVERIFY(below > 40);
        QVERIFY(above < below / 4);
        // Stored channels are scaled by alpha, so they are divided by it again before red is
        // compared with 255.
        const QColor colour = QColor::fromRgba(qUnpremultiply(image.pixel(40, 55)));
        QCOMPARE(colour.red(), 255);
        QCOMPARE(colour.green(), 0);
        // Blurring cannot exceed the colour's own alpha: 0.5 * 255 rounds to 128.
        QVERIFY(below <= 128);
    }

    void insetLayerStaysInside()
    {
        const BoxShadow inset = parseBoxShadow(QStringLiteral("inset 0px 4px 4px rgba(0,0,0,1)")).front();
        // An inset layer needs no margin, so the image is exactly the box. Row 3, checked below,
        // lies just inside the border of 2.
        const QImage image = renderShadowLayer(QSize(40, 40), 0, 1, 8, 2, inset);
        QCOMPARE(image.size(), QSize(40, 40));
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);   // the border and the corner stay clear
        QVERIFY(qAlpha(image.pixel(20, 3)) > 100);  // shade under the top edge
        QVERIFY(qAlpha(image.pixel(20, 30)) < 20);  // little in the middle-bottom
    }

    void compositeImage()
    {
        const ShadowImage window = boxShadowImage(QSize(128, 128), QStringLiteral("0px 5px 18px 0px rgba(0,0,0,0.30)"),
                                                  32, 0, 1.5);
        // The offset is the negative margin in logical pixels, while the image size is in device
        // pixels: (128 + 2 * 34) * 1.5 = 294.
        QCOMPARE(window.offset, QPoint(-34, -34));
        QCOMPARE(window.image.devicePixelRatio(), 1.5);
        QCOMPARE(window.image.size(), QSize(294, 294));
        QCOMPARE(window.image.format(), QImage::Format_ARGB32_Premultiplied);

        // Two layers: the first listed ends on top.
        const ShadowImage two = boxShadowImage(QSize(10, 10), QStringLiteral("rgba(255,0,0,1) 0px 0px 0px 4px, rgba(0,0,255,1) 0px 0px 0px 8px"),
                                               0, 0, 1);
        QCOMPARE(two.offset, QPoint(-10, -10));
        // The box starts at 10 in the image. Red, with spread 4, covers 6 to 24, and blue, with
        // spread 8, covers 2 to 28. At x = 7 both are present and red must win; at x = 3 there is
        // only blue.
        QCOMPARE(QColor::fromRgba(two.image.pixel(7, 15)), QColor(255, 0, 0));
        QCOMPARE(QColor::fromRgba(two.image.pixel(3, 15)), QColor(0, 0, 255));

        // Inset layers are left out of this image, so a list with nothing else gives a null image
        // and a zero offset, just as "none" gives a null image.
        const ShadowImage insetOnly = boxShadowImage(QSize(10, 10), QStringLiteral("inset 0px 1px 0px #ffffff"), 4, 1, 1);
        QVERIFY(insetOnly.image.isNull());
        QCOMPARE(insetOnly.offset, QPoint(0, 0));
        QVERIFY(boxShadowImage(QSize(10, 10), QStringLiteral("none"), 4, 1, 1).image.isNull());
    }

    void fatalStops_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("no colour") << "2px 3px" << QByteArray("Unsupported website box shadow");
        // Named colours are not recognised, so this text stops with the same message as one that
        // has no colour at all.
        QTest::newRow("named colour") << "black 2px 3px" << QByteArray("Unsupported website box shadow");
        QTest::newRow("one length") << "#000000 2px" << QByteArray("Invalid website box shadow geometry");
        // This one is recognised as an rgb colour and fails later, on its missing third component,
        // hence the different message.
        QTest::newRow("bad rgb") << "rgb(1,2) 2px 3px" << QByteArray("Invalid website rgb color");
    }
    void fatalStops()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, message);
        // The stop ends the process it happens in, so each text is parsed in the helper and judged
        // by its error output.
        const zoravi::test::FatalRun run = zoravi::test::runFatalHelper({ "shadow", text });
        QVERIFY(!run.survived);
        QVERIFY2(run.errorOutput.contains(message), run.errorOutput.constData());
    }
};

ZORAVI_TEST_MAIN(BoxShadowTest)
#include "tst_box_shadow.moc"
