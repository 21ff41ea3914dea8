// Smooth gradient surfaces, border rings and the effect that shadows and fades buttons.
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/widget_pixels.h"
#include "ui_theme/controller.h"
#include "ui_theme/role_binding.h"
#include "ui_theme/style_values.h"
#include "ui_theme/surface_effect.h"
#include "ui_theme/surface_overlays.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QGraphicsEffect>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

using namespace zoravi::test;
using namespace zoravi::ui_theme;
using namespace zoravi::ui_theme::website;

namespace {

// Checks the painted parts of the theme against real pixels: two functions that return images,
// overlay widgets stacked above or below a widget's children, and a graphics effect for shadow and
// opacity. The image tests read the returned QImage directly, while the overlay tests find the
// child by object name and render it on its own. Overlays answer changes in their parent, so
// several checks poll with QTRY_COMPARE until events have been handled. The theme is shared by the
// slots, and the one that switches it puts Cyber back at its end.
QWidget* overlay(QWidget* parent, const char* name)
{
    // Only direct children count, so an overlay of the same name inside a nested widget is not
    // found by mistake; the result is null when there is none.
    return parent->findChild<QWidget*>(QLatin1String(name), Qt::FindDirectChildrenOnly);
}

}  // namespace

class SurfaceOverlaysTest : public QObject {
    Q_OBJECT

private:
    zoravi::test::ThemeSettingsScope m_theme{ Cyber };

private slots:

    void ditheredGradient()
    {
        const QString fade = QStringLiteral("linear-gradient(90deg, rgba(200, 100, 50, 1), rgba(200, 100, 50, 0))");
        const QImage image = renderSmoothGradient(fade, QSize(64, 4), 1);
        QCOMPARE(image.size(), QSize(64, 4));
        for (int x = 0; x < 64; ++x) {
            const QRgb pixel = image.pixel(x, 1);
            // The gradient is sampled at pixel centres: for x = 0, t is 0.5 / 64 = 0.0078, so
            // alpha is 253 and not 255. Alpha must match exactly, so the noise may touch the
            // colour channels only.
            const double t = (x + 0.5) / 64.0;
            const int alpha = int(std::lround((1 - t) * 255));
            QCOMPARE(qAlpha(pixel), alpha);
            if (alpha == 0) {
                QCOMPARE(pixel, QRgb(0));
                continue;
            }
            // The colour divided by its alpha, plus at most one step of noise (premultiplying rounds too).
            const QColor colour = QColor::fromRgba(qUnpremultiply(pixel));
            // One step of a premultiplied channel is worth 255 / alpha after the division, about
            // 13 at alpha 20, so faint pixels are too coarse for a tolerance of 3.
            if (alpha > 64)
                QVERIFY2(std::abs(colour.red() - 200) <= 3 && std::abs(colour.green() - 100) <= 3,
                         qPrintable(QString::number(x)));
        }
        QCOMPARE(renderSmoothGradient(fade, QSize(64, 4), 1), image);  // the noise repeats identically

        // Neighbours of the same gradient value differ by the noise only.
        const QImage flat = renderSmoothGradient(QStringLiteral("linear-gradient(180deg, #7f7f7f, #808080)"), QSize(40, 1), 1);
        bool differ = false;
        for (int x = 1; x < 40; ++x) {
            QVERIFY(std::abs(qRed(flat.pixel(x, 0)) - qRed(flat.pixel(x - 1, 0))) <= 1);
            differ = differ || flat.pixel(x, 0) != flat.pixel(x - 1, 0);
        }
        QVERIFY(differ);

        // The size is in logical pixels: 10 x 10 at scale 2 gives 20 x 20 device pixels, and the
        // ratio set on the image makes it draw at 10 x 10 again.
        const QImage doubled = renderSmoothGradient(fade, QSize(10, 10), 2);
        QCOMPARE(doubled.size(), QSize(20, 20));
        QCOMPARE(doubled.devicePixelRatio(), 2.0);
        // An empty size, a value that is no gradient and a scale of zero each give a null image,
        // which callers can test for.
        QVERIFY(renderSmoothGradient(fade, QSize(0, 10), 1).isNull());
        QVERIFY(renderSmoothGradient(QStringLiteral("#ffffff"), QSize(10, 10), 1).isNull());
        QVERIFY(renderSmoothGradient(fade, QSize(10, 10), 0).isNull());
    }

