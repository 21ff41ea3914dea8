// Every frameless window of the program on a desktop without a compositing manager (the platform check answering
// "not composited"): none is translucent, since its transparent pixels would show black there, and none leaves a
// translucent shadow window over what lies below. The walk goes over every top-level window that exists after the
// windows are shown, so a helper window made behind a dialog's back (a shadow surface) is caught too.
#include "controller_rig.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "window_environment.h"

#include "account/dialog.h"
#include "account/profile_dialog.h"
#include "account/session.h"
#include "app/pinned_screenshot.h"
#include "app/screenshot_selection.h"
#include "cloud/correction_table_picker.h"
#include "platform/compositing.h"
#include "transfer/panel/recipient_picker.h"
#include "transfer/panel/transfer_details.h"
#include "ui_theme/rounded_dialog.h"
#include "ui_theme/rounded_popup.h"
#include "ui_theme/theme_picker.h"
#include "ui_theme/window_style.h"
#include "website/download_controller.h"
#include "website/preview_dialog.h"
#include "website/thumbnail_loader.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace zoravi;

namespace {

// Generous: exposure goes through the event loop, which a loaded machine slows.
constexpr int exposeWaitMs = zoravi::test::HangGuardMs;

// Every top-level window that is translucent, by class and object name.
QStringList translucentWindows()
{
    QStringList found;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->testAttribute(Qt::WA_TranslucentBackground))
            found << QStringLiteral("%1 \"%2\"").arg(QLatin1String(window->metaObject()->className()),
                                                     window->objectName());
    }
    return found;
}

}  // namespace

class FramelessWithoutCompositorTest : public QObject {
    Q_OBJECT

private:
    test::WindowEnvironment m_environment;
    test::ThemeSettingsScope m_theme;

private slots:
    void cleanup() { platform::overrideWindowsComposited(std::nullopt); }

    void everyFramelessWindowIsOpaque_data()
    {
        QTest::addColumn<bool>("composited");
        QTest::newRow("without a compositor") << false;
        // The same windows with one: the walk does see translucent windows, so its silence above means something.
        QTest::newRow("with a compositor") << true;
    }

    void everyFramelessWindowIsOpaque()
    {
        QFETCH(bool, composited);
        platform::overrideWindowsComposited(composited);
        ui_theme::installRoundedMenus();

        QWidget main;
        main.resize(1000, 700);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main, exposeWaitMs));

        account::Session session(nullptr, m_environment.folder.filePath("session.json"),
                                 QUrl(QStringLiteral("http://127.0.0.1:9")), 1000);
        test::ControllerRig rig;
        QVERIFY(rig.start());
        website::ThumbnailLoader loader(session, nullptr);
        website::DownloadController downloads(session, nullptr, {}, QUrl(), m_environment.folder.filePath("dl"));

        std::vector<std::unique_ptr<QWidget>> windows;
        windows.emplace_back(new account::Dialog(session, &main));
        windows.emplace_back(new account::ProfileDialog(session, &main));
        const QJsonArray rows { QJsonObject { { "ref", QString(64, QLatin1Char('a')) }, { "name", "花型_01.png" } } };
        auto* preview = new website::PreviewDialog(loader, downloads, QStringLiteral("s1"), rows, 0, QImage(), &main);
        preview->setAttribute(Qt::WA_DeleteOnClose, false);
        windows.emplace_back(preview);
        windows.emplace_back(new transfer::TransferDetails(rig.controller(), &main));
        windows.emplace_back(new ui_theme::RoundedDialog(&main));
        QPixmap picture(120, 80);
        picture.fill(Qt::red);
        auto* pinned = new PinnedScreenshot(picture, QPoint(50, 50));
        pinned->setAttribute(Qt::WA_DeleteOnClose, false);
        windows.emplace_back(pinned);
        auto* selection = new ScreenshotSelection(picture, QRect(0, 0, 400, 300));
        selection->setAttribute(Qt::WA_DeleteOnClose, false);
        windows.emplace_back(selection);
        for (const std::unique_ptr<QWidget>& window : windows) {
            window->show();
            // The profile dialog closes itself when the signed-out session announces a change, which can come
            // before the window is exposed.
            QVERIFY2(QTest::qWaitFor([&] { return !window->isVisible() || window->windowHandle()->isExposed(); },
                                     exposeWaitMs),
                     window->metaObject()->className());
        }
        // The popups of the program: the theme picker, a menu, the recipient and correction-table pickers.
        auto* anchor = new QPushButton(QStringLiteral("主题"), &main);
        anchor->show();
        ui_theme::showThemePicker(anchor);
        QMenu menu;
        menu.addAction(QStringLiteral("复制"));
        menu.popup(QPoint(300, 300));
        transfer::RecipientPicker recipients(&main);
        recipients.popup(anchor);
        cloud::ProfilePicker tables(&main);
        tables.addItem(QStringLiteral("校色表"));
        tables.showPopup();
        // The shadow surface is placed on a later turn of the event loop.
        if (composited)
            QTRY_VERIFY(translucentWindows().size() >= 5
                        && translucentWindows().contains(QStringLiteral("QWidget \"windowRoundedShadow\"")));
        else
            QTest::qWait(50);

        const QStringList translucent = translucentWindows();
        if (composited) {
            QVERIFY2(translucent.size() >= 5, qPrintable(translucent.join(QLatin1String(", "))));
            QVERIFY(translucent.contains(QStringLiteral("QWidget \"windowRoundedShadow\"")));
        } else {
            QVERIFY2(translucent.isEmpty(), qPrintable(translucent.join(QLatin1String(", "))));
            // Rounded corners are cut by a window mask instead; the preview dialog draws no contour it would have
            // to clear.
            QVERIFY(!preview->mask().isEmpty());
            QVERIFY(!preview->property("smoothWindowContour").toBool());
        }
        tables.hidePopup();
        menu.close();
        for (QWidget* popup : QApplication::topLevelWidgets())
            if (popup->objectName() == QLatin1String("desktopThemePicker"))
                popup->close();
    }
};

ZORAVI_TEST_MAIN(FramelessWithoutCompositorTest)
#include "tst_frameless_without_compositor.moc"
