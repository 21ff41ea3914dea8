#include "support/generated_tree.h"

#include "platform/path_identity.h"

#include <QFile>
#include <QProcess>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::test {

namespace {

const char* const namePatterns[] = { "Photo %1.TIF", "scan-%1.png", "notes.%1.txt", "图案%1.psd", "a%1",
                                     ".hidden%1.jpg", "Mixed Case %1.Jpeg", "%1 copy.tiff" };

bool createFile(const QByteArray& path)
{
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

QStringList findFilesXdev(const QString& root)
{
    QProcess find;
    find.start(QStringLiteral("find"), { root, QStringLiteral("-xdev"), QStringLiteral("!"),
                                         QStringLiteral("-xtype"), QStringLiteral("d"), QStringLiteral("-print0") });
    if (!find.waitForFinished(120000) || find.exitStatus() != QProcess::NormalExit || find.exitCode() != 0)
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
    mounted = false;
    return ::umount2(QFile::encodeName(point).constData(), MNT_DETACH) == 0;
}

}  // namespace zoravi::test
