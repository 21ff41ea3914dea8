/*
 * Keeps one list of paths and shows it through two views, the narrow dock list and the wide
 * gallery, which share one item model and one selection model. A new list is filled in batches
 * over several event loop turns, and a revision number makes batches left from an earlier list
 * drop out. Between changes the model's rows are a prefix of the path list, row for row, so a
 * path's position is also its row. Changes to the paths follow one order: reset the thumbnails,
 * change paths and items, hand the thumbnails the new paths. Clicks, renames and menu choices
 * leave as signals.
 */
#include "gallery/folder_browser.h"

#include "diagnostics/diagnostics.h"
#include "folders/file_items.h"
#include "folders/image_file.h"
#include "folders/smooth_wheel_scroll.h"
#include "gallery/file_actions.h"
#include "gallery/folder_filename_delegate.h"
#include "gallery/folder_gallery_context_menu.h"
#include "gallery/folder_gallery_delegate.h"
#include "gallery/folder_gallery_filter.h"
#include "gallery/folder_gallery_view.h"
#include "gallery/folder_image_list.h"
#include "gallery/gallery_thumbnails.h"

#include <QContextMenuEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>

namespace zoravi {

namespace {

// A list of 300 files goes in as rows 0 to 127, 128 to 255 and 256 to 299, over three turns.
constexpr int batchSize = 128;
// Serves as the dock list's grid cell and is also passed on for the items, so both change
// together. The 112 x 110 icon leaves 34 pixels of height in it.
const QSize itemSize(120, 144);

// Settings both views share. The dock filters the viewport and not the view itself, because a
// scroll area receives its mouse and context menu events there.
void setUpView(QListView* view, QObject* dock)
{
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setIconSize(QSize(112, 110));
    view->setTextElideMode(Qt::ElideMiddle);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setSelectionRectVisible(true);
    // With no triggers, a double-click or key press opens no editor. Renaming starts from the
    // explicit edit() calls of the F2 shortcut below and of onRenameRequested.
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->viewport()->installEventFilter(dock);
    new SmoothWheelScroll(view, 216, 36, 1.8);
    // The widget context limits F2 to the view that has the focus, so the shortcuts of the two
    // views do not compete.
    auto* rename = new QShortcut(QKeySequence(Qt::Key_F2), view, nullptr, nullptr, Qt::WidgetShortcut);
    QObject::connect(rename, &QShortcut::activated, view, [view] {
        if (view->currentIndex().isValid())
            view->edit(view->currentIndex());
    });
}

}  // namespace

// Order matters in places: the gallery takes over the list's models, so the list comes first, and
// both delegates must be set before the loop that connects their signals.
FolderBrowser::FolderBrowser(QWidget* parent) : QDockWidget(QStringLiteral("文件夹图片"), parent)
{
    list = new FolderImageList(this);
    gallery = new FolderGalleryView(this);
    contextMenu = new FolderGalleryContextMenu(this);
    titleLabel = new QLabel(this);
    expandButton = new QToolButton(this);
    thumbnails = new GalleryThumbnails(list, this);

    setObjectName(QStringLiteral("folderBrowser"));
    setAllowedAreas(Qt::RightDockWidgetArea);
    setFeatures(QDockWidget::NoDockWidgetFeatures);
    setMinimumWidth(260);
    setMaximumWidth(260);

    list->setObjectName(QStringLiteral("folderImageList"));
    setUpView(list, this);
    // Set after the filter is installed; until then eventFilter finds no match and passes events
    // to the base class.
    listViewport = list->viewport();
    list->setGridSize(itemSize);
    list->setSpacing(3);
    list->setUniformItemSizes(true);

    gallery->setObjectName(QStringLiteral("folderGalleryView"));
    gallery->setViewMode(QListView::IconMode);
    gallery->setFlow(QListView::LeftToRight);
    // Icon mode by itself lets the user drag items about; static tiles stay in row order.
    gallery->setMovement(QListView::Static);
    gallery->setResizeMode(QListView::Adjust);
    setUpView(gallery, this);
    galleryViewport = gallery->viewport();
    gallery->setSpacing(16);
    gallery->setUniformItemSizes(false);
    // Tiles differ in size, so a full layout measures every row; batches keep each frame short on large folders.
    gallery->setLayoutMode(QListView::Batched);
    gallery->setModel(list->model());
    // Has to follow setModel, which gives the view a fresh selection model. With the shared one, a
    // row selected or made current in one view is so in the other, and the code below can read the
    // gallery's selection from the list.
    gallery->setSelectionModel(list->selectionModel());
    gallery->setItemDelegate(new FolderGalleryDelegate(gallery));

    list->setItemDelegate(new FolderFilenameDelegate(list));
    connect(contextMenu, &FolderGalleryContextMenu::renameRequested, this, &FolderBrowser::onRenameRequested);
    connect(contextMenu, &FolderGalleryContextMenu::filesRemoved, this, &FolderBrowser::removeFiles);
    connect(contextMenu, &FolderGalleryContextMenu::compareFilesRequested, this,
            &FolderBrowser::compareFilesRequested);
    for (QListView* view : { static_cast<QListView*>(list), static_cast<QListView*>(gallery) }) {
        // The cast is unchecked: both delegates have to be FolderFilenameDelegate or derive from
        // it.
        auto* delegate = static_cast<FolderFilenameDelegate*>(view->itemDelegate());
        connect(delegate, &FolderFilenameDelegate::fileRenamed, this, &FolderBrowser::onFileRenamed);
        connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this, &FolderBrowser::requestVisibleThumbnails);
    }

