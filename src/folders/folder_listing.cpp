#include "folders/folder_listing.h"

#include "folders/image_file.h"
#include "platform/directory_reader.h"
#include "platform/file_identity.h"
#include "platform/file_name_codec.h"
#include "platform/path_identity.h"

#include <QDir>

#include <algorithm>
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

    // The names are gathered back to back in one buffer and sorted as names, each with a folded key: every path of
    // the folder starts with the same prefix, so comparing the names orders the paths alike (and so does comparing
    // what follows a start that all names share). The image list is the
    // sorted file list filtered, which gives it the same order. Little memory besides the result is touched.
    QString names;
    struct Named {
        quint64 key;
        quint32 start;
        quint16 length;
        bool image;
    };
    std::vector<Named> folders;
    std::vector<Named> files;
    qsizetype images = 0;
    platform::DirectoryReader::Entry entry;
    while (reader.next(entry)) {
        if (entry.name[0] == '.')
            continue;
        const Kind kind = classify(reader, entry);
        if (kind == Kind::Skip)
            continue;
        const qsizetype start = names.size();
        platform::appendDecodedFileName(names, entry.name, qsizetype(entry.length));
        const QStringView name = QStringView(names).sliced(start);
        const bool image = kind == Kind::File && isSupportedImageSuffix(name);
        const Named named { 0, quint32(start), quint16(name.size()), image };
        images += named.image;
        (kind == Kind::Folder ? folders : files).push_back(named);
    }

    const QString prefix = listing.path.endsWith(QLatin1Char('/')) ? listing.path : listing.path + QLatin1Char('/');
    const auto nameOf = [&](const Named& named) { return QStringView(names).sliced(named.start, named.length); };
    const auto sortedPaths = [&](std::vector<Named>& entries, QStringList* imagePaths) {
        // A start that every name shares unit for unit ("IMG_", "scan-") orders nothing: the keys are taken after it.
        qsizetype shared = entries.empty() ? 0 : entries.front().length;
        for (const Named& named : entries) {
            const QStringView first = nameOf(entries.front());
            const QStringView name = nameOf(named);
            shared = std::min(shared, name.size());
            for (qsizetype i = 0; i < shared; ++i) {
                if (name[i] != first[i]) {
                    shared = i;
                    break;
                }
            }
        }
        if (shared > 0 && nameOf(entries.front())[shared - 1].isHighSurrogate())
            --shared;  // a letter beyond the BMP folds only as a whole pair
        for (Named& named : entries)
            named.key = platform::pathOrderKey(nameOf(named).sliced(shared));
        std::sort(entries.begin(), entries.end(), [&](const Named& a, const Named& b) {
            return platform::comparePathOrder(a.key, nameOf(a).sliced(shared), b.key, nameOf(b).sliced(shared)) < 0;
        });
        QStringList paths;
        paths.reserve(qsizetype(entries.size()));
        for (const Named& named : entries) {
            QString path;
            path.reserve(prefix.size() + named.length);
            path.append(prefix).append(nameOf(named));
            if (named.image)
                imagePaths->append(path);
            paths.append(std::move(path));
        }
        return paths;
    };
    listing.directories = sortedPaths(folders, nullptr);
    listing.imageFiles.reserve(images);
    listing.files = sortedPaths(files, &listing.imageFiles);
    return listing;
}

}  // namespace zoravi
