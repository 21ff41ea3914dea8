#include "folders/folder_change_monitor.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>

namespace zoravi {
namespace {

bool sameState(const std::optional<platform::FileIdentity>& a, const std::optional<platform::FileIdentity>& b)
{
    if (!a || !b)
        return a.has_value() == b.has_value();
    return a->directory == b->directory && a->inode == b->inode && a->device == b->device
        && a->modifiedNs == b->modifiedNs;
}

}  // namespace

FolderChangeMonitor::FolderChangeMonitor(QObject* parent, int pollIntervalMs)
    : QObject(parent)
{
    timer.setSingleShot(true);
    timer.setInterval(180);
    pollTimer.setInterval(std::max(1, pollIntervalMs));
    connect(&watcher, &platform::DirectoryWatch::changed, this, &FolderChangeMonitor::onWatcherChanged);
    connect(&timer, &QTimer::timeout, this, &FolderChangeMonitor::onTimeout);
    connect(&pollTimer, &QTimer::timeout, this, &FolderChangeMonitor::poll);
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
    pollTimer.stop();
    polled.clear();
    changedFiles.clear();
    folder.clear();
    for (const QString& path : watcher.folders())
        watcher.remove(path);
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

    for (const QString& path : watcher.folders()) {
        if (!wanted.contains(path))
            watcher.remove(path);
    }
    // Added again every time: a folder deleted and made anew under the same name needs a new watch.
    QMap<QString, std::optional<platform::FileIdentity>> unwatched;
    for (const QString& path : std::as_const(wanted)) {
        if (!watcher.add(path))
            unwatched.insert(path, polled.contains(path) ? polled.value(path) : platform::fileIdentity(path));
    }
    // A folder that does not exist yet is found through its parent; only when the parent cannot be watched either
    // is the folder itself looked at by the timer, so that its appearance is noticed too.
    if (!unwatched.isEmpty() && !wanted.contains(folder))
        unwatched.insert(folder, polled.contains(folder) ? polled.value(folder) : platform::fileIdentity(folder));
    polled = unwatched;
    if (polled.isEmpty())
        pollTimer.stop();
    else if (!pollTimer.isActive())
        pollTimer.start();
}

void FolderChangeMonitor::poll()
{
    bool changed = false;
    for (auto it = polled.begin(); it != polled.end(); ++it) {
        const std::optional<platform::FileIdentity> now = platform::fileIdentity(it.key());
        if (!sameState(now, it.value())) {
            it.value() = now;
            changed = true;
        }
    }
    if (changed && !folder.isEmpty() && !timer.isActive())
        timer.start();
}

void FolderChangeMonitor::onWatcherChanged(const QString& changedFolder, const QString& name)
{
    if (folder.isEmpty())
        return;
    if (changedFolder == folder && !name.isEmpty())
        changedFiles.insert(QDir(folder).filePath(name));
    // The window opens at the first notification of a burst; later ones do not stretch it.
    if (!timer.isActive())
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
    if (folder.isEmpty())
        return;
    if (!changedFiles.isEmpty()) {
        const QStringList files(changedFiles.cbegin(), changedFiles.cend());
        changedFiles.clear();
        emit filesChanged(folder, files);
    }
    emit directoryChanged(folder);
}

}  // namespace zoravi

#include "moc_folder_change_monitor.cpp"
