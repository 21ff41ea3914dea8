/*
 * Keeps the newest snapshot for each settings file in a mutex-guarded map and lets a one-thread
 * pool write it out as INI. Queueing replaces the file's entry, and only a file without an entry
 * gets a new task. The task compares generations after each write to decide whether to go round
 * again. The entry stays in the map until then, so it doubles as the sign that a task is at work.
 * The mutex is not held during disk access.
 */
#include "folders/location_save_queue.h"

#include "platform/path_identity.h"

#include <QHash>
#include <QMutex>
#include <QSettings>
#include <QThreadPool>
#include <QtDebug>

namespace zoravi {

namespace {

struct LocationSaveQueue {
    QBasicMutex mutex;
    QHash<QString, PendingLocationSave> pending;
    QThreadPool pool;

    LocationSaveQueue() { pool.setMaxThreadCount(1); }
    // Everything queued reaches the disk before a normal exit.
    ~LocationSaveQueue() { pool.waitForDone(-1); }
};

LocationSaveQueue& queue()
{
    static LocationSaveQueue instance;
    return instance;
}

void writeSnapshot(const QString& fileName, const PendingLocationSave& snapshot)
{
    QSettings settings(fileName, QSettings::IniFormat);
    // Removed first, so that an entry the user deleted does not linger in the file beyond the array's size.
    settings.remove(QStringLiteral("folderLibrary/recent"));
    settings.remove(QStringLiteral("folderLibrary/folders"));
    settings.beginWriteArray(QStringLiteral("folderLibrary/recent"), int(snapshot.recent.size()));
    for (int k = 0; k < snapshot.recent.size(); ++k) {
        settings.setArrayIndex(k);
        settings.setValue(QStringLiteral("path"), snapshot.recent.at(k).path);
        settings.setValue(QStringLiteral("isFolder"), snapshot.recent.at(k).isFolder);
    }
    settings.endArray();
    settings.beginWriteArray(QStringLiteral("folderLibrary/folders"), int(snapshot.folders.size()));
    for (int k = 0; k < snapshot.folders.size(); ++k) {
        settings.setArrayIndex(k);
        settings.setValue(QStringLiteral("path"), snapshot.folders.at(k));
    }
    settings.endArray();
    // Writes at once, so that status() reports the outcome; a failure is only logged and the same
    // snapshot is not tried again.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qWarning("Unable to save recent locations and favorites");
}

}  // namespace

QString normalizedLocationPath(const QString& path)
{
    return platform::pathKey(path);
}

void queueLocationSave(const QString& fileName, const QList<RecentLocation>& recent, const QStringList& folders)
{
    LocationSaveQueue& q = queue();
    QMutexLocker lock(&q.mutex);
    // An entry means that its task is waiting or still looping, and that task picks up whatever is
    // stored here.
    const bool running = q.pending.contains(fileName);
    PendingLocationSave& entry = q.pending[fileName];
    entry.recent = recent;
    entry.folders = folders;
    // If generation 1 is being written while two calls arrive, the entry reaches 3; the writer
    // goes round once more with 3, and 2 is never written.
    ++entry.generation;
    if (!running)
        q.pool.start([fileName] { writeLocationSaves(fileName); });
}

// Also returns the snapshot being written at this moment, while the file may still hold the older
// state.
std::optional<PendingLocationSave> pendingLocationSave(const QString& fileName)
{
    LocationSaveQueue& q = queue();
    QMutexLocker lock(&q.mutex);
    const auto it = q.pending.constFind(fileName);
    if (it == q.pending.constEnd())
        return std::nullopt;
    return *it;
}

void writeLocationSaves(const QString& fileName)
{
    LocationSaveQueue& q = queue();
    for (;;) {
        PendingLocationSave snapshot;
        {
            QMutexLocker lock(&q.mutex);
            const auto it = q.pending.constFind(fileName);
            if (it == q.pending.constEnd())
                return;
            snapshot = *it;
        }
        writeSnapshot(fileName, snapshot);
        QMutexLocker lock(&q.mutex);
        const auto it = q.pending.find(fileName);
        // Check and erase share one lock: a call before it has raised the generation and is seen
        // here, a call after it finds no entry and starts a new task.
        if (it == q.pending.end() || it->generation == snapshot.generation) {
            if (it != q.pending.end())
                q.pending.erase(it);
            return;
        }
    }
}

// Must not be called from the writer task, which would wait for itself.
void waitForLocationSaves()
{
    queue().pool.waitForDone(-1);
}

}  // namespace zoravi
