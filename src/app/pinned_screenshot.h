// A screenshot pinned on the desktop where it was taken: a borderless always-on-top window with a soft shadow that
// can be dragged, zoomed smoothly with the wheel around the pointer, copied, saved and deleted.
#pragma once

#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <QTimer>
#include <QWidget>

class QPainter;

namespace zoravi {

// Draws the shadow, the thin border and the image scaled into imageRect.
void paintPinnedScreenshot(QPainter& painter, const QPixmap& image, const QRectF& imageRect);

// Writes the image as PNG through a save file, so an existing file stays whole on failure; empty on success, else
// the text to show.
QString savePinnedImage(const QPixmap& image, const QString& path);

class PinnedScreenshot : public QWidget {
    Q_OBJECT

public:
    // screenPosition: the global logical position where the image's top-left appears.
    PinnedScreenshot(QPixmap image, QPoint screenPosition);
    ~PinnedScreenshot() override;

    // Asks for a file and saves the image there, unzoomed.
    void saveImage();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void stepZoom();
    QSizeF logicalImageSize() const;

    QPixmap m_image;
    QRectF m_imageRect;
    QPoint m_dragOffset;
    QPointF m_anchorGlobal;
    QPointF m_anchorFraction;
    QTimer m_zoomTimer;
    bool m_dragging = false;
    bool m_anchorValid = false;
    double m_scale = 1.0;
    double m_targetScale = 1.0;
};

}  // namespace zoravi
