// The sign-in dialog with the real session: its look and sizes, the automatic QR start on show, method switching,
// password sign-in against the real local service, failures, the website links and its light look in every theme.
#include "account/dialog.h"
#include "account/service_url.h"
#include "account/session.h"
#include "dialog_lookup.h"
#include "local_service.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/url_catcher.h"
#include "support/widget_pixels.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QtTest/qtestspontaneevent.h>

using namespace zoravi;
using account::Dialog;
using account::Session;

namespace {

using test::buttonWithText;
using test::named;

// The stack of the two sign-in methods: the password page's parent.
QStackedWidget* methods(Dialog& dialog)
{
    return qobject_cast<QStackedWidget*>(named<QLineEdit>(&dialog, "accountUsername")->parentWidget()->parentWidget());
}

// The WeChat sign-in-page request the session sends when a QR sign-in starts.
int wechatRequests(const test::LoopbackHttpServer& server)
{
    return int(server.requestsTo("/api/auth/wechat/login").size());
}

}  // namespace

class SignInDialogTest : public QObject {
    Q_OBJECT

    // The sealing key of stored sessions lives under the data folder: a private one.
    QTemporaryDir dataHome;
    test::ScopedEnv data { "XDG_DATA_HOME", QFile::encodeName(dataHome.path()) };

    test::ThemeSettingsScope theme { ui_theme::Dark };
    QTemporaryDir scratch;

