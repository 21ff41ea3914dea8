/*
 * Keeps the chosen indexing mode in an INI file and derives the number of scanner threads from it.
 * The file is read once, on construction; afterwards the mode in memory counts and saveMode writes
 * it through.
 */
#include "indexing/indexing_settings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>

namespace zoravi {

namespace {

const QString modeKey = QStringLiteral("indexing/mode");

}  // namespace

QString IndexingSettings::settingsFilePath()
{
    const QString overridden = qEnvironmentVariable("ZORAVI_INDEX_SETTINGS");
    if (!overridden.isEmpty())
        return overridden;
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/indexing.ini");
}

IndexingSettings::IndexingSettings(const QString& path)
    : settingsPath(path)
{
    if (settingsPath.isEmpty())
        return;
    // A missing or unknown text matches neither name below and leaves the default, Slow.
    const QString stored = QSettings(settingsPath, QSettings::IniFormat).value(modeKey).toString();
    if (stored == QLatin1String("full"))
        currentMode = Full;
    else if (stored == QLatin1String("off"))
        currentMode = Off;
}

int IndexingSettings::threadCount() const
{
    switch (currentMode) {
    case Off: return 0;
    case Full: return fullSpeedThreadCount();
    default: return 1;
    }
}

bool IndexingSettings::saveMode(int mode)
{
    if (mode < 0 || mode > Off)
        return false;
    // Takes effect even if storing fails further down.
    currentMode = mode;
    if (settingsPath.isEmpty())
        return true;
    if (!QDir().mkpath(QFileInfo(settingsPath).absolutePath()))
        return false;
    // Indexed by the Mode values, so the order must follow the enum: names[2] is "off".
    static const char* const names[] = { "slow", "full", "off" };
    QSettings settings(settingsPath, QSettings::IniFormat);
    settings.setValue(modeKey, QString::fromLatin1(names[mode]));
    settings.sync();
    return settings.status() == QSettings::NoError;
}

int fullSpeedThreadCount(int idealThreads)
{
    // One processor still gives 2 threads, 12 give 12 and 64 give 32.
    return std::clamp(idealThreads, 2, 32);
}

int fullSpeedThreadCount()
{
    return fullSpeedThreadCount(QThread::idealThreadCount());
}

}  // namespace zoravi
