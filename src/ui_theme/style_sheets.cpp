/*
 * Produces the Qt style sheets of the application, its title bar, main window, workflow area and
 * canvas for a theme. The texts are constants with @ tokens; applyThemeTokens puts the theme's
 * colours in, and the main window and workflow sheets also get scroll bar rules for three lists.
 * No state is kept between calls, so a theme change means building the strings again. Many rules
 * depend on the cascade: an id outweighs any number of states and types, and among equals the
 * later rule wins, so moving a rule can change how another one works.
 */
#include "ui_theme/style_sheets.h"

#include <QColor>

#include <cmath>

namespace zoravi {
namespace {

// Hides the up and down buttons: the qproperty- prefix makes Qt set the buttonSymbols property
// when the sheet is applied to the spin box. The rule is added at the end of the application, main
// window and workflow sheets.
const char* const spinBoxRule = "QAbstractSpinBox { qproperty-buttonSymbols: NoButtons; }";

// %1 is the selector of the list, repeated after each comma because a comma starts a new selector;
// without it the second half would match every scroll bar. The thumb's side margins of 3px leave
// 18 - 6 = 12px of the bar's width, so the 6px radius gives it fully round ends. The line buttons
// and arrows have no size, which leaves just the thumb and the track to see.
const char* const scrollBarTemplate =
    "%1 QScrollBar:vertical { background: @rail; border: 0; width: 18px; margin: 0; }"
    "%1 QScrollBar::handle:vertical { background: @scrollThumb; border: 0; border-radius: 6px; margin: 2px 3px; "
    "min-height: 52px; }"
    "%1 QScrollBar::handle:vertical:hover { background: @scrollThumbHover; }"
    "%1 QScrollBar::handle:vertical:pressed { background: @scrollThumbPressed; }"
    "%1 QScrollBar::add-line:vertical, %1 QScrollBar::sub-line:vertical { background: transparent; border: 0; "
    "height: 0; }"
    "%1 QScrollBar::add-page:vertical, %1 QScrollBar::sub-page:vertical { background: transparent; border: 0; }"
    "%1 QScrollBar::up-arrow:vertical, %1 QScrollBar::down-arrow:vertical { background: transparent; width: 0; "
    "height: 0; }";

// A pressed button is normally also hovered, and the two general rules weigh the same, so :pressed
// stands last to win. The close button's hover rule names a second id and outweighs both: under
// the pointer it keeps @closeHover even while pressed.
const char* const titleBarSheet =
    "#titleBar { background: transparent; border:0; border-bottom:1px solid @border; }"
    "#titleBar QLabel { background: transparent; color: @text; }"
    "#titleBarTitle { font-size:21px; font-weight:600; } #titleBarTagline { font-size:12px; }"
    "#titleBarTagline { color: @muted; }"
    "#titleBar QToolButton { background: transparent; color: @text; border: 0; border-radius: 10px; padding: 0; }"
    "#titleBar QToolButton:hover { background: @hover; }"
    "#titleBar QToolButton#closeButton:hover { background: @closeHover; }"
    "#titleBar QToolButton:pressed { background: @selection; }";

// The push button states weigh the same, so their order decides: :pressed overrides :hover and
// :checked overrides both, while :disabled changes only the text colour and leaves a checked
// button its accent fill. Some sizes belong together: a radio indicator is 14px plus a 1px border
// on each side, 16px in all, hence its 8px radius; the slider handle's -5px margins stretch it
// beyond the 5px groove to 5 + 10 = 15px. The radial gradient paints a dot in @accentText up to
// 42% of its radius and blends into @accent by 50%.
const char* const applicationSheet = R"(
    QWidget { color:@text; font-family:'Microsoft YaHei'; font-size:13px; }
    QDialog { background:@window; }
    QLabel { background:transparent; }
    QPushButton, QToolButton { background:@control; color:@text;
        border:1px solid @border; border-radius:12px; padding:6px 12px; }
    QPushButton:hover, QToolButton:hover { background:@hover; border-color:@accentBorder; }
    QPushButton:pressed, QToolButton:pressed { background:@selection; }
    QPushButton:checked { background:@accent; color:@accentText; border-color:@accentBorder; }
    QPushButton:disabled, QToolButton:disabled { color:@muted; }
    QLineEdit, QComboBox, QAbstractSpinBox, QTextEdit, QPlainTextEdit {
        background:@control; color:@text; border:1px solid @border;
        border-radius:11px; padding:6px 9px;
        selection-background-color:@accent; selection-color:@accentText; }
    QLineEdit:focus, QComboBox:focus, QAbstractSpinBox:focus { border-color:@accentBorder; }
    QComboBox::drop-down { border:0; width:24px; }
    QComboBox QAbstractItemView { background:@panel; color:@text;
        border:1px solid @border; selection-background-color:@selection; }
    QAbstractSpinBox QLineEdit { border:0; padding:0; background:transparent; }
    QCheckBox, QRadioButton { spacing:7px; background:transparent; }
    QCheckBox::indicator, QRadioButton::indicator { width:14px; height:14px;
        background:@control; border:1px solid @muted; }
    QCheckBox::indicator { border-radius:3px; }
    QRadioButton::indicator { border-radius:8px; }
    QCheckBox::indicator:hover, QRadioButton::indicator:hover { border-color:@accentBorder; }
    QCheckBox::indicator:checked { background:@accent; border-color:@accentBorder; }
    QRadioButton::indicator:checked { border-color:@accentBorder; background:qradialgradient(cx:0.5, cy:0.5,
        radius:0.5, fx:0.5, fy:0.5, stop:0 @accentText, stop:0.42 @accentText, stop:0.5 @accent, stop:1 @accent); }
    QCheckBox::indicator:disabled, QRadioButton::indicator:disabled { border-color:@border; }
    QGroupBox { border:1px solid @border; border-radius:16px; margin-top:12px; padding:14px; }
    QGroupBox::title { subcontrol-origin:margin; left:14px; padding:0 5px; }
    QMenu { background:@panel; color:@text; border:1px solid @border;
        border-radius:14px; padding:6px; }
    QMenu::item { padding:7px 22px; border-radius:9px; }
    QMenu::item:selected { background:@selection; color:@text; }
    QToolTip { background:@panel; color:@text; border:1px solid @border; padding:7px; }
    QProgressBar { background:@control; color:@text; border:0; border-radius:7px; text-align:center; }
    QProgressBar::chunk { background:@accent; border-radius:7px; }
    QSlider::groove:horizontal { background:@border; height:5px; border-radius:2px; }
    QSlider::handle:horizontal { background:@accent; width:14px; margin:-5px 0; border-radius:7px; }
    QScrollBar:vertical { background:transparent; width:10px; margin:0; }
    QScrollBar::handle:vertical { background:@scrollThumb; border-radius:5px; min-height:30px; }
    QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height:0; }
    QHeaderView { background:@panel; border:0; }
    QHeaderView::section { background:@panel; color:@text; border:0; border-right:1px solid @border;
        border-bottom:1px solid @border; padding:4px 8px; }
    QDockWidget::separator { width:7px; background:transparent; }
    QFrame#workspaceShell { background:transparent; border:0; }
    QFrame#workspaceCard { background:@canvas; border:1px solid @border; border-radius:@workspaceRadiuspx; }
    QFrame#workspaceInfoPanel { background:transparent; border:0; border-top:1px solid @border; }
    #workspaceInfoPanel QLabel { background:transparent; border:0; font-size:12px; }
    #workspaceInfoPanel #fileLabel, #workspaceStatusMessage { color:@muted; }
    #workspaceDisplay { background:transparent; border:0; }
    #workspaceEmptyState { background:transparent; border:0; }
    #workspaceEmptyTitle { color:@text; font-size:23px; font-weight:600; }
    #workspaceEmptyHint { color:@muted; font-size:13px; }
)";

