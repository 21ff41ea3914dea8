// Token substitution and the application-wide sheets: a golden comparison of the application and title-bar
// sheets in one theme, the token order cases, the opaque menu colours and the scroll-bar template.
#include "support/test_main.h"
#include "ui_theme/style_sheets.h"

#include <QApplication>
#include <QCheckBox>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QRegularExpression>
#include <QTest>

using namespace zoravi;
using namespace zoravi::ui_theme;

namespace {

// Whitespace between and inside the rules carries no meaning.
QString squeezed(QString sheet)
{
    // Works on its own copy of the text, since remove() changes the string in place. Both sides of
    // a comparison have to go through it: "1px solid" becomes "1pxsolid" in each, so the layout of
    // the sheet may change without touching the golden text.
    return sheet.remove(QRegularExpression(QStringLiteral("\\s+")));
}

const char* const cyberApplicationSheet =
    "QWidget { color:#ffffff; font-family:'Microsoft YaHei'; font-size:13px; }"
    "QDialog { background:#16213e; }"
    "QLabel { background:transparent; }"
    "QPushButton, QToolButton { background:#1affffff; color:#ffffff; border:1px solid #4d8b5cf6; "
    "border-radius:12px; padding:6px 12px; }"
    "QPushButton:hover, QToolButton:hover { background:#f20f1419; border-color:#ffc107; }"
    "QPushButton:pressed, QToolButton:pressed { background:#1affc107; }"
    "QPushButton:checked { background:#007aff; color:#ffffff; border-color:#ffc107; }"
    "QPushButton:disabled, QToolButton:disabled { color:#bfffffff; }"
    "QLineEdit, QComboBox, QAbstractSpinBox, QTextEdit, QPlainTextEdit { background:#1affffff; color:#ffffff; "
    "border:1px solid #4d8b5cf6; border-radius:11px; padding:6px 9px; selection-background-color:#007aff; "
    "selection-color:#ffffff; }"
    "QLineEdit:focus, QComboBox:focus, QAbstractSpinBox:focus { border-color:#ffc107; }"
    "QComboBox::drop-down { border:0; width:24px; }"
    "QComboBox QAbstractItemView { background:#1affffff; color:#ffffff; border:1px solid #4d8b5cf6; "
    "selection-background-color:#1affc107; }"
    "QAbstractSpinBox QLineEdit { border:0; padding:0; background:transparent; }"
    "QCheckBox, QRadioButton { spacing:7px; background:transparent; }"
    "QCheckBox::indicator, QRadioButton::indicator { width:14px; height:14px; background:#1affffff; "
    "border:1px solid #bfffffff; }"
    "QCheckBox::indicator { border-radius:3px; }"
    "QRadioButton::indicator { border-radius:8px; }"
    "QCheckBox::indicator:hover, QRadioButton::indicator:hover { border-color:#ffc107; }"
    "QCheckBox::indicator:checked { background:#007aff; border-color:#ffc107; }"
    "QRadioButton::indicator:checked { border-color:#ffc107; background:qradialgradient(cx:0.5, cy:0.5, "
    "radius:0.5, fx:0.5, fy:0.5, stop:0 #ffffff, stop:0.42 #ffffff, stop:0.5 #007aff, stop:1 #007aff); }"
    "QCheckBox::indicator:disabled, QRadioButton::indicator:disabled { border-color:#4d8b5cf6; }"
    "QGroupBox { border:1px solid #4d8b5cf6; border-radius:16px; margin-top:12px; padding:14px; }"
    "QGroupBox::title { subcontrol-origin:margin; left:14px; padding:0 5px; }"
    "QMenu { background:#1affffff; color:#ffffff; border:1px solid #4d8b5cf6; border-radius:14px; padding:6px; }"
    "QMenu::item { padding:7px 22px; border-radius:9px; }"
    "QMenu::item:selected { background:#1affc107; color:#ffffff; }"
    "QToolTip { background:#1affffff; color:#ffffff; border:1px solid #4d8b5cf6; padding:7px; }"
    "QProgressBar { background:#1affffff; color:#ffffff; border:0; border-radius:7px; text-align:center; }"
    "QProgressBar::chunk { background:#007aff; border-radius:7px; }"
    "QSlider::groove:horizontal { background:#4d8b5cf6; height:5px; border-radius:2px; }"
    "QSlider::handle:horizontal { background:#007aff; width:14px; margin:-5px 0; border-radius:7px; }"
    "QScrollBar:vertical { background:transparent; width:10px; margin:0; }"
    "QScrollBar::handle:vertical { background:#4d8b5cf6; border-radius:5px; min-height:30px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height:0; }"
    "QHeaderView { background:#1affffff; border:0; }"
    "QHeaderView::section { background:#1affffff; color:#ffffff; border:0; border-right:1px solid #4d8b5cf6; "
    "border-bottom:1px solid #4d8b5cf6; padding:4px 8px; }"
    "QDockWidget::separator { width:7px; background:transparent; }"
    "QFrame#workspaceShell { background:transparent; border:0; }"
    "QFrame#workspaceCard { background:#16213e; border:1px solid #4d8b5cf6; border-radius:22px; }"
    "QFrame#workspaceInfoPanel { background:transparent; border:0; border-top:1px solid #4d8b5cf6; }"
    "#workspaceInfoPanel QLabel { background:transparent; border:0; font-size:12px; }"
    "#workspaceInfoPanel #fileLabel, #workspaceStatusMessage { color:#bfffffff; }"
    "#workspaceDisplay { background:transparent; border:0; }"
    "#workspaceEmptyState { background:transparent; border:0; }"
    "#workspaceEmptyTitle { color:#ffffff; font-size:23px; font-weight:600; }"
    "#workspaceEmptyHint { color:#bfffffff; font-size:13px; }"
    "QMenu{background:#2e3852;}"
    "QAbstractSpinBox { qproperty-buttonSymbols: NoButtons; }";

// Unlike the application sheet, this one is compared character by character, so spaces count,
// including the one between the two rules that share a line.
const char* const lightTitleBarSheet =
    "#titleBar { background: transparent; border:0; border-bottom:1px solid #d6dfed; }"
    "#titleBar QLabel { background: transparent; color: #303640; }"
    "#titleBarTitle { font-size:21px; font-weight:600; } #titleBarTagline { font-size:12px; }"
    "#titleBarTagline { color: #778397; }"
    "#titleBar QToolButton { background: transparent; color: #303640; border: 0; border-radius: 10px; padding: 0; }"
    "#titleBar QToolButton:hover { background: #f3f5fa; }"
    "#titleBar QToolButton#closeButton:hover { background: #f56c6c; }"
    "#titleBar QToolButton:pressed { background: #e2ecff; }";

}  // namespace

