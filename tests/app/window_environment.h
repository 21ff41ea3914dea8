// Shared by the tests that build the main window: every settings file, cache and data folder the window's parts
// use lives in a private folder, and the drive index neither scans nor watches the machine.
#pragma once

#include "support/temp_env.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace zoravi::test {

struct WindowEnvironment {
    QTemporaryDir folder;
    ScopedEnv config { "XDG_CONFIG_HOME", QFile::encodeName(folder.filePath("config")) };
    ScopedEnv data { "XDG_DATA_HOME", QFile::encodeName(folder.filePath("data")) };
    ScopedEnv cache { "XDG_CACHE_HOME", QFile::encodeName(folder.filePath("cache")) };
    ScopedEnv library { "ZORAVI_FOLDER_LIBRARY_SETTINGS", QFile::encodeName(folder.filePath("library.ini")) };
    ScopedEnv index { "ZORAVI_INDEX_SETTINGS", QFile::encodeName(folder.filePath("indexing.ini")) };
    ScopedEnv indexCache { "ZORAVI_FOLDER_SEARCH_CACHE_DIR", QFile::encodeName(folder.filePath("index-cache")) };
    ScopedEnv appearance { "ZORAVI_APPEARANCE_SETTINGS", QFile::encodeName(folder.filePath("appearance.ini")) };
    ScopedEnv noScanning { "ZORAVI_DISABLE_INDEX_SCANNING", "1" };
    ScopedEnv noLive { "ZORAVI_DISABLE_LIVE_INDEX", "1" };
};

// For the real binary: private XDG folders, offscreen, and no drive indexing.
inline QProcessEnvironment programEnvironment(const QString& root)
{
    QProcessEnvironment environment = isolatedEnvironment(root);
    environment.insert(QStringLiteral("ZORAVI_DISABLE_INDEX_SCANNING"), QStringLiteral("1"));
    environment.insert(QStringLiteral("ZORAVI_DISABLE_LIVE_INDEX"), QStringLiteral("1"));
    return environment;
}

}  // namespace zoravi::test