    // A session file of the test's own: signing out removes it.
    QString sessionPath() const { return scratch.filePath(QStringLiteral("session.dpapi")); }

private slots:
    void lookAndSizes()
    {
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        Session session(nullptr, sessionPath(), server.baseUrl(), 5000);
        Dialog dialog(session);
        QCOMPARE(dialog.objectName(), QStringLiteral("accountDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("KorvexAI账号登录"));
        QVERIFY(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(dialog.windowModality(), Qt::WindowModal);
        QCOMPARE(dialog.size(), QSize(360, 572));
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        QVERIFY(dialog.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(named<QFrame>(&dialog, "accountCard"));

        QStackedWidget* stack = methods(dialog);
        QVERIFY(stack);
        QCOMPARE(stack->currentIndex(), 1);  // the QR method
        QCOMPARE(stack->maximumHeight(), 270);

        QCOMPARE(named<QLineEdit>(&dialog, "accountUsername")->placeholderText(), QStringLiteral("手机号 / 用户名"));
        QCOMPARE(named<QLineEdit>(&dialog, "accountUsername")->maxLength(), 128);
        QCOMPARE(named<QLineEdit>(&dialog, "accountPassword")->echoMode(), QLineEdit::Password);
        QCOMPARE(named<QLineEdit>(&dialog, "accountPassword")->maxLength(), 256);
        QCOMPARE(named<QLineEdit>(&dialog, "accountPassword")->size(), QSize(264, 54));
        QCOMPARE(named<QPushButton>(&dialog, "accountSignIn")->text(), QStringLiteral("立即开启创作"));
        QCOMPARE(named<QPushButton>(&dialog, "accountWechat")->text(), QStringLiteral("微信快速登录"));
        QCOMPARE(named<QLabel>(&dialog, "accountQr")->size(), QSize(196, 196));
        QCOMPARE(named<QLabel>(&dialog, "accountQr")->text(), QStringLiteral("点击刷新，获取二维码"));
        QCOMPARE(named<QLabel>(&dialog, "accountQrStatus")->text(), QStringLiteral("使用微信扫一扫，安全登录"));
        QCOMPARE(named<QPushButton>(&dialog, "accountWebsite")->text(), QStringLiteral("忘记密码？  前往官网"));
        QVERIFY(named<QPushButton>(&dialog, "accountQrRefresh")->property("accountLink").toBool());

        QToolButton* close = named<QToolButton>(&dialog, "accountClose");
        QCOMPARE(close->geometry(), QRect(324, 6, 26, 24));
        QCOMPARE(close->text(), QStringLiteral("\u00d7"));
        QToolButton* minimise = nullptr;
        for (QToolButton* button : dialog.findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) {
            if (button != close)
                minimise = button;
        }
        QVERIFY(minimise);
        QCOMPARE(minimise->geometry(), QRect(294, 6, 26, 24));
        QCOMPARE(minimise->toolTip(), QStringLiteral("最小化"));
        QCOMPARE(server.requests().size(), 0);  // building sends nothing
    }

    // Showing the dialog signed out, idle and without a token starts a QR sign-in; a spontaneous show (a window
    // restored from minimised) starts nothing new.
    void showStartsQrSignInOnce()
    {
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.route("GET", "/api/auth/wechat/login", [](const test::HttpRequest&) {
            test::HttpResponse response;
            response.hold = true;
            return response;
        });
        Session session(nullptr, sessionPath(), server.baseUrl(), 5000);
        Dialog dialog(session);
        dialog.show();
        QVERIFY(server.waitForRequests(1));
        QCOMPARE(wechatRequests(server), 1);
        QVERIFY(session.isBusy());
        QCOMPARE(named<QLabel>(&dialog, "accountQr")->text(), QStringLiteral("正在加载…"));
        QCOMPARE(named<QLabel>(&dialog, "accountQrStatus")->text(), QStringLiteral("正在准备微信二维码…"));

        dialog.hide();
        session.cancel();
        QVERIFY(!session.isBusy());
        QShowEvent restored;
        QSpontaneKeyEvent::setSpontaneous(&restored);
        QApplication::instance()->notify(&dialog, &restored);
        QTest::qWait(100);
        QCOMPARE(wechatRequests(server), 1);
        server.releaseHeld();
    }

    void switchingMethods()
    {
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.route("GET", "/api/auth/wechat/login", [](const test::HttpRequest&) {
            test::HttpResponse response;
            response.hold = true;
            return response;
        });
        Session session(nullptr, sessionPath(), server.baseUrl(), 5000);
        Dialog dialog(session);
        dialog.show();
        QVERIFY(server.waitForRequests(1));
        QVERIFY(session.isBusy());

        named<QLineEdit>(&dialog, "accountPassword")->setText("typed before");
        buttonWithText(&dialog, QStringLiteral("使用密码登录"))->click();
        QVERIFY(!session.isBusy());  // the QR sign-in was cancelled through the session
        QCOMPARE(named<QLineEdit>(&dialog, "accountPassword")->text(), QString());
        QCOMPARE(methods(dialog)->currentIndex(), 0);
        QCOMPARE(methods(dialog)->maximumHeight(), 258);
        QCOMPARE(dialog.size(), QSize(360, 560));

        named<QPushButton>(&dialog, "accountWechat")->click();
        QCOMPARE(methods(dialog)->currentIndex(), 1);
        QCOMPARE(methods(dialog)->maximumHeight(), 270);
        QCOMPARE(dialog.size(), QSize(360, 572));
        QVERIFY(server.waitForRequests(2));
        QCOMPARE(wechatRequests(server), 2);
        QVERIFY(session.isBusy());
        server.releaseHeld();
    }

    // Return in the password field works like the button; while the sign-in runs both do nothing.
    void returnAndButtonWhileBusy()
    {
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.route("POST", "/api/auth/login", [](const test::HttpRequest&) {
            test::HttpResponse response;
            response.hold = true;
            return response;
        });
        Session session(nullptr, sessionPath(), server.baseUrl(), 5000);
        Dialog dialog(session);
        buttonWithText(&dialog, QStringLiteral("使用密码登录"))->click();
        auto* account = named<QLineEdit>(&dialog, "accountUsername");
        auto* password = named<QLineEdit>(&dialog, "accountPassword");
        auto* signIn = named<QPushButton>(&dialog, "accountSignIn");
        account->setText(" designer ");
        password->setText("secret");
        QTest::keyClick(password, Qt::Key_Return);
        QVERIFY(server.waitForRequests(1));
        QCOMPARE(password->text(), QString());
        QVERIFY(session.isBusy());
        QVERIFY(!account->isEnabled());
        QVERIFY(!password->isEnabled());
        QVERIFY(!signIn->isEnabled());
        QCOMPARE(signIn->text(), QStringLiteral("正在登录…"));
        const QJsonObject body = QJsonDocument::fromJson(server.requestsTo("/api/auth/login").first().body).object();
        QCOMPARE(body.value("username").toString(), QStringLiteral("designer"));
        QCOMPARE(body.value("password").toString(), QStringLiteral("secret"));

        password->setEnabled(true);  // even when reached, a busy session takes no second sign-in
        password->setText("again");
        QTest::keyClick(password, Qt::Key_Return);
        signIn->setEnabled(true);
        signIn->click();
        QTest::qWait(100);
        QCOMPARE(server.requestsTo("/api/auth/login").size(), 1);
        QCOMPARE(password->text(), QStringLiteral("again"));
        server.releaseHeld();
    }

    // Shown, a dialog hands Return to a default button of its own choosing; in the password field it must sign in
    // and nothing else (not switch back to the QR page, which also clears the password).
    void returnInThePasswordFieldOfTheShownDialogSignsIn()
    {
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.route("POST", "/api/auth/login", [](const test::HttpRequest&) {
            test::HttpResponse response;
            response.hold = true;
            return response;
        });
        Session session(nullptr, sessionPath(), server.baseUrl(), 5000);
        Dialog dialog(session);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, zoravi::test::HangGuardMs));
        QTRY_VERIFY(!session.isBusy());  // the QR start on show fails against this server
        buttonWithText(&dialog, QStringLiteral("使用密码登录"))->click();
        QCOMPARE(methods(dialog)->currentIndex(), 0);
        auto* account = named<QLineEdit>(&dialog, "accountUsername");
        auto* password = named<QLineEdit>(&dialog, "accountPassword");
        account->setText("designer");
        password->setFocus();
        password->setText("secret");
        const int wechatBefore = wechatRequests(server);
        QTest::keyClick(password, Qt::Key_Return);
        QTRY_COMPARE(server.requestsTo("/api/auth/login").size(), 1);
        QTest::qWait(100);
        QCOMPARE(server.requestsTo("/api/auth/login").size(), 1);
        QCOMPARE(wechatRequests(server), wechatBefore);
        QCOMPARE(methods(dialog)->currentIndex(), 0);
        QVERIFY(session.isBusy());
        server.releaseHeld();
    }

    // The local service offers no WeChat sign-in and says so (503 with a detail). Nothing failed: the window turns
    // to the password page with no error text, the QR page says why in its neutral status line, and a second
    // showing opens on the password page without asking again.
    void aServiceWithoutWechatSignInOpensOnThePasswordPage()
    {
        test::LocalAccountService local;
        QString error;
        QVERIFY2(local.start(&error), qPrintable(error));
        Session session(nullptr, local.sessionPath(), local.url(), 10000);
        Dialog dialog(session);
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(!session.isBusy() && !session.wechatOffered(), zoravi::test::HangGuardMs);
        const auto* message = named<QLabel>(&dialog, "accountMessage");
        const auto* qrStatus = named<QLabel>(&dialog, "accountQrStatus");
        QCOMPARE(methods(dialog)->currentIndex(), 0);
        QCOMPARE(dialog.height(), 560);
        QCOMPARE(message->text(), QString());
        QCOMPARE(session.statusText(), QString());
        QCOMPARE(qrStatus->text(), QStringLiteral("本服务未配置微信登录"));

        // Asked for by the user, the QR page stays and says why, still without the error line.
        named<QPushButton>(&dialog, "accountWechat")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!session.isBusy(), zoravi::test::HangGuardMs);
        QCOMPARE(methods(dialog)->currentIndex(), 1);
        QCOMPARE(qrStatus->text(), QStringLiteral("本服务未配置微信登录"));
        QCOMPARE(message->text(), QString());
        // No code to refresh: the page offers no refresh and does not ask for a click on one.
        QVERIFY(named<QPushButton>(&dialog, "accountQrRefresh")->isHidden());
        QCOMPARE(named<QLabel>(&dialog, "accountQr")->text(), QString());

        dialog.reject();
        Dialog again(session);
        again.show();
        QCOMPARE(methods(again)->currentIndex(), 0);
        QVERIFY(!session.isBusy());
    }

    // A QR request that cannot reach the service is a failure and says so in the error line, on the QR page.
    void anUnreachableWechatSignInStaysAnError()
    {
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.setHandler([](const test::HttpRequest&) { return test::HttpResponse::dropped(); });
        Session session(nullptr, sessionPath(), server.baseUrl(), 5000);
        Dialog dialog(session);
        dialog.show();
        QTRY_VERIFY(wechatRequests(server) > 0 && !session.isBusy());
        QVERIFY(session.wechatOffered());
        QCOMPARE(methods(dialog)->currentIndex(), 1);
        QCOMPARE(named<QLabel>(&dialog, "accountMessage")->text(), QStringLiteral("连接KorvexAI失败，请检查网络后重试。"));
        // The code may come on a second try.
        QVERIFY(!named<QPushButton>(&dialog, "accountQrRefresh")->isHidden());
    }

    void emptyInputShowsTheSessionsText()
    {
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        Session session(nullptr, sessionPath(), server.baseUrl(), 5000);
        Dialog dialog(session);
        named<QPushButton>(&dialog, "accountSignIn")->click();
        QCOMPARE(named<QLabel>(&dialog, "accountMessage")->text(), QStringLiteral("请输入手机号或用户名和密码。"));
        QCOMPARE(server.requests().size(), 0);
    }

    // Against the real service: a wrong password leaves the dialog open with the text and the input usable; the
    // right one shows the summary and the dialog accepts itself.
    void passwordSignInWithTheService()
    {
        test::LocalAccountService local;
        QString error;
        QVERIFY2(local.start(&error), qPrintable(error));
        Session session(nullptr, local.sessionPath(), local.url(), 10000);
        Dialog dialog(session);
        buttonWithText(&dialog, QStringLiteral("使用密码登录"))->click();
        dialog.show();  // with the password method current and an idle session, showing switches to QR…
        buttonWithText(&dialog, QStringLiteral("使用密码登录"))->click();  // …so the user switches back
        QTRY_VERIFY(!session.isBusy());
        auto* account = named<QLineEdit>(&dialog, "accountUsername");
        auto* password = named<QLineEdit>(&dialog, "accountPassword");
        auto* message = named<QLabel>(&dialog, "accountMessage");

        account->setText(test::LocalAccountService::username);
        password->setText("wrong password");
        named<QPushButton>(&dialog, "accountSignIn")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!session.isBusy(), zoravi::test::HangGuardMs);
        QCOMPARE(message->text(), QStringLiteral("账号或密码错误，或登录已失效，请重新登录。"));
        QVERIFY(dialog.isVisible());
        QCOMPARE(password->text(), QString());
        QVERIFY(password->isEnabled());
        QVERIFY(account->isEnabled());

        password->setText(test::LocalAccountService::password);
        named<QPushButton>(&dialog, "accountSignIn")->click();
        QTRY_VERIFY_WITH_TIMEOUT(session.isSignedIn(), zoravi::test::HangGuardMs);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(named<QLabel>(&dialog, "accountProfile")->text(),
                 QStringLiteral("设计师\n\nVexil余额：12.50\n账号ID：%1").arg(session.userId()));
        QCOMPARE(message->text(), QString());
        auto* pages = qobject_cast<QStackedWidget*>(named<QLabel>(&dialog, "accountProfile")->parentWidget()->parentWidget());
        QVERIFY(pages);
        QCOMPARE(pages->currentIndex(), 1);

        // The signed-in page signs out through the session.
        buttonWithText(&dialog, QStringLiteral("退出当前账号"))->click();
        QVERIFY(!session.isSignedIn());
        QCOMPARE(pages->currentIndex(), 0);
    }