// @backdrop is not in the token table; mainWindowStyleSheet fills it in. A selected list item has
// a 2px border and 1px padding where a normal one has 3px padding, and 2 + 1 = 3, so its content
// does not move when the selection changes. Rules that name a button by id outweigh the general
// button states: the open-folder and recent-locations buttons therefore need :hover rules of their
// own, and the compare start button, which has none, keeps its accent fill under the pointer.
const char* const mainWindowSheet =
    "QMainWindow { background: @backdrop; color: @text; }"
    "QToolBar, QStatusBar { background: @rail; color: @muted; }"
    "QStatusBar QLabel { color: @text; }"
    "QPushButton:hover { border-color: @accentBorder; }"
    "QToolBar { border: 0; border-bottom: 1px solid @border; spacing: 8px; padding: 6px; }"
    "QStatusBar { border:0; padding:4px 10px; }"
    "QDockWidget { background: transparent; color: @text; }"
    "QDockWidget::title { background: @panel; color: @text; text-align: left; padding: 6px 12px; "
    "border-bottom: 1px solid @border; }"
    "#folderBrowserTitle { background: transparent; color: @text; border-bottom: 1px solid @border; }"
    "#folderGalleryHeader { background:@rail; color:@text; border-bottom:1px solid @border; }"
    "#folderBrowserTitleLabel, #folderGalleryCount { color: @text; }"
    "#expandFolderGalleryButton, #galleryBackButton { background: @control; color: @text; border: 1px solid @border; "
    "border-radius: 8px; padding: 3px 10px; }"
    "#expandFolderGalleryButton:hover, #galleryBackButton:hover { background: @hover; }"
    "#expandFolderGalleryButton:disabled { color: @muted; background: @control; }"
    "#galleryImagePreviewStatus { color: @text; }"
    "#galleryImageCompareDialog { background: @window; color: @text; }"
    "#galleryCompareCell { background: @panel; color: @text; }"
    "#galleryCompareFile0, #galleryCompareFile1, #galleryCompareFile2, #galleryCompareFile3, "
    "#galleryImageCompareStatus { color: @text; }"
    "#imageCompareOptions { background: transparent; color: @text; }"
    "#imageCompareOptions QLabel { color: @text; background: transparent; }"
    "#imageCompareDropArea { background: @control; color: @text; border: 1px dashed @accentBorder; "
    "border-radius: 10px; }"
    "#imageCompareDropHint { background: transparent; color: @muted; }"
    "#imageCompareFileList { background: transparent; color: @text; border: none; }"
    "#imageCompareFileList::item { padding: 2px; border-radius: 5px; }"
    "#imageCompareFileList::item:selected { background: @selection; color: @text; }"
    "#imageCompareOptions QPushButton { background: @control; color: @text; border: 1px solid @border; "
    "border-radius: 16px; padding: 4px 8px; }"
    "#imageCompareOptions QPushButton:hover { background: @hover; }"
    "#imageCompareOptions #imageCompareStartButton { background: @accent; color:@accentText; "
    "border-color: @accentBorder; border-radius: 21px; font-weight: 600; }"
    "#imageCompareOptions #imageCompareStartButton:disabled { background: @control; border-color: @border; "
    "color: @muted; }"
    "QMenu#folderGalleryContextMenu { background: @panel; color: @text; border: 1px solid @border; "
    "border-radius: 10px; padding: 4px; font-size: 16px; }"
    "QMenu#folderGalleryContextMenu::item { min-height: 28px; padding: 5px 26px; }"
    "QMenu#folderGalleryContextMenu::item:selected { background: @hover; color: @text; }"
    "QMenu#folderGalleryContextMenu::separator { height: 1px; margin: 4px 8px; background: @border; }"
    "QMenu#recentLocationsMenu { background: @panel; color: @text; border: 1px solid @border; "
    "border-radius: 10px; padding: 4px; }"
    "QMenu#recentLocationsMenu::item { min-height: 28px; padding: 5px 22px; }"
    "QMenu#recentLocationsMenu::item:selected { background: @hover; color: @text; }"
    "QMenu#recentLocationsMenu::separator { height: 1px; margin: 4px 8px; background: @border; }"
    "#recentLocationRow { background: @panel; }"
    "QToolButton#recentLocationOpen { background: transparent; color: @text; border: 0; border-radius: 6px; "
    "text-align: left; padding: 5px 7px; }"
    "QToolButton#recentLocationOpen:hover { background: @hover; }"
    "QToolButton#recentLocationOpen:disabled { color: @muted; }"
    "QToolButton#recentLocationRemove { background: transparent; color: @text; border: 0; border-radius: 6px; "
    "padding: 0; font-weight: bold; }"
    "QToolButton#recentLocationRemove:hover { background: @hover; color: @text; }"
    "QToolBar QPushButton { background: @control; color: @text; border: 1px solid @border; border-radius: 16px; "
    "padding: 8px 14px; }"
    "QToolBar QPushButton:hover { background: @hover; }"
    "QToolBar QPushButton:disabled { color: @muted; }"
    "QToolBar QPushButton#openFolderButton { background: @control; color: @text; border: 1px solid @border; "
    "border-radius: 16px; padding: 8px 12px; }"
    "QToolBar QPushButton#openFolderButton:hover { background: @hover; }"
    "QToolBar QPushButton#recentLocationsButton { background: @control; color: @text; border: 1px solid @border; "
    "border-radius: 16px; padding: 8px 12px; }"
    "QToolBar QPushButton#recentLocationsButton:hover { background: @hover; }"
    "#folderImageList { background:transparent; color:@text; border:0; }"
    "#folderGalleryView, #folderGalleryPage { background:transparent; color:@text; border:0; }"
    "#folderImageList::item, #folderGalleryView::item { background: transparent; color: @text; "
    "border-radius: 7px; padding: 3px; }"
    "#folderImageList::item:hover, #folderGalleryView::item:hover { background: @hover; }"
    "#folderImageList::item:selected, #folderGalleryView::item:selected { background: @selection; color: @text; "
    "border: 2px solid @accentBorder; border-radius: 8px; padding: 1px; }"
    "#folderGalleryView QRubberBand { border: 2px solid @accentBorder; background-color: @rubberBand; }";

