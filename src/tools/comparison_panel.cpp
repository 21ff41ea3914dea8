/*
 * Keeps a list of tiles in which the path stored on an item decides what it is: a path makes a
 * file tile, an empty path a placeholder. Changes to the list end in refresh(), which restores a
 * placeholder while there is room, sets the start button and status text, and lays the grid out
 * again. Accepted paths also enter a thumbnail queue, from which one job at a time runs on the
 * thread pool; its finish handler fills in the tile and starts the next. A single remove button is
 * moved over the hovered tile, and hoverRow remembers which row it stands for.
 */
#include "tools/comparison_panel.h"

#include "gallery/folder_image_list.h"
#include "imaging/load_preview.h"
#include "imaging/preview.h"
#include "ui_theme/file_dialog.h"

#include <QCursor>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrentRun>

#include <algorithm>

namespace zoravi {

namespace {

// The status texts spell out the 8 themselves, so a new limit has to be written there too.
constexpr int maxFiles = 8;
constexpr int thumbnailSide = 384;
// The style sheet's border radius of 11 is half of this side, which makes the button a circle;
// change both together.
constexpr int overlaySide = 22;

const QString failedThumbnailLine = QStringLiteral("\n缩略图读取失败；仍可尝试开始对比");

// The stored path is the tile's identity. An empty result means a placeholder, and the rest of the
// class relies on that test.
QString pathOf(const QListWidgetItem* item)
{
    return item->data(Qt::UserRole).toString();
}

// A dashed rounded frame with a plus sign.
QIcon placeholderIcon()
{
    QPixmap pixmap(thumbnailSide, thumbnailSide);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor grey(140, 140, 140);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(grey, 4, Qt::DashLine, Qt::SquareCap, Qt::BevelJoin));
    // The coordinates are fixed for a 384-pixel canvas: 8 of margin on each side leaves 368, and
    // the plus sign is centred on 192. They do not follow thumbnailSide.
    painter.drawRoundedRect(QRectF(8, 8, 368, 368), 18, 18);
    painter.setPen(QPen(grey, 8, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    painter.drawLine(QPointF(140, 192), QPointF(244, 192));
    painter.drawLine(QPointF(192, 140), QPointF(192, 244));
    painter.end();
    return QIcon(pixmap);
}

// Runs on a pool thread, so it stays with QImage; the conversion to QPixmap waits for
// onThumbnailFinished() on the GUI thread. A null image reports failure.
QImage compareThumbnail(const QString& path)
{
    const Preview preview = loadPreview(path, {});
    if (preview.image.isNull() || !preview.error.isEmpty())
        return {};
    // Fits the longer side to 384 and keeps the proportions: 3000 × 1500 becomes 384 × 192.
    // Smaller pictures are enlarged the same way.
    return preview.image.scaled(thumbnailSide, thumbnailSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

ComparisonPanel::ComparisonPanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("imageCompareOptions"));

    auto* title = new QLabel(QStringLiteral("多图对比（最多 8 张）"), this);
    title->setObjectName(QStringLiteral("imageCompareTitle"));
    statusLabel = new QLabel(QStringLiteral("已添加 0/8 张图片"), this);
    statusLabel->setObjectName(QStringLiteral("imageCompareStatus"));
    statusLabel->setWordWrap(true);

    auto* dropArea = new QFrame(this);
    dropArea->setObjectName(QStringLiteral("imageCompareDropArea"));
    dropArea->setMinimumHeight(260);
    auto* dropLayout = new QVBoxLayout(dropArea);
    dropLayout->setContentsMargins(6, 6, 6, 6);
    dropLayout->setSpacing(2);
    fileList = new FolderImageList(dropArea);
    fileList->setObjectName(QStringLiteral("imageCompareFileList"));
    fileList->setFrameShape(QFrame::NoFrame);
    fileList->setWrapping(true);
    fileList->setSpacing(0);
    fileList->setWordWrap(false);
    fileList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With both scroll bars off, updateThumbnailGrid() has to make every row fit the viewport.
    fileList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fileList->setTextElideMode(Qt::ElideMiddle);
    fileList->setSelectionMode(QAbstractItemView::SingleSelection);
    // Without tracking, move events arrive only while a mouse button is held, and hovering would
    // not bring up the remove button.
    fileList->setMouseTracking(true);
    fileList->viewport()->setMouseTracking(true);
    // The viewport, not the list widget, receives the mouse and resize events that eventFilter()
    // handles.
    fileList->viewport()->installEventFilter(this);
    fileList->hide();
    dropLayout->addWidget(fileList, 1);

    // A child of the viewport, so the item rectangles in viewport coordinates can be used directly
    // to place it.
    removeOverlay = new QPushButton(QStringLiteral("×"), fileList->viewport());
    removeOverlay->setObjectName(QStringLiteral("imageCompareRemoveOverlay"));
    removeOverlay->setAccessibleName(QStringLiteral("移除此图片"));
    removeOverlay->setToolTip(QStringLiteral("移除此图片"));
    removeOverlay->setFixedSize(overlaySide, overlaySide);
    removeOverlay->setCursor(Qt::PointingHandCursor);
    // The button's own Leave event is needed as well: the pointer can go from the button straight
    // out of the list.
    removeOverlay->installEventFilter(this);
    removeOverlay->setStyleSheet(QStringLiteral(
        "QPushButton#imageCompareRemoveOverlay { background:rgba(20,20,20,210); color:white; "
        "border:1px solid rgba(255,255,255,180); border-radius:11px; padding:0; font-size:18px; }"
        "QPushButton#imageCompareRemoveOverlay:hover { background:#e5484d; }"));
    removeOverlay->hide();

    auto* addButton = new QPushButton(QStringLiteral("添加图片"), this);
    addButton->setObjectName(QStringLiteral("imageCompareAddButton"));
    addButton->setFixedHeight(34);
    auto* clearButton = new QPushButton(QStringLiteral("清空"), this);
    clearButton->setObjectName(QStringLiteral("imageCompareClearButton"));
    clearButton->setFixedHeight(34);
    startButton = new QPushButton(QStringLiteral("开始对比"), this);
    startButton->setObjectName(QStringLiteral("imageCompareStartButton"));
    startButton->setFixedHeight(42);
    startButton->setEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(title);
    // The tiles share the height the panel leaves; a fixed drop area would hide the rows below its edge, since
    // the list never scrolls.
    layout->addWidget(dropArea, 1);
    layout->addWidget(statusLabel);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(addButton);
    buttons->addWidget(clearButton);
    layout->addLayout(buttons);
    layout->addWidget(startButton);

    thumbnailWatcher = new QFutureWatcher<QImage>(this);
    // hoverRow is read at the moment of the click, so the one button serves whichever tile it was
    // last placed on.
    connect(removeOverlay, &QPushButton::clicked, this, [this] { removeRow(hoverRow); });
    connect(fileList->verticalScrollBar(), &QScrollBar::valueChanged, removeOverlay, &QWidget::hide);
    connect(fileList, &QListWidget::itemClicked, this, &ComparisonPanel::onItemClicked);
    // -1 names no tile; the files then go to the first placeholder or to the end.
    connect(addButton, &QPushButton::clicked, this, [this] { openFileDialog(-1); });
    connect(clearButton, &QPushButton::clicked, this, &ComparisonPanel::clear);
    connect(thumbnailWatcher, &QFutureWatcher<QImage>::finished, this, &ComparisonPanel::onThumbnailFinished);
    connect(startButton, &QPushButton::clicked, this, [this] { emit compareRequested(files()); });

    // The viewport has no final size yet; its later Resize event brings the grid up to date.
    updateThumbnailGrid();
    refresh(0);
}

// Placeholders are skipped, so an index in this list can differ from the tile's row.
QStringList ComparisonPanel::files() const
{
    QStringList paths;
    for (int row = 0; row < fileList->count(); ++row) {
        const QString path = pathOf(fileList->item(row));
        if (!path.isEmpty())
            paths.append(path);
    }
    return paths;
}

// Each path is checked in turn against the list as it stands by then, so duplicates within one
// call are caught too. The order of the checks decides what the status text counts: a listed file
// is skipped before the limit is tested, and dropping it again on a full list is not reported as
// refused.
void ComparisonPanel::addFiles(const QStringList& paths)
{
    // A cancelled dialog ends here; the refresh also drops an earlier "not added" remark from the
    // status text.
    if (paths.isEmpty()) {
        refresh(0);
        return;
    }
    const QStringList filters = supportedImageFilters();
    int notAdded = 0;
    bool anyAdded = false;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        // Folders and missing paths are refused here.
        if (!info.isFile()) {
            ++notAdded;
            continue;
        }
        // The suffix is lowered and put in the form of the filter list: "photo.PNG" is looked up
        // as "*.png".
        if (!filters.contains(QStringLiteral("*.") + info.suffix().toLower())) {
            ++notAdded;
            continue;
        }
        // Identity is exact on this system: "A.png" and "a.png" are two files.
        const QString absolute = info.absoluteFilePath();
        const QStringList listed = files();
        if (listed.contains(absolute))
            continue;
        if (listed.size() >= maxFiles) {
            ++notAdded;
            continue;
        }
        // The clicked placeholder wins while it is still empty. When three files are chosen for
        // row 2, the first fills row 2 and the next ones find it taken, so they go to the first
        // remaining placeholder, or to a new item when there is none.
        int row = placeholderRow();
        if (targetRow >= 0 && targetRow < fileList->count() && pathOf(fileList->item(targetRow)).isEmpty())
            row = targetRow;
        QListWidgetItem* item = nullptr;
        if (row < 0) {
            item = new QListWidgetItem;
            fileList->addItem(item);
        } else {
            item = fileList->item(row);
        }
        item->setText(info.fileName());
        // Removes the dashed plus sign; the tile has no icon until its thumbnail arrives.
        item->setIcon(QIcon());
        // Unlike a placeholder, a file tile can be dragged.
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsEnabled);
        item->setData(Qt::UserRole, absolute);
        item->setToolTip(QDir::toNativeSeparators(absolute));
        thumbnailQueue.append(absolute);
        anyAdded = true;
    }
    // Runs after the whole batch, so a fresh placeholder ends up behind the new files and not
    // between them.
    refresh(notAdded);
    if (anyAdded)
        startNextCompareThumbnail();
}

// Brings everything that depends on the list into line with it. Call it after any change of tiles;
// notAdded affects only this one status text.
void ComparisonPanel::refresh(int notAdded)
{
    const int count = int(files().size());
    // Below eight files there is at least one placeholder. With seven files one is added as the
    // eighth tile; once it is filled, none follows.
    if (count <= maxFiles - 1 && placeholderRow() < 0) {
        auto* item = new QListWidgetItem;
        makePlaceholder(item);
        fileList->addItem(item);
    }
    removeOverlay->hide();
    startButton->setEnabled(count >= 2 && count <= maxFiles);
    fileList->show();
    // A new placeholder may have started another row, which changes the height left for each tile.
    updateThumbnailGrid();
    QString status = QStringLiteral("已添加 %1/8 张图片").arg(count);
    if (notAdded > 0)
        status += QStringLiteral("，%1 个文件未添加（格式不支持或已达上限）").arg(notAdded);
    statusLabel->setText(status);
}

int ComparisonPanel::placeholderRow() const
{
    for (int row = 0; row < fileList->count(); ++row) {
        if (pathOf(fileList->item(row)).isEmpty())
            return row;
    }
    return -1;
}

// Turns any item, new or used, into an empty tile. Clearing the stored path is what makes it one;
// text, tooltip, flags and icon only follow.
void ComparisonPanel::makePlaceholder(QListWidgetItem* item)
{
    item->setData(Qt::UserRole, QString());
    item->setText(QStringLiteral("点击添加图片"));
    item->setToolTip(QStringLiteral("点击选择图片，也可使用添加图片、拖入或粘贴"));
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    item->setIcon(placeholderIcon());
}

void ComparisonPanel::openFileDialog(int row)
{
    const QString filter = QStringLiteral("支持的图片 (%1)").arg(supportedImageFilters().join(QLatin1Char(' ')));
    const QStringList chosen =
        ui_theme::openFileNames(this, QStringLiteral("选择对比图片"), filter);
    // Set only around addFiles() and reset at once, so that files added in another way later are
    // not steered to this row.
    targetRow = row;
    addFiles(chosen);
    targetRow = -1;
}

// Only empty tiles react; a click on a file tile just selects it.
void ComparisonPanel::onItemClicked(QListWidgetItem* item)
{
    if (item && pathOf(item).isEmpty())
        openFileDialog(fileList->row(item));
}

// The tile is emptied in place and not taken out, so the other files keep their rows and the gap
// can be filled again by a click.
void ComparisonPanel::removeRow(int row)
{
    if (row < 0 || row >= fileList->count())
        return;
    QListWidgetItem* item = fileList->item(row);
    // Must come before makePlaceholder(), which wipes the path this line looks for.
    thumbnailQueue.removeAll(pathOf(item));
    makePlaceholder(item);
    hideRemoveOverlay();
    refresh(0);
}

// A thumbnail job already running is left to finish; its result is dropped when no tile carries
// its path any more.
void ComparisonPanel::clear()
{
    fileList->clear();
    thumbnailQueue.clear();
    refresh(0);
}

// Starts a job only when none is running: a non-empty thumbnailPath marks one in progress. It may
// therefore be called at any time, and the finish handler calls it again for whatever is still
// queued.
void ComparisonPanel::startNextCompareThumbnail()
{
    if (!thumbnailPath.isEmpty())
        return;
    QString next;
    const QStringList listed = files();
    // Discards queued paths whose tiles have gone, until one that is still listed turns up or the
    // queue is empty.
    while (!thumbnailQueue.isEmpty() && next.isEmpty()) {
        const QString path = thumbnailQueue.takeFirst();
        if (listed.contains(path))
            next = path;
    }
    if (next.isEmpty())
        return;
    thumbnailPath = next;
    thumbnailWatcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), compareThumbnail, next));
}

