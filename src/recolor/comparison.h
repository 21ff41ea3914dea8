// The side-by-side view of the recolour dialog: the working image on the left (a click on it picks the old
// background colour) and the recoloured preview on the right, both fitted by the left image's size.
#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QWidget>

namespace zoravi::recolor {

class Comparison : public QWidget {
    Q_OBJECT

public:
    explicit Comparison(QWidget* parent = nullptr);

    void setImages(const QImage& image);
    void setPreview(const QImage& image);

    // Where the image of a side (0 left, 1 right) is drawn.
    QRectF imageRect(int side) const;

    const QImage& leftImage() const { return m_left; }
    const QImage& rightImage() const { return m_right; }

signals:
    void sourcePointPicked(const QPointF& normalizedPoint);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_left;
    QImage m_right;
};

}  // namespace zoravi::recolor
