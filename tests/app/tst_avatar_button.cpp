// The avatar button in the real main window against the real local service: where it goes, its signed-out and
// signed-in states, the service's own avatar on it, the account menu and what each entry opens, and signing out
// through the menu; plus the installation rules on windows of other shapes.
#include "account/avatar_button.h"
#include "account/avatar_loader.h"
#include "account/profile_dialog.h"
#include "account/session.h"
#include "account_service.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "service/routes/avatar_routes.h"
#include "support/build_paths.h"
#include "support/test_main.h"
#include "support/tool_tip_text.h"
#include "ui_theme/controller.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"
#include "window_environment.h"

#include <QAction>
#include <QDialog>
#include <QApplication>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <memory>

using namespace zoravi;
using account::AvatarButton;

namespace {

// Hidden windows of the same name are passed over, so a null result means that none is showing;
// the tests poll this to wait for a popup to go.
QWidget* visibleTopLevel(const QString& objectName)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == objectName && widget->isVisible())
            return widget;
    }
    return nullptr;
}

// Separators become "-", so comparing one list checks the wording, the order and the place of the
// separator together.
QStringList texts(const QMenu* menu)
{
    QStringList list;
    for (const QAction* action : menu->actions())
        list << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return list;
}

QAction* action(const QMenu* menu, const char* objectName)
{
    return menu->findChild<QAction*>(QLatin1String(objectName));
}

}  // namespace

// One service runs for all the tests, while init() gives each of them a new session and window.
// The window is handed a reference to the session and must go first; cleanup() does so, and the
// declaration order gives the same result if the members are destroyed without it.
class AvatarButtonTest : public QObject {
    Q_OBJECT

    test::WindowEnvironment environment;
    test::AppAccountService local;
    QTemporaryDir folder;
    std::unique_ptr<account::Session> session;
    std::unique_ptr<MainWindow> window;

    // Looked up on each call, because init() replaces the window for every test.
    AvatarButton* button() const { return window->findChild<AvatarButton*>(); }

    void signIn()
    {
        session->signIn(test::AppAccountService::username, test::AppAccountService::password);
        QTRY_VERIFY_WITH_TIMEOUT(session->isSignedIn(), zoravi::test::HangGuardMs);
    }

    // Clicks the button and returns the menu only if it is showing afterwards. The click toggles,
    // so call this while the menu is closed; with the button disabled the click has no effect and
    // the result is null.
    QMenu* openMenu()
    {
        QTest::mouseClick(button(), Qt::LeftButton);
        QMenu* menu = button()->accountMenu();
        return menu && menu->isVisible() ? menu : nullptr;
    }

private slots:
    void initTestCase()
    {
        QString error;
        // Port 0 takes any free port, so the test does not depend on a fixed one; init() reads the
        // real address from url().
        QVERIFY2(local.start(0, &error), qPrintable(error));
    }

