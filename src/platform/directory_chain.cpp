/*
 * Walks absolute paths one component at a time through open folder descriptors, so that work on an
 * entry needs just a descriptor and a short name. splitAbsolute cuts a path into names checked by
 * entryNameBytes; DirectoryChain::hold then keeps one descriptor per level, while entryStatus
 * closes each as it moves on. fd() and parentFd() supply the descriptor the free functions take,
 * and those refuse the -1 of a chain that holds nothing. A failed status lookup comes back as an
 * EntryStatus with exists false.
 */
#include "platform/directory_chain.h"

#include "platform/system_error_text.h"

#include "platform/secure_random.h"
#include "platform/write_all.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::platform {

namespace {

// O_PATH needs no read permission on the folder itself, so a chain can pass through folders that
// may be searched but not listed. O_DIRECTORY must stay beside O_NOFOLLOW: with O_PATH, O_NOFOLLOW
// alone would open the link itself instead of failing.
constexpr int chainDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Written as 12 hex digits. isTemporaryOf tests for this exact length, so after a change here it
// no longer recognises leftovers made with the old one.
constexpr int temporaryRandomBytes = 6;

QByteArray temporaryPrefix(const QByteArray& name)
{
    return name + ".tmp-";
}

// Exactly the names replaceFileAt gives its temporary files.
bool isTemporaryOf(const QByteArray& name, const QByteArray& entry)
{
    const QByteArray prefix = temporaryPrefix(name);
    // For "a.txt" the prefix "a.txt.tmp-" has 10 bytes, so just entries of 22 bytes can match,
    // such as "a.txt.tmp-0123456789ab".
    if (entry.size() != prefix.size() + 2 * temporaryRandomBytes || !entry.startsWith(prefix))
        return false;
    for (qsizetype i = prefix.size(); i < entry.size(); ++i) {
        const char c = entry.at(i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

EntryStatus fromStat(const struct stat& st)
{
    EntryStatus status;
    status.exists = true;
    status.directory = S_ISDIR(st.st_mode);
    status.regular = S_ISREG(st.st_mode);
    status.symlink = S_ISLNK(st.st_mode);
    // Zero for anything but a regular file, so sameVersion tells folders and links apart by
    // identity and times alone.
    status.size = status.regular ? qint64(st.st_size) : 0;
    // Widened before multiplying; 2 s and 5 ns become 2000000005.
    status.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    status.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    status.inode = st.st_ino;
    status.device = st.st_dev;
    return status;
}

// The components of a cleaned absolute path; nullopt-like false when the path is not absolute or a component
// has no valid bytes.
bool splitAbsolute(const QString& absolutePath, QList<QByteArray>& parts)
{
    // cleanPath drops ".." by text alone, before any link is looked at: "/a/b/../c" is walked as
    // "/a/c" even if b is a link. "/" gives an empty list and still succeeds.
    const QString clean = QDir::cleanPath(absolutePath);
    if (!clean.startsWith(QLatin1Char('/')))
        return false;
    parts.clear();
    for (const QString& part : clean.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QByteArray bytes = entryNameBytes(part);
        if (bytes.isEmpty())
            return false;
        parts.append(bytes);
    }
    return true;
}

void closeFd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

}  // namespace

// Two missing entries do not count as the same version, although their fields are equal.
bool sameVersion(const EntryStatus& a, const EntryStatus& b)
{
    return a.exists && b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size
           && a.modifiedNs == b.modifiedNs && a.changedNs == b.changedNs;
}

EntryStatus descriptorStatus(int fd)
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return {};
    return fromStat(st);
}

EntryStatus entryStatusAt(int directoryFd, const QByteArray& name)
{
    struct stat st;
    if (directoryFd < 0 || name.isEmpty() || ::fstatat(directoryFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {};
    return fromStat(st);
}

EntryStatus entryStatus(const QString& absolutePath)
{
    QList<QByteArray> parts;
    if (!splitAbsolute(absolutePath, parts))
        return {};
    int current = ::open("/", chainDirectoryFlags);
    if (current < 0)
        return {};
    // "/" has no last component to look up in a parent, so its own descriptor is asked.
    if (parts.isEmpty()) {
        const EntryStatus status = descriptorStatus(current);
        closeFd(current);
        return status;
    }
    // Like lstat: folders on the way may be links, only the last component is taken as it is.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(current, parts[i].constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // The parent is closed before the result is tested, so neither outcome leaks it and no
        // more than two levels are open at once.
        closeFd(current);
        if (next < 0)
            return {};
        current = next;
    }
    const EntryStatus status = entryStatusAt(current, parts.last());
    closeFd(current);
    return status;
}

QByteArray entryNameBytes(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))
        || name.contains(QChar(0)))
        return {};
    // Lone surrogates have no UTF-8 form; they would come back as other characters.
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= name.size() || !name.at(i + 1).isLowSurrogate())
                return {};
            // Steps over the low half of a valid pair, which the next round would otherwise take
            // for a lone surrogate.
            ++i;
        } else if (c.isLowSurrogate()) {
            return {};
        }
    }
    QByteArray bytes = name.toUtf8();
    // The limit counts bytes, not characters: 128 letters of two bytes each make 256 and are
    // refused.
    if (bytes.size() > 255)
        return {};
    return bytes;
}

