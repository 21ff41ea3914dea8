/*
 * Shows one picture in a graphics view, either as stacked layers or as bands that arrive while it
 * loads. Scene units are preview pixels; m_viewScale holds the screen pixels per unit, and
 * sourceScale() turns that into the reported zoom, which counts source pixels. Sharper detail
 * comes from a full image or from the tile cache, and setLayers() drops both, so they are handed
 * over after it. Changes of zoom keep one order: set the scale and m_viewScale, call
 * applySceneRect(), then move the view.
 */
#include "imaging/canvas.h"

#include "imaging/raster_tile_cache.h"
#include "platform/large_allocations.h"
#include "ui_theme/controller.h"
#include "ui_theme/style_sheets.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPixmap>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace zoravi {

namespace {

constexpr double minViewScale = 0.02;
constexpr double maxViewScale = 32.0;
constexpr double unboundedHalfSpan = 10000000.0;

// Copies of the image along each side, for fitting and centring. Unbounded counts as 3 here; its
// panning range is set in applySceneRect().
int extentFactor(RepeatMode mode)
{
    switch (mode) {
    case Grid3:
    case Unbounded:
        return 3;
    case Grid6:
        return 6;
    default:
        return 1;
    }
}

// Rounds half away from zero.
int roundAway(double value)
{
    return int(std::lround(value));
}

}  // namespace

Canvas::Canvas(QWidget* parent)
    : QGraphicsView(parent)
    , m_scene(new QGraphicsScene(this))
    , m_tileCache(new RasterTileCache(this))
{
    qRegisterMetaType<RepeatMode>("RepeatMode");
    qRegisterMetaType<ResidentState>();
    setScene(m_scene);
    setFocusPolicy(Qt::StrongFocus);
    setDragMode(QGraphicsView::ScrollHandDrag);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
    // Hidden but still in use: zoomBy() and applySynchronizedView() move the view through the
    // values of the bars.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::OpenHandCursor);

    // The guide colour is read on every paint, so a theme switch shows at the repaint that follows.
    ui_theme::installThemeHook(this, [this] {
        setStyleSheet(canvasStyleSheet(ui_theme::currentThemeId));
        viewport()->update();
    });

    connect(m_tileCache, &RasterTileCache::updated, viewport(), qOverload<>(&QWidget::update));
    connect(m_tileCache, &RasterTileCache::readFailed, this, &Canvas::detailReadFailed);
    connect(m_tileCache, &RasterTileCache::residentStatusChanged, this, &Canvas::fullImageStatusChanged);
}

Canvas::~Canvas()
{
    // The scene and the tile cache, which hold the rest of the file's pixels, go right after: closing a file is
    // large work ending, so what it freed goes back once nothing else follows.
    const bool held = hasContent() || !m_fullImage.isNull() || m_tileCache->sourceSize().isValid();
    m_fullImage = QImage();
    m_fullImageOwner.reset();
    if (held)
        platform::releaseFreedMemory();
}

bool Canvas::hasContent() const
{
    return !m_layerItems.isEmpty() || m_progressive;
}

QRectF Canvas::repeatExtent() const
{
    if (!hasContent())
        return QRectF(0, 0, 0, 0);
    const int k = extentFactor(m_repeatMode);
    return QRectF(0, 0, qreal(k) * m_imageSize.width(), qreal(k) * m_imageSize.height());
}

// Source pixels per preview pixel, by width: a source 4000 wide with a preview 1000 wide gives 4.
// While bands load there is no layer to measure, so it is 1 and the zoom refers to the preview.
double Canvas::sourceScale() const
{
    const QSize source = m_fullImage.isNull() ? m_tileCache->sourceSize() : m_fullImage.size();
    if (source.width() <= 0 || source.height() <= 0 || m_layerItems.isEmpty())
        return 1.0;
    const int previewWidth = m_layerItems.first()->pixmap().width();
    return previewWidth <= 0 ? 1.0 : double(source.width()) / previewWidth;
}

// At a source scale of 4, a view scale of 2 is a zoom of 0.5: half a screen pixel for each source
// pixel.
double Canvas::relativeZoom() const
{
    return m_viewScale / sourceScale();
}

int Canvas::zoomPercent() const
{
    return roundAway(relativeZoom() * 100);
}

QPoint Canvas::viewportCentre() const
{
    return QPoint((viewport()->width() - 1) / 2, (viewport()->height() - 1) / 2);
}