    void init()
    {
        session = std::make_unique<account::Session>(nullptr, folder.filePath(QStringLiteral("session.dpapi")),
                                                     local.url(), 10000);
        // The window comes from the start-up's own factory and init() installs no avatar button
        // itself, so finding one shows that the factory did.
        window.reset(mainWindowFactory({ zoravi::test::programPath() }, *session));
        // Inside the offscreen screen (800 x 600), so that menus open where they are placed.
        window->setGeometry(QRect(QPoint(0, 0), QGuiApplication::primaryScreen()->availableSize() - QSize(40, 40)));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get(), zoravi::test::HangGuardMs));
    }

    void cleanup()
    {
        // The reverse of the order in init(): the window still refers to the session.
        window.reset();
        session.reset();
    }

    // At the right end of the main window's tool bar, disabled and faded until somebody signs in.
    void placedAndSignedOut()
    {
        AvatarButton* avatar = button();
        QVERIFY(avatar);
        // Only direct children count, which leaves out tool bars nested in other widgets. They are
        // listed in the order they were added, so last() is the newest.
        const QList<QToolBar*> bars = window->findChildren<QToolBar*>(Qt::FindDirectChildrenOnly);
        QCOMPARE(avatar->parentWidget(), bars.last());
        QCOMPARE(bars.last()->property("themeLayoutMargins").value<QMargins>(), QMargins(0, 0, 8, 0));
        QCOMPARE(bars.last()->layout()->contentsMargins(), QMargins(0, 0, 8, 0));
        QCOMPARE(avatar->size(), QSize(44, 44));
        QCOMPARE(avatar->accessibleName(), QStringLiteral("用户头像，打开账户菜单"));
        QCOMPARE(avatar->objectName(), QStringLiteral("accountAvatarButton"));
        for (QWidget* other : bars.last()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // QToolBarExtension is Qt's own overflow button, which sits at the end of a bar that
            // is too narrow, so it may lie to the right of the avatar.
            if (other != avatar && other->isVisible() && !other->inherits("QToolBarExtension"))
                QVERIFY(other->geometry().right() < avatar->geometry().left());
        }
        // Allows for the 8 px margin and 12 px of slack: on a bar 760 px wide the right edge has
        // to reach at least 740.
        QVERIFY(avatar->geometry().right() >= bars.last()->width() - 8 - 12);

        QVERIFY(!avatar->isEnabled());
        // The first line of the tool tip is the user's name, so signed out the text begins with a
        // bare line break.
        QCOMPARE(zoravi::test::shownToolTip(avatar->toolTip()), QStringLiteral("\n账户菜单"));
        QVERIFY(!openMenu());
        // Qt already keeps clicks from a disabled button. A direct call gets round that, so
        // showMenu() has to refuse by itself.
        avatar->showMenu();
        QVERIFY(!avatar->accountMenu());

        // Faded: the placeholder figure at 45 % opacity, nothing else.
        QImage faded(avatar->size(), QImage::Format_ARGB32_Premultiplied);
        faded.fill(Qt::white);
        // Empty render flags drop the default window background and children, so only the button's
        // own painting lands on the white image.
        avatar->render(&faded, QPoint(), QRegion(), QWidget::RenderFlags());
        QImage expected(avatar->size(), QImage::Format_ARGB32_Premultiplied);
        expected.fill(Qt::white);
        {
            QPainter painter(&expected);
            painter.setOpacity(0.45);
            // The 36 px figure is centred in the 44 px button: (44 - 36) / 2 = 4.
            painter.drawPixmap(4, 4, account::avatarPixmap(QImage(), 36, 1));
        }
        // Three points lie on the figure's area; (1, 1) lies outside it, where both images must
        // still be white. Each colour channel may differ by 2, which absorbs rounding in the
        // blending.
        for (const QPoint point : { QPoint(22, 17), QPoint(22, 30), QPoint(22, 8), QPoint(1, 1) }) {
            const QColor a = faded.pixelColor(point);
            const QColor b = expected.pixelColor(point);
            QVERIFY2(qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2 && qAbs(a.blue() - b.blue()) <= 2,
                     qPrintable(a.name() + QLatin1Char(' ') + b.name()));
        }

        // A second installation adds nothing.
        account::installAvatarButton(window.get(), *session);
        QCOMPARE(window->findChildren<AvatarButton*>().size(), 1);

        // The button carries the automatic update check for as long as it exists.
        const QList<QTimer*> checks = avatar->findChildren<QTimer*>(QStringLiteral("mandatoryUpdateTimer"),
                                                                    Qt::FindDirectChildrenOnly);
        QCOMPARE(checks.size(), 1);
        // 300000 ms is five minutes.
        QCOMPARE(checks.first()->interval(), 300000);
        QVERIFY(checks.first()->isActive());
    }

    // Signed in: enabled, the name in the tool tip and the service's avatar for this user on the button.
    void signedInShowsTheServicesAvatar()
    {
        signIn();
        AvatarButton* avatar = button();
        QVERIFY(avatar->isEnabled());
        QCOMPARE(zoravi::test::shownToolTip(avatar->toolTip()), QStringLiteral("设计师\n账户菜单"));

        // The picture arrives separately from the sign-in, so being signed in is not enough to
        // compare it yet.
        QTRY_VERIFY_WITH_TIMEOUT(!session->avatarImage().isNull(), zoravi::test::HangGuardMs);
        // The expected image goes through the same decoder as the session's, so the two can be
        // compared pixel for pixel.
        const QImage expected = account::decodeAvatar(service::defaultAvatarPng(session->userId()));
        QVERIFY(!expected.isNull());
        QCOMPARE(session->avatarImage(), expected);
        QCOMPARE(session->profile().avatarUrl, service::defaultAvatarPath(session->userId()));

        const double ratio = avatar->devicePixelRatioF();
        const QImage drawn = account::avatarPixmap(session->avatarImage(), 36, ratio).toImage();
        const QImage onScreen = avatar->grab().toImage();
        const QPoint centre(drawn.width() / 2, drawn.height() / 2);
        // The grab is in device pixels and the figure starts 4 logical pixels in. At ratio 1 the
        // centre (18, 18) of the 36 px figure is found at (22, 22) on the button; at ratio 2 the
        // offset becomes 8.
        const QPoint offset(int(4 * ratio), int(4 * ratio));
        QCOMPARE(onScreen.pixelColor(centre + offset), drawn.pixelColor(centre));
    }

    void menuOpensEveryEntry()
    {
        signIn();
        QMenu* menu = openMenu();
        QVERIFY(menu);
        QCOMPARE(menu->objectName(), QStringLiteral("accountMenu"));
        QCOMPARE(texts(menu), QStringList({ QStringLiteral("个人信息"), QStringLiteral("切换主题"),
                                             QStringLiteral("版本信息"), QStringLiteral("-"),
                                             QStringLiteral("退出登录") }));
        for (const char* name : { "accountMenuProfile", "accountMenuSettings", "accountMenuVersion",
                                  "accountMenuLogout" })
            QVERIFY2(action(menu, name), name);
        QVERIFY(menu->minimumWidth() >= 190);
        QCOMPARE(menu->styleSheet(), ui_theme::styleSheet());
        // Right edges aligned, 6 px below the button.
        const QPoint below = button()->mapToGlobal(QPoint(button()->width(), button()->height() + 6));
        QCOMPARE(menu->geometry().top(), below.y());
        // QRect::right() is left + width - 1, so a menu at 100 with width 190 reports 289; adding
        // 1 gives the edge at 290 that the button's width leads to.
        QCOMPARE(menu->geometry().right() + 1, below.x());

        // A second click closes it.
        QTest::mouseClick(button(), Qt::LeftButton);
        QVERIFY(!menu->isVisible());

        menu = openMenu();
        // trigger() runs the entry without a click on the menu, so the menu stays open and is
        // closed by hand. The entries below are triggered on the same menu while it is hidden.
        action(menu, "accountMenuProfile")->trigger();
        menu->close();
        // The QPointer turns null when the popup is destroyed, which the sign-out at the end waits
        // for.
        QPointer<account::ProfileDialog> popup = button()->profilePopup();
        QVERIFY(popup);
        QVERIFY(popup->isVisible());
        QCOMPARE(popup->parentWidget(), window.get());

        // The theme picker is reachable from here, and the button follows the theme it picks.
        action(menu, "accountMenuSettings")->trigger();
        QWidget* picker = visibleTopLevel(QStringLiteral("accountSettingsPopup"));
        QVERIFY(picker);
        // Chooses a theme other than the current one, whichever that is, so that the click makes a
        // real change.
        const int other = ui_theme::controller()->theme() == ui_theme::Girl ? ui_theme::Lime : ui_theme::Girl;
        auto* option = picker->findChild<QPushButton*>(QStringLiteral("themeOption_") + ui_theme::themeName(other));
        QVERIFY(option);
        option->click();
        QCOMPARE(ui_theme::controller()->theme(), other);
        QVERIFY(button()->styleSheet().contains(ui_theme::colors(other).hover));
        QTRY_VERIFY(!visibleTopLevel(QStringLiteral("accountSettingsPopup")));
        // The version entry opens the update dialog of this window, checking at once; a second use reuses it.
        action(menu, "accountMenuVersion")->trigger();
        QPointer<QDialog> version = window->findChild<QDialog*>(QStringLiteral("desktopUpdateDialog"));
        QVERIFY(version);
        QVERIFY(version->isVisible());
        QCOMPARE(version->windowTitle(), QStringLiteral("版本信息"));
        action(menu, "accountMenuVersion")->trigger();
        QCOMPARE(window->findChildren<QDialog*>(QStringLiteral("desktopUpdateDialog")).size(), 1);
        version->reject();
        // Rejecting the dialog also destroys it, though not necessarily at once, hence the wait.
        QTRY_VERIFY(version.isNull());

        // Signing out through the menu closes the popup and the menu and disables the button.
        menu = openMenu();
        QVERIFY(menu);
        action(menu, "accountMenuLogout")->trigger();
        // The session, button and menu are checked without waiting, so they must have changed
        // before trigger() returns; only the popup's destruction may come later.
        QVERIFY(!session->isSignedIn());
        QVERIFY(!button()->isEnabled());
        QVERIFY(!menu->isVisible());
        QTRY_VERIFY(popup.isNull());
        QCOMPARE(zoravi::test::shownToolTip(button()->toolTip()), QStringLiteral("\n账户菜单"));
        QVERIFY(session->avatarImage().isNull());
    }

    // A sign-out from anywhere else closes an open menu too.
    void signOutElsewhereClosesTheMenu()
    {
        signIn();
        QMenu* menu = openMenu();
        QVERIFY(menu);
        session->signOut();
        // No events are processed after signOut(), so the menu has to close within that call.
        QVERIFY(!menu->isVisible());
        QVERIFY(!button()->isEnabled());
    }

    void installationRules()
    {
        // A plain widget gets no button even though it has a tool bar: the window has to be a
        // QMainWindow.
        QWidget plain;
        new QToolBar(&plain);
        account::installAvatarButton(&plain, *session);
        QVERIFY(!plain.findChild<AvatarButton*>());

        // A main window without a tool bar is left alone; none is created for the button.
        QMainWindow bare;
        account::installAvatarButton(&bare, *session);
        QVERIFY(!bare.findChild<AvatarButton*>());

        // Several tool bars: the last of the window's own; one inside another widget does not count.
        QMainWindow several;
        several.addToolBar(QStringLiteral("a"));
        QToolBar* second = several.addToolBar(QStringLiteral("b"));
        auto* central = new QWidget(&several);
        several.setCentralWidget(central);
        // Created after the bars "a" and "b", so a search through all descendants could pick this
        // one instead of "b".
        new QToolBar(central);
        account::installAvatarButton(&several, *session);
        QCOMPARE(several.findChildren<AvatarButton*>().size(), 1);
        QCOMPARE(several.findChild<AvatarButton*>()->parentWidget(), second);
        // Installing again has to find the existing button, here on a window that the start-up did
        // not build.
        account::installAvatarButton(&several, *session);
        QCOMPARE(several.findChildren<AvatarButton*>().size(), 1);
    }
};

ZORAVI_TEST_MAIN(AvatarButtonTest)
#include "tst_avatar_button.moc"
