/*
 * Shows folders as a tree below one computer row and fills a folder's row when it is expanded.
 * Expansion leads through load to the folder scan, whose answer goes to applyListing and on to
 * insertBatch, which adds rows over several turns of the event loop; showDirectory joins at
 * applyListing with a listing its caller already has. ensurePathItem builds the rows of a path
 * without any listing, and a later listing reconciles them. The state lives in item data roles: a
 * request number from one shared counter decides which answer or batch may still touch an item,
 * and a collapsed mark keeps showDirectory from reopening a branch.
 */
#include "folders/preview_directory_tree.h"

#include "folders/entry_icon.h"
#include "folders/folder_scan.h"
#include "folders/smooth_wheel_scroll.h"
#include "platform/file_name_codec.h"
#include "platform/path_identity.h"

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QSet>
#include <QSignalBlocker>
#include <QTimer>

namespace zoravi {

namespace {

// Directories handled per turn of the event loop, so that a large folder does not hold up the GUI
// thread in one go.
constexpr int batchSize = 64;

// Two paths name the same item when their keys are equal.
QString folderKey(const QString& path)
{
    return platform::pathKey(path);
}

QString itemPath(const QTreeWidgetItem* item)
{
    return item->data(0, PreviewDirectoryTree::PathRole).toString();
}

quint64 itemRequest(const QTreeWidgetItem* item)
{
    return item->data(0, PreviewDirectoryTree::RequestRole).value<quint64>();
}

}  // namespace

PreviewDirectoryTree::PreviewDirectoryTree(FolderScan* scan, QWidget* parent, QList<ComputerEntry> roots)
    : QTreeWidget(parent), scan(scan), roots(roots.isEmpty() ? computerEntries() : std::move(roots))
{
    setObjectName(QStringLiteral("previewFolderTree"));
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(true);
    setIconSize(QSize(20, 20));
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // A single click already expands or collapses through activateItem; Qt's own double-click
    // toggle would act on top of it.
    setExpandsOnDoubleClick(false);
    // Every row is one icon and one line of text; measuring each row after every batch grows with the tree.
    setUniformRowHeights(true);
    new SmoothWheelScroll(this, 64, 8, 1.6);

    // A click counts only if mousePressEvent found a left press inside the item's rectangle.
    connect(this, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
        if (pressedOnItem)
            activateItem(item);
    });
    // Expansions made under a QSignalBlocker do not arrive here: they start no listing and leave
    // the collapsed mark as it was.
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        item->setData(0, CollapsedRole, false);
        load(item);
    });
    connect(this, &QTreeWidget::itemCollapsed, this,
            [](QTreeWidgetItem* item) { item->setData(0, CollapsedRole, true); });
}

PreviewDirectoryTree::~PreviewDirectoryTree() = default;