    auto* title = new QWidget(this);
    title->setObjectName(QStringLiteral("folderBrowserTitle"));
    auto* layout = new QHBoxLayout(title);
    layout->setContentsMargins(10, 2, 6, 2);
    layout->setSpacing(6);
    titleLabel->setObjectName(QStringLiteral("folderBrowserTitleLabel"));
    expandButton->setObjectName(QStringLiteral("expandFolderGalleryButton"));
    expandButton->setText(QStringLiteral("全屏模式"));
    expandButton->setToolTip(QStringLiteral("全屏展示当前文件夹中的文件"));
    expandButton->setEnabled(false);
    layout->addWidget(titleLabel, 1);
    layout->addWidget(expandButton, 0);
    setTitleBarWidget(title);
    setWidget(list);
    connect(expandButton, &QToolButton::clicked, this, [this] { emit galleryExpandRequested(true); });

    connect(list, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current) { onCurrentItemChanged(current); });
    installFilter();
    hide();
}

FolderBrowser::~FolderBrowser()
{
    // Its worker works on the list's entries: it goes first, and its destruction waits for the thread.
    delete thumbnails;
    // requestVisibleThumbnails tests this pointer, so a late call does nothing.
    thumbnails = nullptr;
}

void FolderBrowser::installFilter()
{
    filter = new FolderGalleryFilter(list, gallery, this);
    connect(filter, &FolderGalleryFilter::countsChanged, this, &FolderBrowser::filterCountsChanged);
}

void FolderBrowser::setFilenameFilter(const QString& text)
{
    if (filter)
        filter->setFilterText(text);
}

// The count is that of the paths, not of the rows filled so far. While browsing it is shown even
// for 0 or 1; otherwise it appears from 2 up.
void FolderBrowser::updateTitle()
{
    const qsizetype count = entries.size();
    QString title;
    if (browsing)
        title = QStringLiteral("图片预览 (%1)").arg(count);
    else if (count > 1)
        title = QStringLiteral("文件夹图片 (%1)").arg(count);
    else
        title = QStringLiteral("文件夹图片");
    setWindowTitle(title);
    titleLabel->setText(title);
    expandButton->setEnabled(count != 0);
}

void FolderBrowser::applyVisibility()
{
    // The dock gives way to the gallery. Otherwise one entry is enough while browsing, but a
    // single file outside browsing shows no dock.
    setVisible(!galleryShown && entries.size() >= (browsing ? 1 : 2));
}

QListView* FolderBrowser::activeView() const
{
    return galleryShown ? static_cast<QListView*>(gallery) : static_cast<QListView*>(list);
}

void FolderBrowser::requestVisibleThumbnails()
{
    if (thumbnails)
        thumbnails->queueVisibleThumbnails(activeView());
}

void FolderBrowser::scheduleVisibleThumbnails()
{
    // Waits a turn because a resize or show event reaches the event filter before the view has
    // handled it, and asking at once would go by the old layout.
    QTimer::singleShot(0, this, &FolderBrowser::requestVisibleThumbnails);
}

