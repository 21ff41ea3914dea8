// Test helper: the application's theme controller on a private settings file, so that a test never reads or
// writes the user's saved theme. Make it a member of the test object (the application exists by then).
#pragma once

#include <QTemporaryDir>

namespace zoravi::test {

class ThemeSettingsScope {
public:
    // Points ZORAVI_APPEARANCE_SETTINGS into a private folder and switches to the theme (-1 keeps the loaded one).
    explicit ThemeSettingsScope(int theme = -1);
    // The controller writes its last theme when it goes, so it goes while the folder still exists.
    ~ThemeSettingsScope();
    ThemeSettingsScope(const ThemeSettingsScope&) = delete;
    ThemeSettingsScope& operator=(const ThemeSettingsScope&) = delete;

private:
    QTemporaryDir m_dir;
};

}  // namespace zoravi::test
