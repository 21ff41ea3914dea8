/*
 * Builds trees of empty files, lists trees through find, and mounts a tmpfs or vfat image for a
 * scope. generateTree does the building; generateTreeApart runs it in a forked child and gets back
 * nothing but an exit status, and reuseOrGenerateTreeApart calls that when the root is absent. The
 * two mount classes settle their outcome in the constructor, as a flag plus a reason, and detach
 * the mount in the destructor.
 */
#include "support/generated_tree.h"

#include "platform/path_identity.h"
#include "support/hang_guard.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zoravi::test {

namespace {

// The running file number picks the pattern and fills %1, so names stay unique across the tree:
// file 9 takes pattern 9 % 8 = 1 and becomes "scan-9.png".
const char* const namePatterns[] = { "Photo %1.TIF", "scan-%1.png", "notes.%1.txt", "图案%1.psd", "a%1",
                                     ".hidden%1.jpg", "Mixed Case %1.Jpeg", "%1 copy.tiff" };

bool createFile(const QByteArray& path)
{
    // Without O_EXCL or O_TRUNC a file that is already there counts as created and keeps its
    // content.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace

QStringList generateTree(const QString& root, int fileCount, int filesPerFolder, int foldersPerFolder)
{
    QStringList files;
    files.reserve(fileCount);
    QStringList folders { root };
    ::mkdir(QFile::encodeName(root).constData(), 0755);
    int made = 0;
    // The list is the breadth-first queue and grows while it is walked, hence an index and not an
    // iterator. With 100 files and the default 40 and 6, the root and "Dir 0.0" get 40 each and
    // "Dir 0.1" gets 20; that last folder still receives its six sub-folders, which stay empty.
    for (qsizetype next = 0; next < folders.size() && made < fileCount; ++next) {
        const QString folder = folders.at(next);
        for (int i = 0; i < filesPerFolder && made < fileCount; ++i, ++made) {
            const QString name = QString::fromUtf8(namePatterns[made % std::size(namePatterns)]).arg(made);
            const QString path = folder + QLatin1Char('/') + name;
            if (!createFile(QFile::encodeName(path)))
                return {};
            files.append(path);
        }
        for (int i = 0; i < foldersPerFolder; ++i) {
            const QString path = folder + QStringLiteral("/Dir %1.%2").arg(next).arg(i);
            if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0 && errno != EEXIST)
                return {};
            folders.append(path);
        }
    }
    return files;
}

bool generateTreeApart(const QString& root, int fileCount)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    // _exit skips the exit handlers and buffered output the child inherited from the parent. An
    // empty list becomes status 1, so a fileCount of 0 also reports false.
    if (child == 0)
        ::_exit(generateTree(root, fileCount).isEmpty() ? 1 : 0);
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool reuseOrGenerateTreeApart(const QString& root, int fileCount)
{
    // An existing root is taken as it is, whatever number of files it holds; remove it to get a
    // tree of another size.
    if (QFileInfo::exists(root))
        return true;
    std::printf("generating %d files in %s ...\n", fileCount, qPrintable(root));
    // Flushed so that the message shows before the long wait even when output goes to a pipe.
    std::fflush(stdout);
    return generateTreeApart(root, fileCount);
}

QStringList findFilesXdev(const QString& root)
{
    QProcess find;
    // The arguments reach find without a shell, and NUL separators keep names with blanks or line
    // breaks whole. The last NUL leaves an empty piece after the split, which the loop skips.
    find.start(QStringLiteral("find"), { root, QStringLiteral("-xdev"), QStringLiteral("!"),
                                         QStringLiteral("-xtype"), QStringLiteral("d"), QStringLiteral("-print0") });
    if (!find.waitForFinished(zoravi::test::HangGuardMs) || find.exitStatus() != QProcess::NormalExit || find.exitCode() != 0)
        return {};
    QStringList paths;
    for (const QByteArray& entry : find.readAllStandardOutput().split('\0')) {
        if (!entry.isEmpty())
            paths.append(QFile::decodeName(entry));
    }
    platform::sortPaths(paths);
    return paths;
}

ScopedTmpfs::ScopedTmpfs(const QString& mountPoint)
    : point(mountPoint)
{
    ::mkdir(QFile::encodeName(point).constData(), 0755);
    if (::mount("zoravi-test", QFile::encodeName(point).constData(), "tmpfs", 0, "size=64m") == 0)
        mounted = true;
    else if (errno == EPERM)
        reason = QStringLiteral("mounting a tmpfs needs root");
    else
        reason = QStringLiteral("cannot mount a tmpfs: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
}

ScopedTmpfs::~ScopedTmpfs()
{
    unmount();
}

bool ScopedTmpfs::unmount()
{
    if (!mounted)
        return false;
    // Cleared before the call, so the destructor does not detach a second time, even if this
    // attempt fails.
    mounted = false;
    return ::umount2(QFile::encodeName(point).constData(), MNT_DETACH) == 0;
}

namespace {

// Runs a system tool by its absolute path; its error output, or why it could not run, on failure.
QString runTool(const QString& name, const QStringList& arguments)
{
    // Looks in these folders instead of PATH, which often lacks the sbin folders for ordinary
    // users.
    const QString program =
        QStandardPaths::findExecutable(name, { "/usr/sbin", "/sbin", "/usr/bin", "/bin" });
    if (program.isEmpty())
        return QStringLiteral("%1 is not installed").arg(name);
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(zoravi::test::HangGuardMs) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // A tool that never started has written nothing, so the process's own error text stands
        // in.
        const QString output = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        return QStringLiteral("%1 failed: %2").arg(name, output.isEmpty() ? process.errorString() : output);
    }
    return {};
}

}  // namespace

ScopedVfat::ScopedVfat(const QString& mountPoint)
    : point(mountPoint)
{
    // The image lies beside the mount point, not inside it, where the mount would hide it.
    const QString image = point + QStringLiteral(".img");
    QFile file(image);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(16 * 1024 * 1024)) {
        reason = QStringLiteral("cannot make the image: %1").arg(file.errorString());
        return;
    }
    file.close();
    ::mkdir(QFile::encodeName(point).constData(), 0755);
    // An empty reason means success so far: mount runs only after mkfs.vfat worked, and the flag
    // follows from the same string.
    reason = runTool(QStringLiteral("mkfs.vfat"), { image });
    if (reason.isEmpty())
        reason = runTool(QStringLiteral("mount"), { "-t", "vfat", "-o", "loop", image, point });
    mounted = reason.isEmpty();
}

ScopedVfat::~ScopedVfat()
{
    // The loop device goes with the last user of the detached mount.
    if (mounted)
        ::umount2(QFile::encodeName(point).constData(), MNT_DETACH);
    // Done even when nothing was mounted, because the image may exist although a later step
    // failed.
    QFile::remove(point + QStringLiteral(".img"));
}

}  // namespace zoravi::test
