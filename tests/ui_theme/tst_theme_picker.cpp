// The theme picker: its options, the switch on a click, its final object name and sheet, its placement, and the
// swatches drawn in each theme's own colours.
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "ui_theme/controller.h"
#include "ui_theme/style_data.h"
#include "ui_theme/style_values.h"
#include "ui_theme/theme.h"
#include "ui_theme/theme_picker.h"

#include <QApplication>
#include <QDialog>
#include <QPainter>
#include <QPushButton>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>

using namespace zoravi::ui_theme;

namespace {

QDialog* openPicker(QWidget* anchor)
{
    showThemePicker(anchor);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("accountSettingsPopup") && widget->isVisible())
            return qobject_cast<QDialog*>(widget);
    }
    return nullptr;
}

// Counts the pointer's arrivals at a widget.
class EnterCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Enter)
            ++count;
        return false;
    }
};

}  // namespace

class ThemePickerTest : public QObject {
    Q_OBJECT

private:
    zoravi::test::ThemeSettingsScope m_theme{ Fantasy };

private slots:

    void options()
    {
        QWidget window;
        window.resize(400, 300);
        window.show();
        QDialog* picker = openPicker(&window);
        QVERIFY(picker);
        QCOMPARE(picker->windowTitle(), QStringLiteral("切换主题"));
        QCOMPARE(picker->width(), 246);
        QVERIFY(!picker->styleSheet().contains(QLatin1String("#desktopThemePicker")));
        QVERIFY(picker->styleSheet().startsWith(QLatin1String("#accountSettingsPopup{background:transparent;}")));
        QVERIFY(!picker->styleSheet().contains(QLatin1Char('@')));
        const QList<QPushButton*> buttons = picker->findChildren<QPushButton*>();
        QStringList texts;
        QStringList names;
        for (QPushButton* button : buttons) {
            texts << button->text();
            names << button->objectName();
            QCOMPARE(button->isChecked(), button->objectName() == QLatin1String("themeOption_fantasy"));
            QCOMPARE(button->height(), 42);
        }
        QCOMPARE(texts, (QStringList { "白天模式", "黑夜模式", "九尾灵狐", "浩瀚星空", "星空之境", "清柠时光" }));
        QCOMPARE(names.first(), QStringLiteral("themeOption_light"));
        // Only the current theme is marked: no other entry is drawn as the default button, and the keyboard starts
        // on the current one, so that its focus frame is no second mark.
        QTRY_VERIFY(picker->isActiveWindow());
        for (QPushButton* button : buttons) {
            QVERIFY2(!button->isDefault(), qPrintable(button->objectName()));
            QCOMPARE(button->hasFocus(), button->isChecked());
        }
        picker->close();
    }

    // One highlighted entry at a time, as in a menu: the current theme's at first, then the one the keyboard or
    // the pointer moves to.
    void oneEntryHighlightedAtATime_data()
    {
        QTest::addColumn<bool>("pointer");
        QTest::addColumn<bool>("keyboard");
        QTest::addColumn<QString>("expected");
        QTest::newRow("keyboard") << false << true << "themeOption_cyber";
        QTest::newRow("pointer") << true << false << "themeOption_light";
        // The pointer stays on its entry while the keyboard moves on: the entry it rests on is no longer marked.
        QTest::newRow("pointer then keyboard") << true << true << "themeOption_dark";
    }

