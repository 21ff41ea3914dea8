// The title bar: its parts, the painted glyphs in the theme's colours, the maximise state, the elided title and
// the requests it sends to the window.
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "app/title_bar.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace zoravi;

namespace {

// Checks the title bar at two levels: single glyphs painted large and sampled pixel by pixel, and
// whole bars, each installed into a window of its own. Installed parts are looked up by object
// name, so renaming one in the bar breaks these tests. The theme controller is shared by the
// tests, which is why the one that switches to Light sets Dark again at its end.
QImage glyphImage(int kind, qreal ratio, const QColor& fill = Qt::transparent)
{
    return titleBarGlyph(kind, ratio, fill).toImage();
}

// Counts pixels with alpha above 60 of 255, so faint antialiased edges are left out.
int inked(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 60;
    return count;
}

}  // namespace

class TitleBarTest : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so it spans all the slots and not a single test.
    zoravi::test::ThemeSettingsScope m_theme{ ui_theme::Dark };

private slots:

    void glyphs()
    {
        // A pixmap's size is in device pixels: 12 logical pixels at ratio 1.5 make 18.
        QCOMPARE(titleBarGlyph(0, 1.5, Qt::black).size(), QSize(18, 18));
        QCOMPARE(titleBarGlyph(0, 1.5, Qt::black).devicePixelRatio(), 1.5);
        QCOMPARE(titleBarGlyph(3, 1, Qt::black).size(), QSize(12, 12));
        const QColor text = QColor::fromString(ui_theme::colors().text);
        // Minimise is one low line, maximise one square outline, close a cross.
        const QImage minimize = glyphImage(0, 4);
        // At ratio 4 the glyph is 48 pixels wide, so (24, 35) is logical (6, 8.75), on the low
        // line, and (24, 12) is well above it.
        QVERIFY(qAlpha(minimize.pixel(24, 35)) > 100 && qAlpha(minimize.pixel(24, 12)) == 0);
        const QImage maximize = glyphImage(1, 4);
        QVERIFY(qAlpha(maximize.pixel(10, 24)) > 100 && qAlpha(maximize.pixel(24, 24)) == 0);
        // The pixel holds channels scaled by its alpha, so they are divided back before comparing;
        // 2 steps of tolerance absorb the rounding.
        const QColor stroke = QColor::fromRgba(qUnpremultiply(maximize.pixel(10, 24)));
        QVERIFY(std::abs(stroke.red() - text.red()) <= 2 && std::abs(stroke.green() - text.green()) <= 2);
        const QImage close = glyphImage(3, 4);
        QVERIFY(qAlpha(close.pixel(24, 24)) > 100 && qAlpha(close.pixel(24, 10)) == 0);
        // A kind with no glyph of its own, here 9, is painted as minimise.
        QCOMPARE(glyphImage(9, 4), minimize);
        // Restore: the front rectangle is filled and hides the back one where they overlap.
        const QImage restore = glyphImage(2, 4, QColor(0, 200, 0));
        // An exact match also requires full opacity, so nothing of the back rectangle shines
        // through.
        QCOMPARE(QColor::fromRgba(restore.pixel(16, 30)), QColor(0, 200, 0));
        QVERIFY(inked(restore) > inked(maximize) / 2);
    }

    void partsAndState()
    {
        QMainWindow window;
        TitleBar* bar = installTitleBar(&window);
        QCOMPARE(window.menuWidget(), bar);
        QCOMPARE(bar->objectName(), QStringLiteral("titleBar"));
        QCOMPARE(bar->height(), 52);
        QCOMPARE(bar->findChild<QLabel*>(QStringLiteral("titleBarTagline"))->text(), QStringLiteral("・数码印花专业工作台"));
        QCOMPARE(bar->findChild<QLabel*>(QStringLiteral("titleBarTitle"))->text(), QStringLiteral("Zoravi"));
        const QPixmap logo = bar->findChild<QLabel*>(QStringLiteral("titleBarLogo"))->pixmap();
        QCOMPARE(logo.height(), 34);
        QStringList tips;
        // The tooltips are gathered in this order, so the list compared below also ties each text
        // to its button.
        for (const char* name : { "minimizeButton", "maximizeButton", "closeButton" }) {
            auto* button = bar->findChild<QToolButton*>(QLatin1String(name));
            QCOMPARE(button->focusPolicy(), Qt::NoFocus);
            QCOMPARE(button->size(), QSize(44, 40));
            QCOMPARE(button->iconSize(), QSize(12, 12));
            tips << button->toolTip();
        }
        // The extra parentheses keep the preprocessor from splitting the list at its commas.
        QCOMPARE(tips, (QStringList { "最小化", "最大化", "关闭" }));

        auto* maximize = bar->findChild<QToolButton*>(QStringLiteral("maximizeButton"));
        bar->setMaximizedState(true);
        QCOMPARE(maximize->toolTip(), QStringLiteral("还原"));
        // Kept to show that the icon changes with the state, not the tooltip alone.
        const QImage restoreIcon = maximize->icon().pixmap(12, 12).toImage();
        bar->setMaximizedState(false);
        QCOMPARE(maximize->toolTip(), QStringLiteral("最大化"));
        QVERIFY(maximize->icon().pixmap(12, 12).toImage() != restoreIcon);
    }

    void requestsReachTheWindow()
    {
        QMainWindow window;
        window.resize(800, 500);
        TitleBar* bar = installTitleBar(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        QSignalSpy toggles(bar, &TitleBar::maximizeToggleRequested);
        // The simulated double click includes ordinary presses and releases, so a count of 1 shows
        // that these add no requests.
        QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(400, 20));
        QCOMPARE(toggles.count(), 1);
        // The window state may change only once events are processed, hence the retry.
        QTRY_VERIFY(window.isMaximized());
        QTest::mouseClick(bar->findChild<QToolButton*>(QStringLiteral("maximizeButton")), Qt::LeftButton);
        QTRY_VERIFY(!window.isMaximized());
        QSignalSpy closes(bar, &TitleBar::closeRequested);
        QTest::mouseClick(bar->findChild<QToolButton*>(QStringLiteral("closeButton")), Qt::LeftButton);
        QCOMPARE(closes.count(), 1);
        // The test connects no signal to the window itself; closing must follow from what the
        // installation set up.
        QTRY_VERIFY(!window.isVisible());
    }

    void longTitleIsElided()
    {
        QMainWindow window;
        window.resize(500, 300);
        // A large title font, as a style sheet sets it, so that the title no longer fits.
        window.setStyleSheet(QStringLiteral("#titleBarTitle { font-size:90px; }"));
        TitleBar* bar = installTitleBar(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        auto* title = bar->findChild<QLabel*>(QStringLiteral("titleBarTitle"));
        auto* tagline = bar->findChild<QLabel*>(QStringLiteral("titleBarTagline"));
        // Fits the title at once, without waiting for a resize to trigger it.
        bar->fitTitle();
        QVERIFY(title->text().endsWith(QChar(0x2026)));
        QVERIFY(tagline->isVisible());
        // right() is the last column inside the title, so strictly less means no shared column.
        QVERIFY(title->geometry().right() < tagline->geometry().left());
        window.resize(1600, 300);
        // No call to fitTitle() here: the bar must refit by itself and still know the full title.
        QTRY_COMPARE(title->text(), QStringLiteral("Zoravi"));
    }

    void glyphsFollowTheTheme()
    {
        QMainWindow window;
        TitleBar* bar = installTitleBar(&window);
        auto* close = bar->findChild<QToolButton*>(QStringLiteral("closeButton"));
        const QImage dark = close->icon().pixmap(12, 12).toImage();
        ui_theme::controller()->setTheme(ui_theme::Light);
        const QImage light = close->icon().pixmap(12, 12).toImage();
        QVERIFY(dark != light);
        // (6, 6) is the middle of the 12 pixel icon, where the strokes of the cross meet.
        const QColor stroke = QColor::fromRgba(qUnpremultiply(light.pixel(6, 6)));
        // Read after the switch, so this is the Light theme's text colour.
        const QColor text = QColor::fromString(ui_theme::colors().text);
        QVERIFY(std::abs(stroke.red() - text.red()) <= 2 && std::abs(stroke.blue() - text.blue()) <= 2);
        ui_theme::controller()->setTheme(ui_theme::Dark);
    }
};

ZORAVI_TEST_MAIN(TitleBarTest)
#include "tst_title_bar.moc"
