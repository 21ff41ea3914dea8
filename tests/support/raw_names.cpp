/*
 * Hands name bytes straight to system calls to create, list and remove entries. Failures come back
 * as false, or as an empty list from rawEntries.
 */
#include "support/raw_names.h"

#include <QFile>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::test {

bool writeRawFile(const QByteArray& path, const QByteArray& content)
{
    const int fd = ::open(path.constData(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == ssize_t(content.size());
    return ::close(fd) == 0 && written;
}

bool makeRawFolder(const QByteArray& path)
{
    return ::mkdir(path.constData(), 0755) == 0;
}

QByteArrayList rawEntries(const QByteArray& folder)
{
    QByteArrayList names;
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

RawTemporaryDir::~RawTemporaryDir()
{
    if (!isValid())
        return;
    // FTW_DEPTH visits contents before their folder, which must be empty to be removed, and
    // FTW_PHYS removes links instead of following them. A failed remove returns 1, which ends the
    // walk; QTemporaryDir's own destructor runs after this one.
    const auto removeEntry = [](const char* path, const struct stat*, int, FTW*) { return ::remove(path) == 0 ? 0 : 1; };
    ::nftw(QFile::encodeName(path()).constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace zoravi::test