// Depends on m_viewScale, so it has to run again after a change of scale: a viewport 800 wide
// needs a margin of 1600 scene units at scale 0.5, but only 400 at scale 2.
void Canvas::applySceneRect()
{
    if (!hasContent())
        return;
    if (m_repeatMode == Unbounded) {
        m_scene->setSceneRect(-unboundedHalfSpan, -unboundedHalfSpan, 2 * unboundedHalfSpan, 2 * unboundedHalfSpan);
        return;
    }
    // One viewport of margin, so that any point of the image can be panned to the viewport's edge.
    const double scale = std::max(minViewScale, m_viewScale);
    const double mx = viewport()->width() / scale;
    const double my = viewport()->height() / scale;
    m_scene->setSceneRect(repeatExtent().adjusted(-mx, -my, mx, my));
}

void Canvas::applyToolCursor()
{
    if (m_spaceHeld || m_tool == CanvasTool::Hand) {
        setDragMode(QGraphicsView::ScrollHandDrag);
        viewport()->setCursor(Qt::OpenHandCursor);
    } else {
        setDragMode(QGraphicsView::NoDrag);
        viewport()->setCursor(Qt::CrossCursor);
    }
}

void Canvas::setGuidesOff()
{
    if (!m_repeatGuidesVisible)
        return;
    m_repeatGuidesVisible = false;
    viewport()->update();
}

// Replaces the picture but reuses layer items by position. With fit, or when nothing was shown
// before, the view is fitted and the hand tool restored; otherwise zoom, centre and repeat mode
// stay. The three layer lists run in parallel, so they must grow and shrink together.
void Canvas::setLayers(const QList<CanvasLayer>& layers, bool fit)
{
    // Read before the reset below clears m_progressive: a running progressive load counts as
    // shown, which lets finishProgressive() keep the view.
    const bool wasEmpty = m_layerItems.isEmpty() && !m_progressive;
    const QPointF centre = mapToScene(viewportCentre());
    // Pixels of the file shown so far let go of here: their space goes back once no large work follows.
    bool dropped = !m_bandItems.isEmpty() || !m_fullImage.isNull() || m_tileCache->sourceSize().isValid()
                   || m_layerItems.size() > layers.size();

    for (QGraphicsPixmapItem* band : std::as_const(m_bandItems)) {
        m_scene->removeItem(band);
        delete band;
    }
    m_bandItems.clear();
    m_tileCache->setSource(nullptr, false);
    // With no valid size, the fitToWindow() inside setRepeatMode() below returns early; the fit to
    // the new image comes at the end.
    m_imageSize = m_progressiveSize = QSize(-1, -1);
    m_progressive = false;
    m_fullImage = QImage();
    m_fullImageOwner.reset();
    m_fullImageLost = false;

    if (fit) {
        setGuidesOff();
        setRepeatMode(NoRepeat);
    }
    while (m_layerItems.size() > layers.size()) {
        QGraphicsPixmapItem* item = m_layerItems.takeLast();
        m_layerCacheKeys.removeLast();
        m_layerVisible.removeLast();
        m_scene->removeItem(item);
        delete item;
    }
    for (qsizetype i = 0; i < layers.size(); ++i) {
        const CanvasLayer& layer = layers.at(i);
        if (i == m_layerItems.size()) {
            auto* item = new QGraphicsPixmapItem;
            m_scene->addItem(item);
            m_layerItems.append(item);
            m_layerCacheKeys.append(0);
            m_layerVisible.append(true);
        }
        QGraphicsPixmapItem* item = m_layerItems.at(i);
        // An unchanged image (an opacity or visibility edit) is not converted again.
        if (m_layerCacheKeys.at(i) != layer.image.cacheKey()) {
            dropped = dropped || !item->pixmap().isNull();
            item->setPixmap(QPixmap::fromImage(layer.image));
            m_layerCacheKeys[i] = layer.image.cacheKey();
        }
        item->setZValue(qreal(i));
        m_layerVisible[i] = layer.visible;
        // Repeat modes hide the items, though paintState() still hands them out; m_layerVisible
        // keeps the choice that setRepeatMode() restores.
        item->setVisible(m_repeatMode == NoRepeat && layer.visible);
        item->setOpacity(layer.opacity / 100.0);
    }
    if (dropped)
        platform::releaseFreedMemory();

    if (layers.isEmpty()) {
        m_scene->setSceneRect(0, 0, 0, 0);
        viewport()->update();
        return;
    }
    m_imageSize = layers.first().image.size();
    m_scene->setSceneRect(0, 0, m_imageSize.width(), m_imageSize.height());
    if (fit || wasEmpty) {
        // Both are cleared before setTool(), which leaves the cursor alone during a drag and shows
        // the hand while space is held.
        m_dragState = 0;
        m_spaceHeld = false;
        setTool(int(CanvasTool::Hand));
        fitToWindow();
        setFocus(Qt::OtherFocusReason);
    } else {
        // The scene rectangle comes first, because centerOn() can scroll no further than it
        // allows.
        applySceneRect();
        centerOn(centre);
    }
}

