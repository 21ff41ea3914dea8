// The right-click menu of the dock's list and the gallery: copy or cut the selected files, compare the selected
// images, open the clicked file in Photoshop (where it is installed), show it in the file manager, rename it, or move
// the selection to the trash. It keeps nothing between openings.
#pragma once

#include <QObject>
#include <QPoint>
#include <QStringList>

class QWidget;

namespace zoravi {

// 2 to 8 existing image files of supported types.
bool canCompareImages(const QStringList& paths);

class FolderGalleryContextMenu : public QObject {
    Q_OBJECT

public:
    explicit FolderGalleryContextMenu(QWidget* parent);

    // Shows the menu for the existing ones among paths and acts on the chosen entry; nothing when the clicked
    // path is gone.
    void exec(const QPoint& globalPos, const QStringList& paths, const QString& clickedPath);
    void exec(const QPoint& globalPos, const QString& path) { exec(globalPos, QStringList(path), path); }

signals:
    void filesRemoved(QStringList filenames);
    void renameRequested(QString filename);
    void compareFilesRequested(QStringList filenames);

private:
    void removeFiles(const QStringList& paths);

    QWidget* parentWidget;
};

}  // namespace zoravi