void FolderBrowser::setFiles(const QStringList& files, bool keepGallery)
{
    // This only asks for the gallery to be closed; galleryShown itself changes in
    // setGalleryVisible.
    if (galleryShown && !keepGallery)
        emit galleryExpandRequested(false);
    ++revision;
    debugProbe(QStringLiteral("A"), QStringLiteral("FolderBrowser::setFiles"),
               QStringLiteral("preview file list received"),
               { { QStringLiteral("fileCount"), int(files.size()) },
                 { QStringLiteral("revision"), revision },
                 { QStringLiteral("browsing"), browsing } });
    thumbnails->reset();
    entries = files;
    repeatPending.clear();
    {
        // Only the list's own signals are muted, so no currentItemChanged gets out. The model
        // still signals, and both views follow the change.
        const QSignalBlocker blocker(list);
        list->clear();
    }
    updateTitle();
    applyVisibility();
    appendFiles(0, revision);
    thumbnails->setFiles(entries);
}

// Adds the next batch and schedules the one after it, until the rows have caught up with the
// paths. The first parameter is not used.
void FolderBrowser::appendFiles(int, int batchRevision)
{
    // With the revision at 5, a batch scheduled under 4 ends here. Renames and removals leave the
    // number alone, so a running fill carries on across them.
    if (batchRevision != revision)
        return;
    const QSignalBlocker blocker(list);
    // The list always holds a prefix of the entries; a removal during the fill shortens both, so the next entry
    // to add is the one after the list's last row, whatever offset the batch was scheduled with.
    const int offset = list->count();
    const int end = std::min(int(entries.size()), offset + batchSize);
    for (int index = offset; index < end; ++index)
        list->addItem(createFileItem(entries.at(index), itemSize, style()));
    thumbnails->enqueueRange(offset, end);
    debugProbe(QStringLiteral("A"), QStringLiteral("FolderBrowser::appendFiles"),
               QStringLiteral("preview list batch appended"),
               { { QStringLiteral("offset"), offset },
                 { QStringLiteral("end"), end },
                 { QStringLiteral("listCount"), list->count() },
                 { QStringLiteral("fileCount"), int(entries.size()) },
                 { QStringLiteral("revision"), batchRevision } });
    // Gives keyboard movement a starting row without selecting it. The list's signals are still
    // muted, so this opens no file.
    if (offset == 0 && !entries.isEmpty())
        list->selectionModel()->setCurrentIndex(list->model()->index(0, 0), QItemSelectionModel::NoUpdate);
    scheduleVisibleThumbnails();
    // The turn between two batches lets input and painting through. With the dock as the timer's
    // context, a batch still waiting is dropped when the dock is destroyed.
    if (end < entries.size())
        QTimer::singleShot(0, this, [this, end, batchRevision] { appendFiles(end, batchRevision); });
}

void FolderBrowser::setBrowsing(bool value)
{
    debugProbe(QStringLiteral("B"), QStringLiteral("FolderBrowser::setBrowsing"),
               QStringLiteral("browsing mode changed"),
               { { QStringLiteral("requested"), value },
                 { QStringLiteral("fileCount"), int(entries.size()) },
                 { QStringLiteral("workerRunning"), thumbnails->isRunning() },
                 { QStringLiteral("visible"), isVisible() } });
    browsing = value;
    updateTitle();
    applyVisibility();
    thumbnails->setFiles(entries);
    requestVisibleThumbnails();
}

void FolderBrowser::updateFiles(const QStringList& files)
{
    // An unchanged list only gets its thumbnails started over. The revision stays as it is, so a
    // fill still running goes on.
    if (files == entries) {
        thumbnails->reset();
        thumbnails->setFiles(entries);
        requestVisibleThumbnails();
        return;
    }
    // Ends a running fill. No further batch is scheduled here; the rows are left to syncFileItems.
    ++revision;
    thumbnails->reset();
    entries = files;
    if (entries.isEmpty() || repeatPending.isEmpty()) {
        repeatPending.clear();
    } else {
        const QSet<QString> listed(entries.cbegin(), entries.cend());
        // Marks of paths that are no longer listed go: with a and b pending and a new list of b
        // and c, only b stays pending.
        repeatPending.intersect(listed);
    }
    syncFileItems(list, gallery, entries, itemSize);
    updateTitle();
    applyVisibility();
    thumbnails->setFiles(entries);
    scheduleVisibleThumbnails();
}