    void closeRejectsAndCancels()
    {
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.route("GET", "/api/auth/wechat/login", [](const test::HttpRequest&) {
            test::HttpResponse response;
            response.hold = true;
            return response;
        });
        Session session(nullptr, sessionPath(), server.baseUrl(), 5000);
        Dialog dialog(session);
        dialog.show();
        QVERIFY(server.waitForRequests(1));
        QVERIFY(session.isBusy());
        named<QLineEdit>(&dialog, "accountPassword")->setText("left over");
        named<QToolButton>(&dialog, "accountClose")->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
        QVERIFY(!session.isBusy());
        QCOMPARE(named<QLineEdit>(&dialog, "accountPassword")->text(), QString());
        server.releaseHeld();
    }

    // Both links open the compiled-in service's home page in the browser.
    void websiteLinks()
    {
        test::UrlCatcher http(QStringLiteral("http"));
        test::UrlCatcher https(QStringLiteral("https"));
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        Session session(nullptr, sessionPath(), server.baseUrl(), 5000);
        Dialog dialog(session);
        named<QPushButton>(&dialog, "accountWebsite")->click();
        buttonWithText(&dialog, QStringLiteral("立即注册"))->click();
        const QList<QUrl> opened = http.urls + https.urls;
        QCOMPARE(opened, QList<QUrl>({ account::serviceBaseUrl(), account::serviceBaseUrl() }));
    }

