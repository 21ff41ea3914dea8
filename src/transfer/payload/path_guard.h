// File access for payload readers and receive writers: attributes of a path of any length, a link never
// followed, and a guard that holds the directory chain of the file in use while it is read or written. Every
// open and rename goes through the held descriptors, never through the path again.
#pragma once

#include "platform/directory_chain.h"

#include <QFile>
#include <QString>

namespace zoravi::transfer {

struct PathAttributes {
    qint64 size = 0;
    qint64 modified = 0;  // milliseconds since 1601-01-01 00:00 UTC
    bool isDirectory = false;
    bool isReparsePoint = false;  // a symbolic link, reported as itself
    bool exists = false;
    // The version of the file beyond size and time: an open file is only the expected one when these match too.
    quint64 inode = 0;
    quint64 device = 0;
    qint64 changedNs = 0;
};

// Milliseconds since 1601 from nanoseconds since 1970 (the Windows file time divided by 10,000, truncated).
qint64 windowsMilliseconds(qint64 unixNanoseconds);

// The cleaned absolute path; there is no other long form on Linux.
QString longPath(const QString& path);
PathAttributes pathAttributes(const QString& path);
// A folder chosen by the user (the receive folder) as the file system resolves it now: links anywhere in it or
// above it followed, the missing rest appended as it stands.
QString resolvedFolder(const QString& folder);
// A source path with only the folders above its last component resolved: a linked home or Downloads is followed,
// while a link at the path itself is still seen (and refused) as one.
QString resolvedAncestors(const QString& path);
PathAttributes attributesOf(const platform::EntryStatus& status);
// Which names a relative path may hold: Safe for paths made or opened in a receive folder, Receivable for paths
// as a peer sends them (saved under fitPath), Local for paths of the sender's own files.
enum class NameRules { Safe, Receivable, Local };
bool isSafeRelativePath(const QString& relative, NameRules rules = NameRules::Safe);

// Hands an open descriptor of a regular file to the QFile (closed with it); on false the descriptor is closed.
bool adoptHandle(QFile& file, int fd, QIODevice::OpenMode mode);

// The folder a receive named in `marker` (a file in its partial area, held at `partialFd`) before its final move,
// when that folder stands in the receive folder (held at `receiveFd`); empty otherwise. A damaged marker never
// names the partial area itself.
QString savedFolderNamed(int partialFd, const QByteArray& marker, int receiveFd, const QString& receiveFolder);

class PathGuard {
public:
    PathGuard() = default;
    ~PathGuard();
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

    // Holds every directory from "/" down to the folder containing base/relative; all must exist and none may be
    // a link. Holding the same folder again reopens nothing. Sources are held under the Local rules.
    bool hold(const QString& base, const QString& relative, NameRules rules = NameRules::Safe);
    void release();
    const QString& heldDirectory() const { return m_chain.directory(); }

    // Opens a regular file of the held folder for reading, link not followed, and checks it against the expected
    // attributes (size and time; inode, device and change time too when the expectation carries them).
    bool openRead(QFile& file, const QString& path, const PathAttributes& expected);
    // Opens a regular file of the held folder for reading and writing; existing: must exist, else created
    // exclusively.
    bool openReadWrite(QFile& file, const QString& path, bool existing);

    // Descriptors for the *at() calls of the owner: the held folder and the folder above it.
    int directoryFd() const { return m_chain.fd(); }
    int parentFd() const { return m_chain.parentFd(); }

private:
    // The name of path inside the held folder; empty when path lies elsewhere.
    QByteArray heldName(const QString& path) const;

    platform::DirectoryChain m_chain;
};

}  // namespace zoravi::transfer
