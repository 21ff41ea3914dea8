// One folder's contents as a value record, and the plain synchronous listing that makes it.
#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>

namespace zoravi {

struct FolderListing {
    QString path;             // absolute, cleaned; set even when the folder does not exist
    QStringList directories;  // absolute paths of the sub-folders
    QStringList imageFiles;   // absolute paths of the files with a supported image suffix
    bool exists = false;      // the folder exists as a directory
    QStringList files;        // absolute paths of every listed file, image or not
};

// Lists one folder in one enumeration, on any thread. Hidden entries (leading ".") are left out, and so are
// named pipes, sockets and devices, which no viewer can read; a link to a folder counts as a folder. Each list
// is sorted ignoring letter case. A folder that exists but cannot be read gives `exists` true and empty lists.
FolderListing listFolder(const QString& folder);

}  // namespace zoravi

Q_DECLARE_METATYPE(zoravi::FolderListing)
