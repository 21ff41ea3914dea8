/*
 * Filters the application's events for one window and turns drops of image files into signals.
 * Enter and move events are answered from the per-drag cache, while a drop reads the whole file
 * list again. A drop on the canvas emits fileDropped alone; a drop elsewhere emits filesDropped
 * and then fileDropped with the first file.
 */
#include "app/file_drop.h"

#include "gallery/folder_gallery_view.h"
#include "gallery/folder_gallery_workspace.h"
#include "gallery/folder_image_list.h"
#include "imaging/supported_image_files.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QWidget>

namespace zoravi {
namespace {

bool isThumbnailView(const QObject* object)
{
    return qobject_cast<const FolderGalleryView*>(object) || qobject_cast<const FolderImageList*>(object);
}

// A drag that started in the gallery or the file list must not land on them again (nor on the gallery page that
// holds them); over the canvas page it is an ordinary drop.
bool refusesInternalDrag(QWidget* watched, const QDropEvent* event)
{
    // childAt gives null where no child lies under the pointer; the walk up the parents then
    // starts at the watched widget.
    QWidget* widget = watched->childAt(event->position().toPoint());
    for (widget = widget ? widget : watched; widget; widget = widget->parentWidget()) {
        if (isThumbnailView(widget))
            return true;
        // Reached without meeting a thumbnail view on the way, so what counts is which page is
        // showing.
        if (const auto* workspace = qobject_cast<const FolderGalleryWorkspace*>(widget))
            return workspace->isGalleryShown();
    }
    return false;
}

}  // namespace

FileDrop::FileDrop(QWidget* window, QWidget* previewTarget)
    : QObject(window)
    , window(window)
    , previewTarget(previewTarget)
{
    window->setAcceptDrops(true);
    QCoreApplication::instance()->installEventFilter(this);
}

FileDrop::~FileDrop()
{
    // The application object may already be gone when the window is destroyed late.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

QStringList FileDrop::supportedFiles(const QMimeData* data)
{
    return supportedImageFiles(data);
}

QString FileDrop::firstSupportedFile(const QMimeData* data)
{
    return firstSupportedImageFile(data);
}

bool FileDrop::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::DragLeave && type != QEvent::Drop)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != window)
        return false;
    if (type == QEvent::DragLeave) {
        dragAnswers.left();
        return false;
    }
    // Cleared before the early returns below, so a drop that another widget takes also ends the
    // remembered drag.
    if (type == QEvent::Drop)
        dragAnswers.forget();
    if (widget->property("workflowCategoryDrop").toBool())
        return false;

    auto* drop = static_cast<QDropEvent*>(event);
    auto* source = qobject_cast<QWidget*>(drop->source());
    // Only drags from this window's own thumbnails are held back; those from another window are
    // treated as files from outside.
    if (source && source->window() == window && isThumbnailView(source) && refusesInternalDrag(widget, drop)) {
        drop->ignore();
        return true;
    }

    if (type == QEvent::DragEnter || type == QEvent::DragMove) {
        const QMimeData* data = drop->mimeData();
        if (!dragAnswers.answer(data, type == QEvent::DragEnter,
                                [data] { return !firstSupportedFile(data).isEmpty(); })) {
            drop->ignore();
        } else {
            drop->setDropAction(drop->proposedAction());
            drop->accept();
        }
        return true;
    }

    const QStringList files = supportedFiles(drop->mimeData());
    if (files.isEmpty()) {
        drop->ignore();
        return true;
    }
    drop->setDropAction(drop->proposedAction());
    drop->accept();
    // The event may arrive at a child of the canvas, which counts as the canvas too.
    if (previewTarget && (previewTarget == widget || previewTarget->isAncestorOf(widget))) {
        emit fileDropped(files.first(), true);
    } else {
        emit filesDropped(files);
        emit fileDropped(files.first(), false);
    }
    return true;
}

}  // namespace zoravi

#include "moc_file_drop.cpp"
