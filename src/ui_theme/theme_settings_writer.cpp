/*
 * Stores the theme name in an INI file through a one-thread pool, with at most one write running.
 * request() notes the name and starts a write when none runs; finished() reports the result and
 * starts the next write if a name is waiting. If B and then C are requested while A is being
 * written, B is dropped and C follows A.
 */
#include "ui_theme/theme_settings_writer.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QtConcurrentRun>

namespace zoravi::ui_theme {

bool isUsableSettingsFile(const QString& settingsPath)
{
    const QFileInfo info(settingsPath);
    return info.isFile() || !info.exists();
}

bool writeThemeSetting(const QString& settingsPath, const QString& themeName)
{
    if (!isUsableSettingsFile(settingsPath))
        return false;
    if (!QDir().mkpath(QFileInfo(settingsPath).absolutePath()))
        return false;
    QSettings settings(settingsPath, QSettings::IniFormat);
    settings.setValue(QStringLiteral("appearance/theme"), themeName);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

ThemeSettingsWriter::ThemeSettingsWriter(QString settingsPath, QObject* parent, WriteFunction write)
    : QObject(parent)
    , m_settingsPath(std::move(settingsPath))
    , m_write(write ? std::move(write) : WriteFunction(writeThemeSetting))
{
    m_pool.setMaxThreadCount(1);
    connect(&m_watcher, &QFutureWatcher<bool>::finished, this, &ThemeSettingsWriter::finished);
}

ThemeSettingsWriter::~ThemeSettingsWriter()
{
    // The finished signal may not have been delivered yet, so a waiting name is written here on
    // the destroying thread, after the running write has ended.
    m_watcher.waitForFinished();
    if (m_pending)
        m_write(m_settingsPath, m_pendingName);
    m_pool.waitForDone();
}

void ThemeSettingsWriter::request(const QString& name)
{
    m_pendingName = name;
    m_pending = true;
    if (!m_running)
        start();
}

void ThemeSettingsWriter::start()
{
    m_running = true;
    m_pending = false;
    m_watcher.setFuture(QtConcurrent::run(&m_pool, [write = m_write, path = m_settingsPath, name = m_pendingName] {
        return write(path, name);
    }));
}

void ThemeSettingsWriter::finished()
{
    const bool ok = m_watcher.future().result();
    emit saved(ok);
    // Cleared after saved(): a slot calling request() directly from it just marks the name as
    // pending, and the check below starts it.
    m_running = false;
    if (m_pending)
        start();
}

}  // namespace zoravi::ui_theme

#include "moc_theme_settings_writer.cpp"
