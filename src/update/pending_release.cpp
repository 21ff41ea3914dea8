/*
 * Keeps one folder path in an INI file, opening the settings afresh for each call.
 */
#include "update/pending_release.h"

#include "update/update_paths.h"

#include <QSettings>

namespace zoravi::update {
namespace {

const char* const PendingKey = "pending";

QString preferencesPath() { return updatesRoot() + QStringLiteral("/preferences.ini"); }

}  // namespace

QString readPendingRelease()
{
    const QSettings preferences(preferencesPath(), QSettings::IniFormat);
    return preferences.value(QLatin1String(PendingKey)).toString();
}

bool writePendingRelease(const QString& folder)
{
    QSettings preferences(preferencesPath(), QSettings::IniFormat);
    preferences.setValue(QLatin1String(PendingKey), folder);
    // Forces the write now, so that status() reports its outcome; otherwise QSettings would write
    // later, after the result was returned.
    preferences.sync();
    return preferences.status() == QSettings::NoError;
}

}  // namespace zoravi::update
