#include "folders/folder_listing.h"

#include "folders/image_file.h"
#include "platform/directory_reader.h"
#include "platform/file_identity.h"
#include "platform/file_name_codec.h"
#include "platform/path_identity.h"

#include <QDir>

#include <algorithm>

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

    // One pass builds each path in its final form; images and other files are sorted apart and merged, so the
    // image list needs no second look at the names.
    const QString prefix = listing.path.endsWith(QLatin1Char('/')) ? listing.path : listing.path + QLatin1Char('/');
    QStringList otherFiles;
    platform::DirectoryReader::Entry entry;
    while (reader.next(entry)) {
        if (entry.name[0] == '.')
            continue;
        const Kind kind = classify(reader, entry);
        if (kind == Kind::Skip)
            continue;
        QString path = prefix + platform::decodeFileName(entry.name, qsizetype(entry.length));
        if (kind == Kind::Folder)
            listing.directories.append(std::move(path));
        else if (isSupportedImageSuffix(path))
            listing.imageFiles.append(std::move(path));
        else
            otherFiles.append(std::move(path));
    }

    platform::sortPaths(listing.directories);
    platform::sortPaths(listing.imageFiles);
    platform::sortPaths(otherFiles);
    listing.files.resize(listing.imageFiles.size() + otherFiles.size());
    std::merge(listing.imageFiles.cbegin(), listing.imageFiles.cend(), otherFiles.cbegin(), otherFiles.cend(),
               listing.files.begin(), platform::pathOrderLess);
    return listing;
}

}  // namespace zoravi
