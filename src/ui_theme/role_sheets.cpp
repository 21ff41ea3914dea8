/*
 * Builds the style sheet text and corner radius that a role gives one widget, out of the current
 * theme's role values and tokens. composeRoleRules chooses the button, field or surface builder;
 * Binding appends the text to the widget's own sheet and uses the radius for borders and effects.
 * The brushes are made for the widget's present size and theme, so a change of either calls for a
 * new result. Only the state rules of buttons are cached.
 */
#include "ui_theme/role_sheets.h"

#include "ui_theme/style_data.h"
#include "ui_theme/style_values.h"
#include "ui_theme/theme.h"

#include <QAbstractButton>
#include <QCache>
#include <QJsonObject>

#include <algorithm>

namespace zoravi::ui_theme::website {
namespace {

QString selector(const QString& role)
{
    return QStringLiteral("[websiteRole=\"%1\"]").arg(role);
}

// Writes a decimal point in any locale and no trailing zeros, as a sheet needs: 21.0 gives "21",
// 10.5 gives "10.5".
QString shortNumber(double value)
{
    return QString::number(value, 'g', -1);
}

// The corner radius a button gets by its role and the first named ancestor that decides it.
double defaultButtonRadius(const QWidget* button, const QString& role)
{
    const bool generate = role == QLatin1String("generate");
    double radius = (generate || role == QLatin1String("sidebar")) ? 21 : 12;
    // The nearest listed ancestor decides: a "generate" button directly in accountCard gets 13
    // rather than its starting 21.
    for (const QWidget* ancestor = button->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        const QString name = ancestor->objectName();
        if (name == QLatin1String("accountCard"))
            return 13;
        if (name == QLatin1String("recolorDialog"))
            return 12;
        if (name == QLatin1String("previewOptions"))
            return button->objectName() == QLatin1String("previewOpenButton") ? 10 : 15;
        if (name == QLatin1String("formatOptions") || name == QLatin1String("repeatOptions"))
            return generate ? 21 : 15;
        if (name == QLatin1String("fabricBoardPanel"))
            return generate ? 21 : 8;
    }
    return radius;
}

RoleRules buttonRules(const QWidget* button, const QString& role, const QString& ownSheet)
{
    const QSize size = button->size();
    double radius = borderRadius(ownSheet, defaultButtonRadius(button, role));
    // Half the shorter side is the limit: a 60 × 24 button with radius 21 gets 12, a full half
    // circle at each end.
    radius = std::min(radius, std::min(size.width(), size.height()) / 2.0);
    // The radius rule stays outside the cached text, because it also depends on the button's own
    // sheet and ancestors.
    const QString text = roleStateSheet(role, size)
        + QStringLiteral("[websiteRole=\"%1\"]{border-radius:%2px;}").arg(role, shortNumber(radius));
    return { text, radius };
}

RoleRules fieldRules(const QWidget* widget, const QString& role, const QString& ownSheet)
{
    const QString s = selector(role);
    const QString text = s + QStringLiteral("{background:") + styleSheetBrush(token("--custom-card-bg"), widget->size())
        + QStringLiteral(";color:") + colorName(token("--custom-text-color")) + QStringLiteral(";border-color:")
        + colorName(token("--custom-border-color")) + QStringLiteral(";}") + s + QStringLiteral(":focus{border-color:")
        + colorName(token("--workspace-param-chip-focus-border")) + QStringLiteral(";}");
    // The radius is only returned, not written into the text; the same goes for surfaceRules.
    return { text, borderRadius(ownSheet, 22) };
}

RoleRules surfaceRules(const QWidget* widget, const QString& role, const QString& ownSheet)
{
    const QJsonObject normal = roleValue(role, QStringLiteral("normal"));
    QString background;
    if (role == QLatin1String("page")) {
        // The Girl theme keeps its page background in its "composite" object; the other themes
        // take it from a token.
        background = currentTheme() == Girl
            ? themeObject(currentThemeId).value(QLatin1String("composite")).toObject().value(QLatin1String("pageBackground")).toString()
            : token("--custom-bg-color");
    } else {
        background = normal.value(QLatin1String("background")).toString();
    }
    const bool framed = role == QLatin1String("rail") || role == QLatin1String("panel");
    // The visible border of these roles is applied by Binding::updateEffects, so the sheet's must
    // not show as well. Rail and panel still state a width, which keeps the room for it.
    const bool borderless = framed || role == QLatin1String("display");
    const QString border = borderless ? QStringLiteral("transparent") : colorName(token("--custom-border-color"));
    const QString width = framed
        ? QStringLiteral("border-width:%1px;").arg(shortNumber(normal.value(QLatin1String("borderWidth")).toDouble(2)))
        : QString();
    const QString text = selector(role) + QStringLiteral("{background:") + styleSheetBrush(background, widget->size())
        + QStringLiteral(";border-color:") + border + QLatin1Char(';') + width + QLatin1Char('}');
    return { text, borderRadius(ownSheet, 22) };
}

}  // namespace

QString roleStateSheet(const QString& role, const QSize& size)
{
    // The limit is in bytes, as an entry costs two per UTF-16 character: texts of 3000 characters
    // cost 6000 each, so about 349 fit.
    static QCache<QString, QString> cache(2097152);
    // The theme belongs in the key because roleValue is read without naming one; the size does
    // because the brushes are made for it.
    const QString key = QStringLiteral("%1/%2/%3/%4").arg(themeName(currentThemeId), role).arg(size.width()).arg(size.height());
    if (const QString* cached = cache.object(key))
        return *cached;

    // Order matters: of equally specific rules the last match wins, so :pressed beats :hover and
    // :disabled beats :checked.
    static const std::pair<const char*, const char*> rows[] = {
        { "normal", "" },   { "hover", ":hover" },          { "active", ":pressed" },
        { "active", ":checked" }, { "active", ":checked:hover" }, { "disabled", ":disabled" },
    };
    QString text;
    for (const auto& [state, pseudo] : rows) {
        const QJsonObject o = roleValue(role, QLatin1String(state));
        text += selector(role) + QLatin1String(pseudo) + QLatin1Char('{');
        text += QStringLiteral("background:%1;color:%2;border-color:%3;")
                    .arg(styleSheetBrush(o.value(QLatin1String("background")).toString(), size),
                         colorName(o.value(QLatin1String("color")).toString()),
                         colorName(o.value(QLatin1String("border")).toString()));
        // A missing key writes nothing, which leaves a width from the widget's own sheet in force.
        if (o.contains(QLatin1String("borderWidth")))
            text += QStringLiteral("border-width:%1px;").arg(shortNumber(o.value(QLatin1String("borderWidth")).toDouble(0)));
        if (o.contains(QLatin1String("fontWeight")))
            text += QStringLiteral("font-weight:%1;").arg(o.value(QLatin1String("fontWeight")).toInt(0));
        // The last declaration wins, so the sheet's border is invisible in each state; Binding
        // passes the state's border colour to applyButtonBorder instead.
        text += QLatin1String("border-color:transparent;}");
    }
    // The cache owns the new string and may delete it at once if it exceeds the limit, so the
    // local text is returned.
    cache.insert(key, new QString(text), std::max<qsizetype>(1, 2 * text.size()));
    return text;
}

RoleRules composeRoleRules(const QWidget* widget, const QString& role, const QString& ownSheet)
{
    RoleRules rules;
    // The class is tested before the role, so a button gets state rules whatever role it was bound
    // with.
    if (qobject_cast<const QAbstractButton*>(widget))
        rules = buttonRules(widget, role, ownSheet);
    else if (role == QLatin1String("field"))
        rules = fieldRules(widget, role, ownSheet);
    else
        rules = surfaceRules(widget, role, ownSheet);
    // An id selector outranks the [websiteRole] rules, so the danger colour holds when hovered,
    // pressed or disabled too.
    if (widget->objectName() == QLatin1String("accountProfileLogout"))
        rules.text += QStringLiteral("#accountProfileLogout{color:") + colorName(token("--el-color-danger"))
            + QStringLiteral(";}");
    return rules;
}

}  // namespace zoravi::ui_theme::website
