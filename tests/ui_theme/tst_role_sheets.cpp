// The role rules: the state rules of a button role, the radius rules by ancestor and own sheet, field rules and
// the panel-type rules, including the "girl" page background.
#include "support/test_main.h"
#include "support/theme_settings.h"
#include "ui_theme/controller.h"
#include "ui_theme/role_sheets.h"
#include "ui_theme/style_data.h"
#include "ui_theme/style_values.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

using namespace zoravi::ui_theme;
using namespace zoravi::ui_theme::website;

namespace {

// The name is taken as Latin-1, which is enough for object names in plain ASCII.
QWidget* named(const char* name, QWidget* parent)
{
    auto* widget = new QWidget(parent);
    widget->setObjectName(QLatin1String(name));
    return widget;
}

}  // namespace

// The tests call the text builders directly and compare what they return, so the wording and the
// order of the rules are part of what is fixed here. A change to either shows up as a failed
// string comparison.
class RoleSheetsTest : public QObject {
    Q_OBJECT

private:
    // The colour literals expected below belong to Cyber; a test that switches away has to come
    // back before using them.
    zoravi::test::ThemeSettingsScope m_theme{ Cyber };

private slots:

    void stateRules()
    {
        const QString sheet = roleStateSheet(QStringLiteral("generate"), QSize(120, 36));
        // Colours are written with the alpha first, so #ff007aff is an opaque #007aff.
        // border-color stands twice in the block; the later, transparent one takes effect.
        QVERIFY(sheet.startsWith(QLatin1String(
            "[websiteRole=\"generate\"]{background:#ff007aff;color:#ffffffff;border-color:#00000000;border-width:1px;"
            "font-weight:600;border-color:transparent;}")));
        // The order carries meaning. A button pressed with the mouse is normally hovered too, and
        // of two equally specific rules the later one wins, so :pressed has to come after :hover.
        const QStringList selectors { "[websiteRole=\"generate\"]{", "[websiteRole=\"generate\"]:hover{",
                                      "[websiteRole=\"generate\"]:pressed{", "[websiteRole=\"generate\"]:checked{",
                                      "[websiteRole=\"generate\"]:checked:hover{", "[websiteRole=\"generate\"]:disabled{" };
        qsizetype at = 0;
        for (const QString& selector : selectors) {
            // Each search starts just past the previous hit, which proves the order and not merely
            // the presence. A missing selector gives -1, which is below at and fails with its own
            // text.
            const qsizetype found = sheet.indexOf(selector, at);
            QVERIFY2(found >= at, qPrintable(selector));
            at = found + 1;
        }
        // One transparent border per state: six selectors, six endings.
        QCOMPARE(sheet.count(QLatin1String("border-color:transparent;}")), 6);

        // A gradient state is converted for the size; another size gives another text.
        const QString sidebar = roleStateSheet(QStringLiteral("sidebar"), QSize(64, 64));
        QVERIFY(sidebar.contains(QLatin1String(":pressed{background:qlineargradient(")));
        QVERIFY(sidebar != roleStateSheet(QStringLiteral("sidebar"), QSize(64, 30)));
        // The same role and size must give the same text again, so the difference above is due to
        // the size.
        QCOMPARE(roleStateSheet(QStringLiteral("sidebar"), QSize(64, 64)), sidebar);
        QVERIFY(roleStateSheet(QStringLiteral("parameter"), QSize(80, 30)).contains(QLatin1String("border-width:2px;font-weight:400;")));
    }

