#include "folders/folder_listing.h"

#include "folders/image_file.h"
#include "platform/directory_reader.h"
#include "platform/file_identity.h"
#include "platform/file_name_codec.h"
#include "platform/path_identity.h"

#include <QDir>

#include <vector>

namespace zoravi {

namespace {

using platform::EntryType;

// Where an entry belongs: sub-folders, files, or nowhere (pipes, sockets, devices and what vanished meanwhile).
enum class Kind { Folder, File, Skip };

Kind classify(const platform::DirectoryReader& reader, const platform::DirectoryReader::Entry& entry)
{
    EntryType type = reader.resolvedType(entry);
    if (type == EntryType::Symlink) {
        type = reader.linkTargetType(entry);
        // A link that leads nowhere is still a file name the user sees, as on other systems.
        if (type == EntryType::Unknown)
            return Kind::File;
    }
    switch (type) {
    case EntryType::Directory: return Kind::Folder;
    case EntryType::File: return Kind::File;
    default: return Kind::Skip;
    }
}

}  // namespace

FolderListing listFolder(const QString& folder)
{
    FolderListing listing;
    listing.path = QDir(folder).absolutePath();
    // Tested on the cleaned path that is listed: "x/../Work" names Work even when x does not exist.
    platform::DirectoryReader reader(listing.path);
    if (!reader.isOpen()) {
        const auto identity = platform::fileIdentity(listing.path);
        listing.exists = identity && identity->directory;  // there, but not readable
        return listing;
    }
    listing.exists = true;

    // The names are gathered back to back in one buffer and sorted as names: every path of the folder starts
    // with the same prefix, so comparing the names orders the paths alike. The image list is the sorted file list
    // filtered, which gives it the same order.
    QString names;
    struct Named {
        qsizetype start;
        qsizetype length;
        bool image;
    };
    std::vector<Named> folders;
    std::vector<Named> files;
    platform::DirectoryReader::Entry entry;
    while (reader.next(entry)) {
        if (entry.name[0] == '.')
            continue;
        const Kind kind = classify(reader, entry);
        if (kind == Kind::Skip)
            continue;
        const qsizetype start = names.size();
        platform::appendDecodedFileName(names, entry.name, qsizetype(entry.length));
        const qsizetype length = names.size() - start;
        if (kind == Kind::Folder)
            folders.push_back({ start, length, false });
        else
            files.push_back({ start, length, isSupportedImageSuffix(QStringView(names).sliced(start, length)) });
    }

    const QString prefix = listing.path.endsWith(QLatin1Char('/')) ? listing.path : listing.path + QLatin1Char('/');
    const auto sortedPaths = [&](const std::vector<Named>& entries, QStringList* images) {
        QList<QStringView> views;
        views.reserve(qsizetype(entries.size()));
        for (const Named& named : entries)
            views.append(QStringView(names).sliced(named.start, named.length));
        QStringList paths;
        paths.reserve(views.size());
        for (const quint32 index : platform::pathOrder(views)) {
            QString path;
            path.reserve(prefix.size() + views.at(index).size());
            path.append(prefix).append(views.at(index));
            if (images && entries[index].image)
                images->append(path);
            paths.append(std::move(path));
        }
        return paths;
    };
    listing.directories = sortedPaths(folders, nullptr);
    listing.files = sortedPaths(files, &listing.imageFiles);
    return listing;
}

}  // namespace zoravi
