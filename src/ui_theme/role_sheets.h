// Style-sheet rules of the website roles: six state rules per button role, field rules, and one rule for pages,
// rails, panels, displays, headers and navigation bars. They depend on the theme, the role and the widget's size
// (gradients are converted for that size), so the binding rebuilds them when one of these changes.
#pragma once

#include <QSize>
#include <QString>

class QWidget;

namespace zoravi::ui_theme::website {

// The six state rules of a button role in the current theme for that size (cached by theme, role and size).
QString roleStateSheet(const QString& role, const QSize& size);

struct RoleRules {
    QString text;   // appended to the widget's own sheet
    double radius;  // corner radius for the overlays
};

// The rules a widget with this role and own sheet gets now.
RoleRules composeRoleRules(const QWidget* widget, const QString& role, const QString& ownSheet);

}  // namespace zoravi::ui_theme::website
