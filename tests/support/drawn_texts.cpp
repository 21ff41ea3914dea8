/*
 * Lets a widget paint into a device that shows nothing and collects the text handed to its paint
 * engine. drawnTextRuns() opens a painter on a TextDevice and renders the widget; the painter asks
 * the device for its size and resolution and sends its drawing calls to the TextRecorder, which
 * keeps text and ignores the rest. drawnText() joins the collected runs.
 */
#include "support/drawn_texts.h"

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QWidget>

namespace zoravi::test {
namespace {

class TextRecorder : public QPaintEngine {
public:
    // Claiming all features keeps the painter from emulating missing ones, which could turn text
    // into other drawing calls before it gets here.
    TextRecorder()
        : QPaintEngine(QPaintEngine::AllFeatures)
    {
    }

    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
    void drawRects(const QRectF*, int) override {}
    void drawRects(const QRect*, int) override {}
    void drawLines(const QLineF*, int) override {}
    void drawLines(const QLine*, int) override {}
    void drawEllipse(const QRectF&) override {}
    void drawPoints(const QPointF*, int) override {}
    void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
    void drawTextItem(const QPointF&, const QTextItem& item) override { runs.append(item.text()); }
    Type type() const override { return QPaintEngine::User; }

    QStringList runs;
};

// A device of the widget's size and resolution, so that fonts are laid out as on screen.
class TextDevice : public QPaintDevice {
public:
    explicit TextDevice(const QWidget* widget)
        : widget(widget)
    {
    }

    QPaintEngine* paintEngine() const override { return &recorder; }

    // Mutable because paintEngine() is const but has to hand out a pointer the painter can draw
    // through.
    mutable TextRecorder recorder;

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return widget->width();
        case PdmHeight:
            return widget->height();
        case PdmDpiX:
        case PdmPhysicalDpiX:
            return widget->logicalDpiX();
        case PdmDpiY:
        case PdmPhysicalDpiY:
            return widget->logicalDpiY();
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(QPaintDevice::devicePixelRatioFScale());
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return 0;
        case PdmWidthMM:
            return widget->widthMM();
        case PdmHeightMM:
            return widget->heightMM();
        }
        return 0;
    }

private:
    const QWidget* widget;
};

}  // namespace

QStringList drawnTextRuns(QWidget* widget)
{
    TextDevice device(widget);
    {
        // The painter lives in its own block so that it has ended before the runs are read and the
        // device goes away.
        QPainter painter(&device);
        widget->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    return device.recorder.runs;
}

QString drawnText(QWidget* widget)
{
    // There is no separator: a line split into "Wid" and "get" comes back whole as "Widget", but
    // neighbouring texts run together too.
    return drawnTextRuns(widget).join(QString());
}

}  // namespace zoravi::test
