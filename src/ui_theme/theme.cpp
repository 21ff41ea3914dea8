/*
 * Resolves theme names and ids and flattens the style data of each theme into a record of colour
 * texts. tokenColor and roleColor fetch one style value and reduce it to a single colour,
 * buildRecord collects these per theme, and colors() keeps the finished records for the life of
 * the process. palette() turns such a record into Qt brushes, while pageGradient() goes back to
 * the style token itself instead of the reduced colour. The application property "zoraviTheme"
 * decides what the id -1 stands for at the moment of a call.
 */
#include "ui_theme/theme.h"

#include "ui_theme/style_data.h"
#include "ui_theme/style_values.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QVariant>

namespace zoravi::ui_theme {
namespace {

// name is compared and returned as Latin-1, displayName is decoded as UTF-8, so Chinese text
// belongs in displayName alone.
struct ThemeNames {
    const char* name;
    const char* displayName;
};

// The position in the table is the theme id, so the rows must keep the order of the Theme enum.
const ThemeNames names[themeCount] = {
    { "dark", "黑夜模式" }, { "light", "白天模式" }, { "girl", "九尾灵狐" },
    { "cyber", "浩瀚星空" }, { "fantasy", "星空之境" }, { "lime", "清柠时光" },
};

QString colorText(const QColor& color)
{
    // Black at alpha 128 becomes "#80000000", at alpha 255 "#000000"; QColor::fromString reads
    // both forms back.
    return color.name(color.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb);
}

QString tokenColor(const char* name, int theme)
{
    return colorText(website::representativeColor(website::token(name, theme)));
}

QString roleColor(const char* role, const char* state, const char* key, int theme)
{
    const QJsonObject style = website::roleValue(QLatin1String(role), QLatin1String(state), theme);
    return colorText(website::representativeColor(style.value(QLatin1String(key)).toString()));
}

ThemeColors buildRecord(int theme)
{
    ThemeColors c;
    c.window = tokenColor("--custom-bg-color", theme);
    c.rail = tokenColor("--custom-card-bg", theme);
    c.panel = tokenColor("--custom-card-bg", theme);
    c.canvas = tokenColor("--custom-bg-color", theme);
    c.control = tokenColor("--custom-card-bg", theme);
    c.hover = tokenColor("--custom-bg-secondary", theme);
    c.selection = roleColor("parameter", "active", "background", theme);
    c.border = tokenColor("--custom-border-color", theme);
    c.text = tokenColor("--custom-text-color", theme);
    c.muted = tokenColor("--custom-text-secondary", theme);
    c.accent = roleColor("generate", "normal", "background", theme);
    c.accentBorder = roleColor("parameter", "active", "border", theme);
    c.closeHover = tokenColor("--el-color-danger", theme);
    c.scrollThumb = tokenColor("--custom-border-color", theme);
    c.scrollThumbHover = tokenColor("--custom-text-secondary", theme);
    c.scrollThumbPressed = tokenColor("--custom-text-color", theme);
    // One fixed colour for all themes, unlike the fields read from the style data.
    c.guide = QStringLiteral("#4affff");
    c.statusSuccess = tokenColor("--el-color-success", theme);
    c.statusWarning = tokenColor("--el-color-warning", theme);
    c.statusError = tokenColor("--el-color-danger", theme);
    c.accentText = roleColor("generate", "normal", "color", theme);
    return c;
}

}  // namespace

int themeFromName(const QString& name)
{
    for (int id = 0; id < themeCount; ++id) {
        if (name == QLatin1String(names[id].name))
            return id;
    }
    return Cyber;
}

int currentTheme()
{
    if (!QCoreApplication::instance())
        return Dark;
    const QVariant value = QCoreApplication::instance()->property("zoraviTheme");
    // An unset property gives Dark, but a set one with an unknown name gives Cyber, because it
    // goes through themeFromName.
    return value.isValid() ? themeFromName(value.toString()) : Dark;
}

QString themeName(int theme)
{
    if (theme == currentThemeId)
        theme = currentTheme();
    return QLatin1String(names[theme >= 0 && theme < themeCount ? theme : Cyber].name);
}

QString themeDisplayName(int theme)
{
    if (theme == currentThemeId)
        theme = currentTheme();
    // The check follows the replacement of -1, which would otherwise count as out of range.
    if (theme < 0 || theme >= themeCount)
        return QString();
    return QString::fromUtf8(names[theme].displayName);
}

QMap<int, ThemeColors> buildThemeColors()
{
    QMap<int, ThemeColors> records;
    for (int id = 0; id < themeCount; ++id)
        records.insert(id, buildRecord(id));
    return records;
}

const ThemeColors& colors(int theme)
{
    // Built on the first call and shared afterwards; a theme switch changes which record is
    // picked, not the records, so returned references stay valid.
    static const QMap<int, ThemeColors> records = buildThemeColors();
    if (theme == currentThemeId)
        theme = currentTheme();
    // Unknown ids read like every other theme query: as "cyber".
    const auto it = records.constFind(theme);
    return it != records.constEnd() ? *it : *records.constFind(Cyber);
}

QPalette palette(int theme)
{
    const ThemeColors& c = colors(theme);
    const auto solid = [](const QString& text) { return QBrush(QColor::fromString(text)); };
    QPalette result;
    for (QPalette::ColorRole role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        result.setBrush(QPalette::All, role, solid(c.text));
    result.setBrush(QPalette::All, QPalette::Window, solid(c.window));
    result.setBrush(QPalette::All, QPalette::Base, solid(c.panel));
    result.setBrush(QPalette::All, QPalette::AlternateBase, solid(c.control));
    result.setBrush(QPalette::All, QPalette::Button, solid(c.control));
    result.setBrush(QPalette::All, QPalette::Mid, solid(c.border));
    result.setBrush(QPalette::All, QPalette::Highlight, solid(c.accent));
    result.setBrush(QPalette::All, QPalette::HighlightedText, solid(c.accentText));
    result.setBrush(QPalette::All, QPalette::PlaceholderText, solid(c.muted));
    result.setBrush(QPalette::All, QPalette::ToolTipBase, solid(c.panel));
    result.setBrush(QPalette::All, QPalette::ToolTipText, solid(c.text));
    // These two must follow the loop above, whose QPalette::All would overwrite the disabled group
    // with the normal text colour.
    result.setBrush(QPalette::Disabled, QPalette::Text, solid(c.muted));
    result.setBrush(QPalette::Disabled, QPalette::ButtonText, solid(c.muted));
    return result;
}

QString pageGradient(int theme)
{
    return website::styleSheetBrush(website::token("--custom-bg-color", theme), QSizeF(1, 1));
}

}  // namespace zoravi::ui_theme
