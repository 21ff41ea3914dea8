/*
 * Builds the file list's items and updates a list in place from a new set of paths. Items are
 * matched by the path they carry, so selection, current item and scroll positions are noted first,
 * rows are then removed, moved or created, and the noted state is put back last.
 */
#include "folders/file_items.h"

#include "folders/entry_icon.h"
#include "folders/image_file.h"
#include "platform/file_name_codec.h"

#include <QAbstractItemView>
#include <QFileInfo>
#include <QHash>
#include <QListWidget>
#include <QScrollBar>
#include <QSet>
#include <QSignalBlocker>

namespace zoravi {

void setupFileItem(QListWidgetItem* item, const QString& path, QStyle* style)
{
    const QString name = platform::displayFileName(QFileInfo(path).fileName());
    item->setData(Qt::DisplayRole, name);
    item->setData(FilePathRole, path);
    item->setData(Qt::ToolTipRole, name);
    const bool isDir = isDirectory(path);
    const bool nonImage = !isDir && !isSupportedImageSuffix(path);
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    item->setData(IsDirectoryRole, isDir);
    item->setData(NonImageRole, nonImage);
    // Refilling an item for another path must drop the old thumbnail's mark.
    item->setData(FileThumbnailDoneRole, false);
    QIcon icon;
    if (isDir)
        icon = entryIcon(style, QStyle::SP_DirIcon);
    else if (nonImage)
        icon = entryIcon(style, QStyle::SP_FileIcon);
    // Set for an image as well, where the null icon clears the picture of a former path.
    item->setData(Qt::DecorationRole, icon);
}

QListWidgetItem* createFileItem(const QString& path, const QSize& sizeHint, QStyle* style)
{
    auto* item = new QListWidgetItem;
    // QSize() is (-1, -1) and gives an empty variant, while 0 x 0 counts as a real hint.
    item->setData(Qt::SizeHintRole, sizeHint.width() >= 0 && sizeHint.height() >= 0 ? QVariant(sizeHint) : QVariant());
    item->setData(Qt::TextAlignmentRole, int(Qt::AlignHCenter));
    setupFileItem(item, path, style);
    return item;
}

void syncFileItems(QListWidget* list, QAbstractItemView* companion, const QStringList& paths, const QSize& sizeHint)
{
    QItemSelectionModel* selection = list->selectionModel();
    const QSignalBlocker listBlocker(list);
    const QSignalBlocker selectionBlocker(selection);

    const int listScroll = list->verticalScrollBar()->value();
    const int companionScroll = companion ? companion->verticalScrollBar()->value() : 0;
    // Kept as paths, because rows shift and items may be deleted below.
    const QString currentPath = list->currentItem() ? list->currentItem()->data(FilePathRole).toString() : QString();
    QSet<QString> selectedPaths;
    for (const QListWidgetItem* item : list->selectedItems())
        selectedPaths.insert(item->data(FilePathRole).toString());

    QSet<QString> wanted;
    wanted.reserve(paths.size());
    for (const QString& path : paths)
        wanted.insert(path);
    QHash<QString, QListWidgetItem*> existing;
    // From the bottom up, a removal leaves the rows still to be visited in place.
    for (int row = list->count() - 1; row >= 0; --row) {
        QListWidgetItem* item = list->item(row);
        const QString path = item->data(FilePathRole).toString();
        if (wanted.contains(path))
            existing.insert(path, item);  // walking upwards: the upper row's item wins
        else
            delete list->takeItem(row);
    }

    // Row-based indexes only: asking the model for an item's index searches the whole list once rows have moved.
    QItemSelection selected;
    QAbstractItemModel* model = list->model();
    // Rows before i are final. With A, B, C listed and C, A, D wanted, B is already gone: C moves
    // to row 0, A then stands at row 1, and D is created at row 2.
    for (int i = 0; i < paths.size(); ++i) {
        const QString& path = paths.at(i);
        QListWidgetItem* item = existing.value(path);
        if (item) {
            // Only an item standing elsewhere moves: an unchanged order moves nothing.
            if (list->item(i) != item) {
                list->takeItem(list->row(item));
                list->insertItem(i, item);
            }
        } else {
            item = createFileItem(path, sizeHint, list->style());
            list->insertItem(i, item);
        }
        const QModelIndex index = model->index(i, 0);
        if (selectedPaths.contains(path))
            selected.select(index, index);
        if (path == currentPath)
            selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    }
    // Every placed row gets an explicit state: selected exactly when its path was.
    selection->select(selected, QItemSelectionModel::ClearAndSelect);

    // The silenced selection model tells no view of its new state, and a scroll bar clamps values
    // to its range, so both views are laid out before scrolling.
    list->doItemsLayout();
    if (companion)
        companion->doItemsLayout();
    list->verticalScrollBar()->setValue(listScroll);
    if (companion)
        companion->verticalScrollBar()->setValue(companionScroll);
}

}  // namespace zoravi