// On the rail the :hover rule stands after :checked and weighs the same, so without the
// :checked:hover rule a checked button would lose its accent fill under the pointer. The generate
// and start-conversion buttons are named by two ids, which outweigh the panel's general button
// states, so they carry their own :hover and :disabled rules. The repeat status is muted unless
// its checkState property has one of the three listed values; after a change of that property the
// label must be polished again to show the new colour. The progress chunk's 5px radius is the
// bar's 6px less its 1px border.
const char* const workflowSheet =
    "#workflowRail { background: @rail; border:1px solid @border; border-radius:@workspaceRadiuspx; }"
    "#workflowPanel { background: @panel; color: @text; border:1px solid @border; "
    "border-radius:@workspaceRadiuspx; }"
    "QScrollArea { border:0; background:transparent; }"
    "#workflowRail QPushButton { color: @text; background: @control; border: 1px solid @border; "
    "border-radius: 21px; font-weight: 600; padding: 3px 2px; }"
    "#workflowRail QPushButton:checked { background: @accent; border-color: @accentBorder; color: @accentText; }"
    "#workflowRail QPushButton:hover { background: @hover; }"
    "#workflowRail QPushButton:checked:hover { background: @accent; }"
    "#workflowPanel QLabel { color: @text; }"
    "#fabricBoardPanel { background: transparent; color: @text; }"
    "#fabricBoardPanel QLabel { color: @text; background: transparent; }"
    "#fabricBoardPanel #fabricBoardSource { color: @muted; }"
    "#fabricBoardPanel QCheckBox { color: @text; spacing: 7px; }"
    "#fabricBoardPanel QCheckBox::indicator { width: 14px; height: 14px; background: @control; "
    "border: 1px solid @border; border-radius: 3px; }"
    "#fabricBoardPanel QCheckBox::indicator:checked { background: @accent; border-color: @accentBorder; }"
    "#fabricBoardPanel QDoubleSpinBox, #fabricBoardPanel QLineEdit { background: @control; color: @text; "
    "border: 1px solid @border; border-radius: 6px; padding: 3px 5px; selection-background-color: @accent; "
    "selection-color: @text; }"
    "#fabricBoardPanel QPushButton { background: @control; color: @text; border: 1px solid @border; "
    "border-radius: 8px; padding: 5px 10px; }"
    "#fabricBoardPanel QPushButton:hover { background: @hover; }"
    "#fabricBoardPanel QPushButton:disabled { background: @control; color: @muted; }"
    "#fabricBoardPanel #fabricBoardGenerateButton { background: @accent; color:@accentText; "
    "border-color: @accentBorder; border-radius: 21px; padding: 6px 12px; font-weight: 600; }"
    "#fabricBoardPanel #fabricBoardGenerateButton:hover { background: @accentBorder; }"
    "#fabricBoardPanel #fabricBoardGenerateButton:disabled { background: @control; border-color: @border; "
    "color: @muted; }"
    "#patternSearchPanel { background: transparent; color: @text; }"
    "#patternSearchPanel QLabel { color: @text; background: transparent; }"
    "#patternSearchPanel QLabel#patternQueryPreview { background: @canvas; color: @muted; "
    "border: 1px solid @border; border-radius: 16px; padding: 12px; }"
    "#patternSearchPanel QLabel#patternQueryPreview:hover, #patternSearchPanel QLabel#patternQueryPreview:focus "
    "{ border-color: @accentBorder; }"
    "#fabricBoardPanel QProgressBar { background: @control; color: @text; border: 1px solid @border; "
    "border-radius: 6px; text-align: center; }"
    "#fabricBoardPanel QProgressBar::chunk { background: @accent; border-radius: 5px; }"
    "#formatOptions QPushButton { background: @control; color: @text; border: 1px solid @border; "
    "border-radius: 15px; padding: 1px 0; }"
    "#formatOptions QPushButton:hover { background: @hover; }"
    "#formatOptions QPushButton:checked { background: @accent; border-color: @accentBorder; color: @accentText; }"
    "#formatOptions QPushButton:checked:hover { background: @accent; }"
    "#formatOptions QAbstractSpinBox { background: @control; color: @text; border: 1px solid @border; "
    "border-radius: 6px; padding: 3px; }"
    "#formatOptions #startConversionButton { background: @accent; color: @accentText; "
    "border: 1px solid @accentBorder; border-radius: 21px; }"
    "#formatOptions #startConversionButton:hover { background: @accentBorder; }"
    "#formatOptions #startConversionButton:disabled { background: @control; border-color: @border; "
    "color: @muted; }"
    "#repeatOptions QPushButton { background: @control; color: @text; border: 1px solid @border; "
    "border-radius: 15px; padding: 1px 0; }"
    "#repeatOptions QPushButton:hover { background: @hover; }"
    "#repeatOptions QPushButton:checked { background: @accent; border-color: @accentBorder; color: @accentText; }"
    "#repeatOptions QPushButton:checked:hover { background: @accent; }"
    "#repeatOptions #repeatCheckStatus { color: @muted; }"
    "#repeatOptions #repeatCheckStatus[checkState=\"normal\"] { color: @statusSuccess; }"
    "#repeatOptions #repeatCheckStatus[checkState=\"warning\"] { color: @statusWarning; }"
    "#repeatOptions #repeatCheckStatus[checkState=\"critical\"] { color: @statusError; }"
    "#previewOptions QLineEdit { background: @control; color: @text; border: 1px solid @border; "
    "border-radius: 10px; padding: 6px 8px; min-height: 20px; }"
    "#previewOptions QCheckBox { color: @text; spacing: 7px; }"
    "#previewOptions QPushButton { background: @control; color: @text; border: 1px solid @border; "
    "border-radius: 15px; padding: 1px 0; }"
    "#previewOptions QPushButton:hover { background: @hover; }"
    "#previewOptions QPushButton#previewOpenButton { border-radius: 10px; padding: 3px 7px; min-height: 26px; }"
    "#previewOptions QPushButton:checked { background: @accent; border-color: @accentBorder; color: @accentText; }"
    "#previewOptions QPushButton:checked:hover { background: @accent; }"
    "#previewFolderTree { background: transparent; color: @text; border: 0; font-size: 13px; }"
    "#previewFolderTree::item { padding: 5px 2px; }"
    "#previewFolderTree::item:selected { background: @selection; color: @text; }"
    "QScrollBar:vertical { background: @panel; width: 9px; margin: 0; }"
    "QScrollBar::handle:vertical { background: @border; border-radius: 4px; min-height: 20px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }";