void PreviewDirectoryTree::ensureComputerRoot()
{
    if (topLevelItemCount() > 0)
        return;
    auto* computer = new QTreeWidgetItem(this);
    computer->setText(0, QStringLiteral("我的电脑"));
    computer->setData(0, ComputerRole, true);
    computer->setIcon(0, style()->standardIcon(QStyle::SP_ComputerIcon));
    for (const ComputerEntry& entry : std::as_const(roots)) {
        auto* child = new QTreeWidgetItem(computer);
        child->setText(0, entry.label);
        child->setData(0, PathRole, QDir(entry.path).absolutePath());
        child->setIcon(0, style()->standardIcon(entry.desktop ? QStyle::SP_DesktopIcon : QStyle::SP_DriveHDIcon));
        child->setData(0, LocationRole, true);
        // Shows an arrow before anything is known about sub-folders; without it a childless row
        // could not be expanded by mouse, and so never listed.
        child->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
    computer->setExpanded(true);
}

QTreeWidgetItem* PreviewDirectoryTree::makeFolderItem(const QString& path)
{
    // Filled before it joins the tree: every change of an item in the tree is a model notification.
    auto* child = new QTreeWidgetItem;
    child->setText(0, platform::displayFileName(QFileInfo(path).fileName()));
    child->setData(0, PathRole, path);
    child->setIcon(0, entryIcon(style(), QStyle::SP_DirIcon));
    child->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    return child;
}

// A new row goes to the end; the sort after the parent's next complete listing puts it in its
// place.
QTreeWidgetItem* PreviewDirectoryTree::childForPath(QTreeWidgetItem* parent, const QString& path)
{
    const QString key = folderKey(path);
    for (int i = 0; i < parent->childCount(); ++i) {
        if (folderKey(itemPath(parent->child(i))) == key)
            return parent->child(i);
    }
    QTreeWidgetItem* child = makeFolderItem(path);
    parent->addChild(child);
    return child;
}

QTreeWidgetItem* PreviewDirectoryTree::ensurePathItem(const QString& path, bool select)
{
    ensureComputerRoot();
    const QString abs = QDir(path).absolutePath();
    const QString key = folderKey(path);
    QTreeWidgetItem* computer = topLevelItem(0);

    // The deepest root entry holding the path: a path in the desktop folder belongs to the desktop entry.
    QTreeWidgetItem* root = nullptr;
    qsizetype rootKeyLength = -1;
    for (int i = 0; i < computer->childCount(); ++i) {
        const QString rootKey = folderKey(itemPath(computer->child(i)));
        // With entries "/" and "/home/u/Desktop", the path "/home/u/Desktop/a" lies in both, and
        // the longer key wins.
        if (!rootKey.isEmpty() && platform::pathIsWithin(key, rootKey) && rootKey.size() > rootKeyLength) {
            root = computer->child(i);
            rootKeyLength = rootKey.size();
        }
    }
    if (!root) {
        // Drive letters and shares do not exist here: every absolute path lies below "/".
        const QString rootPath = QDir::rootPath();
        root = childForPath(computer, rootPath);
        // makeFolderItem takes the text from the file name, which is empty for "/", so the label
        // is set here.
        root->setText(0, QDir::toNativeSeparators(rootPath));
        root->setData(0, LocationRole, true);
        root->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
    }
    // For the root entry "/home/u/Desktop" and the path "/home/u/Desktop/a/b" this is "a/b", and
    // the loop below finds or makes the rows for "a" and then "a/b". The root entry itself gives
    // "." and needs no further row.
    const QString rel = QDir(itemPath(root)).relativeFilePath(abs);

    // Opening the ancestors must not list each of them, and the selection must not be announced as
    // if the user had made it.
    const QSignalBlocker blocker(this);
    if (select)
        computer->setExpanded(true);
    QTreeWidgetItem* current = root;
    if (rel != QLatin1String(".")) {
        for (const QString& part : rel.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            const QString childPath = QDir(itemPath(current)).filePath(part);
            // Only the parents are opened; the row of the path itself keeps its state.
            if (select)
                current->setExpanded(true);
            current = childForPath(current, childPath);
        }
    }
    if (select) {
        setCurrentItem(current);
        scrollToItem(current, QAbstractItemView::EnsureVisible);
    }
    return current;
}

void PreviewDirectoryTree::showComputer()
{
    ensureComputerRoot();
    QTreeWidgetItem* computer = topLevelItem(0);
    computer->setExpanded(true);
    setCurrentItem(computer);
}

void PreviewDirectoryTree::selectPath(const QString& path)
{
    // ensurePathItem expands with signals blocked, so the collapsed marks are cleared by hand up
    // to the computer row; one left behind would make the next showDirectory stop early.
    for (QTreeWidgetItem* item = ensurePathItem(path, true); item; item = item->parent())
        item->setData(0, CollapsedRole, false);
}

// Does nothing for the computer row, which has no path, or for an item already listed or being
// listed.
void PreviewDirectoryTree::load(QTreeWidgetItem* item)
{
    if (item->data(0, ComputerRole).toBool() || item->data(0, LoadedRole).toBool()
        || item->data(0, LoadingRole).toBool())
        return;
    const QString path = itemPath(item);
    if (path.isEmpty() || !scan)
        return;
    const quint64 request = ++requestCounter;
    item->setData(0, RequestRole, QVariant::fromValue(request));
    item->setData(0, LoadingRole, true);
    // The answer comes later, when the item may have been deleted or moved by a sort; a persistent
    // index follows the row or turns invalid, where a bare pointer would dangle.
    const QPersistentModelIndex index(indexFromItem(item));
    QPointer<PreviewDirectoryTree> self(this);
    scan->request(path, [self, index, request](FolderListing listing) {
        if (!self || !index.isValid())
            return;
        QTreeWidgetItem* target = self->itemFromIndex(index);
        // applyListing has given the item a newer number in the meantime, so this older answer is
        // dropped.
        if (!target || itemRequest(target) != request)
            return;
        target->setData(0, LoadingRole, false);
        // A folder that is gone leaves the item unloaded: the next expansion lists it again.
        if (listing.exists)
            self->applyListing(target, listing.directories);
    });
}

void PreviewDirectoryTree::applyListing(QTreeWidgetItem* item, const QStringList& directories)
{
    auto batch = std::make_shared<Batch>();
    batch->index = QPersistentModelIndex(indexFromItem(item));
    batch->directories = directories;
    // The new number invalidates both a scan still under way and unfinished batches of an earlier
    // listing. The dropped scan answer returns before it clears LoadingRole, so that is done here.
    batch->request = ++requestCounter;
    item->setData(0, RequestRole, QVariant::fromValue(batch->request));
    item->setData(0, LoadingRole, false);
    item->setData(0, LoadedRole, true);

    QSet<QString> listed;
    listed.reserve(directories.size());
    for (const QString& directory : directories)
        listed.insert(folderKey(directory));
    // Runs backwards because deleting a child shifts those after it. Children still listed are
    // kept rather than rebuilt, which preserves their sub-trees and expansion; the others go with
    // everything below them.
    for (int i = item->childCount() - 1; i >= 0; --i) {
        QTreeWidgetItem* child = item->child(i);
        const QString key = folderKey(itemPath(child));
        if (!listed.contains(key))
            delete child;
        else
            batch->existing.insert(key, child);
    }
    insertBatch(batch);
}

void PreviewDirectoryTree::insertBatch(const std::shared_ptr<Batch>& batch)
{
    if (!batch->index.isValid())
        return;
    QTreeWidgetItem* item = itemFromIndex(batch->index);
    if (!item || itemRequest(item) != batch->request)
        return;
    // 150 directories take three turns, ending at 64, 128 and 150; the first runs directly within
    // applyListing. Directories that already have a row count towards the 64 too.
    const int end = std::min(int(batch->directories.size()), batch->next + batchSize);
    QList<QTreeWidgetItem*> children;
    for (; batch->next < end; ++batch->next) {
        const QString& path = batch->directories.at(batch->next);
        if (!batch->existing.contains(folderKey(path)))
            children.append(makeFolderItem(path));
    }
    item->addChildren(children);
    if (batch->next >= batch->directories.size()) {
        // Only now is it certain whether there are sub-folders, so an empty folder loses its arrow
        // here.
        item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
        // Sorts by row text once at the end, which also places the rows that were there before the
        // listing.
        item->sortChildren(0, Qt::AscendingOrder);
        return;
    }
    // The tree is the timer's context object, so a pending batch is dropped when the tree is
    // destroyed.
    QTimer::singleShot(0, this, [this, batch] { insertBatch(batch); });
}

void PreviewDirectoryTree::showDirectory(const QString& path, const QStringList& directories)
{
    // Finds or makes the row without opening or selecting anything, so the listing is stored even
    // if the branch turns out to be collapsed.
    QTreeWidgetItem* item = ensurePathItem(path, false);
    applyListing(item, directories);
    // A branch the user collapsed stays collapsed and unselected.
    for (QTreeWidgetItem* up = item; up; up = up->parent()) {
        // The row itself is tested as well as its ancestors.
        if (up->data(0, CollapsedRole).toBool())
            return;
    }
    ensurePathItem(path, true);
    const QSignalBlocker blocker(this);
    item->setExpanded(true);
}

void PreviewDirectoryTree::activateItem(QTreeWidgetItem* item)
{
    if (item->data(0, ComputerRole).toBool()) {
        item->setExpanded(true);
        emit computerRequested();
        return;
    }
    // Activating an open folder only closes it and emits no request; the next activation opens it
    // and emits again.
    if (item->isExpanded()) {
        item->setExpanded(false);
        return;
    }
    const QString path = itemPath(item);
    if (path.isEmpty())
        return;
    item->setExpanded(true);
    // Returns at once if the expansion signal has already started the listing.
    load(item);
    // Emitted last, with the item no longer used afterwards, since a connected slot may change the
    // tree.
    if (item->data(0, LocationRole).toBool())
        emit locationRequested(path);
    else
        emit directoryRequested(path);
}

void PreviewDirectoryTree::mousePressEvent(QMouseEvent* event)
{
    // A press on the branch arrow lies outside the item's rectangle: it expands or collapses, nothing more.
    const QPoint point = event->position().toPoint();
    const QModelIndex index = indexAt(point);
    // Stored before the base class handles the press, for the itemClicked handler that runs on
    // release.
    pressedOnItem = event->button() == Qt::LeftButton && index.isValid() && visualRect(index).contains(point);
    QTreeWidget::mousePressEvent(event);
}

void PreviewDirectoryTree::keyPressEvent(QKeyEvent* event)
{
    QTreeWidgetItem* item = currentItem();
    // These keys act like a click, whatever pressedOnItem holds from the last mouse press.
    if (item && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        activateItem(item);
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

}  // namespace zoravi

#include "moc_preview_directory_tree.cpp"
