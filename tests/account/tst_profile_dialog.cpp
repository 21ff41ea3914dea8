// The profile popup with a real session against the scripted account API: placement over available screen areas,
// what it shows of the profile (as plain text), live sync with refreshes, failures and the avatar, the website
// link, and both ways of signing out.
#include "account/avatar_loader.h"
#include "account/profile_dialog.h"
#include "account/service_url.h"
#include "account/session.h"
#include "dialog_lookup.h"
#include "scripted_account.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/url_catcher.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zoravi;
using account::ProfileDialog;
using account::Session;
using test::HttpResponse;

namespace {

using test::buttonWithText;
using test::named;

// Encodes a picture of one opaque colour. PNG is lossless, so a test can compare the decoded
// pixels with the exact colour it asked for.
QByteArray pngOf(const QColor& color, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    // The buffer writes straight into bytes, which is declared first and so outlives it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace

class ProfileDialogTest : public QObject {
    Q_OBJECT

    QTemporaryDir root;
    // Built from root, so root has to stay declared above it: members are initialised in the order
    // of their declaration.
    test::ScopedEnv data { "XDG_DATA_HOME", QFile::encodeName(root.filePath("xdg")) };
    test::ThemeSettingsScope theme { ui_theme::Light };

    std::unique_ptr<test::LoopbackHttpServer> server;
    std::unique_ptr<test::ScriptedAccount> account;
    std::unique_ptr<Session> session;
    std::unique_ptr<QWidget> window;

    // Returns once the profile is accepted. Changes to account->profile that a test wants to see
    // after the sign-in must therefore be made before this call.
    void signIn()
    {
        session->signIn(QStringLiteral("designer"), QStringLiteral("secret"));
        QTRY_VERIFY(session->isSignedIn());
    }

    // A popup the way the avatar button makes one.
    ProfileDialog* openPopup()
    {
        // The popup lives on the heap and deletes itself after close(). That deletion needs the
        // event loop, so tests hold it in a QPointer and wait for it to become null instead of
        // checking at once.
        auto* popup = new ProfileDialog(*session, window.get());
        popup->setAttribute(Qt::WA_DeleteOnClose);
        // The point selects the screen; the popup is then centred there and does not open at the
        // point itself.
        popup->popup(QPoint(10, 10));
        return popup;
    }

private slots:
    // The server must listen before the session is built, because the session takes its base
    // address from it.
    void init()
    {
        server = std::make_unique<test::LoopbackHttpServer>();
        QVERIFY(server->listen());
        account = std::make_unique<test::ScriptedAccount>(*server);
        session = std::make_unique<Session>(nullptr, root.filePath("session.dpapi"), server->baseUrl(), 10000);
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        window->show();
    }

    // The window goes first, since it owns any popup still open and a popup refers to the session.
    // The server goes last, after everything that talks to it or scripts it.
    void cleanup()
    {
        window.reset();
        session.reset();
        account.reset();
        server.reset();
    }

    void placement_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<int>("hintHeight");
        QTest::addColumn<QRect>("expected");
        // The centre is ((0 + 1279) / 2, (0 + 599) / 2) = (639, 299). Half of 620 by 540 taken off
        // gives (329, 29). The hint of 300 is below the minimum height of 540 and has no effect.
        QTest::newRow("wide and low") << QRect(0, 0, 1280, 600) << 300 << QRect(329, 29, 620, 540);
        // Too small for 620 by 540, so both sides shrink to the available size less 24: 560 - 24 =
        // 536 and 500 - 24 = 476. Around the centre (279, 249) that starts at (11, 11).
        QTest::newRow("small") << QRect(0, 0, 560, 500) << 300 << QRect(11, 11, 536, 476);
        QTest::newRow("full hd") << QRect(0, 0, 1920, 1040) << 540 << QRect(649, 249, 620, 540);
        // The same size as the first row but starting at x = 1920, so the result moves by 1920
        // too: 329 + 1920 = 2249.
        QTest::newRow("second screen") << QRect(1920, 0, 1280, 600) << 300 << QRect(2249, 29, 620, 540);
        // Inclusive right and bottom, integer division toward zero, also left of and above the origin.
        QTest::newRow("screen left above") << QRect(-1280, -200, 1280, 1024) << 300 << QRect(-950, 41, 620, 540);
        // A hint above 540 sets the height: 539 - 350 = 189 for the top edge.
        QTest::newRow("tall hint") << QRect(0, 0, 1920, 1080) << 700 << QRect(649, 189, 620, 700);
        // The screen limit wins over the hint: 600 - 24 = 576, so the top edge is 299 - 288 = 11.
        QTest::newRow("tall hint, low screen") << QRect(0, 0, 1280, 600) << 700 << QRect(329, 11, 620, 576);
        // The area starts at y = 32 and ends at 767, so the centre is 399 and the top edge 399 -
        // 270 = 129. Leaving out the offset of the area would put the popup too high.
        QTest::newRow("panel at the top") << QRect(0, 32, 1366, 736) << 300 << QRect(372, 129, 620, 540);
    }

    void placement()
    {
        QFETCH(QRect, available);
        QFETCH(int, hintHeight);
        QFETCH(QRect, expected);
        QCOMPARE(account::profilePopupGeometry(available, hintHeight), expected);
    }

    void popupIsCentredOnTheAnchorsScreen()
    {
        signIn();
        QPointer<ProfileDialog> popup = openPopup();
        QVERIFY(popup->isVisible());
        QScreen* screen = QGuiApplication::primaryScreen();
        // The expected value uses the popup's own size hint, so the check holds whatever fonts the
        // machine has.
        QCOMPARE(popup->geometry(),
                 account::profilePopupGeometry(screen->availableGeometry(), popup->sizeHint().height()));
        QCOMPARE(popup->objectName(), QStringLiteral("accountProfilePopup"));
        QVERIFY(popup->windowFlags().testFlag(Qt::FramelessWindowHint));
        popup->close();
        QTRY_VERIFY(popup.isNull());
    }

    // Each row changes fields of the scripted profile. The account line shows the phone, then the
    // user name, then a "not set" text; the balance is rounded to a whole number, so 7.25 gives 7,
    // 1234.56 gives 1235 and 0.4 gives 0.
    void showsTheProfile_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("accountText");
        QTest::addColumn<QString>("balance");
        QTest::newRow("phone first") << QJsonObject { { "balance", 7.25 } } << QStringLiteral("设计师")
                                     << QStringLiteral("13800138000") << QStringLiteral("7 Vexil");
        QTest::newRow("user name without phone")
            << QJsonObject { { "phone", "" }, { "balance", 1234.56 } } << QStringLiteral("设计师")
            << QStringLiteral("designer") << QStringLiteral("1235 Vexil");
        QTest::newRow("neither") << QJsonObject { { "phone", "" }, { "username", "" }, { "balance", 0.4 } }
                                 << QStringLiteral("设计师") << QStringLiteral("未设置") << QStringLiteral("0 Vexil");
        QTest::newRow("markup stays text")
            << QJsonObject { { "nickname", "<b>粗体</b><img src=x>" }, { "phone", "<i>1</i>" }, { "balance", 12.4 } }
            << QStringLiteral("<b>粗体</b><img src=x>") << QStringLiteral("<i>1</i>") << QStringLiteral("12 Vexil");
    }