    void buttonRadii_data()
    {
        QTest::addColumn<QString>("ancestor");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<QString>("ownSheet");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("radius");
        // Half the height caps the radius: 36 / 2 = 18.
        QTest::newRow("generate in fabric board, capped") << "fabricBoardPanel" << "generate" << "" << "" << QSize(120, 36) << 18.0;
        QTest::newRow("parameter in fabric board") << "fabricBoardPanel" << "parameter" << "" << "" << QSize(120, 36) << 8.0;
        // The same button as in the row before; its own sheet's 4 px beats the panel's 8.
        QTest::newRow("own sheet wins") << "fabricBoardPanel" << "parameter" << "" << "QPushButton{border-radius: 4px;}" << QSize(120, 36) << 4.0;
        // Differs from the next row just in the object name: the open button gets 10, other
        // parameter buttons in that panel 15.
        QTest::newRow("preview open") << "previewOptions" << "parameter" << "previewOpenButton" << "" << QSize(100, 40) << 10.0;
        QTest::newRow("preview other") << "previewOptions" << "parameter" << "" << "" << QSize(100, 40) << 15.0;
        QTest::newRow("sidebar square") << "workflowRail" << "sidebar" << "" << "" << QSize(64, 64) << 21.0;
        // The square button keeps 21, since half of 64 is 32; at a height of 30 the cap brings it
        // down to 15.
        QTest::newRow("sidebar low") << "workflowRail" << "sidebar" << "" << "" << QSize(64, 30) << 15.0;
        QTest::newRow("format generate") << "formatOptions" << "generate" << "" << "" << QSize(200, 50) << 21.0;
        QTest::newRow("repeat parameter") << "repeatOptions" << "parameter" << "" << "" << QSize(200, 50) << 15.0;
        QTest::newRow("account card") << "accountCard" << "parameter" << "" << "" << QSize(200, 50) << 13.0;
        QTest::newRow("plain parameter") << "somewhere" << "parameter" << "" << "" << QSize(200, 50) << 12.0;
        // The radius in the sheet is given in em, not px, so it is passed over and the default 12
        // stays.
        QTest::newRow("other unit keeps default") << "somewhere" << "parameter" << "" << "border-radius:2em" << QSize(200, 50) << 12.0;
    }
    void buttonRadii()
    {
        QFETCH(QString, ancestor);
        QFETCH(QString, role);
        QFETCH(QString, objectName);
        QFETCH(QString, ownSheet);
        QFETCH(QSize, size);
        QFETCH(double, radius);
        QWidget root;
        QWidget* holder = named(qPrintable(ancestor), &root);
        // An unnamed widget sits between the holder and the button, so the ancestor has to be
        // found further up than the direct parent.
        auto* button = new QPushButton(new QWidget(holder));
        button->setObjectName(objectName);
        // Must precede composeRoleRules, which works from the button's current size; a hidden
        // widget takes the new size at once.
        button->resize(size);
        const RoleRules rules = composeRoleRules(button, role, ownSheet);
        QCOMPARE(rules.radius, radius);
        QVERIFY(rules.text.startsWith(roleStateSheet(role, size)));
        // The radius rule closes the text, after the state rules. A whole double prints without
        // decimals: 18.0 becomes "18px".
        QVERIFY(rules.text.endsWith(QStringLiteral("[websiteRole=\"%1\"]{border-radius:%2px;}").arg(role).arg(radius)));
    }

    void fieldRules()
    {
        QLineEdit edit;
        edit.resize(100, 30);
        const RoleRules rules = composeRoleRules(&edit, QStringLiteral("field"), QStringLiteral("QLineEdit{border-radius:9px}"));
        QCOMPARE(rules.radius, 9.0);
        // The radius of 9 is reported in the result but does not appear in the text: unlike a
        // button, a field gets no radius rule.
        QCOMPARE(rules.text, QStringLiteral("[websiteRole=\"field\"]{background:#1affffff;color:#ffffffff;"
                                            "border-color:#4d8b5cf6;}[websiteRole=\"field\"]:focus{border-color:#ffffc107;}"));
        // The default is 22 although the edit is 30 high, so the cap at half the height does not
        // apply to fields.
        QCOMPARE(composeRoleRules(&edit, QStringLiteral("field"), QString()).radius, 22.0);
    }

    void surfaceRules()
    {
        QMainWindow window;
        window.resize(400, 300);
        controller()->setTheme(Dark);
        QCOMPARE(composeRoleRules(&window, QStringLiteral("page"), QString()).text,
                 QStringLiteral("[websiteRole=\"page\"]{background:#ff141414;border-color:#ff4c4d4f;}"));
        controller()->setTheme(Girl);
        const QString girlPage = themeObject(Girl).value(QLatin1String("composite")).toObject()
                                     .value(QLatin1String("pageBackground")).toString();
        // The expected brush is built for 400 × 300, the window's size, because the page
        // background is converted to fit the widget.
        QCOMPARE(composeRoleRules(&window, QStringLiteral("page"), QString()).text,
                 QStringLiteral("[websiteRole=\"page\"]{background:%1;border-color:%2;}")
                     .arg(styleSheetBrush(girlPage, QSizeF(400, 300)), colorName(token("--custom-border-color"))));
        // The literals from here on are Cyber's, and later tests rely on that theme as well.
        controller()->setTheme(Cyber);

        // One unnamed widget serves three roles: the rules follow the role passed in, not the
        // widget's name.
        QWidget rail;
        rail.resize(80, 400);
        QCOMPARE(composeRoleRules(&rail, QStringLiteral("rail"), QString()).text,
                 QStringLiteral("[websiteRole=\"rail\"]{background:#1affffff;border-color:transparent;border-width:2px;}"));
        const QString display = composeRoleRules(&rail, QStringLiteral("display"), QString()).text;
        QVERIFY(display.startsWith(QLatin1String("[websiteRole=\"display\"]{background:qlineargradient(")));
        QVERIFY(display.endsWith(QLatin1String(";border-color:transparent;}")));
        QCOMPARE(composeRoleRules(&rail, QStringLiteral("header"), QString()).text,
                 QStringLiteral("[websiteRole=\"header\"]{background:#f20f1419;border-color:#4d8b5cf6;}"));

        QPushButton logout;
        logout.setObjectName(QStringLiteral("accountProfileLogout"));
        logout.resize(80, 30);
        // An id selector is more specific than the role's attribute selector, even with a state
        // added, so this text colour holds in the other states too.
        QVERIFY(composeRoleRules(&logout, QStringLiteral("parameter"), QString()).text.endsWith(
            QLatin1String("#accountProfileLogout{color:#fff56c6c;}")));
    }
};

ZORAVI_TEST_MAIN(RoleSheetsTest)
#include "tst_role_sheets.moc"
