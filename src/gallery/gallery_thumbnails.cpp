#include "gallery/gallery_thumbnails.h"

#include "diagnostics/diagnostics.h"
#include "folders/entry_icon.h"
#include "folders/file_items.h"
#include "gallery/thumbnail_cache.h"
#include "gallery/thumbnail_worker.h"
#include "platform/bounded_wait.h"

#include <QJsonObject>
#include <QListWidget>
#include <QPainter>
#include <QScrollBar>

namespace zoravi {

namespace {

const QString startLocation = QStringLiteral("FolderBrowser::startThumbnails");
// A stopped worker ends within a decode step; one that has not after this long is stuck in a read.
constexpr int stopWaitMs = 2000;

bool needsPicture(const QListWidgetItem* item)
{
    if (item->data(IsDirectoryRole).toBool())
        return !item->data(FolderThumbnailDoneRole).toBool();
    if (item->data(NonImageRole).toBool())
        return !item->data(FileThumbnailDoneRole).toBool();
    return item->icon().isNull() || item->data(PictureOutdatedRole).toBool();
}

// The picture standing on the bottom edge of a transparent 112 x 110 tile, centred horizontally, so that tiles of
// different shapes line up their bottoms.
QIcon bottomAligned(const QImage& picture)
{
    const QImage fitted = picture.scaled(thumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap tile(thumbnailSize);
    tile.fill(Qt::transparent);
    QPainter painter(&tile);
    painter.drawImage(QPoint((thumbnailSize.width() - fitted.width()) / 2, thumbnailSize.height() - fitted.height()),
                      fitted);
    painter.end();
    QIcon icon;
    icon.addPixmap(tile, QIcon::Normal, QIcon::Off);
    icon.addPixmap(tile, QIcon::Selected, QIcon::Off);
    return icon;
}

// A picture frame torn across, on the same tile as the pictures: a file whose data is cut short or damaged, told
// apart from one that is still loading or has no picture.
QIcon brokenPictureMark()
{
    static const QIcon mark = [] {
        QPixmap tile(thumbnailSize);
        tile.fill(Qt::transparent);
        QPainter painter(&tile);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF frame(20.5, 26.5, 72, 60);
        painter.setPen(QPen(QColor(0x9a, 0xa0, 0xa6), 3));
        painter.setBrush(QColor(0xf1, 0xf3, 0xf4));
        painter.drawRoundedRect(frame, 5, 5);
        painter.setBrush(QColor(0xbd, 0xc1, 0xc6));
        painter.setPen(Qt::NoPen);
        painter.drawPolygon(QPolygonF({ QPointF(26, 80), QPointF(44, 56), QPointF(56, 70), QPointF(64, 62),
                                        QPointF(86, 80) }));
        // The tear: a jagged line through the frame.
        painter.setPen(QPen(QColor(0xd9, 0x30, 0x25), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPolyline(QPolygonF({ QPointF(60, 20), QPointF(52, 42), QPointF(64, 52), QPointF(50, 70),
                                         QPointF(60, 92) }));
        painter.end();
        QIcon icon;
        icon.addPixmap(tile, QIcon::Normal, QIcon::Off);
        icon.addPixmap(tile, QIcon::Selected, QIcon::Off);
        return icon;
    }();
    return mark;
}

}  // namespace

// Views lay rows out in order, so the visible ones are one run of rows: find one of them by sampling the viewport
// (each lookup is logarithmic), then walk outwards. Hidden rows have empty rectangles and are stepped over. A full
// pass over every row is left for a viewport in which the sampling finds nothing.
void visibleRowRange(QListView* view, int* first, int* end, int* visible)
{
    const QRect viewport(QPoint(0, 0), view->viewport()->size());
    QAbstractItemModel* model = view->model();
    const int count = model->rowCount();
    auto meets = [&](int row, bool* empty) {
        const QRect rect = view->visualRect(model->index(row, 0));
        *empty = rect.isEmpty();
        return !*empty && rect.intersects(viewport);
    };
    int seed = -1;
    for (int y = 0; y < viewport.height() && seed < 0; y += 24) {
        for (int x = 0; x < viewport.width(); x += 24) {
            const QModelIndex index = view->indexAt(QPoint(x, y));
            bool empty = false;
            if (index.isValid() && meets(index.row(), &empty)) {
                seed = index.row();
                break;
            }
        }
    }
    *first = -1;
    *end = -1;
    *visible = 0;
    if (seed < 0) {
        for (int row = 0; row < count; ++row) {
            bool empty = false;
            if (meets(row, &empty)) {
                if (*first < 0)
                    *first = row;
                *end = row + 1;
                ++*visible;
            }
        }
        return;
    }
    *first = seed;
    *end = seed + 1;
    *visible = 1;
    for (int row = seed - 1; row >= 0; --row) {
        bool empty = false;
        if (meets(row, &empty)) {
            *first = row;
            ++*visible;
        } else if (!empty) {
            break;
        }
    }
    for (int row = seed + 1; row < count; ++row) {
        bool empty = false;
        if (meets(row, &empty)) {
            *end = row + 1;
            ++*visible;
        } else if (!empty) {
            break;
        }
    }
}

GalleryThumbnails::GalleryThumbnails(QListWidget* list, QObject* parent) : QObject(parent), list(list) {}

GalleryThumbnails::~GalleryThumbnails()
{
    if (!worker)
        return;
    worker->stop();
    // Nothing the worker still sends may reach this object; a decode stuck in a read is left behind after a bounded
    // wait instead of holding up the window (and the program's end) for good.
    worker->disconnect(this);
    platform::waitOrLeaveBehind(worker, stopWaitMs);
}

bool GalleryThumbnails::isRunning() const
{
    return worker && worker->isRunning();
}

void GalleryThumbnails::reset()
{
    ++revision;
    lastVisibleRangeKey.clear();
    if (worker)
        worker->stop();  // it stays in `worker` until its thread has finished
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        if (item->data(IsDirectoryRole).toBool())
            item->setData(FolderThumbnailDoneRole, false);
        else if (item->data(NonImageRole).toBool())
            item->setData(FileThumbnailDoneRole, false);
    }
}

void GalleryThumbnails::setFiles(const QStringList& newFiles)
{
    files = newFiles;
    startThumbnails();
}

void GalleryThumbnails::startThumbnails()
{
    debugProbe(QStringLiteral("B"), startLocation, QStringLiteral("thumbnail worker start checked"),
               { { QStringLiteral("fileCount"), int(files.size()) },
                 { QStringLiteral("workerExists"), !worker.isNull() } });
    // An old worker still finishing starts the next one from its finished handler.
    if (worker || files.isEmpty())
        return;
    const int rev = revision;
    auto* created = new ThumbnailWorker(files, this);
    worker = created;
    workerRevision = rev;
    connect(created, &ThumbnailWorker::thumbnailReady, this,
            [this, rev](int index, const QImage& picture, const QString& refusal) {
                thumbnailReady(rev, index, picture, refusal);
            });
    connect(created, &QThread::finished, this, [this, created, rev] {
        if (worker != created)
            return;
        worker = nullptr;
        workerRevision = -1;
        created->deleteLater();
        if (rev != revision)
            startThumbnails();
    });
    for (int row = 0; row < list->count(); ++row) {
        const QListWidgetItem* item = list->item(row);
        if (item->icon().isNull() || item->data(PictureOutdatedRole).toBool())
            created->enqueue(row);
    }
    debugProbe(QStringLiteral("B"), startLocation, QStringLiteral("background thumbnail queue seeded"),
               { { QStringLiteral("itemCount"), list->count() },
                 { QStringLiteral("fileCount"), int(files.size()) },
                 { QStringLiteral("revision"), rev } });
    // The rows on screen are queued before the worker runs: started first, a busy machine let it decode
    // background rows before it heard of them.
    if (priorityView)
        queueVisibleThumbnails(priorityView);
    created->start();
}

void GalleryThumbnails::enqueueRange(int from, int to)
{
    if (!worker || revision != workerRevision)
        return;
    for (int index = from; index < to; ++index) {
        const QListWidgetItem* item = list->item(index);
        if (item && !item->data(IsDirectoryRole).toBool() && !item->data(NonImageRole).toBool())
            worker->enqueue(index);
    }
}

void GalleryThumbnails::queueVisibleThumbnails(QListView* view)
{
    priorityView = view;
    if (!worker || revision != workerRevision || !view || !view->isVisible() || list->count() == 0)
        return;

    const int count = list->count();
    const QRect viewportRect(QPoint(0, 0), view->viewport()->size());
    // The estimate only goes into the diagnostics event; the visual rectangles decide.
    const int spacing = view->spacing();
    const int columns = std::max(1, (viewportRect.width() + spacing) / (spacing + 120));
    const int rows = (viewportRect.height() - 1 + 144) / 144 + 2;
    const int firstRow = std::max(0, view->verticalScrollBar()->value() / 144 - 1);
    const int first = firstRow * columns;
    const int end = std::min(first + rows * columns, count);

    int actualFirst = -1;
    int actualEnd = -1;
    int actualVisible = 0;
    visibleRowRange(view, &actualFirst, &actualEnd, &actualVisible);
    const QString key = QStringLiteral("%1:%2:%3:%4:%5").arg(first).arg(end).arg(actualFirst).arg(actualEnd).arg(
        actualVisible);
    if (key != lastVisibleRangeKey) {
        lastVisibleRangeKey = key;
        debugProbe(QStringLiteral("B"), QStringLiteral("FolderBrowser::queueVisibleThumbnails"),
                   QStringLiteral("visible thumbnail range"),
                   { { QStringLiteral("first"), first },
                     { QStringLiteral("end"), end },
                     { QStringLiteral("actualFirst"), actualFirst },
                     { QStringLiteral("actualEnd"), actualEnd },
                     { QStringLiteral("actualVisibleCount"), actualVisible },
                     { QStringLiteral("itemCount"), count },
                     { QStringLiteral("columns"), columns },
                     { QStringLiteral("rows"), rows },
                     { QStringLiteral("scrollValue"), view->verticalScrollBar()->value() },
                     { QStringLiteral("viewportWidth"), viewportRect.width() },
                     { QStringLiteral("viewportHeight"), viewportRect.height() } });
    }

    QList<int> wanted;
    for (int i = actualFirst; i >= 0 && i < actualEnd; ++i) {
        if (!view->isRowHidden(i) && needsPicture(list->item(i)))
            wanted.append(i);
    }
    if (worker)
        worker->setVisibleIndexes(wanted);
}

void GalleryThumbnails::thumbnailReady(int resultRevision, int index, const QImage& picture, const QString& refusal)
{
    const bool accepted = resultRevision == revision && index >= 0 && index < list->count();
    debugProbe(QStringLiteral("E"), QStringLiteral("FolderBrowser::thumbnailReady"),
               accepted ? QStringLiteral("thumbnail result accepted") : QStringLiteral("thumbnail result discarded"),
               { { QStringLiteral("index"), index },
                 { QStringLiteral("resultRevision"), resultRevision },
                 { QStringLiteral("currentRevision"), revision },
                 { QStringLiteral("itemCount"), list->count() },
                 { QStringLiteral("width"), picture.width() },
                 { QStringLiteral("height"), picture.height() } });
    if (!accepted)
        return;
    QListWidgetItem* item = list->item(index);
    QStyle* style = list->style();
    if (item->data(IsDirectoryRole).toBool()) {
        item->setData(FolderThumbnailDoneRole, true);
        item->setIcon(picture.isNull() ? entryIcon(style, QStyle::SP_DirIcon) : QIcon(QPixmap::fromImage(picture)));
    } else if (!item->data(NonImageRole).toBool()) {
        item->setData(PictureOutdatedRole, QVariant());
        const QString name = item->data(Qt::DisplayRole).toString();
        if (picture.isNull() && !refusal.isEmpty()) {
            item->setIcon(brokenPictureMark());
            item->setData(Qt::ToolTipRole, name + QLatin1Char('\n') + refusal);
            return;
        }
        item->setData(Qt::ToolTipRole, name);
        item->setIcon(picture.isNull() ? entryIcon(style, QStyle::SP_FileIcon) : bottomAligned(picture));
    } else {
        item->setData(FileThumbnailDoneRole, true);
        item->setIcon(picture.isNull() ? entryIcon(style, QStyle::SP_FileIcon) : QIcon(QPixmap::fromImage(picture)));
    }
}

}  // namespace zoravi
