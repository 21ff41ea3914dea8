/*
 * Turns inotify events on watched folders into changed() signals. One non-blocking inotify
 * descriptor feeds a socket notifier, which runs readEvents(); add() and remove() keep the map
 * from watch descriptor to folder name through which each event finds its folder. Without an
 * inotify instance there is no notifier and add() fails.
 */
#include "platform/directory_watch.h"

#include "platform/file_name_codec.h"

#include <QSocketNotifier>

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

namespace zoravi::platform {
namespace {

// IN_CLOSE_WRITE reports a rewritten file once its writer closes it, not at each write; IN_ONLYDIR
// makes the kernel refuse a path that is no folder.
constexpr uint32_t folderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB
    | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

DirectoryWatch::DirectoryWatch(QObject* parent)
    : QObject(parent)
    , inotifyFd(inotifyInit(IN_NONBLOCK | IN_CLOEXEC))
{
    if (inotifyFd < 0)
        return;
    notifier = new QSocketNotifier(inotifyFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &DirectoryWatch::readEvents);
}

DirectoryWatch::~DirectoryWatch()
{
    // The notifier goes first, so that it never watches a closed descriptor.
    delete notifier;
    if (inotifyFd >= 0)
        ::close(inotifyFd);
}

bool DirectoryWatch::add(const QString& folder)
{
    if (inotifyFd < 0) {
        errno = EMFILE;
        return false;
    }
    const int watch = addInotifyWatch(inotifyFd, encodeFileName(folder), folderMask);
    if (watch < 0)
        return false;
    // The same folder again hands back its descriptor; a folder replaced under the same name gets a new one.
    watched[watch] = folder;
    return true;
}

void DirectoryWatch::remove(const QString& folder)
{
    for (auto it = watched.begin(); it != watched.end();) {
        if (it->second == folder) {
            removeInotifyWatch(inotifyFd, it->first);
            it = watched.erase(it);
        } else {
            ++it;
        }
    }
}

QStringList DirectoryWatch::folders() const
{
    QStringList result;
    for (const auto& [watch, folder] : watched)
        if (!result.contains(folder))
            result.append(folder);
    return result;
}

void DirectoryWatch::readEvents()
{
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t size = ::read(inotifyFd, buffer, sizeof buffer);
        if (size <= 0)
            return;
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // The name is padded with zero bytes: "a.txt" comes with len 16, so the next event
            // starts 16 + 16 = 32 bytes further on.
            offset += ssize_t(sizeof(inotify_event)) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                // Lost events: every watched folder may have changed.
                for (const QString& folder : folders())
                    emit changed(folder, QString());
                continue;
            }
            // Looked up anew for each event, because a slot run by changed() may have called add()
            // or remove(). The IN_IGNORED that follows a remove() finds no entry and is skipped.
            const auto found = watched.find(event->wd);
            if (found == watched.end())
                continue;
            // A copy, since the erase below destroys the string that changed() still needs.
            const QString folder = found->second;
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                if (event->mask & IN_IGNORED)
                    watched.erase(found);
                emit changed(folder, QString());
                continue;
            }
            if (event->len > 0)
                emit changed(folder, decodeFileName(event->name, qsizetype(qstrnlen(event->name, event->len))));
        }
    }
}

}  // namespace zoravi::platform

#include "moc_directory_watch.cpp"
