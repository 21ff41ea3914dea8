// The persisted indexing mode ("indexing.ini", key "indexing/mode": "slow", "full" or "off") and the number of
// scanner threads that follows from it.
#pragma once

#include <QString>

namespace zoravi {

class IndexingSettings {
public:
    enum Mode { Slow = 0, Full = 1, Off = 2 };

    // ZORAVI_INDEX_SETTINGS when not empty, else "indexing.ini" in the application configuration folder.
    static QString settingsFilePath();

    // Loads the mode from the file; an empty path reads and writes nothing.
    explicit IndexingSettings(const QString& path = QString());

    QString path() const { return settingsPath; }
    int mode() const { return currentMode; }
    int threadCount() const;

    // Makes the mode current and stores it; false when the mode is refused (above 2) or could not be saved.
    bool saveMode(int mode);

private:
    QString settingsPath;
    int currentMode = Slow;
};

// Scanner threads at full speed for a machine with the given number of logical processors: clamped to 2..32.
int fullSpeedThreadCount(int idealThreads);
int fullSpeedThreadCount();

}  // namespace zoravi