// Turns the accent into a see-through fill for the selection band: "#336699" becomes "rgba(51,
// 102, 153, 35)", where 35 of 255 is about 14% opacity. The accent's own alpha is dropped, and a
// string that QColor cannot read gives black at the same opacity.
QString rubberBand(const QString& accent)
{
    const QColor color = QColor::fromString(accent);
    return QStringLiteral("rgba(%1, %2, %3, 35)").arg(color.red()).arg(color.green()).arg(color.blue());
}

// The menu background: the panel colour over the opaque window colour.
QString opaqueMenuColor(const ui_theme::ThemeColors& colors)
{
    // The theme values have to be in a form that QColor::fromString reads; a panel string it
    // cannot read counts as opaque black and makes the menu black.
    QColor window = QColor::fromString(colors.window);
    window.setAlpha(255);
    const QColor panel = QColor::fromString(colors.panel);
    const double a = panel.alphaF();
    // Each channel is mixed by the panel's alpha. For a panel of "#80ffffff" over a black window,
    // a is 128/255, about 0.502, and each channel becomes 0 × 0.498 + 1 × 0.502, which is written
    // as "#808080". An opaque panel gives its own colour.
    const auto over = [a](float below, float above) { return float(below * (1.0 - a) + above * a); };
    return QColor::fromRgbF(over(window.redF(), panel.redF()), over(window.greenF(), panel.greenF()),
                            over(window.blueF(), panel.blueF()), 1.0f)
        .name(QColor::HexRgb);
}

}  // namespace

