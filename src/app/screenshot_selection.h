// The frozen, dimmed copy of one screen on which the user drags the part of a screenshot to keep; a finished
// selection goes to the clipboard and out through `selected`.
#pragma once

#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QWidget>

namespace zoravi {

// Puts a copy of the image on the system clipboard on the next turn of the event loop, so that the copy completes
// even when the caller is gone by then.
void copyPixmapToClipboard(QPixmap image);

class ScreenshotSelection : public QWidget {
    Q_OBJECT

public:
    // screenshot: the grabbed screen in device pixels with the screen's device pixel ratio; screenGeometry: that
    // screen in global logical coordinates, which the overlay covers.
    ScreenshotSelection(QPixmap screenshot, QRect screenGeometry);
    ~ScreenshotSelection() override;

    // The dragged rectangle (both corners included), clipped to the overlay.
    QRect selectionRect() const;
    // A rectangle of the overlay in screenshot pixels.
    QRect sourceRect(QRect rect) const;

signals:
    // image: the chosen part in device pixels with the screenshot's ratio; screenPosition: its global top-left.
    void selected(QPixmap image, QPoint screenPosition);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_screenshot;
    QRect m_screenGeometry;
    QPoint m_start;
    QPoint m_end;
    bool m_selecting = false;
};

}  // namespace zoravi
