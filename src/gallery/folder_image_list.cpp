/*
 * Builds the drag of the selected files: startDrag asks mimeData for the payload, which reads each
 * item's path from Qt::UserRole, and a drag starts only when that payload carries URLs.
 */
#include "gallery/folder_image_list.h"

#include "gallery/file_actions.h"

#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QSet>

namespace zoravi {

FolderImageList::FolderImageList(QWidget* parent) : QListWidget(parent)
{
    setViewMode(QListView::IconMode);
    setFlow(QListView::LeftToRight);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setDragDropMode(QAbstractItemView::DragOnly);
    // Static movement switches dragging off in QListView, so the drag settings have to follow
    // setMovement.
    setDragEnabled(true);
    setDefaultDropAction(Qt::CopyAction);
}

void FolderImageList::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        event->accept();  // the context-menu event that follows selects the item
        return;
    }
    QListWidget::mousePressEvent(event);
}

QStringList FolderImageList::mimeTypes() const
{
    return { QStringLiteral("text/uri-list") };
}

QMimeData* FolderImageList::mimeData(const QList<QListWidgetItem*>& items) const
{
    QStringList paths;
    QSet<QString> seen;
    for (const QListWidgetItem* item : items) {
        const QString path = item->data(Qt::UserRole).toString();
        // Items without a path are skipped; a repeated path keeps its first place.
        if (path.isEmpty() || seen.contains(path))
            continue;
        seen.insert(path);
        paths.append(path);
    }
    return fileListMimeData(paths, false);
}

void FolderImageList::startDrag(Qt::DropActions)
{
    QMimeData* data = mimeData(selectedItems());
    // No QDrag owns the data yet, so it is freed here.
    if (!data || !data->hasUrls() || data->urls().isEmpty()) {
        delete data;
        return;
    }
    auto* drag = new QDrag(this);
    // From here on the drag owns the data.
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction, Qt::CopyAction);
    drag->deleteLater();
}

}  // namespace zoravi

#include "moc_folder_image_list.cpp"