// Works on its own copy of the sheet, by plain text replacement without word boundaries. That lets
// "@workspaceRadiuspx" turn into "22px", and it is also why the order of the table matters: were
// "@accent" replaced first with "#336699", "@accentBorder" would become "#336699Border", which is
// no colour. A token missing from the table stays in the sheet as written.
QString applyThemeTokens(QString sheet, const ui_theme::ThemeColors& c)
{
    // Longer tokens that begin with a shorter one come first ("@accentBorder" before "@accent").
    const std::pair<const char*, QString> tokens[] = {
        { "@workspaceRadius", QStringLiteral("22") },
        { "@window", c.window },
        { "@accentText", c.accentText },
        { "@rubberBand", rubberBand(c.accent) },
        { "@rail", c.rail },
        { "@panel", c.panel },
        { "@canvas", c.canvas },
        { "@control", c.control },
        { "@hover", c.hover },
        { "@selection", c.selection },
        { "@border", c.border },
        { "@text", c.text },
        { "@muted", c.muted },
        { "@accentBorder", c.accentBorder },
        { "@accent", c.accent },
        { "@closeHover", c.closeHover },
        { "@scrollThumbPressed", c.scrollThumbPressed },
        { "@scrollThumbHover", c.scrollThumbHover },
        { "@scrollThumb", c.scrollThumb },
        { "@statusSuccess", c.statusSuccess },
        { "@statusWarning", c.statusWarning },
        { "@statusError", c.statusError },
    };
    // Each pass searches the whole text again, including values put in by earlier passes, so a
    // theme value must not itself contain a token.
    for (const auto& [token, value] : tokens)
        sheet.replace(QLatin1String(token), value);
    return sheet;
}

