// The main window's record of what the workspace shows: the shown folder, its image files and the gallery
// selection, and from these the sources the fabric-board panel proposes.
#pragma once

#include <QString>
#include <QStringList>

namespace zoravi {

struct FabricBoardSources {
    QStringList files;
    QString origin;  // tells the user where the files come from
};

struct WorkspaceContext {
    QStringList shownFiles;    // the browser's image files; filled only in a temporary copy
    QStringList selection;     // the selected image files of the browser
    QStringList folderImages;  // the image files of the shown folder
    QString folder;            // absolute path of the shown folder
    QString canvasFile;        // the image on the canvas; filled only in a temporary copy
    bool hasFolder = false;

    void clear();
    void setFolder(const QString& path, const QStringList& images, bool clearSelection);
    // The selection keeps, in its order, only the files still among images.
    void setFolderImages(const QStringList& images);
    void renameFile(const QString& oldPath, const QString& newPath);
    FabricBoardSources fabricBoardSources() const;
};

}  // namespace zoravi