// Marks the rows of the changed pictures first and then restarts the thumbnails once for all of
// them. Folders and other files are passed over.
void FolderBrowser::refreshPictures(const QStringList& paths)
{
    const QSet<QString> changed(paths.cbegin(), paths.cend());
    bool outdated = false;
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        if (item->data(IsDirectoryRole).toBool() || item->data(NonImageRole).toBool()
            || !changed.contains(item->data(FilePathRole).toString()))
            continue;
        item->setData(PictureOutdatedRole, true);
        outdated = true;
    }
    // Without a match the thumbnails under way are left undisturbed.
    if (!outdated)
        return;
    thumbnails->reset();
    thumbnails->setFiles(entries);
    requestVisibleThumbnails();
}

// Runs after the file has been renamed on disk. The entry keeps its position, and path and item
// are both updated before the signals, so a listener that reads files() finds the new name.
void FolderBrowser::onFileRenamed(const QString& oldFilename, const QString& newFilename)
{
    const qsizetype row = entries.indexOf(oldFilename);
    if (row < 0)
        return;
    // The mark is dropped, not carried over to the new name. A result that still comes in for the
    // old path finds no row in setRepeatState.
    repeatPending.remove(oldFilename);
    thumbnails->reset();
    entries[row] = newFilename;
    // A row the fill has not reached needs no update: its item will be made from the changed
    // entry.
    if (row < list->count())
        setupFileItem(list->item(int(row)), newFilename, list->style());
    emit fileRenamed(oldFilename, newFilename);
    emit filesChanged(QFileInfo(newFilename).absolutePath());
    thumbnails->setFiles(entries);
}

void FolderBrowser::removeFiles(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    for (const QString& path : paths)
        repeatPending.remove(path);
    const QSet<QString> removed(paths.cbegin(), paths.cend());
    // When none of the paths is listed, nothing is announced, though their pending marks are
    // already gone.
    if (std::none_of(entries.cbegin(), entries.cend(), [&](const QString& entry) { return removed.contains(entry); }))
        return;
    thumbnails->reset();
    {
        // Taking out the current item makes another one current; muted, that change opens no file.
        const QSignalBlocker blocker(list);
        // From the bottom up, so a removal does not shift rows still to be visited. Row and entry
        // go together, which keeps the rows a prefix. With 300 entries, 128 rows and two hits
        // among them, 126 rows and 298 entries remain, and the second loop checks entries 297 down
        // to 126.
        for (int row = list->count() - 1; row >= 0; --row) {
            if (removed.contains(list->item(row)->data(FilePathRole).toString())) {
                // takeItem hands the item over to the caller, who has to delete it.
                delete list->takeItem(row);
                entries.removeAt(row);
            }
        }
        // Entries a running fill has not added yet are gone too: the fill must not bring them back.
        for (qsizetype index = entries.size() - 1; index >= list->count(); --index) {
            if (removed.contains(entries.at(index)))
                entries.removeAt(index);
        }
    }
    emit filesRemoved(paths);
    // The folder announced is that of the first path, so the paths of one call have to share a
    // folder.
    emit filesChanged(QFileInfo(paths.first()).absolutePath());
    updateTitle();
    if (entries.size() <= 1)
        emit galleryExpandRequested(false);
    thumbnails->setFiles(entries);
    scheduleVisibleThumbnails();
}

void FolderBrowser::setGalleryVisible(bool shown)
{
    if (shown == galleryShown)
        return;
    // From here on the flag decides which view gets thumbnails and whether a new current item
    // opens a file.
    galleryShown = shown;
    thumbnails->queueVisibleThumbnails(activeView());
}

void FolderBrowser::onRenameRequested(const QString& filename)
{
    QListView* view = activeView();
    QAbstractItemModel* model = view->model();
    // Searches by path, since the menu reports a path and not an index. A path without a row is
    // ignored.
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        if (index.data(FilePathRole).toString() == filename) {
            view->setCurrentIndex(index);
            view->edit(index);
            return;
        }
    }
}