QString scrollBarStyleSheet(const QString& selector, int theme)
{
    // The selector goes in before the colours, so arg() sees only the template and cannot take a
    // percent sign in a theme value for a place marker. The one call fills every %1.
    return applyThemeTokens(QString::fromLatin1(scrollBarTemplate).arg(selector), ui_theme::colors(theme));
}

// The rules for these three views start with an id and so outweigh the plain QScrollBar rules of
// the workflow sheet: within that sheet the lists get an 18px bar and other vertical scroll bars a
// 9px one.
QString listScrollBarStyleSheets(int theme)
{
    return scrollBarStyleSheet(QStringLiteral("#previewFolderTree"), theme)
        + scrollBarStyleSheet(QStringLiteral("#folderImageList"), theme)
        + scrollBarStyleSheet(QStringLiteral("#folderGalleryView"), theme);
}

QString titleBarStyleSheet(int theme)
{
    return applyThemeTokens(QString::fromLatin1(titleBarSheet), ui_theme::colors(theme));
}

QString mainWindowStyleSheet(int theme)
{
    QString sheet = applyThemeTokens(QString::fromLatin1(mainWindowSheet), ui_theme::colors(theme));
    // Replaced after the tokens, so the gradient text goes in as it is and is not searched for
    // them. Without this step the sheet would keep the literal "@backdrop" and the main window's
    // background declaration would be invalid.
    sheet.replace(QLatin1String("@backdrop"), ui_theme::pageGradient(theme));
    return sheet + listScrollBarStyleSheets(theme) + QLatin1String(spinBoxRule);
}

