// inotify watches on a few folders, without recursion: which names inside them were created, deleted, moved,
// written or changed in attributes, and whether a folder itself went away. Unlike Qt's file-system watcher it
// reports a file rewritten in place, and it takes folder names that are not UTF-8. Where the system refuses a watch
// (ENOSPC once the user's inotify watches are spent) add() says so and the owner must look by itself.
// GUI thread; one inotify instance per object.
#pragma once

#include "platform/inotify_calls.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <unordered_map>

class QSocketNotifier;

namespace zoravi::platform {

class DirectoryWatch : public QObject {
    Q_OBJECT

public:
    explicit DirectoryWatch(QObject* parent = nullptr);
    ~DirectoryWatch() override;

    // False when the folder cannot be watched (errno tells why); watching it again is harmless.
    bool add(const QString& folder);
    void remove(const QString& folder);
    QStringList folders() const;

signals:
    // `name` changed inside `folder`; an empty name: the folder itself was deleted or moved (its watch is gone).
    void changed(const QString& folder, const QString& name);

private:
    void readEvents();

    int inotifyFd = -1;
    QSocketNotifier* notifier = nullptr;
    std::unordered_map<int, QString> watched;
};

}  // namespace zoravi::platform