void ComparisonPanel::onThumbnailFinished()
{
    // The path is copied and the member cleared first; otherwise startNextCompareThumbnail() below
    // would take the job as still running and the queue would stop.
    const QString path = thumbnailPath;
    thumbnailPath.clear();
    const QImage image = thumbnailWatcher->result();
    // Searches by path, not by a remembered row, because tiles may have been removed or moved
    // while the job ran.
    for (int row = 0; row < fileList->count(); ++row) {
        QListWidgetItem* item = fileList->item(row);
        if (pathOf(item) != path)
            continue;
        if (image.isNull())
            item->setToolTip(QDir::toNativeSeparators(path) + failedThumbnailLine);
        else
            item->setIcon(QIcon(QPixmap::fromImage(image)));
        break;
    }
    startNextCompareThumbnail();
}

// Sizes two columns of tiles to the viewport. With a viewport of 301 × 401, three tiles and a line
// spacing of 16, the column is 150, the two rows are 200 high and the text takes 24; the icon is
// min(142, 176) = 142 and the cell 150 × 166.
void ComparisonPanel::updateThumbnailGrid()
{
    const int w = fileList->viewport()->width() - 1;
    const int column = std::max(1, w / 2);
    const int text = fileList->fontMetrics().lineSpacing() + 8;
    // Two columns, and every row of tiles within the viewport's height: the list has no scroll bar.
    const int rows = std::max(1, (fileList->count() + 1) / 2);
    const int rowHeight = (fileList->viewport()->height() - 1) / rows;
    // The lower bound of 1 keeps the size valid when the viewport is tiny or has not been laid
    // out.
    const int icon = std::max(1, std::min(column - 8, rowHeight - text));
    const QSize grid(column, icon + text);
    fileList->setIconSize(QSize(icon, icon));
    fileList->setGridSize(grid);
    // Every tile fills its cell whether its thumbnail has arrived or not, so a picture that comes later does not
    // push it out of its place.
    for (int row = 0; row < fileList->count(); ++row)
        fileList->item(row)->setData(Qt::SizeHintRole, grid);
    // The tiles may have moved under the button; the next mouse move places it again.
    removeOverlay->hide();
}