QString workflowStyleSheet(int theme)
{
    // The list rules are needed here even though the main window sheet has them too: Qt prefers a
    // sheet set nearer to the widget whatever the weight of its selectors, so the plain QScrollBar
    // rules of this sheet would beat list rules that come only from a parent's sheet.
    return applyThemeTokens(QString::fromLatin1(workflowSheet), ui_theme::colors(theme))
        + listScrollBarStyleSheets(theme) + QLatin1String(spinBoxRule);
}

// With a transparent background and no border, what lies behind the view can show through. The
// text holds no token, so the result is the same for every theme.
QString canvasStyleSheet(int theme)
{
    return applyThemeTokens(QStringLiteral("QGraphicsView { background: transparent; border: 0; }"),
                            ui_theme::colors(theme));
}

namespace ui_theme {

QString styleSheet(int theme)
{
    const ThemeColors& c = colors(theme);
    // The appended QMenu rule weighs the same as the one in the sheet and comes later, so its
    // background replaces @panel while border, radius and padding stay. This matters because menus
    // become translucent windows where the desktop composites: a half-transparent panel colour
    // would let the desktop show through. arg() applies to the short literal alone, so the large
    // sheet is not searched for place markers.
    return applyThemeTokens(QString::fromUtf8(applicationSheet), c)
        + QStringLiteral("QMenu{background:%1;}").arg(opaqueMenuColor(c)) + QLatin1String(spinBoxRule);
}

}  // namespace ui_theme
}  // namespace zoravi
