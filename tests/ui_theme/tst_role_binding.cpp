// Role assignment and binding on offscreen widget trees: the role table, the appended rules, re-application on
// outside sheets, resizes and theme switches, and the overlays following the button states.
#include "support/theme_settings.h"
#include "support/test_main.h"
#include "fatal_run.h"
#include "ui_theme/controller.h"
#include "ui_theme/role_binding.h"
#include "ui_theme/style_data.h"
#include "ui_theme/style_values.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsEffect>
#include <QGraphicsView>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

using namespace zoravi::ui_theme;
using namespace zoravi::ui_theme::website;

namespace {

// The object name is the input that matters here: roleTable gets "page", "rail" or "navbar" for
// plain widgets that differ in nothing but their name. The parent owns the widget, so a root on
// the test's stack frees it.
QWidget* namedWidget(const QString& name, QWidget* parent)
{
    auto* widget = new QWidget(parent);
    widget->setObjectName(name);
    return widget;
}

// Returns the concrete type, so a caller can hand the button to code that expects that class; the
// parent owns it, as with namedWidget.
template<typename T>
T* namedButton(const QString& name, QWidget* parent)
{
    auto* button = new T(parent);
    button->setObjectName(name);
    return button;
}

// Looks at direct children, so a bound button deeper in the tree does not add to its ancestor's
// count. The tests expect 1 for a bound widget however often it was refreshed, and 0 for a skipped
// one.
int bindingCount(QWidget* widget)
{
    return int(widget->findChildren<QObject*>(QStringLiteral("websiteThemeBinding"), Qt::FindDirectChildrenOnly).size());
}

// The colour of the button's border ring, sampled on its left edge half way down.
QColor ringColour(QWidget* button)
{
    // The ring is a child widget of the button. Without one the caller gets an invalid QColor
    // instead of a crash.
    QWidget* border = button->findChild<QWidget*>(QStringLiteral("websiteButtonBorder"), Qt::FindDirectChildrenOnly);
    if (!border)
        return QColor();
    // Transparent at the start, so whatever the ring leaves unpainted adds no colour to the
    // sample.
    QImage image(border->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Renders the ring widget by itself, so the button's own background does not mix into the
    // sampled pixel.
    border->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // For this format pixel() hands back the stored, premultiplied value. A ring of #8b5cf6 at
    // alpha 77 keeps its red 139 as 42; dividing by the alpha again gives 139, which can be
    // compared with the style data.
    return QColor::fromRgba(qUnpremultiply(image.pixel(0, image.height() / 2)));
}

// Reads the expected colour from the role data through the project's own colour parser, so the
// overlay test holds no colour literals.
QColor stateBorder(const char* role, const char* state)
{
    return parseColor(roleValue(QLatin1String(role), QLatin1String(state)).value(QLatin1String("border")).toString());
}

// Allows 3 steps per channel, since premultiplying and back rounds: red 139 matches 142 but not
// 143. Alpha is not compared.
bool near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 && std::abs(a.blue() - b.blue()) <= 3;
}

}  // namespace

// roleTable asks roleFor alone. The other tests let refreshRoles, bindRole or observeTree do the
// binding and then read the outcome from the widget: its websiteRole property, its style sheet,
// its margins or its binding child. Where a test checks right after a call, the effect has to be
// synchronous; where it polls with QTRY, the work may wait for the event loop.
class RoleBindingTest : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, not for one test, so a test that switches the theme has to
    // set Cyber again before it ends.
    zoravi::test::ThemeSettingsScope m_theme{ Cyber };

