// The items of the folder file list (the dock's list and its gallery twin share them): what each carries, how it
// is built, and the in-place update that swaps a list's paths while keeping the user's place and every reused item.
#pragma once

#include <QSize>
#include <QString>
#include <QStringList>

class QAbstractItemView;
class QListWidget;
class QListWidgetItem;
class QStyle;

namespace zoravi {

enum FileItemRole {
    FilePathRole = 0x0100,             // Qt::UserRole: the path exactly as listed, the item's identity
    RepeatStateRole = 0x0100 + 1,      // repeat-check verdict (int) or no value
    IsDirectoryRole = 0x0100 + 2,
    NonImageRole = 0x0100 + 3,         // not a folder and no supported image suffix
    FolderThumbnailDoneRole = 0x0100 + 4,
    FileThumbnailDoneRole = 0x0100 + 5,
    // An image item's picture shows an earlier version of its file (rewritten or replaced since): it is drawn
    // again, and the old picture stays until the new one arrives.
    PictureOutdatedRole = 0x0100 + 6,
};

// (Re)fills an item for a path: name, path, tool tip, kind flags, editability and the entry icon (a null icon for
// an image, whose thumbnail comes later).
void setupFileItem(QListWidgetItem* item, const QString& path, QStyle* style);

// A new item belonging to no list; a size with a negative side leaves the view's default size.
QListWidgetItem* createFileItem(const QString& path, const QSize& sizeHint, QStyle* style);

// Makes the list hold exactly one item per path, in order, reusing the items whose path stays (with their icons,
// flags and repeat marks), keeping current item, selection and the scroll positions of the list and its companion,
// and sending no selection or current-item notification.
void syncFileItems(QListWidget* list, QAbstractItemView* companion, const QStringList& paths, const QSize& sizeHint);

}  // namespace zoravi