    void oneEntryHighlightedAtATime()
    {
        QFETCH(bool, pointer);
        QFETCH(bool, keyboard);
        QFETCH(QString, expected);
        QWidget window;
        window.resize(400, 300);
        window.show();
        // The pointer starts away from the picker (an earlier row left it on an entry).
        QCursor::setPos(window.mapToGlobal(QPoint(2, 2)));
        QDialog* picker = openPicker(&window);
        QVERIFY(picker);
        QTRY_VERIFY(picker->isActiveWindow());
        const QList<QPushButton*> buttons = picker->findChildren<QPushButton*>();
        // An entry looks highlighted when its frame or face differs from that of an entry nobody touches. Only what
        // the entry and its frame paint count: the window colour behind them may equal the hover colour.
        const auto face = [](QPushButton* button) {
            QImage image(button->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            button->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            return QList<QColor> { image.pixelColor(1, image.height() / 2), image.pixelColor(6, image.height() / 2) };
        };
        auto* untouched = picker->findChild<QPushButton*>(QStringLiteral("themeOption_lime"));
        const auto highlighted = [&] {
            const QList<QColor> plain = face(untouched);
            QStringList names;
            for (QPushButton* button : buttons) {
                const QList<QColor> colours = face(button);
                for (int i = 0; i < plain.size(); ++i) {
                    const QColor a = colours.at(i);
                    const QColor b = plain.at(i);
                    if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue())
                            + std::abs(a.alpha() - b.alpha()) > 12) {
                        names << button->objectName();
                        break;
                    }
                }
            }
            return names.join(u',');
        };
        QCOMPARE(highlighted(), QStringLiteral("themeOption_fantasy"));
        auto* light = picker->findChild<QPushButton*>(QStringLiteral("themeOption_light"));
        if (pointer) {
            QTest::mouseMove(light, light->rect().center());
            QTRY_VERIFY(light->underMouse());
        }
        if (keyboard)
            QTest::keyClick(QApplication::focusWidget(), pointer ? Qt::Key_Tab : Qt::Key_Backtab);
        QCOMPARE(highlighted(), expected);
        if (pointer && keyboard) {
            // As in a menu, moving the pointer again takes the highlight back to the entry under it.
            QTest::mouseMove(light, light->rect().center() + QPoint(4, 0));
            QCOMPARE(highlighted(), QStringLiteral("themeOption_light"));
        }
        picker->close();
        QCOMPARE(currentTheme(), int(Fantasy));
    }

    // A picker that opens where the pointer rests gets the window system's enter (and maybe a move to the same point)
    // for the entry under it: the current theme stays the only marked one until the pointer really moves.
    void aRestingPointerMarksNothing()
    {
        QWidget window;
        window.resize(400, 300);
        window.show();
        QDialog* first = openPicker(&window);
        QVERIFY(first);
        const auto lightOf = [](QDialog* picker) {
            return picker->findChild<QPushButton*>(QStringLiteral("themeOption_light"));
        };
        const QPoint resting = lightOf(first)->mapToGlobal(lightOf(first)->rect().center());
        const QPointer<QDialog> closed = first;
        first->close();
        QTRY_VERIFY(closed.isNull());
        QCursor::setPos(resting);
        QDialog* picker = openPicker(&window);
        QVERIFY(picker);
        QTRY_VERIFY(picker->isActiveWindow());
        QPushButton* light = lightOf(picker);
        QCOMPARE(light->mapToGlobal(light->rect().center()), resting);
        const QPoint local = light->rect().center();
        // The window system tells the new window that the pointer is in it (the offscreen platform does so when the
        // pointer is set again where it rests), and may add a move to the same point.
        EnterCounter enters;
        light->installEventFilter(&enters);
        QCursor::setPos(resting);
        QTRY_VERIFY(enters.count > 0);
        QMouseEvent still(QEvent::MouseMove, local, resting, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(light, &still);
        auto* fantasy = picker->findChild<QPushButton*>(QStringLiteral("themeOption_fantasy"));
        QVERIFY(fantasy->isChecked());
        QVERIFY(fantasy->hasFocus());
        QVERIFY(!light->isChecked());
        QVERIFY(!light->underMouse());

        QTest::mouseMove(light, local + QPoint(4, 0));
        QVERIFY(light->isChecked());
        QVERIFY(!fantasy->isChecked());
        picker->close();
        QCOMPARE(currentTheme(), int(Fantasy));
    }

    void clickSwitchesAndCloses()
    {
        QWidget window;
        window.show();
        QPointer<QDialog> picker = openPicker(&window);
        QTest::mouseClick(picker->findChild<QPushButton*>(QStringLiteral("themeOption_girl")), Qt::LeftButton);
        QCOMPARE(currentTheme(), int(Girl));
        QTRY_VERIFY(!picker);

        // The current theme's option closes the picker and changes nothing.
        QSignalSpy changed(controller(), &Controller::changed);
        picker = openPicker(&window);
        QTest::mouseClick(picker->findChild<QPushButton*>(QStringLiteral("themeOption_girl")), Qt::LeftButton);
        QTRY_VERIFY(!picker);
        QCOMPARE(changed.count(), 0);
        controller()->setTheme(Fantasy);
    }

    void swatchesShowEachTheme()
    {
        QWidget window;
        window.show();
        QDialog* picker = openPicker(&window);
        for (int theme = 0; theme < themeCount; ++theme) {
            auto* button = picker->findChild<QPushButton*>(QStringLiteral("themeOption_") + themeName(theme));
            const QImage swatch = button->icon().pixmap(24, 24).toImage();
            const QColor ring = swatch.pixelColor(12, 3);
            const QColor accent = QColor::fromString(colors(theme).accent);
            QVERIFY2(std::abs(ring.red() - accent.red()) <= 8 && std::abs(ring.blue() - accent.blue()) <= 8,
                     qPrintable(themeName(theme)));
            QImage page(24, 24, QImage::Format_ARGB32_Premultiplied);
            QPainter(&page).fillRect(page.rect(), zoravi::ui_theme::website::brush(
                                                      zoravi::ui_theme::website::token("--custom-bg-color", theme),
                                                      QSizeF(24, 24)));
            QCOMPARE(swatch.pixelColor(12, 12), page.pixelColor(12, 12));
            QCOMPARE(swatch.pixelColor(0, 0).alpha(), 0);
        }
        picker->close();
    }

    void placement_data()
    {
        QTest::addColumn<QPoint>("anchor");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("position");
        const QRect screen(0, 0, 1920, 1040);
        QTest::newRow("room enough") << QPoint(900, 100) << QSize(246, 340) << screen << QPoint(654, 100);
        QTest::newRow("near the left") << QPoint(100, 100) << QSize(246, 340) << screen << QPoint(0, 100);
        QTest::newRow("near the bottom") << QPoint(900, 1000) << QSize(246, 340) << screen << QPoint(654, 700);
        QTest::newRow("beyond the right") << QPoint(2500, 50) << QSize(246, 340) << screen << QPoint(1674, 50);
        QTest::newRow("narrow screen") << QPoint(300, 10) << QSize(246, 340) << QRect(50, 0, 200, 1040)
                                       << QPoint(50, 10);
        QTest::newRow("short screen") << QPoint(300, 10) << QSize(246, 340) << QRect(0, 20, 1920, 300)
                                      << QPoint(54, 20);
    }
    void placement()
    {
        QFETCH(QPoint, anchor);
        QFETCH(QSize, size);
        QFETCH(QRect, available);
        QFETCH(QPoint, position);
        QCOMPARE(themePickerPosition(anchor, size, available), position);
    }
};

ZORAVI_TEST_MAIN(ThemePickerTest)
#include "tst_theme_picker.moc"
