/*
 * Keeps a folder and its parent under watch and reports changes through one delayed signal. Watch
 * notifications, poll results and program activation all start the same single-shot timer; its
 * timeout renews the watches, then emits the collected files and the folder. syncWatches() decides
 * which paths are watched and which are polled, and the polled ones carry their last look for
 * comparison.
 */
#include "folders/folder_change_monitor.h"

#include "platform/directory_reader.h"
#include "platform/file_name_codec.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>

namespace zoravi {
namespace {

// Two missing folders count as equal, a missing and an existing one do not. The modification time
// reveals entries added, removed or renamed inside a folder.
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
    // An interval of 0 would fire on every pass of the event loop, hence at least 1 ms.
    pollTimer.setInterval(std::max(1, pollIntervalMs));
    connect(&watcher, &platform::DirectoryWatch::changed, this, &FolderChangeMonitor::onWatcherChanged);
    connect(&timer, &QTimer::timeout, this, &FolderChangeMonitor::onTimeout);
    connect(&pollTimer, &QTimer::timeout, this, &FolderChangeMonitor::pollNow);
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

FolderChangeMonitor::~FolderChangeMonitor() = default;

void FolderChangeMonitor::watch(const QString& newFolder)
{
    const QString absolute = newFolder.trimmed().isEmpty() ? QString() : QDir(newFolder).absolutePath();
    // For the same folder the timer and the collected files stay, so a burst in progress is still
    // reported.
    if (absolute != folder) {
        forget();
        folder = absolute;
    }
    syncWatches();
}

void FolderChangeMonitor::clear()
{
    forget();
    setPolling(false);
}

// Leaves the polling flag alone: going from one polled folder to another then emits no
// pollingChanged, as syncWatches() settles the flag once for the new folder.
void FolderChangeMonitor::forget()
{
    timer.stop();
    pollTimer.stop();
    polled.clear();
    changedFiles.clear();
    folder.clear();
    for (const QString& path : watcher.folders())
        watcher.remove(path);
}

void FolderChangeMonitor::setPolling(bool now)
{
    if (now == polling)
        return;
    polling = now;
    emit pollingChanged(polling);
}

FolderChangeMonitor::Look FolderChangeMonitor::look(const QString& path) const
{
    Look result;
    result.identity = platform::fileIdentity(path);
    // Only the shown folder's entries matter: the parent is looked at for the folder's own coming and going.
    if (path != folder || !result.identity || !result.identity->directory)
        return result;
    platform::DirectoryReader reader(path);
    if (!reader.isOpen())
        return result;
    platform::DirectoryReader::Entry entry;
    while (reader.next(entry)) {
        // Keyed by the raw bytes of the name; decoding waits until a changed file is reported.
        const QByteArray name(entry.name, qsizetype(entry.length));
        result.entries.insert(name, platform::entryStatusAt(reader.fd(), name));
    }
    return result;
}

void FolderChangeMonitor::syncWatches()
{
    if (folder.isEmpty()) {
        setPolling(false);
        return;
    }
    QStringList wanted;
    if (const auto identity = platform::fileIdentity(folder); identity && identity->directory)
        wanted.append(folder);
    // cdUp() fails at the root, which therefore has only itself to watch.
    QDir parent(folder);
    if (parent.cdUp() && !wanted.contains(parent.absolutePath()))
        wanted.append(parent.absolutePath());

    for (const QString& path : watcher.folders()) {
        if (!wanted.contains(path))
            watcher.remove(path);
    }
    // Added again every time: a folder deleted and made anew under the same name needs a new watch.
    QMap<QString, Look> unwatched;
    for (const QString& path : std::as_const(wanted)) {
        // An earlier look is kept as the baseline. A fresh one would swallow changes made since
        // the last poll.
        if (!watcher.add(path))
            unwatched.insert(path, polled.contains(path) ? polled.value(path) : look(path));
    }
    // A folder that does not exist yet is found through its parent; only when the parent cannot be watched either
    // is the folder itself looked at by the timer, so that its appearance is noticed too.
    if (!unwatched.isEmpty() && !wanted.contains(folder))
        unwatched.insert(folder, polled.contains(folder) ? polled.value(folder) : look(folder));
    polled = unwatched;
    // A running timer is not restarted, since frequent syncs would keep putting off the next poll.
    if (polled.isEmpty())
        pollTimer.stop();
    else if (!pollTimer.isActive())
        pollTimer.start();
    setPolling(polled.contains(folder));
}

void FolderChangeMonitor::pollNow()
{
    bool changed = false;
    for (auto it = polled.begin(); it != polled.end(); ++it) {
        Look now = look(it.key());
        changed = changed || !sameState(now.identity, it.value().identity);
        // A file written in place leaves the folder's own times alone: only its entry tells.
        const QHash<QByteArray, platform::EntryStatus>& before = it.value().entries;
        for (auto entry = now.entries.cbegin(); entry != now.entries.cend(); ++entry) {
            const auto was = before.constFind(entry.key());
            // A new or altered entry is named in changedFiles; one that has vanished only marks
            // the folder as changed, in the loop below.
            if (was == before.cend() || !platform::sameVersion(*was, entry.value())) {
                changedFiles.insert(QDir(it.key()).filePath(platform::decodeFileName(entry.key())));
                changed = true;
            }
        }
        for (auto entry = before.cbegin(); entry != before.cend() && !changed; ++entry)
            changed = !now.entries.contains(entry.key());
        it.value() = std::move(now);
    }
    // Goes through the delay timer rather than emitting, so poll results join a burst already
    // under way.
    if (changed && !folder.isEmpty() && !timer.isActive())
        timer.start();
}

void FolderChangeMonitor::onWatcherChanged(const QString& changedFolder, const QString& name)
{
    if (folder.isEmpty())
        return;
    // A notification from the parent opens the window but names no file: with /a/b shown, a change
    // to /a/c leads to directoryChanged alone.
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
    // Watches are renewed before the signals, so changes made while receivers read the folder can
    // be noticed.
    syncWatches();
    // A receiver of pollingChanged may have called clear() during the sync.
    if (folder.isEmpty())
        return;
    if (!changedFiles.isEmpty()) {
        // Copied and emptied before emitting, so files noted while receivers run belong to the
        // next round.
        const QStringList files(changedFiles.cbegin(), changedFiles.cend());
        changedFiles.clear();
        emit filesChanged(folder, files);
    }
    emit directoryChanged(folder);
}

}  // namespace zoravi

#include "moc_folder_change_monitor.cpp"
