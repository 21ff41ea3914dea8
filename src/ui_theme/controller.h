// The one theme controller of the application: holds the current theme, applies it to the whole application
// (property "zoraviTheme", style sheet, palette), switches it, tells themed widgets to restyle and saves the choice
// in the background.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QWidget;

namespace zoravi::ui_theme {

class ThemeSettingsWriter;

class Controller : public QObject {
    Q_OBJECT

public:
    // An empty settingsPath means ZORAVI_APPEARANCE_SETTINGS, else "appearance.ini" in the configuration folder.
    Controller(QObject* parent, QString settingsPath);

    int theme() const { return m_theme; }
    bool isSwitching() const { return m_switching; }
    QString settingsPath() const { return m_settingsPath; }

    void apply();
    void setTheme(int theme);

signals:
    void changed();
    void settingsSaved(bool ok);

private:
    int m_theme = 0;
    bool m_switching = false;
    QString m_settingsPath;
    ThemeSettingsWriter* m_writer = nullptr;
};

// The application's controller, created on first use as a child of the application object.
Controller* controller();

// Runs apply now and after every theme switch for as long as the widget lives, each time followed by the
// widget's palette and a repaint. apply reads its colours from colors() when it runs.
void installThemeHook(QWidget* widget, std::function<void()> apply);

}  // namespace zoravi::ui_theme