private slots:

    void roleTable()
    {
        QWidget root;
        QMainWindow window;
        // The main window has no name: its class alone makes it a page. The tool bar below gets
        // "navbar" the same way.
        QCOMPARE(roleFor(&window), QStringLiteral("page"));
        QCOMPARE(roleFor(namedWidget("recolorDialog", &root)), QStringLiteral("page"));
        QCOMPARE(roleFor(namedWidget("accountCard", &root)), QStringLiteral("page"));
        QCOMPARE(roleFor(namedWidget("workspaceCard", &root)), QStringLiteral("display"));
        QWidget* rail = namedWidget("workflowRail", &root);
        QCOMPARE(roleFor(rail), QStringLiteral("rail"));
        QCOMPARE(roleFor(namedWidget("workflowPanel", &root)), QStringLiteral("panel"));
        QCOMPARE(roleFor(namedWidget("recolorControls", &root)), QStringLiteral("panel"));
        QCOMPARE(roleFor(namedWidget("folderGalleryHeader", &root)), QStringLiteral("header"));
        QWidget* titleBar = namedWidget("titleBar", &root);
        QCOMPARE(roleFor(titleBar), QStringLiteral("navbar"));
        auto* toolBar = new QToolBar(&root);
        QCOMPARE(roleFor(toolBar), QStringLiteral("navbar"));
        // An empty string means no role; an unnamed plain widget stays unstyled.
        QCOMPARE(roleFor(new QWidget(&root)), QString());

        auto* spin = new QSpinBox(&root);
        QCOMPARE(roleFor(spin), QStringLiteral("field"));
        // The line edit inside a spin box or an editable combo box gets no role, because the outer
        // widget already is the field; otherwise one field would be drawn inside another.
        QCOMPARE(roleFor(spin->findChild<QLineEdit*>()), QString());
        auto* combo = new QComboBox(&root);
        combo->setEditable(true);
        QCOMPARE(roleFor(combo), QStringLiteral("field"));
        QCOMPARE(roleFor(combo->lineEdit()), QString());
        auto* edit = new QLineEdit(&root);
        // Makes Qt add a tool button inside the line edit. Elsewhere a plain tool button counts as
        // "parameter", so these inner ones must be told apart by where they sit.
        edit->setClearButtonEnabled(true);
        QCOMPARE(roleFor(edit), QStringLiteral("field"));
        for (QToolButton* inner : edit->findChildren<QToolButton*>())
            QCOMPARE(roleFor(inner), QString());
        QCOMPARE(roleFor(new QCheckBox(&root)), QString());
        QCOMPARE(roleFor(new QRadioButton(&root)), QString());

        // One class, four answers, chosen by the surroundings: "sidebar" in the rail, "toolbar" in
        // a tool bar, none in either kind of title bar, and "parameter" as the fallback.
        QCOMPARE(roleFor(new QToolButton(rail)), QStringLiteral("sidebar"));
        QCOMPARE(roleFor(new QToolButton(toolBar)), QStringLiteral("toolbar"));
        QCOMPARE(roleFor(new QToolButton(titleBar)), QString());
        QCOMPARE(roleFor(new QToolButton(namedWidget("roundedDialogTitleBar", &root))), QString());
        QCOMPARE(roleFor(new QToolButton(&root)), QStringLiteral("parameter"));
        auto* primary = new QToolButton(titleBar);
        // The property outranks the place: a tool button in this same title bar got no role above.
        primary->setProperty("websitePrimary", true);
        QCOMPARE(roleFor(primary), QStringLiteral("generate"));
        // Here the name decides, not the tool bar the button sits in.
        QCOMPARE(roleFor(namedButton<QPushButton>("startConversionButton", toolBar)), QStringLiteral("generate"));
        QCOMPARE(roleFor(namedButton<QPushButton>("accountSignIn", &root)), QStringLiteral("generate"));
        // A push button under this root would otherwise become a "parameter"; these names, and the
        // accountLink property below, keep a button out of the role styling.
        QCOMPARE(roleFor(namedButton<QPushButton>("qt_spinbox_up", &root)), QString());
        QCOMPARE(roleFor(namedButton<QPushButton>("accountClose", &root)), QString());
        QCOMPARE(roleFor(namedButton<QPushButton>("accountAvatarButton", &root)), QString());
        auto* link = new QPushButton(&root);
        link->setProperty("accountLink", true);
        QCOMPARE(roleFor(link), QString());
    }

    void refreshBindsOnceAndSkipsTheAccountDialog()
    {
        QWidget root;
        auto* layout = new QVBoxLayout(&root);
        auto* button = new QPushButton(QStringLiteral("转换"));
        // The button was made without a parent; adding it to the layout makes it a child of root,
        // so the refresh can reach it.
        layout->addWidget(button);
        QWidget* account = namedWidget("accountDialog", &root);
        auto* accountButton = new QPushButton(account);
        auto* view = new QGraphicsView(&root);
        // Switched on first, so that the check below shows the refresh turning it off.
        view->viewport()->setAutoFillBackground(true);
        refreshRoles(&root);
        // The second pass must find the existing binding and leave it, or the count below would be
        // 2.
        refreshRoles(&root);
        QCOMPARE(button->property("websiteRole").toString(), QStringLiteral("parameter"));
        QCOMPARE(bindingCount(button), 1);
        // Tests that the property was never set, which is stricter than finding it empty.
        QVERIFY(!accountButton->property("websiteRole").isValid());
        QCOMPARE(bindingCount(accountButton), 0);
        QCOMPARE(view->styleSheet(), QStringLiteral("QGraphicsView{background:transparent;border:0;}"));
        QVERIFY(!view->viewport()->autoFillBackground());
        QVERIFY(button->styleSheet().startsWith(QLatin1String("[websiteRole=\"parameter\"]{background:")));
        // The radius rule comes last. Its selector equals that of the state rules, and among
        // equally specific rules the later one wins.
        QVERIFY(button->styleSheet().endsWith(QLatin1String("[websiteRole=\"parameter\"]{border-radius:12px;}")));

        // The first role stays.
        auto* toolButton = new QToolButton(new QToolBar(&root));
        bindRole(toolButton, QStringLiteral("toolbar"));
        bindRole(toolButton, QStringLiteral("parameter"));
        QCOMPARE(toolButton->property("websiteRole").toString(), QStringLiteral("toolbar"));
        QCOMPARE(bindingCount(toolButton), 1);
    }

    void outsideSheetGetsTheRulesAgain()
    {
        QWidget root;
        auto* button = new QPushButton(&root);
        button->resize(120, 36);
        refreshRoles(&root);
        const QString rules = button->styleSheet();
        // setStyleSheet replaces the whole text, so the appended role rules are lost at this
        // moment.
        button->setStyleSheet(QStringLiteral("QPushButton{border-radius: 4px;}"));
        // Still gone right after the call: the binding puts its rules back from the event loop,
        // not inside setStyleSheet, hence the polling on the next line.
        QVERIFY(!button->styleSheet().contains(QLatin1String("websiteRole")));
        QTRY_VERIFY(button->styleSheet().startsWith(QLatin1String("QPushButton{border-radius: 4px;}[websiteRole=")));
        // The appended radius is taken from the outside sheet: 4 px in place of the 12 px a
        // parameter button has by default.
        QVERIFY(button->styleSheet().endsWith(QLatin1String("{border-radius:4px;}")));
        // A style change caused by the binding itself does not loop.
        const QString settled = button->styleSheet();
        // Time for a further queued pass to run. Rules appended a second time would make the text
        // differ from the settled one.
        QTest::qWait(20);
        QCOMPARE(button->styleSheet(), settled);
        Q_UNUSED(rules);
    }

    void resizeReappliesAtOnce()
    {
        QWidget root;
        // The rail makes this a sidebar button, whose radius depends on its size.
        auto* button = new QPushButton(namedWidget("workflowRail", &root));
        button->resize(64, 64);
        refreshRoles(&root);
        root.show();  // a hidden widget gets its resize event only when shown
        // Half of 64 is 32, which leaves the rail's 21 px as it is.
        QVERIFY(button->styleSheet().endsWith(QLatin1String("{border-radius:21px;}")));
        button->resize(64, 30);
        // Half of 30 is 15, less than 21, so the radius shrinks to it. No event loop turn lies
        // between the resize and this check, so the rules must be rewritten within the resize
        // event.
        QVERIFY(button->styleSheet().endsWith(QLatin1String("{border-radius:15px;}")));
    }

    void overlaysFollowTheButtonState()
    {
        QWidget root;
        root.resize(300, 200);
        auto* button = new QPushButton(QStringLiteral("参数"), &root);
        button->setGeometry(20, 20, 120, 40);
        refreshRoles(&root);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root, zoravi::test::HangGuardMs));
        QVERIFY(near(ringColour(button), stateBorder("parameter", "normal")));

        QTest::mousePress(button, Qt::LeftButton, {}, QPoint(10, 10));
        QVERIFY(near(ringColour(button), stateBorder("parameter", "active")));
        // Sent by hand while the button is still pressed, so that the release on the next line
        // leads to hover and not back to normal.
        QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), button->mapToGlobal(QPointF(10, 10)));
        QApplication::sendEvent(button, &enter);
        QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(10, 10));
        QVERIFY(near(ringColour(button), stateBorder("parameter", "hover")));

        // No effect in the hover state, so the one found after disabling belongs to the disabled
        // state.
        QVERIFY(!button->graphicsEffect());
        button->setEnabled(false);
        QVERIFY(near(ringColour(button), stateBorder("parameter", "disabled")));
        QVERIFY(button->graphicsEffect());  // the disabled state fades the button
        button->setEnabled(true);
        // The earlier Enter left the button hovered; without this Leave it would return to hover
        // once enabled, not to normal.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(button, &leave);
        QVERIFY(near(ringColour(button), stateBorder("parameter", "normal")));
        QVERIFY(!button->graphicsEffect());
    }

    void themeSwitchRebinds()
    {
        QWidget root;
        auto* button = new QPushButton(&root);
        button->resize(100, 30);
        QWidget* panel = namedWidget("workflowPanel", &root);
        panel->resize(200, 300);
        refreshRoles(&root);
        root.show();
        // With a theme argument roleValue reads the entry of that theme. Despite its name the
        // variable holds the text colour of the parameter role, the one this button gets.
        const QString cyberGenerate = colorName(roleValue(QStringLiteral("parameter"), QStringLiteral("normal"), Cyber)
                                                    .value(QLatin1String("color")).toString());
        QVERIFY(button->styleSheet().contains(cyberGenerate));
        // The sheets are checked directly after this call, so the switch has to rebind before
        // setTheme returns.
        controller()->setTheme(Light);
        const QString lightText = colorName(roleValue(QStringLiteral("parameter"), QStringLiteral("normal"), Light)
                                                .value(QLatin1String("color")).toString());
        QVERIFY(button->styleSheet().contains(QStringLiteral("color:%1;").arg(lightText)));
        QVERIFY(panel->styleSheet().contains(QLatin1String("border-color:transparent;border-width:2px;")));
        controller()->setTheme(Cyber);
        QVERIFY(button->styleSheet().contains(QStringLiteral("color:%1;").arg(cyberGenerate)));
        // Nothing is left pending after the switch.
        const QString settled = button->styleSheet();
        // Outside sheets are answered from the event loop. If the switch's own sheet change were
        // taken for one, the extra pass would show here.
        QTest::qWait(20);
        QCOMPARE(button->styleSheet(), settled);
    }

    void layoutMarginsFromTheProperty()
    {
        QWidget root;
        QWidget* card = namedWidget("accountCard", &root);
        auto* layout = new QVBoxLayout(card);
        // Set before the refresh, which copies the margins into the card's layout. Four different
        // numbers reveal swapped sides.
        card->setProperty("themeLayoutMargins", QVariant::fromValue(QMargins(3, 4, 5, 6)));
        refreshRoles(&root);
        QCOMPARE(layout->contentsMargins(), QMargins(3, 4, 5, 6));
    }

    void observedRootGetsNewWidgets()
    {
        QWidget root;
        // The root is still empty here; the observer has to notice children that are added
        // afterwards.
        observeTree(&root);
        auto* late = new QPushButton(&root);
        // Polled, because a newly added child gets its role from the event loop.
        QTRY_COMPARE(late->property("websiteRole").toString(), QStringLiteral("parameter"));
        auto* later = new QPushButton(&root);
        root.show();
        // Not polled: the role must be there as soon as show() returns, without waiting for the
        // queued work.
        QCOMPARE(later->property("websiteRole").toString(), QStringLiteral("parameter"));
    }

    void buttonWithAPanelRoleStops()
    {
        // Run through the helper because the failing bind ends its process, which would take the
        // test program with it.
        const zoravi::test::FatalRun run = zoravi::test::runFatalHelper({ "bind", "rail" });
        QVERIFY(!run.survived);
        QVERIFY2(run.errorOutput.contains("Unsupported website color: "), run.errorOutput.constData());
        // The control run: the same helper with a real button role survives, so the failure above
        // comes from the role and not from the helper's set-up.
        const zoravi::test::FatalRun fine = zoravi::test::runFatalHelper({ "bind", "generate" });
        QVERIFY2(fine.survived, fine.errorOutput.constData());
    }
};

// The .moc include has to follow: the Q_OBJECT class is defined in this .cpp file, and QtTest
// finds the test slots through its meta-object code.
ZORAVI_TEST_MAIN(RoleBindingTest)
#include "tst_role_binding.moc"
