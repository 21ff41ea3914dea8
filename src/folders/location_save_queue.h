// Writes the recent and saved locations off the GUI thread: one writer thread for the whole process, and per
// settings file at most one write under way plus the newest snapshot waiting behind it.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace zoravi {

struct RecentLocation {
    QString path;           // normalised absolute path
    bool isFolder = false;  // added as a folder rather than as a file
};

struct PendingLocationSave {
    QList<RecentLocation> recent;
    QStringList folders;
    qint64 generation = 0;
};

// Cleaned absolute form of a path, the form every stored location takes.
QString normalizedLocationPath(const QString& path);

void queueLocationSave(const QString& fileName, const QList<RecentLocation>& recent, const QStringList& folders);
// The snapshot queued for the file and not yet written, if any.
std::optional<PendingLocationSave> pendingLocationSave(const QString& fileName);
// The writer task: writes the newest snapshot until no newer one is waiting.
void writeLocationSaves(const QString& fileName);
// Blocks until every queued snapshot is on disk.
void waitForLocationSaves();

}  // namespace zoravi
