// Keyboard focus on a bare X server (no window manager to hand it over): the main window takes it once the user
// has signed in, and the version dialog takes it when asked for. Qt runs on the test's X server here; without one
// every test skips.
#include "account/session.h"
#include "account/workspace_gate.h"
#include "account_service.h"
#include "support/fake_input.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "update/update_check.h"

#include <QDialog>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>

using namespace zoravi;

namespace {

// The window that holds the X server's keyboard focus, asked over a connection of its own.
WId focusedWindow()
{
    xcb_connection_t* connection = xcb_connect(test::testDisplay().constData(), nullptr);
    xcb_window_t focus = XCB_WINDOW_NONE;
    if (xcb_get_input_focus_reply_t* reply =
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)) {
        focus = reply->focus;
        std::free(reply);
    }
    xcb_disconnect(connection);
    return WId(focus);
}

}  // namespace

class FocusOnX11Test : public QObject {
    Q_OBJECT

    QTemporaryDir dataHome;
    test::ScopedEnv data { "XDG_DATA_HOME", QFile::encodeName(dataHome.path()) };

public:
    static void initMain() { test::useTestDisplay(); }

private slots:
    void init()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs the test command's X server (ZORAVI_TEST_DISPLAY)");
    }

    void theSignedInWindowTakesTheKeyboard()
    {
        test::AppAccountService service;
        QString error;
        QVERIFY2(service.start(0, &error), qPrintable(error));
        account::Session session(nullptr, dataHome.filePath(QStringLiteral("session.dpapi")), service.url(), 10000);
        account::WorkspaceGate gate(session, [] {
            auto* window = new QWidget;
            window->setObjectName(QStringLiteral("signedInWindow"));
            window->resize(320, 200);
            return window;
        });
        gate.start();
        QVERIFY(gate.dialog() && QTest::qWaitForWindowExposed(gate.dialog(), zoravi::test::HangGuardMs));
        // The service offers no WeChat sign-in: the dialog's QR request ends, and the password is asked for.
        QTRY_VERIFY_WITH_TIMEOUT(!session.isBusy(), zoravi::test::HangGuardMs);
        session.signIn(test::AppAccountService::username, test::AppAccountService::password);
        QTRY_VERIFY2_WITH_TIMEOUT(gate.mainWindow() && gate.mainWindow()->isVisible(), qPrintable(session.statusText()), zoravi::test::HangGuardMs);
        QVERIFY(QTest::qWaitForWindowExposed(gate.mainWindow(), zoravi::test::HangGuardMs));
        QTRY_COMPARE(focusedWindow(), gate.mainWindow()->winId());
    }

    void theVersionDialogTakesTheKeyboard()
    {
        QWidget window;
        window.resize(400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, zoravi::test::HangGuardMs));
        window.activateWindow();
        QTRY_COMPARE(focusedWindow(), window.winId());
        // Nothing answers at this address: the dialog only shows and fails its check.
        update::showDialog(&window, { QUrl(QStringLiteral("http://127.0.0.1:1/manifest.json")), {} });
        auto* dialog = window.findChild<QDialog*>();
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog, zoravi::test::HangGuardMs));
        QTRY_COMPARE(focusedWindow(), dialog->winId());
    }
};

ZORAVI_TEST_MAIN(FocusOnX11Test)
#include "tst_focus_on_x11.moc"
