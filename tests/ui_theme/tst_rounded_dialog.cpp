// The rounded dialog base: its title bar, close button, rounded body in the theme's colours and theme switches.
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "ui_theme/controller.h"
#include "ui_theme/rounded_dialog.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace zoravi::ui_theme;

namespace {

// Like the cloud dialogs: a subclass that paints nothing of its own.
class PlainDialog : public RoundedDialog {
public:
    using RoundedDialog::RoundedDialog;
};

// Draws the dialog into an image that starts out transparent, so pixels the dialog does not paint,
// such as those outside its rounded corners, keep alpha 0.
QImage renderBody(QWidget* dialog)
{
    QImage image(dialog->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    dialog->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    return image;
}

}  // namespace

class RoundedDialogTest : public QObject {
    Q_OBJECT

private:
    // Set once for the whole run, which is why bodyFollowsTheTheme returns to Dark at its end.
    zoravi::test::ThemeSettingsScope m_theme{ Dark };

private slots:

    void structure()
    {
        PlainDialog dialog;
        // The dialog is not shown in this test: the frame, title bar and content must be ready
        // after construction.
        QVERIFY(dialog.property("roundedDialogFrame").toBool());
        QVERIFY(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(dialog.contentWidget()->objectName(), QStringLiteral("roundedDialogContent"));
        auto* title = dialog.findChild<QLabel*>(QStringLiteral("roundedDialogTitle"));
        QVERIFY(title);
        // Set after construction, so the label has to follow later title changes.
        dialog.setWindowTitle(QStringLiteral("色卡校正"));
        QCOMPARE(title->text(), QStringLiteral("色卡校正"));
        auto* close = dialog.findChild<QToolButton*>(QStringLiteral("roundedDialogClose"));
        QCOMPARE(close->text(), QStringLiteral("×"));
        QCOMPARE(close->toolTip(), QStringLiteral("关闭"));
        QCOMPARE(close->size(), QSize(30, 30));
        QCOMPARE(dialog.layout()->contentsMargins(), QMargins(18, 12, 18, 18));
    }

    void closeRejects()
    {
        PlainDialog dialog;
        dialog.show();
        // Connected before the click, or the signal would be missed.
        QSignalSpy rejected(&dialog, &QDialog::rejected);
        QTest::mouseClick(dialog.findChild<QToolButton*>(QStringLiteral("roundedDialogClose")), Qt::LeftButton);
        QCOMPARE(rejected.count(), 1);
        // Rejected is 0, which is also a new dialog's result, so the signal count above is the
        // stronger proof.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
    }

    void rightPressIsNotAMove()
    {
        PlainDialog dialog;
        dialog.show();
        QWidget* heading = dialog.findChild<QWidget*>(QStringLiteral("roundedDialogTitleBar"));
        // Read after show(), since showing may place the window.
        const QPoint before = dialog.pos();
        QTest::mousePress(heading, Qt::RightButton, {}, QPoint(5, 5));
        QTest::mouseRelease(heading, Qt::RightButton, {}, QPoint(5, 5));
        QCOMPARE(dialog.pos(), before);
        QVERIFY(dialog.isVisible());
    }

    void bodyFollowsTheTheme()
    {
        PlainDialog dialog;
        // Fixes the sample points used below.
        dialog.resize(300, 200);
        dialog.show();
        QImage body = renderBody(&dialog);
        QCOMPARE(body.pixelColor(0, 0).alpha(), 0);
        // Ten pixels above the lower edge, inside the 18 px bottom margin, where no child of the
        // layout covers the body.
        QCOMPARE(body.pixelColor(150, 190), QColor::fromString(colors(Dark).window));
        controller()->setTheme(Light);
        // Rendered straight after the switch, so the dialog must take the new colours without
        // waiting for the event loop.
        body = renderBody(&dialog);
        QCOMPARE(body.pixelColor(150, 190), QColor::fromString(colors(Light).window));
        // The middle of the top row, away from the rounded corners, lies on the border line.
        QCOMPARE(body.pixelColor(150, 0), QColor::fromString(colors(Light).border));
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("roundedDialogTitle"))->palette().color(QPalette::WindowText),
                 QColor::fromString(colors(Light).text));
        controller()->setTheme(Dark);
    }
};

ZORAVI_TEST_MAIN(RoundedDialogTest)
#include "tst_rounded_dialog.moc"
