// The canvas's two paint overrides: the repeat layouts tiled from one pixmap, true detail over the magnified
// preview for the exposed area only, and the guide lines on the repeat seams.
#include "imaging/canvas.h"

#include "imaging/raster_tile_cache.h"
#include "ui_theme/theme.h"

#include <QColor>
#include <QGraphicsPixmapItem>
#include <QLineF>
#include <QPainter>
#include <QPen>

#include <cmath>
#include <vector>

namespace zoravi {

namespace {

// Compared with last - first, so indexes 0 to 256 are still drawn and 0 to 257 give no guides in
// that direction.
constexpr int maxGuideIndexSpan = 256;

// The unbounded layout has no outer edge, so only the exposed area limits it.
QRectF clipRect(const CanvasPaintState& state, const QRectF& exposed)
{
    return state.mode == Unbounded ? exposed : exposed.intersected(state.extent);
}

bool isEmptyRect(const QRectF& rect)
{
    return rect.width() <= 0 || rect.height() <= 0;
}

// Cells (first and last index, inclusive) of one direction that a pass covers.
void cellRange(const CanvasPaintState& state, double exposedStart, double exposedLength, double cell, int* first,
               int* last)
{
    // The grids report all their cells whatever is exposed, and the caller skips those that miss
    // the exposed area. Only the unbounded layout divides by the cell size, which the caller has
    // checked to be above zero.
    switch (state.mode) {
    case Grid3:
        *first = 0;
        *last = 2;
        break;
    case Grid6:
        *first = 0;
        *last = 5;
        break;
    // Floor, not truncation, keeps the partly visible cell before the origin: a start of -50, a
    // length of 400 and cells of 100 give -1 to 3, where truncation would begin at 0.
    case Unbounded:
        *first = int(std::floor(exposedStart / cell));
        *last = int(std::floor((exposedStart + exposedLength) / cell));
        break;
    default:
        *first = *last = 0;
        break;
    }
}

// Seam indexes k (lines at k * cell) that the clip meets; the inner seams only in the bounded grids. Empty when
// there are more than 257.
std::vector<int> seams(const CanvasPaintState& state, double clipStart, double clipLength, double cell)
{
    // Rounding inwards keeps the lines within the clip: a start of 50, a length of 300 and cells
    // of 100 give 1 to 3, seams at 100, 200 and 300. In Grid3 the last is then cut to 2, as 300 is
    // the outer edge.
    int first = int(std::ceil(clipStart / cell));
    int last = int(std::floor((clipStart + clipLength) / cell));
    if (state.mode == Grid3 || state.mode == Grid6) {
        const int cells = state.mode == Grid6 ? 6 : 3;
        first = std::max(first, 1);
        last = std::min(last, cells - 1);
    }
    std::vector<int> indexes;
    if (last < first || last - first > maxGuideIndexSpan)
        return indexes;
    for (int k = first; k <= last; ++k)
        indexes.push_back(k);
    return indexes;
}

}  // namespace

void Canvas::drawBackground(QPainter* painter, const QRectF& rect)
{
    // The base class fills the background first; the tiling goes over that and below the scene's
    // items.
    QGraphicsView::drawBackground(painter, rect);
    paintRepeatTiling(painter, paintState(), rect);
}

void Canvas::drawForeground(QPainter* painter, const QRectF& rect)
{
    QGraphicsView::drawForeground(painter, rect);
    // Runs before the snapshot is taken, so that paintState already reflects whatever this check
    // changes about the full image.
    checkFullImage();
    const CanvasPaintState state = paintState();
    // Detail is painted before the guides, which it would otherwise cover.
    paintDetail(painter, state, rect);
    paintGuides(painter, state, rect);
    // Shortened while this pass read it: the next pass paints without it.
    if (!state.fullImage.isNull() && m_fullImageOwner && m_fullImageOwner->damaged()) {
        checkFullImage();
        viewport()->update();
    }
}

void Canvas::paintRepeatTiling(QPainter* painter, const CanvasPaintState& state, const QRectF& exposed)
{
    if (state.mode == NoRepeat || !state.hasContent)
        return;
    // Whole scene units, so the tiling offsets are exact and the pattern keeps its scene position at any zoom.
    const QRectF clip = QRectF(clipRect(state, exposed).toAlignedRect());
    if (isEmptyRect(clip))
        return;
    const double w = state.imageSize.width();
    const double h = state.imageSize.height();
    if (state.progressive) {
        if (w <= 0 || h <= 0)
            return;
        // The bands are hidden in repeat layouts; each is tiled across every row of cells it belongs to.
        for (const QGraphicsPixmapItem* band : state.bandItems) {
            const QPixmap pixmap = band->pixmap();
            const double bandY = band->pos().y();
            int firstRow = 0;
            int lastRow = 0;
            if (state.mode == Unbounded) {
                // The band's own offset is taken off first. With h 100, a band at 40 and a clip
                // from -30 to 250, the rows are floor(-0.7) = -1 to floor(2.1) = 2.
                firstRow = int(std::floor((clip.y() - bandY) / h));
                lastRow = int(std::floor((clip.y() + clip.height() - bandY) / h));
            } else {
                // All rows of the grid are tried; those outside the clip have an empty target and
                // are skipped.
                lastRow = state.mode == Grid6 ? 5 : 2;
            }
            for (int row = firstRow; row <= lastRow; ++row) {
                const double rowTop = row * h + bandY;
                const QRectF target = clip.intersected(QRectF(clip.x(), rowTop, clip.width(), pixmap.height()));
                if (isEmptyRect(target))
                    continue;
                // The offset names the band pixel that belongs at the target's corner. With w 100,
                // a target at x 250 starts at column 50, and one cut 10 units below rowTop starts
                // at row 10.
                painter->drawTiledPixmap(target, pixmap, QPointF(std::fmod(target.x(), w), target.y() - rowTop));
            }
        }
        return;
    }
    // The first layer's pixmap alone is tiled. first() needs a non-empty list, so hasContent must
    // imply a layer item whenever no progressive display is running.
    const QPixmap pixmap = state.layerItems.first()->pixmap();
    if (pixmap.isNull())
        return;
    painter->drawTiledPixmap(clip, pixmap,
                             QPointF(std::fmod(clip.x(), pixmap.width()), std::fmod(clip.y(), pixmap.height())));
}

void Canvas::paintDetail(QPainter* painter, const CanvasPaintState& state, const QRectF& exposed)
{
    RasterTileCache* cache = state.tileCache;
    // This call and scheduleReads at the end stand outside the condition below, so they also run
    // in a pass that draws no detail. Calls to cache->paint belong between the two.
    cache->clearRequests();
    // A full image takes precedence; the tile cache is used only when there is none.
    const QSize source = state.fullImage.isNull() ? cache->sourceSize() : state.fullImage.size();
    const double w = state.imageSize.width();
    const double h = state.imageSize.height();
    // At a view scale of 1 or less the preview already has a pixel for each screen pixel, so no
    // detail is drawn. The size checks also guard the divisions below.
    if (source.width() > 0 && source.height() > 0 && state.viewScale > 1.0 && state.hasContent && w > 0 && h > 0) {
        const double ratioX = source.width() / w;
        const double ratioY = source.height() / h;
        int firstColumn = 0;
        int lastColumn = 0;
        int firstRow = 0;
        int lastRow = 0;
        cellRange(state, exposed.x(), exposed.width(), w, &firstColumn, &lastColumn);
        cellRange(state, exposed.y(), exposed.height(), h, &firstRow, &lastRow);
        painter->save();
        // Smooths only when source pixels are being shrunk. At 4 source pixels per preview pixel,
        // a view scale of 2 is smoothed, while at 8 each source pixel covers 2 screen pixels and
        // keeps hard edges.
        painter->setRenderHint(QPainter::SmoothPixmapTransform, state.sourceScale > state.viewScale);
        for (int row = firstRow; row <= lastRow; ++row) {
            for (int column = firstColumn; column <= lastColumn; ++column) {
                const QRectF cell(column * w, row * h, w, h);
                const QRectF target = exposed.intersected(cell);
                if (isEmptyRect(target))
                    continue;
                // Maps the visible part of the cell to source pixels. With an 8000-pixel source
                // over a 2000-pixel preview the ratio is 4, so a target 100 units into the cell
                // and 50 wide reads source columns 400 to 600.
                const QRectF sourceRect((target.x() - cell.x()) * ratioX, (target.y() - cell.y()) * ratioY,
                                        target.width() * ratioX, target.height() * ratioY);
                // The scale passed to the cache is screen pixels per source pixel: a view scale of
                // 2 with a source scale of 4 gives 0.5.
                if (!state.fullImage.isNull())
                    painter->drawImage(target, state.fullImage, sourceRect);
                else
                    cache->paint(painter, target, sourceRect, state.viewScale / state.sourceScale);
            }
        }
        painter->restore();
    }
    cache->scheduleReads();
}

void Canvas::paintGuides(QPainter* painter, const CanvasPaintState& state, const QRectF& exposed)
{
    const double w = state.imageSize.width();
    const double h = state.imageSize.height();
    if (!(state.guidesVisible || state.guidePeek) || state.mode == NoRepeat || !state.hasContent || w <= 0 || h <= 0)
        return;
    const QRectF clip = clipRect(state, exposed);
    if (isEmptyRect(clip))
        return;
    QList<QLineF> lines;
    for (int k : seams(state, clip.x(), clip.width(), w))
        lines.append(QLineF(k * w, clip.y(), k * w, clip.y() + clip.height()));
    for (int k : seams(state, clip.y(), clip.height(), h))
        lines.append(QLineF(clip.x(), k * h, clip.x() + clip.width(), k * h));
    painter->save();
    // Intersecting keeps the clip the painter already has instead of replacing it.
    painter->setClipRect(clip, Qt::IntersectClip);
    painter->setRenderHint(QPainter::Antialiasing, false);
    // The colour is looked up in each pass, so a changed theme shows at the next repaint. The
    // cosmetic pen stays one pixel wide at any zoom.
    QPen pen(QColor::fromString(ui_theme::colors(ui_theme::currentThemeId).guide), 1);
    pen.setCosmetic(true);
    painter->setPen(pen);
    painter->drawLines(lines);
    painter->restore();
}

}  // namespace zoravi
