// The sign-in gate with the real session and the real dialog, a counting window factory, the real local service
// for sign-in and restore, and a scripted server for a renewal held open or a service that cannot be reached.
#include "account/dialog.h"
#include "account/session.h"
#include "account/stored_session.h"
#include "account/workspace_gate.h"
#include "local_service.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace zoravi;
using account::Dialog;
using account::Session;
using account::WorkspaceGate;

namespace {

// Builds plain windows and counts them; each main window has a tool window and, under that, a second one.
struct CountingFactory {
    int calls = 0;
    QList<QPointer<QWidget>> built;

    WorkspaceGate::WindowFactory function()
    {
        return [this]() -> QWidget* {
            ++calls;
            auto* window = new QWidget;
            window->setObjectName(QStringLiteral("mainWindow%1").arg(calls));
            auto* tool = new QWidget(window, Qt::Tool);
            tool->setObjectName(QStringLiteral("toolWindow"));
            auto* nested = new QWidget(tool, Qt::Window);
            nested->setObjectName(QStringLiteral("nestedWindow"));
            built.append(window);
            return window;
        };
    }
};

void signInThroughDialog(Dialog* dialog, const QString& account, const QString& password)
{
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("使用密码登录"))
            button->click();
    }
    dialog->findChild<QLineEdit*>(QStringLiteral("accountUsername"))->setText(account);
    dialog->findChild<QLineEdit*>(QStringLiteral("accountPassword"))->setText(password);
    dialog->findChild<QPushButton*>(QStringLiteral("accountSignIn"))->click();
}

QList<bool> accessValues(const QSignalSpy& spy)
{
    QList<bool> values;
    for (const QList<QVariant>& arguments : spy)
        values.append(arguments.at(0).toBool());
    return values;
}

// Writes a remembered session for the local service's user by signing in with a session of its own.
bool rememberSignIn(const test::LocalAccountService& local)
{
    Session session(nullptr, local.sessionPath(), local.url(), 10000);
    session.signIn(test::LocalAccountService::username, test::LocalAccountService::password);
    return QTest::qWaitFor([&] { return session.isSignedIn(); }, zoravi::test::HangGuardMs)
           && !account::loadStoredSession(local.sessionPath()).refreshToken.isEmpty();
}

}  // namespace

class WorkspaceGateTest : public QObject {
    Q_OBJECT

    // The sealing key of stored sessions lives under the data folder: a private one.
    QTemporaryDir dataHome;
    test::ScopedEnv data { "XDG_DATA_HOME", QFile::encodeName(dataHome.path()) };

private slots:
    void init()
    {
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
    }

    // No stored session: the dialog at once and no window; sign in, out and in again with the same window; every
    // window under the main window is hidden at sign-out.
    void signInOutAndInAgain()
    {
        test::LocalAccountService local;
        QString error;
        QVERIFY2(local.start(&error), qPrintable(error));
        Session session(nullptr, local.sessionPath(), local.url(), 10000);
        CountingFactory factory;
        auto gate = std::make_unique<WorkspaceGate>(session, factory.function());
        QSignalSpy access(gate.get(), &WorkspaceGate::accessChanged);
        QSignalSpy exit(gate.get(), &WorkspaceGate::exitRequested);

        gate->start();
        QPointer<Dialog> dialog = gate->dialog();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
        QCOMPARE(dialog->parentWidget(), nullptr);
        QCOMPARE(factory.calls, 0);

        signInThroughDialog(dialog, test::LocalAccountService::username, test::LocalAccountService::password);
        QTRY_VERIFY_WITH_TIMEOUT(session.isSignedIn(), zoravi::test::HangGuardMs);
        QCOMPARE(factory.calls, 1);
        QWidget* window = gate->mainWindow();
        QVERIFY(window->isVisible());
        QVERIFY(!dialog->isVisible());
        QCOMPARE(accessValues(access), QList<bool>({ true }));

        auto* tool = window->findChild<QWidget*>(QStringLiteral("toolWindow"));
        auto* nested = window->findChild<QWidget*>(QStringLiteral("nestedWindow"));
        tool->show();
        nested->show();
        auto* unrelated = new QWidget;
        unrelated->show();

        session.signOut();
        QVERIFY(!window->isVisible());
        QVERIFY(!tool->isVisible());
        QVERIFY(!nested->isVisible());
        QVERIFY(unrelated->isVisible());
        delete unrelated;
        QCOMPARE(gate->dialog(), dialog.data());  // the same dialog again
        QVERIFY(dialog->isVisible());
        QCOMPARE(accessValues(access), QList<bool>({ true, false }));

        signInThroughDialog(dialog, test::LocalAccountService::username, test::LocalAccountService::password);
        QTRY_VERIFY_WITH_TIMEOUT(session.isSignedIn(), zoravi::test::HangGuardMs);
        QCOMPARE(factory.calls, 1);
        QCOMPARE(gate->mainWindow(), window);
        QVERIFY(window->isVisible());
        QVERIFY(!tool->isVisible());  // hidden with it, not shown again
        QVERIFY(!dialog->isVisible());
        QCOMPARE(accessValues(access), QList<bool>({ true, false, true }));
        QCOMPARE(exit.size(), 0);

        // The gate takes the dialog and the window with it.
        gate.reset();
        QVERIFY(!dialog);
        QVERIFY(!factory.built.first());
    }

