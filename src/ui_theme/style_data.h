// The embedded website style data: per theme its CSS tokens, the styles of the widget roles in their interaction
// states and the composite background settings, loaded once from the two JSON resources and merged.
#pragma once

#include <QJsonObject>
#include <QString>

namespace zoravi::ui_theme::website {

// A token ("--custom-bg-color") of a theme (-1: the current one); empty when the data lacks it.
QString token(const char* name, int theme = -1);

// The style object of a role ("sidebar", "panel", …) in a state ("normal", "hover", "active", "disabled");
// empty when the role or the state is missing.
QJsonObject roleValue(const QString& role, const QString& state, int theme = -1);

// The merged theme object ("tokens", "roles", "composite"); -1 is the current theme, unknown ids give "cyber".
QJsonObject themeObject(int theme);

// Loads, checks and merges the embedded resources (run once, behind themeObject).
QJsonObject loadDefinitions();

// The same from the given files; a missing or broken first file ends the process.
QJsonObject loadDefinitionsFrom(const QString& themesPath, const QString& appearancePath);

}  // namespace zoravi::ui_theme::website
