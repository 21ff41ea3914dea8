// Theme identities and the colour records derived from the real embedded style data, with their palettes.
#include "support/test_main.h"
#include "ui_theme/theme.h"

#include <QApplication>
#include <QTest>

using namespace zoravi::ui_theme;

// Pins down how theme ids, names and colours relate, by comparing the lookups with literal values.
// The application property zoraviTheme holds the current theme's name, and calls without an id, or
// with -1, resolve through it. Order matters: Qt Test runs the slots as declared, the first one
// needs the property unset, and the one that sets it clears it again. The colour records are
// checked field by field first, then the palettes and page gradients.
class ThemeTest : public QObject {
    Q_OBJECT

private slots:
    void beforeAnyTheme()
    {
        QVERIFY(!qApp->property("zoraviTheme").isValid());
        // With no property the current theme is Dark, whereas a name that is not recognised gives
        // Cyber. The two fallbacks differ on purpose in these tests and must not be merged.
        QCOMPARE(currentTheme(), int(Dark));
        QCOMPARE(colors().window, QStringLiteral("#141414"));
        QCOMPARE(themeName(-1), QStringLiteral("dark"));
    }

    void records_data()
    {
        QTest::addColumn<int>("theme");
        // Each row lists the 21 fields in the order below, which has to match the list built in
        // records(). Eight digits mean #AARRGGBB: #1affffff is white at alpha 26 of 255. In all
        // six rows window equals canvas, rail, panel and control are equal, and the three scroll
        // thumb colours repeat border, muted and text.
        QTest::addColumn<QStringList>("fields");
        // window rail panel canvas control hover selection border text muted accent accentBorder closeHover
        // scrollThumb scrollThumbHover scrollThumbPressed guide statusSuccess statusWarning statusError accentText
        QTest::newRow("dark") << 0 << QStringList {
            "#141414", "#262727", "#262727", "#141414", "#262727", "#1d1e1f", "#1affc107", "#4c4d4f", "#ffffff",
            "#b0b5bf", "#007aff", "#ffc107", "#f56c6c", "#4c4d4f", "#b0b5bf", "#ffffff", "#4affff", "#67c23a",
            "#e6a23c", "#f56c6c", "#ffffff" };
        QTest::newRow("light") << 1 << QStringList {
            "#f5f1f7", "#ffffff", "#ffffff", "#f5f1f7", "#ffffff", "#f3f5fa", "#e2ecff", "#d6dfed", "#303640",
            "#778397", "#397eff", "#4b80ff", "#f56c6c", "#d6dfed", "#778397", "#303640", "#4affff", "#67c23a",
            "#e6a23c", "#f56c6c", "#ffffff" };
        QTest::newRow("girl") << 2 << QStringList {
            "#ffe4d2", "#f0fffbf8", "#f0fffbf8", "#ffe4d2", "#f0fffbf8", "#e6fff5ee", "#f7fde0e9", "#d1cbb7d9",
            "#7a5138", "#906f64", "#deaad7", "#f0be9acd", "#f56c6c", "#d1cbb7d9", "#906f64", "#7a5138", "#4affff",
            "#67c23a", "#e6a23c", "#f56c6c", "#5b4335" };
        QTest::newRow("cyber") << 3 << QStringList {
            "#16213e", "#1affffff", "#1affffff", "#16213e", "#1affffff", "#f20f1419", "#1affc107", "#4d8b5cf6",
            "#ffffff", "#bfffffff", "#007aff", "#ffc107", "#f56c6c", "#4d8b5cf6", "#bfffffff", "#ffffff", "#4affff",
            "#67c23a", "#e6a23c", "#f56c6c", "#ffffff" };
        QTest::newRow("fantasy") << 4 << QStringList {
            "#d988c1", "#66ffffff", "#66ffffff", "#d988c1", "#66ffffff", "#40ffffff", "#1affc107", "#807196e1",
            "#f228283c", "#d93c3c50", "#b29fdc", "#ffc107", "#f56c6c", "#807196e1", "#d93c3c50", "#f228283c",
            "#4affff", "#67c23a", "#e6a23c", "#f56c6c", "#ffffff" };
        QTest::newRow("lime") << 5 << QStringList {
            "#e4f4de", "#c7fbfffc", "#c7fbfffc", "#e4f4de", "#c7fbfffc", "#dbf8fae7", "#298bc2dd", "#c7a8dba8",
            "#3e5c4b", "#d63e5c4b", "#f6a341", "#8bc2dd", "#f56c6c", "#c7a8dba8", "#d63e5c4b", "#3e5c4b", "#4affff",
            "#67c23a", "#e6a23c", "#f56c6c", "#ffffff" };
    }
    void records()
    {
        QFETCH(int, theme);
        QFETCH(QStringList, fields);
        const ThemeColors& c = colors(theme);
        // QCOMPARE on string lists reports the index of the first difference, so a failure at
        // index 6 points to selection. A new field has to be added here and in all rows at the
        // same position.
        const QStringList actual { c.window, c.rail, c.panel, c.canvas, c.control, c.hover, c.selection, c.border,
                                   c.text, c.muted, c.accent, c.accentBorder, c.closeHover, c.scrollThumb,
                                   c.scrollThumbHover, c.scrollThumbPressed, c.guide, c.statusSuccess,
                                   c.statusWarning, c.statusError, c.accentText };
        QCOMPARE(actual, fields);
    }

    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("id");
        QTest::newRow("dark") << "dark" << 0;
        QTest::newRow("light") << "light" << 1;
        QTest::newRow("girl") << "girl" << 2;
        QTest::newRow("cyber") << "cyber" << 3;
        QTest::newRow("fantasy") << "fantasy" << 4;
        QTest::newRow("lime") << "lime" << 5;
        QTest::newRow("empty") << "" << 3;
        // Names match by exact case, so "Dark" is not dark: it falls back to id 3 as an unknown
        // name does, not to 0.
        QTest::newRow("case differs") << "Dark" << 3;
        QTest::newRow("unknown") << "midnight" << 3;
    }
    void names()
    {
        QFETCH(QString, name);
        QFETCH(int, id);
        QCOMPARE(themeFromName(name), id);
    }

    void idsOutsideTheRange()
    {
        QCOMPARE(themeName(3), QStringLiteral("cyber"));
        // Valid ids run from 0 to 5 and -1 stands for the current theme. Beyond these, themeName()
        // falls back to cyber but themeDisplayName() returns an empty string, so the two cannot be
        // assumed to agree.
        QCOMPARE(themeName(6), QStringLiteral("cyber"));
        QCOMPARE(themeName(-2), QStringLiteral("cyber"));
        QCOMPARE(themeDisplayName(1), QStringLiteral("白天模式"));
        QCOMPARE(themeDisplayName(2), QStringLiteral("九尾灵狐"));
        QCOMPARE(themeDisplayName(6), QString());
        QCOMPARE(themeDisplayName(-2), QString());
    }

    void currentFollowsTheProperty()
    {
        qApp->setProperty("zoraviTheme", QStringLiteral("lime"));
        QCOMPARE(currentTheme(), int(Lime));
        QCOMPARE(themeDisplayName(-1), QStringLiteral("清柠时光"));
        // Comparing addresses shows that both calls return a reference to one record, not to
        // separate copies.
        QCOMPARE(&colors(), &colors(Lime));
        // The property is read again on each call, so a new value counts at once without any
        // notification.
        qApp->setProperty("zoraviTheme", QStringLiteral("LIME"));
        QCOMPARE(currentTheme(), int(Cyber));
        // Setting an invalid QVariant removes a dynamic property, which brings back the state that
        // the first slot checked.
        qApp->setProperty("zoraviTheme", QVariant());
    }

    void paletteRoles()
    {
        const QPalette p = palette(Light);
        QCOMPARE(p.color(QPalette::Active, QPalette::Text), QColor(0x30, 0x36, 0x40));
        QCOMPARE(p.color(QPalette::Inactive, QPalette::ButtonText), QColor(0x30, 0x36, 0x40));
        // Disabled Text and ButtonText take the muted colour, #778397 in Light, but disabled
        // WindowText keeps the normal text colour, #303640.
        QCOMPARE(p.color(QPalette::Disabled, QPalette::Text), QColor(0x77, 0x83, 0x97));
        QCOMPARE(p.color(QPalette::Disabled, QPalette::ButtonText), QColor(0x77, 0x83, 0x97));
        QCOMPARE(p.color(QPalette::Disabled, QPalette::WindowText), QColor(0x30, 0x36, 0x40));
        QCOMPARE(p.color(QPalette::Window), QColor(0xf5, 0xf1, 0xf7));
        QCOMPARE(p.color(QPalette::Highlight), QColor(0x39, 0x7e, 0xff));
        // The alpha of a translucent colour must survive into the palette: Base stays white at
        // alpha 26 instead of turning opaque.
        QCOMPARE(palette(Cyber).color(QPalette::Base), QColor::fromString("#1affffff"));
        // Girl is the one theme whose accentText is not white, so it shows that HighlightedText
        // comes from the record and is no constant.
        QCOMPARE(palette(Girl).color(QPalette::HighlightedText), QColor(0x5b, 0x43, 0x35));
        QCOMPARE(palette(Dark).color(QPalette::Mid), QColor(0x4c, 0x4d, 0x4f));
    }

    void pageGradients()
    {
        // A plain background comes back as a single colour with its alpha written out, not as a
        // gradient with equal stops.
        QCOMPARE(pageGradient(Dark), QStringLiteral("#ff141414"));
        const QString cyber = pageGradient(Cyber);
        // Only the start and the stops are compared, which leaves the coordinates between them
        // open. CSS percentages do not appear in this syntax: positions are fractions from 0 to 1,
        // and the stop at 0.5 is cyber's window colour, #16213e.
        QVERIFY(cyber.startsWith(QLatin1String("qlineargradient(x1:")));
        QVERIFY(cyber.endsWith(
            QLatin1String(",stop:0 #ff0f1419,stop:0.2 #ff1a1a2e,stop:0.5 #ff16213e,stop:1 #ff0f3460)")));
    }
};

// The class has Q_OBJECT in a .cpp file, so the moc output must be included after its definition
// for the slots to be found and linked.
ZORAVI_TEST_MAIN(ThemeTest)
#include "tst_theme.moc"
