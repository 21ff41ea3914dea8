// A stand-in for the image canvas of the imaging area, with the meta-object interface the theme layers read.
#pragma once

#include <QGraphicsScene>
#include <QGraphicsView>

namespace zoravi {

class Canvas : public QGraphicsView {
    Q_OBJECT
    Q_PROPERTY(QRectF repeatExtent READ repeatExtent)
    Q_PROPERTY(int repeatMode READ repeatMode)

public:
    explicit Canvas(QWidget* parent = nullptr)
        : QGraphicsView(parent)
    {
        setScene(new QGraphicsScene(this));
    }

    QRectF repeatExtent() const { return m_extent; }
    int repeatMode() const { return m_mode; }

    void setExtent(const QRectF& extent)
    {
        m_extent = extent;
        emit zoomChanged(100);
    }
    void setRepeatMode(int mode)
    {
        m_mode = mode;
        emit repeatModeChanged(mode);
    }

signals:
    void zoomChanged(int percent);
    void repeatModeChanged(int mode);

private:
    QRectF m_extent;
    int m_mode = 0;
};

}  // namespace zoravi
