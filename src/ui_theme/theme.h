// The six themes: ids, stored and display names, and the 21-colour record of each theme derived from the
// embedded style data, with the palette built from it. Every themed widget reads its colours here.
#pragma once

#include <QMap>
#include <QPalette>
#include <QString>

namespace zoravi::ui_theme {

// Theme ids; -1 means the current theme wherever a theme is taken.
enum Theme : int { Dark = 0, Light = 1, Girl = 2, Cyber = 3, Fantasy = 4, Lime = 5 };
inline constexpr int themeCount = 6;
inline constexpr int currentThemeId = -1;

// Colour texts: "#rrggbb" when opaque, "#aarrggbb" otherwise.
struct ThemeColors {
    QString window;
    QString rail;
    QString panel;
    QString canvas;
    QString control;
    QString hover;
    QString selection;
    QString border;
    QString text;
    QString muted;
    QString accent;
    QString accentBorder;
    QString closeHover;
    QString scrollThumb;
    QString scrollThumbHover;
    QString scrollThumbPressed;
    QString guide;
    QString statusSuccess;
    QString statusWarning;
    QString statusError;
    QString accentText;
};

// "dark" 0, "light" 1, "girl" 2, "fantasy" 4, "lime" 5; anything else (case differs, empty) 3.
int themeFromName(const QString& name);

// The application property "zoraviTheme" as an id; 0 while no theme has been applied.
int currentTheme();

// "cyber" for 3 and every id outside -1…5.
QString themeName(int theme);

// The Chinese display name; empty for ids outside -1…5.
QString themeDisplayName(int theme);

// The theme's record; valid until the process ends.
const ThemeColors& colors(int theme = currentThemeId);

QPalette palette(int theme = currentThemeId);

// The theme's page colour as a style-sheet value for a 1 x 1 box (the main window's backdrop).
QString pageGradient(int theme);

// The builder behind colors().
QMap<int, ThemeColors> buildThemeColors();

}  // namespace zoravi::ui_theme