class StyleSheetsTest : public QObject {
    Q_OBJECT

private slots:
    void goldenSheets()
    {
        const QString application = styleSheet(Cyber);
        QCOMPARE(squeezed(application), squeezed(QString::fromUtf8(cyberApplicationSheet)));
        // Checks the tail in its exact spelling, which the squeezed comparison can't do. The
        // position matters as well: the QMenu override works only if it follows the general QMenu
        // rule.
        QVERIFY(application.endsWith(QLatin1String("QMenu{background:#2e3852;}QAbstractSpinBox { qproperty-buttonSymbols: NoButtons; }")));
        QCOMPARE(titleBarStyleSheet(Light), QString::fromLatin1(lightTitleBarSheet));
        QCOMPARE(canvasStyleSheet(Dark), QStringLiteral("QGraphicsView { background: transparent; border: 0; }"));
    }

    // Some token names begin with another token's name, so the longer ones must be replaced first.
    // If @accent went before @accentBorder, the text "@accentBorder" would turn into
    // "#007affBorder", which is no colour.
    void tokenOrder_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("expected");
        // The unit follows the token without a gap, so the replacement has to be plain text. A
        // match that insisted on a word boundary would not find @workspaceRadius inside
        // "@workspaceRadiuspx".
        QTest::newRow("radius before everything") << "r:@workspaceRadiuspx" << "r:22px";
        QTest::newRow("accent border stays whole") << "@accentBorder|@accent" << "#ffc107|#007aff";
        QTest::newRow("accent text stays whole") << "@accentText@accent" << "#ffffff#007aff";
        // Three names share one stem, listed with the stem last. If @scrollThumb were replaced
        // before the other two, they would be left with "Pressed" and "Hover" behind a colour.
        QTest::newRow("scroll thumbs") << "@scrollThumbPressed,@scrollThumbHover,@scrollThumb"
                                       << "#ffffff,#b0b5bf,#4c4d4f";
        QTest::newRow("rubber band") << "@rubberBand" << "rgba(0, 122, 255, 35)";
        QTest::newRow("status") << "@statusSuccess @statusWarning @statusError" << "#67c23a #e6a23c #f56c6c";
        // applyThemeTokens leaves this token alone, so a sheet that uses it needs a further step
        // of its own. backdropOnlyInTheMainWindowSheet checks that no "@" remains in the finished
        // sheets.
        QTest::newRow("backdrop untouched") << "@backdrop" << "@backdrop";
        QTest::newRow("every occurrence") << "@text @text" << "#ffffff #ffffff";
    }
    void tokenOrder()
    {
        QFETCH(QString, sheet);
        QFETCH(QString, expected);
        QCOMPARE(applyThemeTokens(sheet, colors(Dark)), expected);
    }

    // The plain numbers fix the theme indices as well as the colours, so reordering the themes
    // shows up here.
    void menuColours_data()
    {
        QTest::addColumn<int>("theme");
        QTest::addColumn<QString>("menu");
        QTest::newRow("dark") << 0 << "#262727";
        QTest::newRow("light") << 1 << "#ffffff";
        QTest::newRow("girl") << 2 << "#fffaf6";
        // This equals the translucent #1affffff laid over #16213e. With alpha 26/255, red goes
        // from 22 to 22 + 233 * 0.102 = 46, or 2e; green from 33 to 56, or 38; and blue from 62 to
        // 82, or 52.
        QTest::newRow("cyber") << 3 << "#2e3852";
        QTest::newRow("fantasy") << 4 << "#e8b8da";
        QTest::newRow("lime") << 5 << "#f6fdf5";
    }
    void menuColours()
    {
        QFETCH(int, theme);
        QFETCH(QString, menu);
        // The rule is searched for without blanks after the selector, in the form that
        // goldenSheets expects at the end of the sheet. A menu colour given in a differently
        // spaced rule doesn't satisfy it.
        QVERIFY(styleSheet(theme).contains(QStringLiteral("QMenu{background:%1;}").arg(menu)));
    }

    void backdropOnlyInTheMainWindowSheet()
    {
        for (int theme = 0; theme < themeCount; ++theme) {
            const QString sheet = mainWindowStyleSheet(theme);
            // Any "@" that is left means a token without a replacement, for instance a misspelled
            // name in a sheet template. The same search runs over the application and workflow
            // sheets below.
            QVERIFY(!sheet.contains(QLatin1Char('@')));
            // The page gradient has to be in the very first rule, so nothing may be put in front
            // of QMainWindow in this sheet.
            QVERIFY(sheet.startsWith(QStringLiteral("QMainWindow { background: %1;").arg(pageGradient(theme))));
            QVERIFY(sheet.contains(QLatin1String("#folderGalleryView QRubberBand")));
            QVERIFY(sheet.endsWith(QLatin1String("QAbstractSpinBox { qproperty-buttonSymbols: NoButtons; }")));
            QVERIFY(!styleSheet(theme).contains(QLatin1Char('@')));
            QVERIFY(!workflowStyleSheet(theme).contains(QLatin1Char('@')));
        }
        // The colour is the one that @statusError gives in Dark, so this confirms that tokens
        // inside rules with an attribute selector are replaced too.
        QVERIFY(workflowStyleSheet(Dark).contains(
            QLatin1String("#repeatOptions #repeatCheckStatus[checkState=\"critical\"] { color: #f56c6c; }")));
    }

    void scrollBarTemplate()
    {
        const QString sheet = scrollBarStyleSheet(QStringLiteral("#folderImageList"), Dark);
        // Cutting at the closing braces leaves one piece per rule. Any text after the last brace,
        // even a line break, would count as an eighth piece, and a blank between two rules would
        // break the startsWith check below. The rules therefore have to follow each other
        // directly.
        const QStringList rules = sheet.split(QLatin1Char('}'), Qt::SkipEmptyParts);
        QCOMPARE(rules.size(), 7);
        // The prefix on each rule keeps the colours confined to the scroll bars of the given view;
        // a rule without it would restyle other scroll bars under the same sheet.
        for (const QString& rule : rules)
            QVERIFY2(rule.startsWith(QLatin1String("#folderImageList QScrollBar")), qPrintable(rule));
        QVERIFY(sheet.contains(QLatin1String("background: #b0b5bf")));
        // The list sheet is the same template used three times, for the folder tree, the image
        // list and the gallery, in that order and with nothing in between.
        QCOMPARE(listScrollBarStyleSheets(Dark),
                 scrollBarStyleSheet(QStringLiteral("#previewFolderTree"), Dark) + sheet
                     + scrollBarStyleSheet(QStringLiteral("#folderGalleryView"), Dark));
    }

    // With the application sheet, an unticked check box and radio button still draw their indicator in every
    // theme: its pixels stand out from the (opaque) window colour behind it.
    void uncheckedIndicatorsShow()
    {
        for (int theme = 0; theme < themeCount; ++theme) {
            QWidget window;
            window.setStyleSheet(styleSheet(theme));
            // The window has to paint an opaque colour of its own, since the indicators may be
            // translucent and are judged against what lies behind them. The sheet sets no
            // background on plain widgets, so the colour comes from the palette.
            window.setAutoFillBackground(true);
            QPalette palette = window.palette();
            palette.setColor(QPalette::Window, QColor::fromString(colors(theme).window));
            window.setPalette(palette);
            auto* check = new QCheckBox(QStringLiteral("全部文件"), &window);
            auto* radio = new QRadioButton(QStringLiteral("仅图像文件"), &window);
            check->move(10, 10);
            radio->move(10, 50);
            window.resize(200, 90);
            // The casts give the list a single element type; the two pointers have different
            // classes. The buttons take their final size here, before the grab, so that the
            // geometry used later matches the picture.
            for (QAbstractButton* button : { static_cast<QAbstractButton*>(check), static_cast<QAbstractButton*>(radio) }) {
                button->adjustSize();
                QVERIFY(!button->isChecked());
            }
            const QImage image = window.grab().toImage();
            const auto standsOut = [&](const QAbstractButton* button) {
                QStyleOptionButton option;
                // initFrom copies the button's current state and rectangle, from which its style
                // works out where the indicator is drawn. That rectangle is relative to the
                // button, while the picture covers the window, hence the shift by pos().
                option.initFrom(button);
                const QStyle::SubElement element = qobject_cast<const QCheckBox*>(button)
                    ? QStyle::SE_CheckBoxIndicator
                    : QStyle::SE_RadioButtonIndicator;
                const QRect indicator =
                    button->style()->subElementRect(element, &option, button).translated(button->pos());
                // The reference pixel lies five pixels right of the button at half its height,
                // where nothing but the window background is drawn. The window has to stay wider
                // than the longest label plus that gap.
                const QColor behind = image.pixelColor(button->geometry().right() + 5, button->geometry().center().y());
                int differing = 0;
                for (int y = indicator.top(); y <= indicator.bottom(); ++y) {
                    for (int x = indicator.left(); x <= indicator.right(); ++x) {
                        const QColor pixel = image.pixelColor(x, y);
                        // Adds up the differences of the three channels and counts a pixel above
                        // 40. Between #16213e and #2e3852, for example, the sum is 24 + 23 + 20 =
                        // 67, so that pixel counts.
                        const int difference = std::abs(pixel.red() - behind.red())
                            + std::abs(pixel.green() - behind.green()) + std::abs(pixel.blue() - behind.blue());
                        differing += difference > 40 ? 1 : 0;
                    }
                }
                // Twenty pixels is well below what a thin outline provides: a one-pixel border
                // around a 14 by 14 indicator covers up to 60. An empty fill is therefore fine as
                // long as the border is visible. The validity check catches a style that reports
                // no indicator at all.
                return indicator.isValid() && differing >= 20;
            };
            QVERIFY2(standsOut(check), qPrintable(themeName(theme)));
            QVERIFY2(standsOut(radio), qPrintable(themeName(theme)));
        }
    }

    // Qt accepts the generated sheets: a widget styled with them polishes without parser warnings.
    void qtParsesTheSheets()
    {
        QWidget widget;
        bool warned = false;
        // A Qt message handler is a plain function pointer, so the lambda can't capture the local
        // flag and reaches it through this static pointer.
        static bool* warnedFlag = nullptr;
        warnedFlag = &warned;
        // While this handler is installed, messages are examined and not passed on. Only warnings
        // that contain "parse" set the flag, so unrelated warnings don't fail the test.
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg && text.contains(QLatin1String("parse")))
                *warnedFlag = true;
        });
        for (int theme = 0; theme < themeCount; ++theme) {
            widget.setStyleSheet(styleSheet(theme) + mainWindowStyleSheet(theme) + titleBarStyleSheet(theme)
                                 + workflowStyleSheet(theme));
            // The widget is never shown, so polishing has to be forced for the style sheet to be
            // applied to it.
            widget.ensurePolished();
        }
        // The previous handler goes back before the check, because a failing QVERIFY leaves the
        // function at once and would otherwise leave a handler behind that points to a dead local
        // variable.
        qInstallMessageHandler(previous);
        QVERIFY(!warned);
    }
};

ZORAVI_TEST_MAIN(StyleSheetsTest)
#include "tst_style_sheets.moc"