// Needs the preview layer in place, because the sizes are compared with it; a refused image leaves
// the current one. A new image can change sourceScale(), so the same view scale may mean another
// percentage and zoomChanged goes out again.
void Canvas::takeFullImage(const QImage& fullImage, std::shared_ptr<const FullImageMemory> fullImageOwner)
{
    if (fullImage.isNull() || m_layerItems.isEmpty())
        return;
    const QSize preview = m_layerItems.first()->pixmap().size();
    // A full image smaller than the preview is not worth painting from.
    if (fullImage.width() < preview.width() || fullImage.height() < preview.height())
        return;
    // The old image goes before the owner of its memory.
    m_fullImage = QImage();
    m_fullImageOwner = std::move(fullImageOwner);
    m_fullImage = fullImage;
    m_fullImageLost = false;
    emit zoomChanged(zoomPercent());
    viewport()->update();
}

// Detail from a mapping of the file is painted only while the file is whole. A file shortened under it is
// reported as a failed tile read is, the preview (or tiles) shows meanwhile, and the file is mapped again once it
// is whole: pages read while it was short stay zeros in the old mapping.
void Canvas::checkFullImage()
{
    if (!m_fullImageOwner)
        return;
    // While the mapping is good, only damage or a file that is no longer whole ends it. Once lost,
    // each call tries to map again until that succeeds.
    if (!m_fullImageLost) {
        if (m_fullImage.isNull() || (!m_fullImageOwner->damaged() && m_fullImageOwner->fileWhole()))
            return;
        m_fullImageLost = true;
        // Only the image goes; the owner stays, since remap() is asked of it later. With the image
        // null, sourceScale() falls back to the tile cache, and the flag keeps one loss from being
        // reported at each call.
        m_fullImage = QImage();
        emit detailReadFailed();
        return;
    }
    if (!m_fullImageOwner->fileWhole())
        return;
    FullImage again = m_fullImageOwner->remap();
    if (again.image.isNull())
        return;
    m_fullImageOwner = std::move(again.memory);
    m_fullImage = std::move(again.image);
    m_fullImageLost = false;
}

void Canvas::setImage(const QImage& preview, const QImage& fullImage, std::shared_ptr<const FullImageMemory> fullImageOwner)
{
    setGuidesOff();
    setRepeatMode(NoRepeat);
    setLayers({ CanvasLayer { QStringLiteral("预览"), preview, true, 100 } }, true);
    takeFullImage(fullImage, std::move(fullImageOwner));
}

void Canvas::beginProgressive(const QSize& previewSize, bool keepRepeatLayout)
{
    if (previewSize.width() < 0 || previewSize.height() < 0)
        return;
    // Resets m_progressive and the sizes, so they are set after it. Without fit the repeat mode
    // survives, which keepRepeatLayout relies on.
    setLayers({}, false);
    m_progressive = true;
    m_progressiveSize = m_imageSize = previewSize;
    if (!keepRepeatLayout) {
        setGuidesOff();
        setRepeatMode(NoRepeat);
    }
    m_dragState = 0;
    m_spaceHeld = false;
    setTool(int(CanvasTool::Hand));
    fitToWindow();
    viewport()->update();
}

// Bands must span the full width and lie within the announced height, or they are ignored: at a
// height of 800, a band 200 high is taken at y 600 and dropped at y 601. The sum is made in 64
// bits so that a large y cannot overflow.
void Canvas::addProgressiveBand(const QImage& band, int y)
{
    if (!m_progressive || band.isNull() || band.width() != m_progressiveSize.width() || y < 0
        || qint64(y) + band.height() > m_progressiveSize.height())
        return;
    auto* item = new QGraphicsPixmapItem(QPixmap::fromImage(band));
    item->setPos(0, y);
    item->setVisible(m_repeatMode == NoRepeat);
    m_scene->addItem(item);
    m_bandItems.append(item);
    applySceneRect();
    viewport()->update();
}

