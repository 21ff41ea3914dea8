// The real start-up behind the sign-in gate against the real local service: an empty data folder shows the sign-in
// dialog and builds no main window; signing in brings the main window; closing the dialog instead ends the program.
#include "account/dialog.h"
#include "account/session.h"
#include "account_service.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "support/build_paths.h"
#include "support/test_main.h"
#include "window_environment.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace zoravi;

namespace {

// Runs the complete start-up through runWorkspace, which blocks in the event loop, while a
// zero-delay timer queued beforehand plays the user. That script finds the dialog and the main
// window among the top-level widgets and notes what it sees in local flags. The flags are checked
// after runWorkspace has returned, because a failed check inside the script would only leave the
// script and not end the loop. The local service must be started before the session is built from
// its address.
account::Dialog* visibleDialog()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<account::Dialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// Unlike visibleDialog, this also returns a hidden window, so a main window that was built too
// early but not yet shown is noticed.
MainWindow* mainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<MainWindow*>(widget))
            return window;
    }
    return nullptr;
}

// Quits the event loop if a step never comes, so that a failure ends the test instead of hanging it.
struct QuitGuard {
    // As a member, the timer stops when the guard goes out of scope, so it cannot quit the event
    // loop of a later test.
    QTimer timer;
    QuitGuard()
    {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [] { QApplication::quit(); });
        timer.start(60000);
    }
};

}  // namespace

class SignInStartTest : public QObject {
    Q_OBJECT

    test::WindowEnvironment environment;

private slots:
    void emptyDataFolderThenSignIn()
    {
        test::AppAccountService local;
        QString error;
        QVERIFY2(local.start(0, &error), qPrintable(error));
        QTemporaryDir folder;
        // Declared after the service and the folder, the session is destroyed before either of
        // them.
        account::Session session(nullptr, folder.filePath(QStringLiteral("session.dpapi")), local.url(), 10000);

        bool dialogShown = false;
        bool noWindowBeforeSignIn = false;
        bool windowShown = false;
        bool dialogClosed = false;
        // The timer fires once runWorkspace runs the event loop. Capturing locals by reference
        // works because the test function is still waiting in that call.
        QTimer::singleShot(0, this, [&] {
            dialogShown = QTest::qWaitFor([] { return visibleDialog(); }, zoravi::test::HangGuardMs);
            // Must be read before the sign-in click, since a main window is expected afterwards.
            noWindowBeforeSignIn = !mainWindow();
            account::Dialog* dialog = visibleDialog();
            if (!dialog)
                return QApplication::quit();
            // The button is found by its text and clicked before the fields are filled, so the
            // dialog is switched to signing in with a password first.
            for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
                if (button->text() == QStringLiteral("使用密码登录"))
                    button->click();
            }
            dialog->findChild<QLineEdit*>(QStringLiteral("accountUsername"))->setText(test::AppAccountService::username);
            dialog->findChild<QLineEdit*>(QStringLiteral("accountPassword"))->setText(test::AppAccountService::password);
            dialog->findChild<QPushButton*>(QStringLiteral("accountSignIn"))->click();
            // The wait keeps handling events inside the timer's callback, so the sign-in can
            // finish. The window is looked up anew each time because it does not exist at first.
            windowShown = QTest::qWaitFor([] { return mainWindow() && mainWindow()->isVisible(); }, zoravi::test::HangGuardMs);
            dialogClosed = !dialog->isVisible();
            if (MainWindow* window = mainWindow())
                window->close();  // the last window: the program ends
            else
                QApplication::quit();
        });
        QuitGuard guard;
        // The hotkey cannot be registered without X11, and this warning is the expected result
        // once the main window comes up.
        QTest::ignoreMessage(QtWarningMsg, "无法注册全局 Alt+Q，Windows 错误码：256");
        const int status = runWorkspace({ zoravi::test::programPath() }, session);

        // QApplication::quit also ends with 0, so the status alone does not show that the steps
        // were reached; the flags do.
        QCOMPARE(status, 0);
        QVERIFY(dialogShown);
        QVERIFY(noWindowBeforeSignIn);
        QVERIFY(windowShown);
        QVERIFY(dialogClosed);
        QVERIFY(session.isSignedIn());
        QVERIFY(!mainWindow());  // gone with the gate
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
    }

    void closingTheDialogEndsTheProgram()
    {
        test::AppAccountService local;
        QString error;
        QVERIFY2(local.start(0, &error), qPrintable(error));
        QTemporaryDir folder;
        account::Session session(nullptr, folder.filePath(QStringLiteral("session.dpapi")), local.url(), 10000);

        bool dialogShown = false;
        QTimer::singleShot(0, this, [&] {
            dialogShown = QTest::qWaitFor([] { return visibleDialog(); }, zoravi::test::HangGuardMs);
            // Without a dialog there is nothing to close, so the loop is ended at once and
            // dialogShown reports the failure.
            if (account::Dialog* dialog = visibleDialog())
                dialog->findChild<QToolButton*>(QStringLiteral("accountClose"))->click();
            else
                QApplication::quit();
        });
        QuitGuard guard;
        const int status = runWorkspace({ zoravi::test::programPath() }, session);
        QCOMPARE(status, 0);
        QVERIFY(dialogShown);
        QVERIFY(!session.isSignedIn());
        // No main window may be left behind either, not even a hidden one.
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
    }
};

ZORAVI_TEST_MAIN(SignInStartTest)
#include "tst_sign_in_start.moc"
