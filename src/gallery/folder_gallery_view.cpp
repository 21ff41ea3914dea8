/*
 * Serves as a drag source for files and a store of badges looked up by normalised path. The view
 * only keeps the marks and asks for a repaint; a delegate fetches them through fileMark while
 * painting.
 */
#include "gallery/folder_gallery_view.h"

#include "gallery/file_actions.h"
#include "platform/path_identity.h"

#include <QDrag>
#include <QMimeData>
#include <QUrl>
#include <QSet>

namespace zoravi {

FolderGalleryView::FolderGalleryView(QWidget* parent) : QListView(parent)
{
    setDragDropMode(QAbstractItemView::DragOnly);
    setDragEnabled(true);
    setDefaultDropAction(Qt::CopyAction);
}

QString FolderGalleryView::markKey(const QString& path)
{
    return platform::pathKey(path);
}

void FolderGalleryView::setFileMarks(const QHash<QString, FileMark>& newMarks)
{
    // The cheap test comes first: hashes sharing their data are equal. Otherwise equal sizes plus
    // each new key found with the same text and colour prove that nothing changed.
    if (newMarks.isSharedWith(marks))
        return;
    if (newMarks.size() == marks.size()) {
        bool same = true;
        for (auto it = newMarks.cbegin(); same && it != newMarks.cend(); ++it) {
            const auto stored = marks.constFind(it.key());
            same = stored != marks.cend() && stored->text == it->text && stored->color == it->color;
        }
        if (same)
            return;
    }
    marks = newMarks;
    viewport()->update();
}

FolderGalleryView::FileMark FolderGalleryView::fileMark(const QString& path) const
{
    return marks.value(markKey(path));
}

// Offers copying only, whatever the view passes in, and takes each path once in selection order.
void FolderGalleryView::startDrag(Qt::DropActions)
{
    QStringList paths;
    QSet<QString> seen;
    for (const QModelIndex& index : selectedIndexes()) {
        const QString path = index.data(Qt::UserRole).toString();
        if (path.isEmpty() || seen.contains(path))
            continue;
        seen.insert(path);
        paths.append(path);
    }
    QMimeData* data = fileListMimeData(paths, false);
    // Until setMimeData takes it over, the data belongs to this method and must be deleted here.
    if (data->urls().isEmpty()) {
        delete data;
        return;
    }
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

}  // namespace zoravi

#include "moc_folder_gallery_view.cpp"