void Canvas::finishProgressive(const QImage& preview, const QImage& fullImage,
                               std::shared_ptr<const FullImageMemory> fullImageOwner)
{
    if (preview.isNull()) {
        clear();
        return;
    }
    if (!m_progressive) {
        setImage(preview, fullImage, std::move(fullImageOwner));
        return;
    }
    // In place: zoom, centre and repeat layout stay as the bands left them.
    setLayers({ CanvasLayer { QStringLiteral("预览"), preview, true, 100 } }, false);
    takeFullImage(fullImage, std::move(fullImageOwner));
}

void Canvas::clear()
{
    if (!m_progressive && m_bandItems.isEmpty())
        return;
    setLayers({}, false);
    viewport()->update();
}

// Comes after setLayers() and takeFullImage(): the first drops the source, and whether the cache
// loads the whole raster is decided here from the full image at hand. When there is one, the
// finished status is sent from here.
void Canvas::setRasterSource(std::shared_ptr<RasterSource> source)
{
    // The whole raster is loaded only when there is no full image to paint from.
    m_tileCache->setSource(std::move(source), m_fullImage.isNull());
    if (!m_fullImage.isNull())
        emit fullImageStatusChanged(ResidentState::Resident, 100);
    emit zoomChanged(zoomPercent());
    viewport()->update();
}

// A repeat mode is refused on an empty canvas. The mode is stored before fitToWindow(), which
// measures the new extent: an image 1000 wide is fitted as 3000 in Grid3.
void Canvas::setRepeatMode(RepeatMode mode)
{
    if (mode == m_repeatMode)
        return;
    if (m_layerItems.isEmpty() && mode != NoRepeat && !m_progressive)
        return;
    m_repeatMode = mode;
    for (qsizetype i = 0; i < m_layerItems.size(); ++i)
        m_layerItems.at(i)->setVisible(mode == NoRepeat && m_layerVisible.at(i));
    for (QGraphicsPixmapItem* band : std::as_const(m_bandItems))
        band->setVisible(mode == NoRepeat);
    fitToWindow();
    viewport()->update();
    emit repeatModeChanged(mode);
}

void Canvas::setRepeatGuidesVisible(bool on)
{
    if (on == m_repeatGuidesVisible)
        return;
    m_repeatGuidesVisible = on;
    viewport()->update();
}

void Canvas::setGuidePeek(bool on)
{
    if (on == m_guidePeek)
        return;
    m_guidePeek = on;
    viewport()->update();
}

void Canvas::setLayerOpacity(int index, int percent)
{
    if (index < 0 || index >= m_layerItems.size())
        return;
    m_layerItems.at(index)->setOpacity(percent / 100.0);
}

// Recorded even while a repeat mode hides the items, so that the choice holds when the mode ends.
void Canvas::setLayerVisible(int index, bool visible)
{
    if (index < 0 || index >= m_layerItems.size())
        return;
    m_layerVisible[index] = visible;
    m_layerItems.at(index)->setVisible(visible && m_repeatMode == NoRepeat);
}

void Canvas::setTool(int tool)
{
    m_tool = CanvasTool(tool);
    if (m_dragState == 0)
        applyToolCursor();
    emit toolChanged(m_tool == CanvasTool::Hand ? QStringLiteral("手形") : QStringLiteral("缩放"));
}

void Canvas::fitToWindow()
{
    const QRectF extent = repeatExtent();
    // An image of no size has nothing to fit (fitInView would leave a degenerate transform behind).
    if (!hasContent() || extent.width() <= 0 || extent.height() <= 0)
        return;
    fitInView(extent, Qt::KeepAspectRatio);
    // Leaves a small border, so the final scale is read back from the transform. Fitting is not
    // held to minViewScale: a very large extent may end below 0.02.
    scale(0.95, 0.95);
    m_viewScale = transform().m11();
    applySceneRect();
    centerOn(extent.center());
    emit zoomChanged(zoomPercent());
}

void Canvas::showActualPixels()
{
    if (!hasContent())
        return;
    // Starts from the identity, so sourceScale() alone sets the scale; relativeZoom() is then 1
    // and the zoom reads 100 percent.
    resetTransform();
    // Not clamped: a source forty times the preview's width needs a view scale of 40.
    m_viewScale = sourceScale();
    scale(m_viewScale, m_viewScale);
    applySceneRect();
    centerOn(repeatExtent().center());
    emit zoomChanged(zoomPercent());
}

