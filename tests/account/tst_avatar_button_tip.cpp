// The avatar button's tool tip: the display name comes from the service and is shown as the words it is, never
// as markup, with "账户菜单" on the line below.
#include "account/avatar_button.h"
#include "account/session.h"
#include "scripted_account.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "support/tool_tip_text.h"
#include "ui_theme/theme.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;

class AvatarButtonTipTest : public QObject {
    Q_OBJECT

    QTemporaryDir root;
    // Uses root, so it must stay declared after it: members are built in this order and destroyed
    // in reverse.
    test::ScopedEnv data { "XDG_DATA_HOME", QFile::encodeName(root.filePath("xdg")) };
    test::ThemeSettingsScope theme { ui_theme::Light };

private slots:
    void theNameIsShownAsText_data()
    {
        QTest::addColumn<QString>("nickname");
        QTest::newRow("plain") << QStringLiteral("设计师");
        // Read as rich text, this would lose its tags and show a bold name.
        QTest::newRow("markup") << QStringLiteral("<b>老板</b><img src=\"x\">");
        // Read as markup, "&amp;" would shrink to "&"; the tip has to keep all five characters.
        QTest::newRow("entity") << QStringLiteral("A &amp; B");
    }

    void theNameIsShownAsText()
    {
        QFETCH(QString, nickname);
        test::LoopbackHttpServer server;
        QVERIFY(server.listen());
        test::ScriptedAccount account(server);
        // Set before signing in, because the profile reply carries whatever value is current then.
        account.profile.insert("nickname", nickname);
        account::Session session(nullptr, root.filePath("session.dpapi"), server.baseUrl(), 5000);
        account::AvatarButton button(session, nullptr);
        // Signed out, the name is empty and just the line break and the menu words remain.
        QCOMPARE(test::shownToolTip(button.toolTip()), QStringLiteral("\n账户菜单"));
        session.signIn(QStringLiteral("designer"), QStringLiteral("secret"));
        QTRY_VERIFY(session.isSignedIn());
        // Confirms that the session holds the name unchanged, so a mismatch below lies in the tip.
        QCOMPARE(session.profile().displayName, nickname);
        // For the plain row this expects "设计师", a line break, then "账户菜单".
        QCOMPARE(test::shownToolTip(button.toolTip()), nickname + QStringLiteral("\n账户菜单"));
    }
};

ZORAVI_TEST_MAIN(AvatarButtonTipTest)
#include "tst_avatar_button_tip.moc"
