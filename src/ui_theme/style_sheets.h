// The application-wide Qt style sheets, written with @-tokens, and the one routine that turns a token sheet into
// the sheet of a theme. Owners of other sheets write them with the same tokens and pass them through
// applyThemeTokens.
#pragma once

#include "ui_theme/theme.h"

#include <QString>

namespace zoravi {

// Replaces the 22 colour tokens ("@window", "@accentBorder", …) in their fixed order.
QString applyThemeTokens(QString sheet, const ui_theme::ThemeColors& colors);

// Themed vertical scroll bars of the widgets the selector matches.
QString scrollBarStyleSheet(const QString& selector, int theme);

// Scroll bars of the folder tree, the file list and the gallery view.
QString listScrollBarStyleSheets(int theme);

QString titleBarStyleSheet(int theme);
QString mainWindowStyleSheet(int theme);
QString workflowStyleSheet(int theme);
QString canvasStyleSheet(int theme);

namespace ui_theme {

// The application sheet, with an opaque menu background appended and spin boxes without step buttons.
QString styleSheet(int theme = currentThemeId);

}  // namespace ui_theme
}  // namespace zoravi