    void showsTheProfile()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QString, name);
        QFETCH(QString, accountText);
        QFETCH(QString, balance);
        for (auto it = changes.begin(); it != changes.end(); ++it)
            account->profile.insert(it.key(), it.value());
        signIn();
        // Counted after the sign-in, so the one extra request expected below is the one caused by
        // creating the popup.
        const int displayRequests = int(server->requestsTo("/api/auth/profile").size());
        // Never shown and not closed, so it does not delete itself; the pointer destroys it at the
        // end of the test, before cleanup() destroys its parent window.
        std::unique_ptr<ProfileDialog> popup(new ProfileDialog(*session, window.get()));
        // Opening asks the service for the display profile.
        QTRY_COMPARE(server->requestsTo("/api/auth/profile").size(), displayRequests + 1);

        // A QLabel guesses its text format by default and would render a nickname such as <b>x</b>
        // as bold text, or try to load an image named in it. Plain text has to be set on each
        // label that shows outside text.
        for (const char* labelName : { "accountProfileName", "accountProfileUsername", "accountProfileBalance",
                                       "accountProfileMessage" })
            QCOMPARE(named<QLabel>(popup.get(), labelName)->textFormat(), Qt::PlainText);
        QCOMPARE(named<QLabel>(popup.get(), "accountProfileName")->text(), name);
        QCOMPARE(named<QLabel>(popup.get(), "accountProfileUsername")->text(), accountText);
        QCOMPARE(named<QLabel>(popup.get(), "accountProfileBalance")->text(), balance);
        // isHidden() tells whether the label itself was hidden. isVisible() would be false here
        // anyway, because the popup is not shown.
        QVERIFY(named<QLabel>(popup.get(), "accountProfileMessage")->isHidden());
        QCOMPARE(named<QPushButton>(popup.get(), "accountProfileRefresh")->text(), QStringLiteral("刷新个人信息"));
    }

    // Refresh: busy while the renewal runs, the new balance once it is back; a failed renewal shows its text and
    // the popup stays open.
    void refreshFollowsTheSession()
    {
        signIn();
        QPointer<ProfileDialog> popup = openPopup();
        QPushButton* refresh = named<QPushButton>(popup, "accountProfileRefresh");
        QLabel* message = named<QLabel>(popup, "accountProfileMessage");

        account->answerResumeWith = true;
        // Status 200 with an empty object: the request succeeds but carries no tokens, so the
        // renewal fails once this is released. Holding it keeps the session busy long enough to
        // check the button.
        account->resumeAnswer = HttpResponse::json(200, "{}");
        account->resumeAnswer.hold = true;
        QTest::mouseClick(refresh, Qt::LeftButton);
        QVERIFY(session->isBusy());
        QVERIFY(!refresh->isEnabled());
        QCOMPARE(refresh->text(), QStringLiteral("正在刷新…"));
        QTRY_COMPARE(server->heldCount(), 1);
        // The answer already held is not affected; only the next renewal gets the normal reply,
        // and with it the new balance.
        account->answerResumeWith = false;
        account->profile.insert("balance", 99.7);
        // The held answer is dropped: a new renewal brings the new balance.
        server->releaseHeld();
        QTRY_VERIFY(!session->isBusy());
        QVERIFY(message->isVisible());
        QVERIFY(!message->text().isEmpty());
        QCOMPARE(message->text(), session->statusText());
        QVERIFY(popup->isVisible());

        // Started on the session and not through the button, which shows that the popup follows
        // the session's state whoever asks for the refresh. The balance of 99.7 is shown as 100.
        session->refresh();
        QTRY_VERIFY(!session->isBusy());
        QCOMPARE(named<QLabel>(popup, "accountProfileBalance")->text(), QStringLiteral("100 Vexil"));
        QVERIFY(refresh->isEnabled());
        QCOMPARE(refresh->text(), QStringLiteral("刷新个人信息"));
        QVERIFY(message->isHidden());
        popup->close();
    }

    // The round avatar shows the placeholder until the picture arrives, then the picture.
    void avatarArrivesLive()
    {
        account->profile.insert("avatar_url", "/avatar.png");
        HttpResponse picture;
        picture.contentType = "image/png";
        // One flat colour, so scaling the picture to the avatar's size leaves the centre pixel
        // exactly as it was.
        picture.body = pngOf(QColor(200, 30, 40), QSize(64, 64));
        // Held back so that the placeholder can be checked before the picture arrives.
        picture.hold = true;
        server->route("GET", "/avatar.png", picture);
        signIn();
        QPointer<ProfileDialog> popup = openPopup();
        QLabel* avatar = named<QLabel>(popup, "accountProfileAvatar");
        QVERIFY(avatar);
        const double ratio = popup->devicePixelRatioF();
        // A null image makes avatarPixmap() draw the placeholder. The expected picture must use
        // the same size of 58 and the same pixel ratio as the popup, or the images differ. They
        // are compared as QImage because QPixmap has no equality operator.
        QCOMPARE(avatar->pixmap().toImage(), account::avatarPixmap(QImage(), 58, ratio).toImage());
        QTRY_COMPARE(server->heldCount(), 1);
        server->releaseHeld();
        QTRY_VERIFY(!session->avatarImage().isNull());
        QCOMPARE(avatar->pixmap().toImage(), account::avatarPixmap(session->avatarImage(), 58, ratio).toImage());
        const QImage shown = avatar->pixmap().toImage();
        // Sampled in the centre because the avatar is round and its corners do not show the
        // picture.
        QCOMPARE(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(200, 30, 40));
        popup->close();
    }

    void websiteOpensTheServiceHomePage()
    {
        // Must exist before the click, as it collects the address that the button opens.
        test::UrlCatcher catcher(account::serviceBaseUrl().scheme());
        signIn();
        QPointer<ProfileDialog> popup = openPopup();
        QTest::mouseClick(buttonWithText(popup, QStringLiteral("前往KorvexAI官网")), Qt::LeftButton);
        QCOMPARE(catcher.urls, QList<QUrl>({ account::serviceBaseUrl() }));
        popup->close();
    }

    // Its own button closes the popup before the session signs out; a sign-out elsewhere closes it too.
    void signingOutClosesThePopup()
    {
        signIn();
        QPointer<ProfileDialog> popup = openPopup();
        QList<bool> visibleAtChange;
        // The popup is also the context object, so the connection ends with it and the lambda
        // cannot run on a deleted popup.
        connect(session.get(), &Session::changed, popup, [&] { visibleAtChange.append(popup->isVisible()); });
        QTest::mouseClick(named<QPushButton>(popup, "accountProfileLogout"), Qt::LeftButton);
        QVERIFY(!session->isSignedIn());
        // The default of true makes the check fail if no change was signalled at all.
        QCOMPARE(visibleAtChange.value(0, true), false);
        QTRY_VERIFY(popup.isNull());

        signIn();
        popup = openPopup();
        QVERIFY(popup->isVisible());
        // The popup is gone from view as soon as signOut() returns; only its deletion waits for
        // the event loop.
        session->signOut();
        QVERIFY(!popup->isVisible());
        QTRY_VERIFY(popup.isNull());

        // The close button only closes.
        signIn();
        popup = openPopup();
        QTest::mouseClick(named<QPushButton>(popup, "accountProfileClose"), Qt::LeftButton);
        QTRY_VERIFY(popup.isNull());
        QVERIFY(session->isSignedIn());
    }

    // The card paints in every theme (its background comes from each theme's style tokens).
    void paintsInEveryTheme()
    {
        signIn();
        QPointer<ProfileDialog> popup = openPopup();
        // The popup stays open while the theme changes, so this checks live restyling and not only
        // a fresh popup. The last theme stays set when the loop ends.
        for (int id = 0; id < ui_theme::themeCount; ++id) {
            ui_theme::controller()->setTheme(id);
            QVERIFY(popup->styleSheet().contains(ui_theme::colors(id).statusError));
            const QImage card = popup->grab().toImage();
            // A point in the middle, just above the lower edge. If the theme's background were not
            // painted, the pixel would be fully transparent.
            QVERIFY(qAlpha(card.pixel(card.width() / 2, card.height() - 3)) > 0);
        }
        popup->close();
    }
};

ZORAVI_TEST_MAIN(ProfileDialogTest)
#include "tst_profile_dialog.moc"
