#include "folders/folder_listing.h"

#include "folders/image_file.h"
#include "platform/directory_reader.h"
#include "platform/path_identity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
    if (!QFileInfo(listing.path).isDir())
        return listing;
    listing.exists = true;

    QStringList folderNames;
    QStringList fileNames;
    platform::DirectoryReader reader(listing.path);
    platform::DirectoryReader::Entry entry;
    while (reader.next(entry)) {
        if (entry.name[0] == '.')
            continue;
        const Kind kind = classify(reader, entry);
        if (kind == Kind::Skip)
            continue;
        QString name = QFile::decodeName(QByteArray::fromRawData(entry.name, qsizetype(entry.length)));
        (kind == Kind::Folder ? folderNames : fileNames).append(std::move(name));
    }

    // All entries share the folder prefix, so sorting the names sorts the paths.
    platform::sortPaths(folderNames);
    platform::sortPaths(fileNames);
    const QString prefix = listing.path.endsWith(QLatin1Char('/')) ? listing.path : listing.path + QLatin1Char('/');
    listing.directories.reserve(folderNames.size());
    for (const QString& name : std::as_const(folderNames))
        listing.directories.append(prefix + name);
    listing.files.reserve(fileNames.size());
    for (const QString& name : std::as_const(fileNames)) {
        QString path = prefix + name;
        if (isSupportedImageSuffix(name))
            listing.imageFiles.append(path);
        listing.files.append(std::move(path));
    }
    return listing;
}

}  // namespace zoravi