void FolderBrowser::showContextMenu(QListView* view, const QPoint& pos)
{
    QModelIndex index = view->indexAt(pos);
    // The point is first taken in viewport coordinates and, when no item lies there, tried once
    // more as view coordinates.
    if (!index.isValid())
        index = view->indexAt(view->viewport()->mapFrom(view, pos));
    if (!index.isValid())
        return;
    QItemSelectionModel* selection = view->selectionModel();
    // A click inside the selection keeps it, so the menu gets all of it: with five files selected,
    // a right click on one of them passes five paths, on a sixth only that one.
    if (!selection->isSelected(index)) {
        selection->select(index, QItemSelectionModel::ClearAndSelect);
        // In the dock list the current item is the shown file: a right click must not open another one.
        if (view != list)
            selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    }
    QStringList paths;
    for (const QModelIndex& selected : selection->selectedIndexes())
        paths.append(selected.data(FilePathRole).toString());
    contextMenu->exec(view->viewport()->mapToGlobal(pos), paths, index.data(FilePathRole).toString());
}

// Returning true keeps an event from the view; returning false lets the view handle it as usual.
bool FolderBrowser::eventFilter(QObject* watched, QEvent* event)
{
    // The view is found through the viewport's parent: a view being destroyed (the gallery lives in the main
    // window's centre and may go first) no longer casts and is not touched.
    const bool inGallery = watched == galleryViewport;
    QListView* view = nullptr;
    if (inGallery || watched == listViewport)
        view = qobject_cast<QListView*>(watched->parent());
    if (!view)
        return QDockWidget::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::ContextMenu:
        showContextMenu(view, static_cast<QContextMenuEvent*>(event)->pos());
        return true;
    case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        const QModelIndex index = view->indexAt(mouse->position().toPoint());
        if (index.isValid()) {
            const QString path = index.data(FilePathRole).toString();
            if (isDirectory(path)) {
                emit directoryOpened(path);
                return true;
            }
            if (!isImageFile(path)) {
                openOutside(path);
                return true;
            }
            // In the dock an image needs nothing here, because a click that changes the current
            // item already announces the file through onCurrentItemChanged.
            if (inGallery && galleryShown) {
                emit fileSelected(path);
                return true;
            }
        }
        return false;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // commitPending folds further releases before the queued turn into one commit.
        if (inGallery && galleryShown && mouse->button() == Qt::LeftButton && !commitPending) {
            // Committed on the next turn, after the view has updated its selection from this release.
            commitPending = true;
            QTimer::singleShot(0, this, [this] {
                commitPending = false;
                // The gallery may have been left between the release and this turn.
                if (galleryShown)
                    emit gallerySelectionCommitted(selectedImageFiles());
            });
        }
        return false;
    }
    case QEvent::Show:
    case QEvent::Resize:
        scheduleVisibleThumbnails();
        return false;
    default:
        return false;
    }
}

// Opens the image that becomes current in the dock list. In the gallery a current item is only
// part of selecting, and showOpenFile sets quiet because its file is already open.
void FolderBrowser::onCurrentItemChanged(QListWidgetItem* current)
{
    if (!current || galleryShown || quiet)
        return;
    const QModelIndex index = list->currentIndex();
    // A row can be current while it is hidden; it must not open a file the user cannot see in the
    // list.
    if (!index.isValid() || list->isRowHidden(index.row()))
        return;
    const QString path = current->data(FilePathRole).toString();
    if (isImageFile(path))
        emit fileSelected(path);
}

// Unlike showOpenFile this is not quiet: in the dock, a new current image is announced with
// fileSelected. A path that is not listed or not filled in yet leaves the selection as it was.
void FolderBrowser::selectFile(const QString& path)
{
    const qsizetype row = entries.indexOf(path);
    if (row < 0 || !list->model() || row >= list->count())
        return;
    const QModelIndex index = list->model()->index(int(row), 0);
    list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    list->scrollToItem(list->item(int(row)), QAbstractItemView::EnsureVisible);
    gallery->scrollTo(index, QAbstractItemView::EnsureVisible);
}

