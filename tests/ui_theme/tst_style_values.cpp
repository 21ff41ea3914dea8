// The CSS value subset: colours, stops, linear and radial gradients as brushes and style-sheet text, layer lists,
// radii, and the fatal stops for values outside the subset.
#include "fatal_run.h"
#include "support/test_main.h"
#include "ui_theme/style_values.h"

#include <QApplication>
#include <QWidget>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QTest>

#include <cmath>

using namespace zoravi::ui_theme::website;

class StyleValuesTest : public QObject {
    Q_OBJECT

private slots:
    // The expected names have the form #AARRGGBB, with the alpha first, also for opaque colours.
    void colorNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::newRow("rgb") << "rgb(0, 122, 255)" << "#ff007aff";
        QTest::newRow("transparent") << "transparent" << "#00000000";
        QTest::newRow("upper-case hex") << "#FFC107" << "#ffffc107";
        QTest::newRow("blanks around hex") << " #ffffff " << "#ffffffff";
        // 0.3 * 255 = 76.5 rounds up to 77, which is 4d. In the same way 0.1 gives 25.5, then 26,
        // which is 1a; cutting off the fraction would give 4c and 19.
        QTest::newRow("rgba without leading zero") << "rgba(139, 92, 246, .3)" << "#4d8b5cf6";
        QTest::newRow("rgba with leading zero") << "rgba(255, 255, 255, 0.1)" << "#1affffff";
        QTest::newRow("svg name") << "red" << "#ffff0000";
        // A component that isn't a number counts as 0 and is not fatal. A wrong number of
        // components is, as the first rows of fatalStops show.
        QTest::newRow("malformed component reads 0") << "rgb(x, 10, 20)" << "#ff000a14";
        // 210.9 ends up as 211, or d3. Truncating it to an integer on the way in would give 210,
        // or d2.
        QTest::newRow("fraction enters unrounded") << "rgb(210.9, 0, 0)" << "#ffd30000";
    }
    void colorNames()
    {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QCOMPARE(colorName(text), name);
    }

    void splitting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("parts");
        // Commas inside parentheses don't split, and the blanks around each part are trimmed.
        QTest::newRow("nested") << "a(1, 2), b , c(3)" << QStringList { "a(1, 2)", "b", "c(3)" };
        // Empty text gives a list with one empty part, not an empty list, so a caller may look at
        // the first part without checking the size. A trailing comma likewise adds an empty part.
        QTest::newRow("empty") << "" << QStringList { "" };
        QTest::newRow("trailing comma") << "a," << QStringList { "a", "" };
        // After the stray parenthesis the rest no longer counts as top level, so the later commas
        // don't split and the text stays in one piece.
        QTest::newRow("unmatched close") << "a), b, c" << QStringList { "a), b, c" };
    }
    void splitting()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, parts);
        QCOMPARE(splitTopLevel(text), parts);
    }

    void stopPositions_data()
    {
        QTest::addColumn<QString>("stops");
        QTest::addColumn<QList<double>>("positions");
        QTest::newRow("none given") << "red, green, blue" << QList<double> { 0, 0.5, 1 };
        // Green has no position and lands midway between its neighbours: (0.2 + 0.8) / 2 = 0.5.
        // White is the last stop without a position and gets 1.
        QTest::newRow("gap in the middle") << "red 20%, green, blue 80%, white" << QList<double> { 0.2, 0.5, 0.8, 1 };
        // A stop may not lie before the one ahead of it, so 30% is raised to 60% and the two form
        // a hard edge.
        QTest::newRow("falling raised") << "red 60%, blue 30%" << QList<double> { 0.6, 0.6 };
        QTest::newRow("run to a lower stop") << "red 50%, green, blue, white 20%" << QList<double> { 0.5, 0.5, 0.5, 0.5 };
        // The gap from 0 to 0.9 is divided into three equal steps of 0.3, so missing positions are
        // spread evenly and not simply set to the middle.
        QTest::newRow("two missing") << "red, green, blue, white 90%" << QList<double> { 0, 0.3, 0.6, 0.9 };
    }
    void stopPositions()
    {
        QFETCH(QString, stops);
        QFETCH(QList<double>, positions);
        // gradientStops expects the whole argument list with the direction in front, so a dummy
        // angle is added. The check on the first colour further down confirms that the direction
        // isn't taken for a stop.
        const QGradientStops result = gradientStops(splitTopLevel(QStringLiteral("90deg, ") + stops));
        QCOMPARE(result.size(), positions.size());
        // qFuzzyCompare works relative to the size of the values and is useless next to 0, where
        // several rows have their first stop. Adding 1 to both sides avoids that.
        for (qsizetype i = 0; i < result.size(); ++i)
            QVERIFY2(qFuzzyCompare(1 + result.at(i).first, 1 + positions.at(i)), qPrintable(QString::number(i)));
        QCOMPARE(result.front().second, QColor(Qt::red));
    }

    void styleSheetText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QString>("expected");
        const QString diagonal = QStringLiteral("linear-gradient(135deg, #ff0000, #0000ff)");
        const QString stops = QStringLiteral(",stop:0 #ffff0000,stop:1 #ff0000ff)");
        QTest::newRow("square") << diagonal << QSizeF(100, 100) << "qlineargradient(x1:0,y1:0,x2:1,y2:1" + stops;
        // Qt style sheets give the line in fractions of the box, which skews it when the box isn't
        // square. In pixels the CSS gradient runs as (x + y) / 300, which is (2u + v) / 3 in
        // fractions u and v. The line must follow the direction (2, 1) through the centre, and
        // moving by 0.3 of it changes the value by 0.5. That gives (0.5 - 0.6, 0.5 - 0.3) = (-0.1,
        // 0.2) as the start and (1.1, 0.8) as the end.
        QTest::newRow("wide") << diagonal << QSizeF(200, 100) << "qlineargradient(x1:-0.1,y1:0.2,x2:1.1,y2:0.8" + stops;
        // CSS measures angles from the top, clockwise, so 0deg starts at the bottom edge, where y
        // is 1.
        QTest::newRow("upwards") << "linear-gradient(0deg, #ff0000, #0000ff)" << QSizeF(200, 100)
                                 << "qlineargradient(x1:0.5,y1:1,x2:0.5,y2:0" + stops;
        QTest::newRow("to the right") << "linear-gradient(90deg, #ff0000, #0000ff)" << QSizeF(200, 100)
                                      << "qlineargradient(x1:0,y1:0.5,x2:1,y2:0.5" + stops;
        QTest::newRow("plain colour") << "rgb(0, 122, 255)" << QSizeF(10, 10) << "#ff007aff";
    }
    void styleSheetText()
    {
        QFETCH(QString, text);
        QFETCH(QSizeF, size);
        QFETCH(QString, expected);
        QCOMPARE(styleSheetBrush(text, size), expected);
    }

    // Qt's style sheet draws the converted text over the box like the CSS gradient would.
    void styleSheetTextMatchesBrush_data()
    {
        QTest::addColumn<QString>("css");
        QTest::addColumn<QSize>("box");
        QTest::newRow("wide diagonal") << "linear-gradient(135deg, #ff0000, #00ff00 30%, #0000ff)" << QSize(200, 80);
        QTest::newRow("tall shallow") << "linear-gradient(20deg, #ff0000, #0000ff)" << QSize(60, 180);
        QTest::newRow("theme page") << "linear-gradient(125deg, #edf4fb 0%, #f5f1f7 48%, #e9f1fb 100%)"
                                    << QSize(300, 120);
    }
    void styleSheetTextMatchesBrush()
    {
        QFETCH(QString, css);
        QFETCH(QSize, box);
        QImage expected(box, QImage::Format_ARGB32);
        // The temporary painter is destroyed at the end of this statement, so painting is finished
        // before the pixels are read.
        QPainter(&expected).fillRect(expected.rect(), brush(css, box));
        QWidget widget;
        widget.setAttribute(Qt::WA_StyledBackground);
        // Without a border the background box covers the whole widget, which keeps its pixels
        // aligned with those of the reference image.
        widget.setStyleSheet(QStringLiteral("QWidget{border:0;background:%1;}").arg(styleSheetBrush(css, box)));
        widget.resize(box);
        const QImage drawn = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // Samples a coarse grid instead of all pixels; a 200 by 80 box gives 9 * 5 = 45 points.
        // Each channel may differ by 3, because the two drawings round colours and positions along
        // different routes.
        for (int y = 2; y < box.height(); y += 17) {
            for (int x = 2; x < box.width(); x += 23) {
                const QColor a = expected.pixelColor(x, y);
                const QColor b = drawn.pixelColor(x, y);
                QVERIFY2(std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3
                             && std::abs(a.blue() - b.blue()) <= 3,
                         qPrintable(QStringLiteral("%1,%2: %3 vs %4").arg(x).arg(y).arg(a.name(), b.name())));
            }
        }
    }

    void linearGeometry()
    {
        // 90 degrees points right; 180 points down (y grows downwards).
        const QLinearGradient right = linearGradient(QStringLiteral("linear-gradient(90deg, red, blue)"), QSizeF(200, 100));
        QCOMPARE(right.start(), QPointF(0, 50));
        QCOMPARE(right.finalStop(), QPointF(200, 50));
        const QLinearGradient down = linearGradient(QStringLiteral("linear-gradient(180deg, red, blue)"), QSizeF(200, 100));
        // The sine and cosine of 180 degrees are not exact in floating point, so a tiny remainder
        // is allowed where the horizontal case above compares directly.
        QVERIFY(std::abs(down.start().y() - 0) < 1e-9 && std::abs(down.finalStop().y() - 100) < 1e-9);
    }

    // The representative colour of a gradient is the one at its half-way point. The expected names
    // include the alpha, so a translucent plain colour has to keep it.
    void representative_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        // Half way from 0 to 255 is 127.5, which rounds to 128, or 80.
        QTest::newRow("mid grey") << "linear-gradient(90deg, #000000, #ffffff)" << "#ff808080";
        // The last stop lies at 0.4, and its colour continues to the end, so 0.5 is blue. A first
        // stop beyond the middle works the other way round and gives its own colour.
        QTest::newRow("no stop reaches half") << "linear-gradient(90deg, red 0%, blue 40%)" << "#ff0000ff";
        QTest::newRow("stop exactly at half")
            << "linear-gradient(135deg, #0f1419 0%, #1a1a2e 20%, #16213e 50%, #0f3460 100%)" << "#ff16213e";
        QTest::newRow("first stop past half") << "linear-gradient(4deg, rgb(128, 255, 7) 59%, black)" << "#ff80ff07";
        // With two stops at exactly 0.5 the later one decides.
        QTest::newRow("hard stop at half") << "linear-gradient(90deg, red 50%, blue 50%)" << "#ff0000ff";
        QTest::newRow("plain") << "rgba(255, 255, 255, .1)" << "#1affffff";
    }
    void representative()
    {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QCOMPARE(representativeColor(text).name(QColor::HexArgb), name);
    }

    void radialBrush()
    {
        const QBrush placed = brush(QStringLiteral("radial-gradient(circle at 20% 30%, red 0%, transparent 50%)"),
                                    QSizeF(200, 100));
        QCOMPARE(placed.style(), Qt::RadialGradientPattern);
        const auto* gradient = static_cast<const QRadialGradient*>(placed.gradient());
        QCOMPARE(gradient->center(), QPointF(40, 30));
        QCOMPARE(gradient->focalPoint(), QPointF(40, 30));
        // The radius reaches the farthest corner, as in CSS. From the centre (40, 30) in a 200 by
        // 100 box that is (200, 100), which is 160 across and 70 down, or about 174.6.
        QVERIFY(qFuzzyCompare(gradient->radius(), std::sqrt(160.0 * 160.0 + 70.0 * 70.0)));
        QCOMPARE(gradient->stops().size(), 2);
        // The stop stays at 0.5 of that radius; it is not stretched to 1, and no further stop is
        // added.
        QCOMPARE(gradient->stops().at(1).first, 0.5);

        const QBrush centred = brush(QStringLiteral("radial-gradient(circle, red, blue)"), QSizeF(200, 100));
        QCOMPARE(static_cast<const QRadialGradient*>(centred.gradient())->center(), QPointF(100, 50));

        const QBrush solid = brush(QStringLiteral("#102030"), QSizeF(1, 1));
        QCOMPARE(solid.style(), Qt::SolidPattern);
        QCOMPARE(solid.color(), QColor(0x10, 0x20, 0x30));
        QCOMPARE(brush(QStringLiteral("linear-gradient(90deg, red, blue)"), QSizeF(4, 4)).style(),
                 Qt::LinearGradientPattern);
    }

    void layerOrder()
    {
        // The radial layer is listed first, so it is painted last and ends on top of the linear one.
        QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        // Positions count from the given rectangle, so 50% is pixel (50, 50). The radius to the
        // corner is 40 * sqrt(2), about 56.6, which makes the red disc about 11 pixels wide from
        // its centre. Pixel (15, 15) lies outside the disc and shows the blue layer, and (5, 5)
        // lies outside the rectangle and stays transparent.
        paintLayers(&painter, QRectF(10, 10, 80, 80),
                    QStringLiteral("radial-gradient(circle at 50% 50%, #ff0000 0%, #ff0000 20%, transparent 21%), "
                                   "linear-gradient(90deg, #0000ff, #0000ff)"));
        // Both "none" and an empty list paint nothing. They get the full image, so anything they
        // did paint would show at pixel (5, 5).
        paintLayers(&painter, QRectF(0, 0, 100, 100), QStringLiteral("none"));
        paintLayers(&painter, QRectF(0, 0, 100, 100), QString());
        painter.end();
        QCOMPARE(image.pixelColor(50, 50), QColor(255, 0, 0));
        QCOMPARE(image.pixelColor(15, 15), QColor(0, 0, 255));
        QCOMPARE(image.pixelColor(5, 5).alpha(), 0);
    }

    void radii_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<double>("radius");
        QTest::newRow("pixels") << "QPushButton{border-radius: 10px;}" << 10.0;
        // Only px values are understood; another unit gives the fallback of 12 that radii passes
        // in, the same as a sheet without a radius.
        QTest::newRow("other unit") << "border-radius:2em" << 12.0;
        QTest::newRow("first wins") << "a{border-radius:3.5px} b{border-radius:9px}" << 3.5;
        QTest::newRow("none") << "color: red" << 12.0;
    }
    void radii()
    {
        QFETCH(QString, sheet);
        QFETCH(double, radius);
        QCOMPARE(borderRadius(sheet, 12), radius);
    }

    // The first argument selects which parser the helper runs, and the second is the CSS text
    // handed to it.
    void fatalStops_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("rgb with two parts") << QStringList { "color", "rgb(1, 2)" } << QByteArray("Invalid website rgb color");
        QTest::newRow("rgba with five parts") << QStringList { "color", "rgba(1, 2, 3, 4, 5)" }
                                              << QByteArray("Invalid website rgb color");
        // The line break belongs to the expected message, so nothing may follow the quoted value.
        // In the next row it is what shows that the quoted value is empty.
        QTest::newRow("none") << QStringList { "color", "none" } << QByteArray("Unsupported website color: none\n");
        QTest::newRow("empty") << QStringList { "color", "" } << QByteArray("Unsupported website color: \n");
        QTest::newRow("direction keyword") << QStringList { "gradient", "linear-gradient(to right, red, blue)" }
                                           << QByteArray("Unsupported website gradient");
        QTest::newRow("single stop") << QStringList { "gradient", "linear-gradient(90deg, red)" }
                                     << QByteArray("Unsupported website gradient");
        QTest::newRow("ellipse") << QStringList { "brush", "radial-gradient(ellipse at 20% 20%, red, blue)" }
                                 << QByteArray("Unsupported website radial gradient");
        QTest::newRow("radial without stops") << QStringList { "brush", "radial-gradient(circle)" }
                                              << QByteArray("Unsupported website radial gradient");
        // The gradient itself is well formed, so the message has to come from the colour parser
        // and name the bad stop.
        QTest::newRow("bad stop colour") << QStringList { "brush", "linear-gradient(90deg, red, nocolour)" }
                                         << QByteArray("Unsupported website color: nocolour");
    }
    void fatalStops()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        const zoravi::test::FatalRun run = zoravi::test::runFatalHelper(arguments);
        QVERIFY(!run.survived);
        QVERIFY2(run.errorOutput.contains(message), run.errorOutput.constData());
    }

    // The counterpart to the rows above: a supported value lets the helper finish, so a helper
    // that failed on everything would be noticed.
    void acceptedValuesSurvive()
    {
        const zoravi::test::FatalRun run =
            zoravi::test::runFatalHelper({ "brush", "radial-gradient(circle at 20% 20%, red 0%, blue 50%)" });
        QVERIFY2(run.survived, run.errorOutput.constData());
    }
};

ZORAVI_TEST_MAIN(StyleValuesTest)
#include "tst_style_values.moc"
