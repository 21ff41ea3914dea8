// The zoomable, pannable view every image preview is shown on: a stack of layers, progressive bands while a
// decoder still runs, repeat layouts with guides on the seams, true detail from a full-resolution image or a tiled
// source while magnified, hand and zoom tools, and a published view that other canvases can follow.
#pragma once

#include "imaging/full_image_memory.h"
#include "imaging/raster_source.h"
#include "imaging/repeat_types.h"
#include "imaging/resident_raster_loader.h"

#include <QGraphicsView>
#include <QImage>
#include <QList>
#include <QMetaType>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>

#include <memory>

class QGraphicsPixmapItem;
class QGraphicsScene;

namespace zoravi {

class RasterTileCache;

enum class CanvasTool : int { Hand = 0, Zoom = 1 };

struct CanvasLayer {
    QString name;
    QImage image;
    bool visible = true;
    int opacity = 100;  // percent
};

// What a paint pass reads of the canvas, taken once at its start.
struct CanvasPaintState {
    RepeatMode mode = NoRepeat;
    QSize imageSize;
    QRectF extent;
    QList<QGraphicsPixmapItem*> layerItems;
    QList<QGraphicsPixmapItem*> bandItems;
    QImage fullImage;
    RasterTileCache* tileCache = nullptr;
    double viewScale = 1.0;
    double sourceScale = 1.0;
    bool progressive = false;
    bool hasContent = false;
    bool guidesVisible = false;
    bool guidePeek = false;
};

class Canvas : public QGraphicsView {
    Q_OBJECT
    // Read by the theme layers, which keep their glaze off the image area.
    Q_PROPERTY(QRectF repeatExtent READ repeatExtent)
    Q_PROPERTY(zoravi::RepeatMode repeatMode READ repeatMode)

public:
    explicit Canvas(QWidget* parent = nullptr);
    ~Canvas() override;

    void setImage(const QImage& preview, const QImage& fullImage = QImage(),
                  std::shared_ptr<const FullImageMemory> fullImageOwner = nullptr);
    void setLayers(const QList<CanvasLayer>& layers, bool fit);
    void beginProgressive(const QSize& previewSize, bool keepRepeatLayout);
    void addProgressiveBand(const QImage& band, int y);
    void finishProgressive(const QImage& preview, const QImage& fullImage = QImage(),
                           std::shared_ptr<const FullImageMemory> fullImageOwner = nullptr);
    // Drops a half-built band display; a finished image stays.
    void clear();
    bool isProgressive() const { return m_progressive; }
    void setRasterSource(std::shared_ptr<RasterSource> source);

    void setRepeatMode(RepeatMode mode);
    RepeatMode repeatMode() const { return m_repeatMode; }
    QRectF repeatExtent() const;
    void setRepeatGuidesVisible(bool on);
    void setGuidePeek(bool on);
    void setLayerOpacity(int index, int percent);
    void setLayerVisible(int index, bool visible);
    void setTool(int tool);

    void fitToWindow();
    void showActualPixels();
    void zoomStep(int direction);
    void zoomBy(double factor, const QPoint& viewportAnchor);
    void applySynchronizedView(double relativeZoom, const QPointF& imageAnchor, const QPointF& viewportAnchor);

    // Screen pixels per source pixel, and the same in percent (rounded).
    double relativeZoom() const;
    int zoomPercent() const;
    // Source pixels per preview pixel.
    double sourceScale() const;

    CanvasPaintState paintState() const;

signals:
    void zoomChanged(int percent);
    void toolChanged(const QString& name);
    void repeatModeChanged(RepeatMode mode);
    void detailReadFailed();
    void fullImageStatusChanged(zoravi::ResidentState state, int percent);
    void synchronizedViewChanged(double relativeZoom, const QPointF& imageAnchor, const QPointF& viewportAnchor);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;

private:
    bool hasContent() const;
    QPoint viewportCentre() const;
    void applySceneRect();
    void applyToolCursor();
    void setGuidesOff();
    void takeFullImage(const QImage& fullImage, std::shared_ptr<const FullImageMemory> fullImageOwner);
    void checkFullImage();
    void publishSynchronizedView(const QPointF& scenePoint, const QPointF& viewportPoint);
    void startZoomDrag(const QPoint& position);

    void paintRepeatTiling(QPainter* painter, const CanvasPaintState& state, const QRectF& exposed);
    void paintDetail(QPainter* painter, const CanvasPaintState& state, const QRectF& exposed);
    void paintGuides(QPainter* painter, const CanvasPaintState& state, const QRectF& exposed);

    QGraphicsScene* m_scene;
    RasterTileCache* m_tileCache;
    QList<QGraphicsPixmapItem*> m_layerItems;
    QList<QGraphicsPixmapItem*> m_bandItems;
    QList<qint64> m_layerCacheKeys;
    QList<bool> m_layerVisible;
    std::shared_ptr<const FullImageMemory> m_fullImageOwner;
    QImage m_fullImage;  // released before its owner
    // The file behind the full image was shortened: the image is dropped until the file is whole again.
    bool m_fullImageLost = false;
    QSize m_imageSize { -1, -1 };
    QSize m_progressiveSize { -1, -1 };
    bool m_progressive = false;
    RepeatMode m_repeatMode = NoRepeat;
    bool m_repeatGuidesVisible = false;
    bool m_guidePeek = false;
    CanvasTool m_tool = CanvasTool::Hand;
    int m_dragState = 0;  // 0 none, 1 pan, 2 zoom drag, 3 zoom-out click
    bool m_spaceHeld = false;
    bool m_zoomDragMoved = false;
    double m_viewScale = 1.0;
    double m_zoomDragStartX = 0;
    double m_zoomDragLastX = 0;
    QPoint m_zoomDragAnchor;
};

}  // namespace zoravi