// The factors are reciprocal (1.25 x 0.8 = 1), so a step in and a step out cancel unless a limit
// cuts one short.
void Canvas::zoomStep(int direction)
{
    zoomBy(direction > 0 ? 1.25 : 0.8, viewportCentre());
}

void Canvas::zoomBy(double factor, const QPoint& viewportAnchor)
{
    if (!hasContent())
        return;
    // The clamp is on the view scale (screen pixels per preview pixel), not on the relative zoom.
    const double target = std::clamp(factor * m_viewScale, minViewScale, maxViewScale);
    if (std::abs(target - m_viewScale) < 0.000001)
        return;
    const QPointF anchored = mapToScene(viewportAnchor);
    scale(target / m_viewScale, target / m_viewScale);
    m_viewScale = target;
    applySceneRect();
    // Scaling may have moved the anchored point on screen, and the scroll bars take up the
    // difference: a point that belongs at x 300 and now lies at 340 scrolls the view by 40, which
    // brings it back.
    const QPoint moved = mapFromScene(anchored);
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() + moved.x() - viewportAnchor.x());
    verticalScrollBar()->setValue(verticalScrollBar()->value() + moved.y() - viewportAnchor.y());
    emit zoomChanged(zoomPercent());
    // Only the published anchor is clamped, so its fraction of the viewport stays within 0 to 1.
    const QPointF clampedAnchor(std::clamp(viewportAnchor.x(), 0, viewport()->width()),
                                std::clamp(viewportAnchor.y(), 0, viewport()->height()));
    publishSynchronizedView(anchored, clampedAnchor);
}

// Sends fractions instead of pixels, so that canvases of other sizes can follow: scene x 250 of an
// image 1000 wide is 0.25. In a repeat mode the value may pass 1, for a point in a later copy.
void Canvas::publishSynchronizedView(const QPointF& scenePoint, const QPointF& viewportPoint)
{
    if (m_imageSize.width() <= 0 || m_imageSize.height() <= 0)
        return;
    const double width = std::max(1, viewport()->width());
    const double height = std::max(1, viewport()->height());
    emit synchronizedViewChanged(relativeZoom(),
                                 QPointF(scenePoint.x() / m_imageSize.width(), scenePoint.y() / m_imageSize.height()),
                                 QPointF(viewportPoint.x() / width, viewportPoint.y() / height));
}

// The zoom is turned back with this canvas's own sourceScale(): a relative zoom of 0.5 is view
// scale 2 where the source is 4 times the preview, and 1 where it is twice. The view is moved even
// when the scale is unchanged, since the anchor may still differ.
void Canvas::applySynchronizedView(double relativeZoom, const QPointF& imageAnchor, const QPointF& viewportAnchor)
{
    if (!hasContent() || m_imageSize.width() < 1 || m_imageSize.height() < 1)
        return;
    const double target = std::clamp(relativeZoom * sourceScale(), minViewScale, maxViewScale);
    const QPointF anchored(imageAnchor.x() * m_imageSize.width(), imageAnchor.y() * m_imageSize.height());
    if (std::abs(target - m_viewScale) >= 0.000001) {
        scale(target / m_viewScale, target / m_viewScale);
        m_viewScale = target;
    }
    applySceneRect();
    const QPoint moved = mapFromScene(anchored);
    const double width = std::max(1, viewport()->width());
    const double height = std::max(1, viewport()->height());
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() + moved.x() - roundAway(width * viewportAnchor.x()));
    verticalScrollBar()->setValue(verticalScrollBar()->value() + moved.y() - roundAway(height * viewportAnchor.y()));
    // Never published again: canvases kept in step must not echo each other.
    emit zoomChanged(zoomPercent());
}

// A snapshot for use at once: it holds plain pointers to items that setLayers() may delete, and
// the full image without the owner of its memory, so it should not be kept across changes to the
// canvas.
CanvasPaintState Canvas::paintState() const
{
    CanvasPaintState state;
    state.mode = m_repeatMode;
    state.imageSize = m_imageSize;
    state.extent = repeatExtent();
    state.layerItems = m_layerItems;
    state.bandItems = m_bandItems;
    state.fullImage = m_fullImage;
    state.tileCache = m_tileCache;
    state.viewScale = m_viewScale;
    state.sourceScale = sourceScale();
    state.progressive = m_progressive;
    state.hasContent = hasContent();
    state.guidesVisible = m_repeatGuidesVisible;
    state.guidePeek = m_guidePeek;
    return state;
}

}  // namespace zoravi

#include "moc_canvas.cpp"
