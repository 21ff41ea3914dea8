// Saves the chosen theme name to the appearance settings file on a thread of its own. Bursts of requests
// collapse: while one write runs only the latest further name is kept, and a name still pending when the writer
// is destroyed is written before it goes.
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>

namespace zoravi::ui_theme {

// Whether the settings file may be read or written: missing (it will be created) or a regular file. A named pipe
// or device there would block QSettings forever.
bool isUsableSettingsFile(const QString& settingsPath);

// Writes "appearance/theme" into the INI file, creating its folder; true when QSettings reports no error. False
// without touching it when isUsableSettingsFile refuses the path.
bool writeThemeSetting(const QString& settingsPath, const QString& themeName);

class ThemeSettingsWriter : public QObject {
    Q_OBJECT

public:
    using WriteFunction = std::function<bool(const QString& settingsPath, const QString& themeName)>;

    ThemeSettingsWriter(QString settingsPath, QObject* parent, WriteFunction write = {});
    ~ThemeSettingsWriter() override;

    void request(const QString& name);

signals:
    void saved(bool ok);

private:
    void start();
    void finished();

    QString m_settingsPath;
    QString m_pendingName;
    WriteFunction m_write;
    QThreadPool m_pool;
    QFutureWatcher<bool> m_watcher;
    bool m_running = false;
    bool m_pending = false;
};

}  // namespace zoravi::ui_theme