// Also forgets the row, unlike a plain hide(), so removeRow() ignores a late call with -1.
void ComparisonPanel::hideRemoveOverlay()
{
    removeOverlay->hide();
    hoverRow = -1;
}

void ComparisonPanel::updateRemoveOverlay(const QPoint& position)
{
    QListWidgetItem* item = fileList->itemAt(position);
    if (!item || pathOf(item).isEmpty()) {
        hideRemoveOverlay();
        return;
    }
    hoverRow = fileList->row(item);
    const QRect rect = fileList->visualItemRect(item);
    // The icon is drawn at its own proportions and may be narrower than the icon area. A tile
    // still waiting for its thumbnail gives an empty size, and the full icon width is used
    // instead.
    const QSize actual = item->icon().actualSize(fileList->iconSize());
    const int iconWidth = actual.width() > 0 && actual.height() > 0 ? actual.width() : fileList->iconSize().width();
    // Lines the button's right edge up with the picture's. For a tile centred on x = 74 with an
    // icon 142 wide, the left edge is 74 + 71 - 22 = 123.
    removeOverlay->move(rect.center().x() + iconWidth / 2 - overlaySide, rect.top() + 2);
    removeOverlay->show();
    removeOverlay->raise();
}

bool ComparisonPanel::eventFilter(QObject* watched, QEvent* event)
{
    const bool onViewport = watched == fileList->viewport();
    if (onViewport && event->type() == QEvent::Resize) {
        updateThumbnailGrid();
    } else if (onViewport && event->type() == QEvent::MouseMove) {
        updateRemoveOverlay(static_cast<QMouseEvent*>(event)->position().toPoint());
    } else if ((onViewport || watched == removeOverlay) && event->type() == QEvent::Leave) {
        // Moving from a tile onto its remove button keeps the button.
        if (!removeOverlay->rect().contains(removeOverlay->mapFromGlobal(QCursor::pos())))
            hideRemoveOverlay();
    }
    // The events are only observed; the list still handles them itself.
    return QWidget::eventFilter(watched, event);
}

}  // namespace zoravi

#include "moc_comparison_panel.cpp"
