/*
 * Sets the private settings path before calling controller(), and deletes the controller in the
 * destructor's body, which runs before m_dir removes the folder.
 */
#include "support/theme_settings.h"

#include "ui_theme/controller.h"

namespace zoravi::test {

ThemeSettingsScope::ThemeSettingsScope(int theme)
{
    qputenv("ZORAVI_APPEARANCE_SETTINGS", m_dir.filePath(QStringLiteral("appearance.ini")).toUtf8());
    if (theme != -1)
        ui_theme::controller()->setTheme(theme);
}

ThemeSettingsScope::~ThemeSettingsScope()
{
    delete ui_theme::controller();
    qunsetenv("ZORAVI_APPEARANCE_SETTINGS");
}

}  // namespace zoravi::test
