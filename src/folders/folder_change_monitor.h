// Tells the main window that the folder it shows may have changed: watches the folder and its parent, folds a
// burst of notifications into one signal 180 ms after the first, and signals after the program becomes active
// again (changes made meanwhile may have been missed). A folder the system refuses to watch (its inotify watches
// spent) is looked at on a timer instead: its entries (name, size, times, inode) are compared with the last look,
// so that a file overwritten in place or replaced by a rename is named like a watched one.
#pragma once

#include "platform/directory_chain.h"
#include "platform/directory_watch.h"
#include "platform/file_identity.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <optional>

namespace zoravi {

class FolderChangeMonitor : public QObject {
    Q_OBJECT

public:
    static constexpr int defaultPollIntervalMs = 2000;

    // pollIntervalMs: how often folders that cannot be watched are looked at.
    explicit FolderChangeMonitor(QObject* parent = nullptr, int pollIntervalMs = defaultPollIntervalMs);
    ~FolderChangeMonitor() override;

    // Starts or refreshes watching; a blank folder clears. The same folder again keeps a pending signal.
    void watch(const QString& folder);
    void clear();

    // Whether some wanted folder (the shown one or its parent) is looked at by the timer rather than watched.
    bool isPolling() const { return pollTimer.isActive(); }
    // Looks at the polled folders now, as the timer does.
    void pollNow();

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // Just before directoryChanged: the files of the folder that were written, created or moved in during the burst
    // (absolute paths).
    void filesChanged(QString directory, QStringList files);
    void directoryChanged(QString directory);
    // The shown folder itself went from being watched live to being looked at by the timer, or back.
    void pollingChanged(bool polling);

private:
    void syncWatches();
    void onWatcherChanged(const QString& changedFolder, const QString& name);
    void onTimeout();
    void forget();
    void setPolling(bool polling);

    // What a polled folder looked like: itself and, for the shown folder, its entries by name.
    struct Look {
        std::optional<platform::FileIdentity> identity;
        QHash<QByteArray, platform::EntryStatus> entries;
    };
    Look look(const QString& path) const;

    QString folder;
    platform::DirectoryWatch watcher;
    QTimer timer;
    QTimer pollTimer;
    // The folders the timer looks at, with what they looked like last time.
    QMap<QString, Look> polled;
    QSet<QString> changedFiles;
    bool polling = false;
};

}  // namespace zoravi
