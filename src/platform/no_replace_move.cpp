/*
 * Moves a file by trying up to three ways, each of which refuses an existing target by itself
 * instead of looking first: a rename with RENAME_NOREPLACE, a hard link, and an exclusive copy.
 * The next way is tried just when the error suggests that the file system lacks the previous one;
 * other errors end the move.
 */
#include "platform/no_replace_move.h"

#include "platform/file_name_codec.h"
#include "platform/write_all.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace zoravi::platform {

namespace {

// EPERM belongs here because link() reports it on file systems without hard links.
bool unsupportedByFileSystem(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

// Closes its descriptor on every way out of the scope, unless release() has handed it over.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

}  // namespace

NoReplaceMove moveFileNoReplace(const QString& source, const QString& target)
{
    const QByteArray from = encodeFileName(source);
    const QByteArray to = encodeFileName(target);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return NoReplaceMove::Moved;
    if (errno == EEXIST)
        return NoReplaceMove::TargetExists;
    if (!unsupportedByFileSystem(errno))
        return NoReplaceMove::Failed;

    // link() fails on an existing name, so test and creation are one step.
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return NoReplaceMove::Moved;
    }
    if (errno == EEXIST)
        return NoReplaceMove::TargetExists;
    if (!unsupportedByFileSystem(errno))
        return NoReplaceMove::Failed;

    const NoReplaceMove copied = copyFileNoReplace(source, target);
    if (copied == NoReplaceMove::Moved)
        ::unlink(from.constData());
    return copied;
}

NoReplaceMove copyFileNoReplace(const QString& source, const QString& target)
{
    const QByteArray from = encodeFileName(source);
    const QByteArray to = encodeFileName(target);
    Descriptor in(::open(from.constData(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return NoReplaceMove::Failed;
    struct stat info {};
    // Checks the opened file rather than the path, and does so before a target is created.
    if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return NoReplaceMove::Failed;
    // O_EXCL makes the creation itself the test for an existing target.
    Descriptor out(::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.get() < 0)
        return errno == EEXIST ? NoReplaceMove::TargetExists : NoReplaceMove::Failed;

    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        if (!writeAllFd(out.get(), buffer.data(), got)) {
            ok = false;
            break;
        }
    }
    // Write errors that were held back surface here, while the source still exists.
    ok = ok && ::fsync(out.get()) == 0;
    // close() stands first so that it runs even after a failure; release() keeps the destructor
    // from closing the same number again.
    ok = ::close(out.release()) == 0 && ok;
    if (!ok) {
        ::unlink(to.constData());
        return NoReplaceMove::Failed;
    }
    // For a plain copy this means that the target is complete; the source is still there, and its
    // removal is left to moveFileNoReplace().
    return NoReplaceMove::Moved;
}

}  // namespace zoravi::platform