    // A remembered session: nothing is shown while it is renewed, then the window; the dialog is never made.
    void storedSessionShowsNothingUntilRenewed()
    {
        test::LocalAccountService local;
        QString error;
        QVERIFY2(local.start(&error), qPrintable(error));
        QVERIFY(rememberSignIn(local));

        Session session(nullptr, local.sessionPath(), local.url(), 10000);
        CountingFactory factory;
        WorkspaceGate gate(session, factory.function());
        QList<int> dialogsSeen;
        connect(&session, &Session::changed, this, [&] { dialogsSeen.append(gate.dialog() ? 1 : 0); });

        gate.start();
        // Replies arrive through the event loop, so the renewal is still running here.
        QVERIFY(session.isBusy());
        QVERIFY(session.hasToken());
        QCOMPARE(gate.dialog(), nullptr);
        QCOMPARE(factory.calls, 0);

        QTRY_VERIFY_WITH_TIMEOUT(session.isSignedIn(), zoravi::test::HangGuardMs);
        QCOMPARE(factory.calls, 1);
        QVERIFY(gate.mainWindow()->isVisible());
        QCOMPARE(gate.dialog(), nullptr);
        QVERIFY(!dialogsSeen.contains(1));
        QVERIFY(gate.hasAccess());
    }

    // While the renewal of the remembered session is held open, no window of any kind appears.
    void heldRenewalShowsNoWindow()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("session.dpapi"));
        QVERIFY(account::saveStoredSession(path, { QByteArray(40, 'a'), 7, QByteArray(43, 'r') }));
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.route("POST", "/api/desktop-security/session/refresh", [](const test::HttpRequest&) {
            test::HttpResponse response;
            response.hold = true;
            return response;
        });
        Session session(nullptr, path, server.baseUrl(), 10000);
        CountingFactory factory;
        WorkspaceGate gate(session, factory.function());
        gate.start();
        QVERIFY(server.waitForRequests(1));
        QTest::qWait(200);
        QVERIFY(session.isBusy());
        QCOMPARE(gate.dialog(), nullptr);
        QCOMPARE(factory.calls, 0);
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
        server.releaseHeld();
    }

    // A remembered session whose service cannot be reached waits for a retry with its token: the user gets the
    // dialog with the session's text instead of no window at all, and can quit from it.
    void unreachableServiceShowsDialogWithStatus()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("session.dpapi"));
        QVERIFY(account::saveStoredSession(path, { QByteArray(40, 'a'), 7, QByteArray(43, 'r') }));
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.setHandler([](const test::HttpRequest&) { return test::HttpResponse::dropped(); });
        Session session(nullptr, path, server.baseUrl(), 10000);
        CountingFactory factory;
        WorkspaceGate gate(session, factory.function());
        QSignalSpy exit(&gate, &WorkspaceGate::exitRequested);
        gate.start();
        QCOMPARE(gate.dialog(), nullptr);

        QTRY_VERIFY_WITH_TIMEOUT(gate.dialog() && gate.dialog()->isVisible(), zoravi::test::HangGuardMs);
        QVERIFY(session.hasToken());
        QVERIFY(!session.isBusy());
        QVERIFY(session.retryTimer().isActive());
        QVERIFY(!session.statusText().isEmpty());
        QCOMPARE(gate.dialog()->findChild<QLabel*>(QStringLiteral("accountMessage"))->text(), session.statusText());
        QCOMPARE(factory.calls, 0);
        // Showing the dialog with a token held starts no QR sign-in.
        QCOMPARE(server.requestsTo("/api/auth/wechat/login").size(), 0);

        gate.dialog()->reject();
        QCOMPARE(exit.size(), 1);
    }

    // The dialog shown for a retry does not stand in the way: when the retry reaches the service, the window comes
    // and the dialog goes.
    void retryThatSucceedsBringsTheWindow()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("session.dpapi"));
        QVERIFY(account::saveStoredSession(path, { QByteArray(40, 'a'), 7, QByteArray(43, 'r') }));
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        bool reachable = false;
        server.setHandler([&](const test::HttpRequest& request) {
            if (!reachable)
                return test::HttpResponse::dropped();
            if (request.path == "/api/desktop-security/session/refresh") {
                return test::HttpResponse::json(
                    200, R"({"success":true,"data":{"token":"renewed","refresh_token":")" + QByteArray(43, 's')
                             + R"(","user_id":7}})");
            }
            if (request.path == "/api/auth/me")
                return test::HttpResponse::json(200, R"({"success":true,"data":{"id":7,"balance":3.25,"nickname":"n"}})");
            return test::HttpResponse::json(404, R"({"detail":"not here"})");
        });
        account::SessionTimings timings;
        timings.firstRetryDelayMs = 300;
        Session session(nullptr, path, server.baseUrl(), 10000, nullptr, timings);
        CountingFactory factory;
        WorkspaceGate gate(session, factory.function());
        QSignalSpy exit(&gate, &WorkspaceGate::exitRequested);
        gate.start();
        QTRY_VERIFY_WITH_TIMEOUT(gate.dialog() && gate.dialog()->isVisible(), zoravi::test::HangGuardMs);
        reachable = true;
        QTRY_VERIFY_WITH_TIMEOUT(session.isSignedIn(), zoravi::test::HangGuardMs);
        QCOMPARE(factory.calls, 1);
        QVERIFY(gate.mainWindow()->isVisible());
        QVERIFY(!gate.dialog()->isVisible());
        QCOMPARE(exit.size(), 0);
    }

    void closingTheDialogRequestsExitOnce()
    {
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        QTemporaryDir folder;
        Session session(nullptr, folder.filePath(QStringLiteral("session.dpapi")), server.baseUrl(), 5000);
        CountingFactory factory;
        WorkspaceGate gate(session, factory.function());
        QSignalSpy exit(&gate, &WorkspaceGate::exitRequested);
        gate.start();
        gate.start();  // a second call does nothing
        QVERIFY(gate.dialog());
        gate.dialog()->findChild<QToolButton*>(QStringLiteral("accountClose"))->click();
        QCOMPARE(exit.size(), 1);
        gate.dialog()->show();
        gate.dialog()->reject();
        QCOMPARE(exit.size(), 1);
        QCOMPARE(factory.calls, 0);
    }

    void changesBeforeStartAreIgnored()
    {
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        QTemporaryDir folder;
        Session session(nullptr, folder.filePath(QStringLiteral("session.dpapi")), server.baseUrl(), 5000);
        CountingFactory factory;
        WorkspaceGate gate(session, factory.function());
        QSignalSpy changed(&session, &Session::changed);
        session.signIn(QString(), QString());  // fails at once and announces it
        QCOMPARE(changed.size(), 1);
        QCOMPARE(gate.dialog(), nullptr);
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
    }
};

ZORAVI_TEST_MAIN(WorkspaceGateTest)
#include "tst_workspace_gate.moc"
