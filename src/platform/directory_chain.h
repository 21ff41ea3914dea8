// Holds a directory and every directory above it open, one O_PATH descriptor per level from "/" down, none of
// them a symbolic link. Entries of the held directory are then created, opened, renamed and removed relative to
// those descriptors: paths of any length work, and a link put on the way after the check is never followed.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>
#include <vector>

namespace zoravi::platform {

// One entry as the file system describes it, a final symbolic link not followed.
struct EntryStatus {
    bool exists = false;
    bool directory = false;
    bool regular = false;
    bool symlink = false;
    qint64 size = 0;
    qint64 modifiedNs = 0;  // last write, since 1970
    qint64 changedNs = 0;   // last status change (ctime): moves with every write, also after a reset mtime
    quint64 inode = 0;
    quint64 device = 0;
};

// Same file and same version: device, inode, size, last write and last status change all equal.
bool sameVersion(const EntryStatus& a, const EntryStatus& b);

EntryStatus descriptorStatus(int fd);
EntryStatus entryStatusAt(int directoryFd, const QByteArray& name);

// Status of an absolute path of any length (lstat, walked through descriptors so that PATH_MAX is no limit):
// folders on the way may be links, the last component is reported as it is.
EntryStatus entryStatus(const QString& absolutePath);

// The name's bytes for an *at() call: UTF-8, 1 to 255 bytes, no "/" or NUL, not "." or "..". Empty otherwise.
QByteArray entryNameBytes(const QString& name);

// Opens a regular file in a directory without following a link (O_NOFOLLOW, O_NONBLOCK so that a FIFO never
// blocks the open; cleared again afterwards). Anything but a regular file is closed again and gives -1 with
// errno set.
int openRegularAt(int directoryFd, const QByteArray& name, int flags, mode_t mode = 0666);

enum class Placement {
    Placed,        // the entry now exists under the new name only
    TargetExists,  // something (even a dangling link) has the new name; nothing changed
    Failed,        // anything else; nothing changed
};

// Renames without ever replacing: renameat2(RENAME_NOREPLACE), or link + unlink where the file system lacks it.
Placement renameNoReplaceAt(int fromDirectoryFd, const QByteArray& from, int toDirectoryFd, const QByteArray& to);

// Replaces `name` with `content` completely or not at all: a fresh exclusive temporary file beside it, written,
// fdatasync'ed and renamed over the name. On failure *error (when given) says why.
bool replaceFileAt(int directoryFd, const QByteArray& name, const QByteArray& content, QString* error = nullptr);
// Removes the temporary files replaceFileAt left beside `name` when its process died mid-write; other entries stay.
void removeTemporariesAt(int directoryFd, const QByteArray& name);


class DirectoryChain {
public:
    DirectoryChain() = default;
    ~DirectoryChain();
    DirectoryChain(const DirectoryChain&) = delete;
    DirectoryChain& operator=(const DirectoryChain&) = delete;

    // Opens "/" and each component of the absolute directory below it (O_PATH | O_DIRECTORY | O_NOFOLLOW).
    // False when one is missing, no directory, a symbolic link or a non-UTF-8 name; nothing is held then.
    bool hold(const QString& absoluteDirectory);
    void release();

    bool isHeld() const { return !m_fds.empty(); }
    // The cleaned absolute directory held; empty when nothing is held.
    const QString& directory() const { return m_directory; }
    int fd() const { return m_fds.empty() ? -1 : m_fds.back(); }
    // The directory above the held one ("/" holds itself).
    int parentFd() const { return m_fds.size() < 2 ? fd() : m_fds[m_fds.size() - 2]; }
    std::size_t depth() const { return m_fds.size(); }

    // False when the held directory's path no longer reaches the held directory (it was moved or replaced).
    bool stillInPlace() const;

private:
    std::vector<int> m_fds;
    QString m_directory;
};

}  // namespace zoravi::platform
