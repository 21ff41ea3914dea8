// Tells the main window that the folder it shows may have changed: watches the folder and its parent, folds a
// burst of notifications into one signal 180 ms after the first, and signals after the program becomes active
// again (changes made meanwhile may have been missed).
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

namespace zoravi {

class FolderChangeMonitor : public QObject {
    Q_OBJECT

public:
    explicit FolderChangeMonitor(QObject* parent = nullptr);
    ~FolderChangeMonitor() override;

    // Starts or refreshes watching; a blank folder clears. The same folder again keeps a pending signal.
    void watch(const QString& folder);
    void clear();

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void directoryChanged(QString directory);

private:
    void syncWatches();
    void onWatcherChanged();
    void onTimeout();

    QString folder;
    QFileSystemWatcher watcher;
    QTimer timer;
};

}  // namespace zoravi
