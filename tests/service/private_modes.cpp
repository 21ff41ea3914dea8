/*
 * Walks a folder tree into string lists: one walk compares permission bits, the other collects
 * relative file names. Both take in hidden and system entries.
 */
#include "private_modes.h"

#include <QDirIterator>
#include <QFile>

#include <sys/stat.h>

namespace zoravi::test {

QStringList nonPrivateEntries(const QString& folder)
{
    QStringList loose;
    const auto check = [&loose](const QString& path) {
        struct stat info {};
        // lstat judges a symbolic link by its own mode, not its target's.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
            loose << path + QStringLiteral(" gone");
            return;
        }
        const mode_t wanted = S_ISDIR(info.st_mode) ? 0700 : 0600;
        // The mask keeps setuid, setgid and sticky, so a folder with 02700 is listed as "2700".
        if ((info.st_mode & 07777) != wanted)
            loose << QStringLiteral("%1 %2").arg(path).arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    };
    check(folder);
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext())
        check(entries.next());
    return loose;
}

QStringList filesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator entries(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    // Drops folder and slash: below "/tmp/d", "/tmp/d/a/b" becomes "a/b".
    while (entries.hasNext())
        files << entries.next().mid(folder.size() + 1);
    return files;
}

}  // namespace zoravi::test