    // The dialog looks the same in every theme, before and after a switch, and has no theme hook.
    void lightInEveryTheme()
    {
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        Session session(nullptr, sessionPath(), server.baseUrl(), 5000);
        ui_theme::controller()->setTheme(ui_theme::Light);
        Dialog reference(session);
        const QImage light = test::renderedWidget(&reference);
        QLineEdit plain;
        plain.resize(120, 30);
        const QImage plainLight = test::renderedWidget(&plain);

        for (int themeId : { int(ui_theme::Dark), int(ui_theme::Girl), int(ui_theme::Cyber) }) {
            ui_theme::controller()->setTheme(themeId);
            Dialog fresh(session);
            QVERIFY2(test::renderedWidget(&fresh) == light, qPrintable(ui_theme::themeName(themeId)));
            QVERIFY2(test::renderedWidget(&reference) == light, qPrintable(ui_theme::themeName(themeId)));
            QCOMPARE(fresh.palette().color(QPalette::Highlight),
                     ui_theme::palette(ui_theme::Light).color(QPalette::Highlight));
            QVERIFY(test::renderedWidget(&plain) != plainLight);  // the switch does change other widgets
            QVERIFY(fresh.findChildren<QWidget*>().size() > 10);
            for (QWidget* widget : fresh.findChildren<QWidget*>())
                QVERIFY(!widget->property("websiteRole").isValid());
        }
    }

    void fieldIcons()
    {
        for (auto kind : { account::FieldIconKind::Padlock, account::FieldIconKind::Person }) {
            const QImage icon = account::fieldIcon(kind).toImage();
            QCOMPARE(icon.size(), QSize(24, 24));
            QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);
            int drawn = 0;
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 24; ++x)
                    drawn += qAlpha(icon.pixel(x, y)) > 200 ? 1 : 0;
            QVERIFY(drawn > 10);
        }
        QVERIFY(account::fieldIcon(account::FieldIconKind::Padlock).toImage()
                != account::fieldIcon(account::FieldIconKind::Person).toImage());
    }
};

ZORAVI_TEST_MAIN(SignInDialogTest)
#include "tst_sign_in_dialog.moc"
