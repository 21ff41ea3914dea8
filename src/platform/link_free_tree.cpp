/*
 * Checks paths and deletes folder trees one name at a time, relative to open descriptors, and
 * gives up where it meets a symbolic link. walkWithoutLinks goes down from / holding the folder it
 * has reached, so each name is looked up in that folder itself and not through a full path.
 * removeTreeWithoutLinks scans the whole tree before it deletes anything, so a link found deep
 * inside leaves every entry in place.
 */
#include "platform/link_free_tree.h"

#include "platform/directory_chain.h"
#include "platform/directory_reader.h"
#include "platform/unique_fd.h"

#include <QDir>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::platform {

namespace {

// With O_NOFOLLOW and O_DIRECTORY together, opening a link fails even when it points to a folder.
constexpr int directoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using Fd = UniqueFd;

// Doubt counts as a link: a folder that cannot be opened, an entry of unknown type or a read error
// also gives true, which stops the removal.
bool treeHasLink(int parentFd, const QByteArray& name)
{
    DirectoryReader reader(parentFd, name.constData());
    if (!reader.isOpen())
        return true;
    DirectoryReader::Entry entry;
    while (reader.next(entry)) {
        const EntryType type = reader.resolvedType(entry);
        if (type == EntryType::Symlink || type == EntryType::Unknown)
            return true;
        if (type == EntryType::Directory && treeHasLink(reader.fd(), QByteArray(entry.name, qsizetype(entry.length))))
            return true;
    }
    return reader.error() != 0;
}

bool removeTree(int parentFd, const QByteArray& name)
{
    bool ok = true;
    {
        DirectoryReader reader(parentFd, name.constData());
        if (!reader.isOpen())
            return false;
        // Names first: removing while getdents64 runs could skip entries.
        QList<QPair<QByteArray, EntryType>> entries;
        DirectoryReader::Entry entry;
        while (reader.next(entry))
            entries.append({QByteArray(entry.name, qsizetype(entry.length)), reader.resolvedType(entry)});
        if (reader.error() != 0)
            ok = false;
        // The removal stands left of && so that it still runs after an earlier failure; one false
        // result stays to the end.
        for (const auto& [child, type] : entries) {
            if (type == EntryType::Directory)
                ok = removeTree(reader.fd(), child) && ok;
            else
                ok = ::unlinkat(reader.fd(), child.constData(), 0) == 0 && ok;
        }
    }
    return ::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

bool walkWithoutLinks(const QString& absoluteBase, const QList<QByteArray>& steps, bool createParents)
{
    const QString clean = QDir::cleanPath(absoluteBase);
    if (!clean.startsWith(QLatin1Char('/')))
        return false;
    QList<QByteArray> components;
    for (const QString& part : clean.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QByteArray bytes = entryNameBytes(part);
        if (bytes.isEmpty())
            return false;
        components.append(bytes);
    }
    const qsizetype baseCount = components.size();
    components.append(steps);

    Fd current(::open("/", directoryFlags));
    if (current.get() < 0)
        return false;
    for (qsizetype i = 0; i < components.size(); ++i) {
        const QByteArray& name = components[i];
        if (name.isEmpty())
            return false;
        const bool last = i == components.size() - 1;
        // For base /a/b and steps x, y, baseCount is 2: a, b and x may be created, y may not. With
        // no steps, b is last but may still be created.
        const bool mayCreate = createParents && (i < baseCount || !last);
        EntryStatus status = entryStatusAt(current.get(), name);
        if (status.symlink)
            return false;
        if (!status.exists) {
            if (!mayCreate)
                return true;  // nothing below a missing entry exists either
            // EEXIST means another program made the entry first; if the walk goes on, openat below
            // refuses it unless it is a real folder.
            if (::mkdirat(current.get(), name.constData(), 0777) != 0 && errno != EEXIST)
                return false;
        } else if (!status.directory) {
            // A non-folder is fine as the last name; earlier, nothing can exist below it, which
            // only fails a caller that wants parents made.
            return last || !createParents;
        }
        if (last)
            return true;
        const int next = ::openat(current.get(), name.constData(), directoryFlags);
        if (next < 0)
            return false;
        current.reset(next);
    }
    // Reached only when the base is / and there are no steps.
    return true;
}

bool removeTreeWithoutLinks(int parentFd, const QByteArray& name)
{
    const EntryStatus status = entryStatusAt(parentFd, name);
    if (!status.exists || !status.directory)
        return false;
    if (treeHasLink(parentFd, name))
        return false;
    return removeTree(parentFd, name);
}

}  // namespace zoravi::platform
