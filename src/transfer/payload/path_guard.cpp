/*
 * Normalises paths, judges relative ones, and opens files through a directory that is kept open.
 * PathGuard works in two steps: hold pins the parent directory of an entry, then openRead or
 * openReadWrite opens a name inside it, and a path whose parent is not the held one is refused.
 * Descriptors pass through adoptHandle, which lets only regular files into a QFile. The free
 * functions also translate file status into the attributes that openRead compares.
 */
#include "transfer/payload/path_guard.h"

#include "transfer/payload/safe_paths.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::transfer {

namespace {

constexpr qint64 epochDifferenceMs = 11644473600000LL;  // 1601-01-01 to 1970-01-01

}  // namespace

qint64 windowsMilliseconds(qint64 unixNanoseconds)
{
    // Floor division: a time before 1970 still truncates towards 1601 as the file time does.
    qint64 ms = unixNanoseconds / 1000000;
    // C++ division rounds towards zero, so -1 ns gives quotient 0 and remainder -1; the step down
    // makes it -1 ms, or 11644473599999 after the shift.
    if (unixNanoseconds % 1000000 < 0)
        --ms;
    return ms + epochDifferenceMs;
}

// Works on the text alone: ".." and doubled slashes are folded, but links are not followed.
QString longPath(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

PathAttributes attributesOf(const platform::EntryStatus& status)
{
    PathAttributes attributes;
    if (!status.exists)
        return attributes;
    attributes.exists = true;
    attributes.isDirectory = status.directory;
    attributes.isReparsePoint = status.symlink;
    attributes.size = status.regular ? status.size : 0;
    attributes.modified = windowsMilliseconds(status.modifiedNs);
    attributes.inode = status.inode;
    attributes.device = status.device;
    attributes.changedNs = status.changedNs;
    return attributes;
}

PathAttributes pathAttributes(const QString& path)
{
    return attributesOf(platform::entryStatus(longPath(path)));
}

// Climbs to the nearest ancestor that resolves, then adds the unresolved rest. If /data/link
// points to /mnt/x and a does not exist, /data/link/a/b becomes /mnt/x/a/b.
QString resolvedFolder(const QString& folder)
{
    QString existing = longPath(folder);
    QString missing;
    for (;;) {
        // Empty for a missing path and for a dangling link; such a part stays as written and is refused later.
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty())
            return QDir::cleanPath(canonical + missing);
        const QFileInfo info(existing);
        const QString parent = info.absolutePath();
        // The root is its own parent; without this stop the climb would never end.
        if (parent == existing)
            return longPath(folder);
        missing.prepend(QLatin1Char('/') + info.fileName());
        existing = parent;
    }
}

// Leaves the last part unresolved, so that a link in that place can still be recognised as one.
QString resolvedAncestors(const QString& path)
{
    const QString absolute = longPath(path);
    const QFileInfo info(absolute);
    if (info.fileName().isEmpty())
        return absolute;
    return QDir::cleanPath(resolvedFolder(info.absolutePath()) + QLatin1Char('/') + info.fileName());
}

bool isSafeRelativePath(const QString& relative, NameRules rules)
{
    if (relative.isEmpty() || relative.size() > 30000)
        return false;
    // A leading, trailing or doubled slash yields an empty part, which has to pass the same name
    // rule as the others.
    const QStringList parts = relative.split(QLatin1Char('/'));
    if (parts.size() > 256)
        return false;
    for (const QString& part : parts) {
        const bool allowed = rules == NameRules::Safe         ? isSafeEntryName(part)
                             : rules == NameRules::Receivable ? isReceivableName(part)
                                                              : isLocalEntryName(part);
        if (!allowed)
            return false;
    }
    return true;
}

// Takes over the descriptor in every case: closed on failure, owned by the QFile on success. A
// negative one is simply refused, so callers can pass the result of an open unchecked.
bool adoptHandle(QFile& file, int fd, QIODevice::OpenMode mode)
{
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

// Returns the name in the marker only if it still denotes a real directory in the receive folder,
// otherwise an empty string. The text comes from disk and is about to become a path, so it must
// pass the name rules first, and the partial area itself is not accepted.
QString savedFolderNamed(int partialFd, const QByteArray& marker, int receiveFd, const QString& receiveFolder)
{
    constexpr qint64 markerLimit = 4096;
    QFile file;
    if (!adoptHandle(file, platform::openRegularAt(partialFd, marker, O_RDONLY), QIODevice::ReadOnly)
        || file.size() > markerLimit)
        return {};
    const QByteArray name = file.read(markerLimit);
    const QString text = QString::fromUtf8(name);
    if (name.isEmpty() || !isSafeEntryName(text) || text == QLatin1String(".zoravi-partial")
        || !checkLinkFree(receiveFolder, text, false))
        return {};
    const platform::EntryStatus saved = platform::entryStatusAt(receiveFd, platform::entryNameBytes(text));
    if (!saved.exists || !saved.directory || saved.symlink)
        return {};
    return text;
}

PathGuard::~PathGuard()
{
    release();
}

bool PathGuard::hold(const QString& base, const QString& relative, NameRules rules)
{
    if (!isSafeRelativePath(relative, rules))
        return false;
    const QString parent = QFileInfo(longPath(base + QLatin1Char('/') + relative)).absolutePath();
    // For base /r/tree, a/b.txt and a/c.txt share the parent /r/tree/a, so the second call reopens
    // nothing.
    if (m_chain.isHeld() && parent == m_chain.directory())
        return true;
    return m_chain.hold(parent);
}

void PathGuard::release()
{
    m_chain.release();
}

QByteArray PathGuard::heldName(const QString& path) const
{
    if (!m_chain.isHeld())
        return {};
    const QFileInfo info(longPath(path));
    if (info.absolutePath() != m_chain.directory())
        return {};
    return platform::entryNameBytes(info.fileName());
}

bool PathGuard::openRead(QFile& file, const QString& path, const PathAttributes& expected)
{
    file.close();
    file.setFileName(path);
    const QByteArray name = heldName(path);
    if (name.isEmpty())
        return false;
    const int fd = platform::openRegularAt(m_chain.fd(), name, O_RDONLY);
    if (!adoptHandle(file, fd, QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    // Status is taken from the open descriptor, so what is compared is the very file that will be
    // read, even if the name is replaced meanwhile.
    const PathAttributes now = attributesOf(platform::descriptorStatus(file.handle()));
    if (!now.exists || now.isDirectory || now.isReparsePoint || now.size != expected.size
        || now.modified != expected.modified)
        return false;
    // An expected inode of 0 means no identity was recorded; size and modification time then have
    // to suffice.
    if (expected.inode != 0
        && (now.inode != expected.inode || now.device != expected.device || now.changedNs != expected.changedNs))
        return false;
    return true;
}

bool PathGuard::openReadWrite(QFile& file, const QString& path, bool existing)
{
    file.close();
    file.setFileName(path);
    const QByteArray name = heldName(path);
    if (name.isEmpty())
        return false;
    // For a new file O_EXCL makes the open fail if the name is already taken, so nothing existing
    // is overwritten; for an existing one the missing O_CREAT makes an absent file an error.
    const int flags = O_RDWR | (existing ? 0 : O_CREAT | O_EXCL);
    const int fd = platform::openRegularAt(m_chain.fd(), name, flags);
    return adoptHandle(file, fd, QIODevice::ReadWrite | QIODevice::Unbuffered);
}

}  // namespace zoravi::transfer
