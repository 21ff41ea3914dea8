#include "folders/folder_change_monitor.h"

#include "platform/file_identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>

namespace zoravi {

FolderChangeMonitor::FolderChangeMonitor(QObject* parent) : QObject(parent)
{
    timer.setSingleShot(true);
    timer.setInterval(180);
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &FolderChangeMonitor::onWatcherChanged);
    connect(&timer, &QTimer::timeout, this, &FolderChangeMonitor::onTimeout);
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

FolderChangeMonitor::~FolderChangeMonitor() = default;

void FolderChangeMonitor::watch(const QString& newFolder)
{
    const QString absolute = newFolder.trimmed().isEmpty() ? QString() : QDir(newFolder).absolutePath();
    if (absolute != folder) {
        clear();
        folder = absolute;
    }
    syncWatches();
}

void FolderChangeMonitor::clear()
{
    timer.stop();
    folder.clear();
    const QStringList watched = watcher.directories();
    if (!watched.isEmpty())
        watcher.removePaths(watched);
}

void FolderChangeMonitor::syncWatches()
{
    if (folder.isEmpty())
        return;
    QStringList wanted;
    if (const auto identity = platform::fileIdentity(folder); identity && identity->directory)
        wanted.append(folder);
    QDir parent(folder);
    if (parent.cdUp() && !wanted.contains(parent.absolutePath()))
        wanted.append(parent.absolutePath());

    for (const QString& path : watcher.directories()) {
        if (!wanted.contains(path))
            watcher.removePath(path);
    }
    const QStringList watched = watcher.directories();
    for (const QString& path : std::as_const(wanted)) {
        if (!watched.contains(path))
            watcher.addPath(path);
    }
}

void FolderChangeMonitor::onWatcherChanged()
{
    // The window opens at the first notification of a burst; later ones do not stretch it.
    if (!folder.isEmpty() && !timer.isActive())
        timer.start();
}

bool FolderChangeMonitor::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ApplicationActivate && watched == QCoreApplication::instance()
        && !folder.isEmpty() && !timer.isActive()) {
        timer.start();
    }
    return QObject::eventFilter(watched, event);
}

void FolderChangeMonitor::onTimeout()
{
    syncWatches();
    if (!folder.isEmpty())
        emit directoryChanged(folder);
}

}  // namespace zoravi

#include "moc_folder_change_monitor.cpp"