    void borderRing()
    {
        const QImage ring = renderBorderRing(QSize(40, 20), 1, QColor(255, 0, 0), 2, 6);
        QCOMPARE(ring.size(), QSize(40, 20));
        QCOMPARE(QColor::fromRgba(ring.pixel(20, 0)), QColor(255, 0, 0));
        QCOMPARE(QColor::fromRgba(ring.pixel(0, 10)), QColor(255, 0, 0));
        QCOMPARE(qAlpha(ring.pixel(20, 10)), 0);
        QCOMPARE(qAlpha(ring.pixel(0, 0)), 0);  // outside the rounded corner
        // A transparent colour still yields a real image with nothing visible in it; of the inputs
        // tried here, only the empty size gives null.
        const QImage invisible = renderBorderRing(QSize(40, 20), 1, Qt::transparent, 2, 6);
        QVERIFY(!invisible.isNull());
        QCOMPARE(qAlpha(invisible.pixel(20, 0)), 0);
        QCOMPARE(renderBorderRing(QSize(40, 20), 1.5, Qt::red, 2, 6).size(), QSize(60, 30));
        QVERIFY(renderBorderRing(QSize(0, 20), 1, Qt::red, 2, 6).isNull());
    }

    void panelBorders()
    {
        QWidget narrow;
        // Two borders of 2 px need 4 px of width, and this widget has 3. The radius of 22 is
        // larger than the widget is wide as well.
        narrow.resize(3, 40);
        applyPanelBorder(&narrow, QColor(0, 0, 255), 2, 22);
        narrow.show();
        QWidget* border = overlay(&narrow, "websitePanelBorder");
        QVERIFY(border);
        // The overlay covers the whole panel, so without this attribute it would take the clicks
        // meant for the widgets beneath it.
        QVERIFY(border->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(border->geometry(), narrow.rect());
        const QImage filled = renderedWidget(border);
        QCOMPARE(qAlpha(filled.pixel(1, 20)), 255);  // no inner rectangle fits: all of it is filled

        QWidget panel;
        panel.resize(100, 80);
        applyPanelBorder(&panel, QColor(0, 0, 255), 2, 22);
        panel.show();
        // A new child is appended to the parent's list and so stacks above the border. The last
        // entry is the topmost sibling, so the border has to move back to the end after the child
        // arrives.
        auto* child = new QLabel(&panel);
        child->show();
        QTRY_COMPARE(panel.children().last(), static_cast<QObject*>(overlay(&panel, "websitePanelBorder")));
        const QImage ring = renderedWidget(overlay(&panel, "websitePanelBorder"));
        QCOMPARE(qAlpha(ring.pixel(50, 40)), 0);
        QCOMPARE(qAlpha(ring.pixel(50, 0)), 255);
        // The overlay is no part of a layout here, so it must follow its parent's size by itself.
        panel.resize(160, 90);
        QTRY_COMPARE(overlay(&panel, "websitePanelBorder")->size(), QSize(160, 90));
    }

    void buttonBorderStaysOnTop()
    {
        QPushButton button;
        button.resize(100, 30);
        applyButtonBorder(&button, QColor(0, 255, 0), 2, 12);
        button.show();
        auto* child = new QLabel(&button);
        child->show();
        QTRY_COMPARE(button.children().last(), static_cast<QObject*>(overlay(&button, "websiteButtonBorder")));
        // Applying the border again must reuse the existing overlay; a second one would pile up
        // with each restyling.
        applyButtonBorder(&button, QColor(0, 255, 0), 2, 12);
        QCOMPARE(button.findChildren<QWidget*>(QStringLiteral("websiteButtonBorder")).size(), 1);
    }

    void smoothSurfaceFollowsTheDisplayRole()
    {
        QWidget card;
        card.resize(30, 400);
        installSmoothSurface(&card);
        installSmoothSurface(&card);
        QCOMPARE(card.findChildren<QWidget*>(QStringLiteral("websiteSmoothBackground")).size(), 1);
        card.show();
        QWidget* surface = overlay(&card, "websiteSmoothBackground");
        QVERIFY(surface->isVisible());  // cyber's display is a gradient
        // First in the child list means lowest in the stack, so the card's other children paint
        // over the background.
        QCOMPARE(card.children().first(), static_cast<QObject*>(surface));
        const QImage image = renderedWidget(surface);
        QCOMPARE(qAlpha(image.pixel(0, 200)), 0);    // the outer one-pixel ring stays unpainted
        QCOMPARE(qAlpha(image.pixel(15, 200)), 255);
        // The centre of this pixel is (2.5, 2.5), about 17.7 px from the arc's centre at (15, 15),
        // which is outside the radius.
        QCOMPARE(qAlpha(image.pixel(2, 2)), 0);      // corner radius 15 for a 30 px wide card
        // The surface is hidden and shown again rather than replaced: the same pointer is used
        // after both switches.
        controller()->setTheme(Dark);                // a plain colour: the surface hides
        QVERIFY(!surface->isVisible());
        controller()->setTheme(Cyber);
        QVERIFY(surface->isVisible());
    }

    void effectInsideAMainWindow()
    {
        QMainWindow window;
        auto* button = new QPushButton(&window);
        button->resize(100, 30);
        const QString outer = QStringLiteral("rgba(0, 0, 0, 0.5) 0px 4px 10px 0px");
        applySurfaceEffect(button, outer, 12, 2, 1);
        // A plain outer shadow at full opacity installs no effect inside a main window. Its values
        // are left on the button as dynamic properties instead.
        QVERIFY(!button->graphicsEffect());
        QCOMPARE(button->property("websiteOuterShadow").toString(), outer);
        QCOMPARE(button->property("websiteShadowRadius").toDouble(), 12.0);
        QCOMPARE(button->property("websiteShadowBorder").toDouble(), 2.0);
        QCOMPARE(button->property("websiteShadowOpacity").toDouble(), 1.0);
        applySurfaceEffect(button, outer, 12, 2, 0.6);
        QVERIFY(button->graphicsEffect());
        // The effect's rectangle equals the button's, so it reserves no room for the outer shadow
        // here, unlike the case outside a main window below.
        QCOMPARE(button->graphicsEffect()->boundingRectFor(QRectF(0, 0, 100, 30)), QRectF(0, 0, 100, 30));
        applySurfaceEffect(button, outer + QStringLiteral(", inset 0px 1px 0px rgba(255, 255, 255, 0.4)"), 12, 2, 1);
        QVERIFY(button->graphicsEffect());  // the inset layer stays with the effect
        // Removing the last shadow at full opacity must also take away the effect left by the
        // previous call.
        applySurfaceEffect(button, QStringLiteral("none"), 12, 2, 1);
        QVERIFY(!button->graphicsEffect());
    }

    void effectOutsideAMainWindowPaintsBelow()
    {
        QWidget host;
        host.resize(200, 120);
        // Both widgets fill themselves with known colours, so that a changed pixel in the grab can
        // only come from the shadow.
        host.setAutoFillBackground(true);
        QPalette palette = host.palette();
        palette.setColor(QPalette::Window, Qt::white);
        host.setPalette(palette);
        auto* button = new QWidget(&host);
        button->setGeometry(50, 30, 100, 40);
        button->setAutoFillBackground(true);
        QPalette buttonPalette = button->palette();
        buttonPalette.setColor(QPalette::Window, QColor(0, 0, 255));
        button->setPalette(buttonPalette);
        applySurfaceEffect(button, QStringLiteral("rgba(0, 0, 0, 1) 0px 8px 6px 0px"), 8, 0, 1);
        QVERIFY(button->graphicsEffect());
        // The rectangle grows by 19 on each side, 100 + 2 * 19 = 138 and 40 + 2 * 19 = 78,
        // although the shadow is shifted only downwards.
        QCOMPARE(button->graphicsEffect()->boundingRectFor(QRectF(0, 0, 100, 40)), QRectF(-19, -19, 138, 78));
        host.show();
        const QImage image = host.grab().toImage();
        QCOMPARE(image.pixelColor(100, 50), QColor(0, 0, 255));  // the button's own pixels are untouched
        // The button covers y 30 to 69. Moved down by 8 the shadow spans 38 to 77 before blurring,
        // so row 76 is dark, while row 10 lies just above the effect's rectangle, which starts at
        // 30 - 19 = 11.
        QVERIFY(image.pixelColor(100, 76).red() < 200);          // shadow below it
        QCOMPARE(image.pixelColor(100, 10), QColor(Qt::white));  // nothing far above it
    }
};

ZORAVI_TEST_MAIN(SurfaceOverlaysTest)
#include "tst_surface_overlays.moc"