int openRegularAt(int directoryFd, const QByteArray& name, int flags, mode_t mode)
{
    if (directoryFd < 0 || name.isEmpty()) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    do {
        fd = ::openat(directoryFd, name.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st;
    // The type is read from the open descriptor, not from the name, so the file checked is the
    // file returned even if the name changes hands meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // A caller that asked for O_NONBLOCK itself keeps it.
    if ((flags & O_NONBLOCK) == 0) {
        const int current = ::fcntl(fd, F_GETFL);
        if (current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

Placement renameNoReplaceAt(int fromDirectoryFd, const QByteArray& from, int toDirectoryFd, const QByteArray& to)
{
    if (fromDirectoryFd < 0 || toDirectoryFd < 0 || from.isEmpty() || to.isEmpty())
        return Placement::Failed;
    if (::renameat2(fromDirectoryFd, from.constData(), toDirectoryFd, to.constData(), RENAME_NOREPLACE) == 0)
        return Placement::Placed;
    if (errno == EEXIST)
        return Placement::TargetExists;
    // These codes can mean that the flag is not supported; others, such as EXDEV between file
    // systems, end here. EINVAL also stands for a folder moved into itself, which still fails
    // below because linkat refuses folders.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return Placement::Failed;
    // File systems without RENAME_NOREPLACE: a hard link is refused just the same when the name is taken.
    if (::linkat(fromDirectoryFd, from.constData(), toDirectoryFd, to.constData(), 0) != 0)
        return errno == EEXIST ? Placement::TargetExists : Placement::Failed;
    ::unlinkat(fromDirectoryFd, from.constData(), 0);
    return Placement::Placed;
}

bool replaceFileAt(int directoryFd, const QByteArray& name, const QByteArray& content, QString* error)
{
    const auto failWith = [error](int code) {
        if (error)
            *error = systemErrorText(code);
        return false;
    };
    const QByteArray temporary = temporaryPrefix(name) + secureRandomBytes(temporaryRandomBytes).toHex();
    // The suffix takes 5 + 12 = 17 bytes, so a name may have at most 238. A temporary no longer
    // than name plus the 5 bytes of ".tmp-" means that no random bytes came back.
    if (directoryFd < 0 || name.isEmpty() || temporary.size() > 255 || temporary.size() <= name.size() + 5)
        return failWith(EINVAL);
    const int fd = ::openat(directoryFd, temporary.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return failWith(errno);
    // The data must reach the disk before the rename; otherwise a crash could leave the name on a
    // file with missing content.
    bool written = writeAllFd(fd, content.constData(), content.size()) && ::fdatasync(fd) == 0;
    // Saved now because close may overwrite errno. A close error counts only when the writing
    // succeeded, so the first failure is the one reported.
    int code = written ? 0 : errno;
    if (::close(fd) != 0 && written) {
        written = false;
        code = errno;
    }
    // Both names lie in one folder, so the rename swaps the entry in one step: another process
    // opening the name gets the old content or the new, not a mixture.
    if (written && ::renameat(directoryFd, temporary.constData(), directoryFd, name.constData()) == 0)
        return true;
    if (written)
        code = errno;
    ::unlinkat(directoryFd, temporary.constData(), 0);
    return failWith(code ? code : EIO);
}

// A temporary still being written matches too, and removing it makes that writer's rename fail, so
// this must not run during a replaceFileAt of the same name.
void removeTemporariesAt(int directoryFd, const QByteArray& name)
{
    if (directoryFd < 0 || name.isEmpty() || name.contains('/'))
        return;
    // The chain's descriptors only locate; listing needs one opened for reading.
    const int listFd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return;
    // On success the stream owns listFd and closedir closes it; after a failure it is still ours
    // to close.
    DIR* directory = ::fdopendir(listFd);
    if (!directory) {
        ::close(listFd);
        return;
    }
    // Names are collected first, so the folder does not change under the running readdir.
    QList<QByteArray> leftovers;
    while (const dirent* entry = ::readdir(directory)) {
        const QByteArray entryName(entry->d_name);
        if (isTemporaryOf(name, entryName))
            leftovers.append(entryName);
    }
    ::closedir(directory);
    for (const QByteArray& leftover : std::as_const(leftovers))
        ::unlinkat(directoryFd, leftover.constData(), 0);
}

DirectoryChain::~DirectoryChain()
{
    release();
}

bool DirectoryChain::hold(const QString& absoluteDirectory)
{
    // The previous chain is given up before the new path is examined, so a failed hold leaves
    // nothing held rather than the old folder.
    release();
    QList<QByteArray> parts;
    if (!splitAbsolute(absoluteDirectory, parts))
        return false;
    const int root = ::open("/", chainDirectoryFlags);
    if (root < 0)
        return false;
    // With room reserved, the push_backs below cannot reallocate, so none can throw and lose a
    // descriptor just opened. "/a/b" takes three places: "/", a and b.
    m_fds.reserve(std::size_t(parts.size()) + 1);
    m_fds.push_back(root);
    for (const QByteArray& part : parts) {
        // Each level is opened relative to the one just held, so renaming a folder higher up does
        // not divert the rest of the walk.
        const int next = ::openat(m_fds.back(), part.constData(), chainDirectoryFlags);
        if (next < 0) {
            release();
            return false;
        }
        m_fds.push_back(next);
    }
    m_directory = QDir::cleanPath(absoluteDirectory);
    return true;
}

void DirectoryChain::release()
{
    for (auto it = m_fds.rbegin(); it != m_fds.rend(); ++it)
        ::close(*it);
    m_fds.clear();
    m_directory.clear();
}

// Walks the path again from "/" and compares device and inode only, since size and times may
// change with the folder's entries. entryStatus follows links on the way, so a parent replaced by
// a link to the same place still passes. The answer describes the moment of the call.
bool DirectoryChain::stillInPlace() const
{
    if (!isHeld())
        return false;
    const EntryStatus held = descriptorStatus(fd());
    const EntryStatus now = entryStatus(m_directory);
    return held.exists && now.exists && now.directory && held.device == now.device && held.inode == now.inode;
}

}  // namespace zoravi::platform