void FolderBrowser::showOpenFile(const QString& path)
{
    // Puts the former value back on both ways out of the method.
    const QScopedValueRollback<bool> silent(quiet, true);
    const qsizetype row = path.isEmpty() ? -1 : entries.indexOf(path);
    if (row < 0 || !list->model() || row >= list->count()) {
        // Clears the current index along with the selection. A listed file whose row is not filled
        // in yet also ends here.
        list->selectionModel()->clear();
        return;
    }
    list->selectionModel()->setCurrentIndex(list->model()->index(int(row), 0), QItemSelectionModel::ClearAndSelect);
    list->scrollToItem(list->item(int(row)), QAbstractItemView::EnsureVisible);
}

namespace {

// The item knows what its path is (folder, other file, image) since it was filled: no file system call per entry,
// which a folder of tens of thousands of files would pay on every selection change.
bool isImageItem(const QListWidgetItem* item)
{
    return !item->data(IsDirectoryRole).toBool() && !item->data(NonImageRole).toBool();
}

}  // namespace

// Complete even during a fill: with 300 entries and 128 rows, the items answer for the first 128
// and the paths themselves are tested for the other 172.
QStringList FolderBrowser::imageFiles() const
{
    QStringList images;
    images.reserve(entries.size());
    const int filled = std::min(int(entries.size()), list->count());
    for (int row = 0; row < filled; ++row) {
        if (isImageItem(list->item(row)))
            images.append(entries.at(row));
    }
    // Entries a running fill has not added yet.
    for (qsizetype index = filled; index < entries.size(); ++index) {
        if (isImageFile(entries.at(index)))
            images.append(entries.at(index));
    }
    return images;
}

// The list's selection model serves the gallery too, so this holds for either view. Paths come in
// the order of the selected ranges, which need not be list order.
QStringList FolderBrowser::selectedImageFiles() const
{
    const QItemSelection selection = list->selectionModel()->selection();
    qsizetype selected = 0;
    for (const QItemSelectionRange& range : selection)
        selected += range.height();
    // Sized up front and probed once per path: a select-all of a large folder stays a single cheap pass.
    QStringList images;
    images.reserve(selected);
    QSet<QString> seen;
    seen.reserve(selected);
    // Row by row through the selected ranges, without building an index for every selected row.
    for (const QItemSelectionRange& range : selection) {
        const int bottom = std::min(range.bottom(), int(entries.size()) - 1);
        for (int row = range.top(); row <= bottom; ++row) {
            if (!isImageItem(list->item(row)))
                continue;
            // The list holds a prefix of the entries, row for row.
            const QString& path = entries.at(row);
            // An insert that leaves the size unchanged means the path was already there, which
            // saves a separate lookup before it.
            const qsizetype before = seen.size();
            seen.insert(path);
            if (seen.size() != before)
                images.append(path);
        }
    }
    return images;
}

// Returns the paths newly marked as pending. Say a has a state, b is pending and c has neither:
// without recheck the result is c, with recheck a and c. A path given twice is taken once, as it
// is pending by then.
QStringList FolderBrowser::markRepeatPending(const QStringList& paths, bool recheck)
{
    QStringList taken;
    for (const QString& path : paths) {
        const qsizetype row = entries.indexOf(path);
        if (row < 0 || !isImageFile(path) || repeatPending.contains(path))
            continue;
        if (row < list->count()) {
            QListWidgetItem* item = list->item(int(row));
            if (item->data(RepeatStateRole).isValid()) {
                if (!recheck)
                    continue;
                // The old state goes at once, so the item does not carry it while the new check is
                // pending.
                item->setData(RepeatStateRole, QVariant());
            }
        }
        repeatPending.insert(path);
        taken.append(path);
    }
    return taken;
}

void FolderBrowser::setRepeatState(const QString& path, int state)
{
    repeatPending.remove(path);
    const qsizetype row = entries.indexOf(path);
    if (row < 0 || row >= list->count())
        return;
    // State 3 is stored as no value, so markRepeatPending takes the path again even without
    // recheck.
    list->item(int(row))->setData(RepeatStateRole, state == 3 ? QVariant() : QVariant(state));
    gallery->viewport()->update(gallery->visualRect(list->model()->index(int(row), 0)));
}

// Withdraws the marks without recording a result; the state on the items stays untouched.
void FolderBrowser::clearRepeatPending(const QStringList& paths)
{
    for (const QString& path : paths)
        repeatPending.remove(path);
}

}  // namespace zoravi

#include "moc_folder_browser.cpp"
