/*
 * Adds child widgets that paint a smooth gradient beneath a widget's content or a border ring
 * above it. Each overlay watches its parent's events to keep the same size and its place in the
 * stacking order, lets the mouse through, and is owned by the parent. The apply functions look an
 * overlay up by object name among the direct children and create it on first use, so repeated
 * calls update one overlay. Gradients and button rings are rendered to images in device pixels and
 * cached by their inputs; panel borders cache only a path.
 */
#include "ui_theme/surface_overlays.h"

#include "ui_theme/controller.h"
#include "ui_theme/style_data.h"
#include "ui_theme/style_values.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace zoravi::ui_theme::website {
namespace {

const char* const smoothSurfaceName = "websiteSmoothBackground";
const char* const buttonBorderName = "websiteButtonBorder";
const char* const panelBorderName = "websitePanelBorder";
const QLatin1String linearPrefix("linear-gradient(");

// The common set-up of the three overlays: a mouse-transparent child that follows its parent.
class Overlay : public QWidget {
public:
    Overlay(QWidget* parent, const char* name)
        : QWidget(parent)
    {
        setObjectName(QLatin1String(name));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        parent->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == parentWidget()) {
            // Show is handled as well as Resize, so an overlay catches up with its parent when
            // that appears.
            if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
                follow();
            else if (event->type() == QEvent::ChildAdded)
                QTimer::singleShot(0, this, [this] { restack(); });
        }
        return QWidget::eventFilter(watched, event);
    }

protected:
    // Default for overlays that stay on top; SmoothSurface replaces it, since it belongs at the
    // bottom and may have to stay hidden.
    virtual void follow()
    {
        coverParent();
        show();
        raise();
    }
    virtual void restack() { raise(); }

    void coverParent() { setGeometry(0, 0, parentWidget()->width(), parentWidget()->height()); }

    // Back over the whole parent, on top, repainted.
    void reveal()
    {
        coverParent();
        show();
        raise();
        update();
    }
};

// Read afresh on each call, so callers see the current style data; a missing background gives an
// empty string.
QString displayBackground()
{
    return roleValue(QStringLiteral("display"), QStringLiteral("normal")).value(QLatin1String("background")).toString();
}

class SmoothSurface : public Overlay {
public:
    explicit SmoothSurface(QWidget* parent)
        : Overlay(parent, smoothSurfaceName)
    {
    }

    // Runs after a theme change and whenever the parent is resized or shown. It hides the overlay
    // unless the background is a linear gradient, and then frees the cached image too.
    void sync()
    {
        coverParent();
        lower();
        const bool gradient = displayBackground().startsWith(linearPrefix);
        if (!gradient) {
            m_cachedImage = QImage();
            m_cachedBackground.clear();
        }
        setVisible(gradient);
        update();
    }

protected:
    void follow() override { sync(); }
    void restack() override { lower(); }

    void paintEvent(QPaintEvent*) override
    {
        const QString background = displayBackground();
        if (!background.startsWith(linearPrefix))
            return;
        const double ratio = devicePixelRatioF();
        // The text, size and ratio together determine the image, so a change in one of them
        // renders it again; other repaints only copy it.
        if (background != m_cachedBackground || size() != m_cachedSize || ratio != m_cachedRatio) {
            m_cachedImage = renderSmoothGradient(background, size(), ratio);
            m_cachedBackground = background;
            m_cachedSize = size();
            m_cachedRatio = ratio;
        }
        if (m_cachedImage.isNull())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The radius is capped at half the shorter side: a 300 by 40 widget gets 20, and from 42
        // pixels on it stays 21. The clip below leaves out one logical pixel along each edge.
        const double radius = std::min(21.0, std::min(width(), height()) / 2.0);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(1, 1, width() - 2, height() - 2), radius, radius, Qt::AbsoluteSize);
        painter.setClipPath(clip, Qt::ReplaceClip);
        painter.drawImage(QPointF(0, 0), m_cachedImage);
    }

private:
    QImage m_cachedImage;
    QString m_cachedBackground;
    QSize m_cachedSize { -1, -1 };
    double m_cachedRatio = 0;
};

class ButtonBorder : public Overlay {
public:
    explicit ButtonBorder(QWidget* parent)
        : Overlay(parent, buttonBorderName)
    {
    }

    void setRing(const QColor& color, double width, double radius)
    {
        if (color != m_color || width != m_width || radius != m_radius) {
            m_color = color;
            m_width = width;
            m_radius = radius;
            // Only changed values drop the image, but reveal below runs on every call and so also
            // restores the ring's place on top.
            m_cachedImage = QImage();
        }
        reveal();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const double ratio = devicePixelRatioF();
        // The ring is a device-pixel image, so the pixel ratio is part of its key, unlike the path
        // in PanelBorder.
        if (m_cachedImage.isNull() || size() != m_cachedSize || ratio != m_cachedRatio) {
            m_cachedSize = size();
            m_cachedRatio = ratio;
            m_cachedImage = renderBorderRing(size(), ratio, m_color, m_width, m_radius);
        }
        QPainter(this).drawImage(QPointF(0, 0), m_cachedImage);
    }

private:
    QColor m_color;
    double m_width = 0;
    double m_radius = 0;
    double m_cachedRatio = 0;
    QSize m_cachedSize { -1, -1 };
    QImage m_cachedImage;
};

class PanelBorder : public Overlay {
public:
    explicit PanelBorder(QWidget* parent)
        : Overlay(parent, panelBorderName)
    {
    }

    void setRing(const QColor& color, double width, double radius)
    {
        if (color == m_color && width == m_width && radius == m_radius)
            return;
        m_color = color;
        // Colour isn't part of the path, so a colour change alone repaints with the cached
        // geometry.
        if (width != m_width || radius != m_radius) {
            m_width = width;
            m_radius = radius;
            m_cachedSize = QSize(-1, -1);
        }
        reveal();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (m_width <= 0 || m_color.alpha() == 0)
            return;
        if (size() != m_cachedSize) {
            m_cachedSize = size();
            const double w = width();
            const double h = height();
            // A radius of 40 on a 100 by 60 panel is capped at 30; with a border of 2 the inner
            // rectangle is 96 by 56 with radius 28, which keeps the band evenly wide around the
            // corners.
            const double outer = std::min(m_radius, std::min(w, h) / 2.0);
            m_path = QPainterPath();
            m_path.setFillRule(Qt::OddEvenFill);
            m_path.addRoundedRect(QRectF(0, 0, w, h), outer, outer, Qt::AbsoluteSize);
            // The odd-even rule cuts the inner rectangle out of the outer one. If the border is
            // too wide to leave an inside, no hole is added and the whole shape is filled.
            if (w - 2 * m_width > 0 && h - 2 * m_width > 0) {
                const double inner = std::max(outer - m_width, 0.0);
                m_path.addRoundedRect(QRectF(m_width, m_width, w - 2 * m_width, h - 2 * m_width), inner, inner,
                                      Qt::AbsoluteSize);
            }
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(m_path, m_color);
    }

private:
    QColor m_color;
    double m_width = 0;
    double m_radius = 0;
    QSize m_cachedSize { -1, -1 };
    QPainterPath m_path;
};

// Searches direct children only, so an overlay belonging to a nested widget isn't mistaken for
// this one's. A child with the right name but another type gives null.
template<typename T>
T* overlayOf(QWidget* widget, const char* name)
{
    return dynamic_cast<T*>(widget->findChild<QWidget*>(QLatin1String(name), Qt::FindDirectChildrenOnly));
}

template<typename T>
T* ensureBorder(QWidget* widget, const char* name)
{
    if (T* existing = overlayOf<T>(widget, name))
        return existing;
    auto* border = new T(widget);
    // A new overlay gets no Resize or Show event for the parent's present state, so it is sized,
    // shown and raised by hand.
    border->setGeometry(widget->rect());
    border->show();
    border->raise();
    return border;
}

double fract(double v)
{
    return v - std::floor(v);
}

// Colour channels multiplied by alpha, so that blending towards a transparent stop doesn't darken.
// Halfway from opaque red to transparent black, red and alpha are both 0.5, and dividing gives
// full red again; blending plain channels would give half-bright red.
struct PremultipliedStop {
    double position;
    double red;
    double green;
    double blue;
    double alpha;
};

}  // namespace

void installSmoothSurface(QWidget* widget)
{
    if (widget->findChild<QWidget*>(QLatin1String(smoothSurfaceName), Qt::FindDirectChildrenOnly))
        return;
    auto* surface = new SmoothSurface(widget);
    // The surface is the context object, so the connection ends when it is destroyed and the
    // lambda can't run on a dead pointer.
    QObject::connect(controller(), &Controller::changed, surface, [surface] { surface->sync(); });
    surface->sync();
}

void applyButtonBorder(QWidget* button, const QColor& color, double width, double radius)
{
    ensureBorder<ButtonBorder>(button, buttonBorderName)->setRing(color, width, radius);
}

void applyPanelBorder(QWidget* widget, const QColor& color, double width, double radius)
{
    ensureBorder<PanelBorder>(widget, panelBorderName)->setRing(color, width, radius);
}

// Evaluates the gradient per device pixel with dithering, to avoid visible bands in slow colour
// changes. Returns a null image for an empty size, a background that isn't a linear gradient, or a
// gradient line without length.
QImage renderSmoothGradient(const QString& background, const QSize& size, double devicePixelRatio)
{
    if (size.width() <= 0 || size.height() <= 0 || devicePixelRatio <= 0 || !background.startsWith(linearPrefix))
        return QImage();
    const QBrush gradientBrush = brush(background, size);
    // The prefix test above guarantees that brush built a linear gradient, which makes this cast
    // valid. The pointer belongs to gradientBrush, so that has to outlive the uses below.
    const auto* gradient = static_cast<const QLinearGradient*>(gradientBrush.gradient());
    std::vector<PremultipliedStop> stops;
    for (const QGradientStop& stop : gradient->stops()) {
        const QColor& c = stop.second;
        const double a = c.alphaF();
        stops.push_back({ stop.first, c.redF() * a, c.greenF() * a, c.blueF() * a, a });
    }
    if (stops.size() < 2)
        return QImage();
    const QPointF start = gradient->start();
    const QPointF delta = gradient->finalStop() - start;
    const double length = delta.x() * delta.x() + delta.y() * delta.y();
    if (length <= 0)
        return QImage();
    // Rounded up so that a fractional size is fully covered: 101 logical pixels at ratio 1.25 need
    // 127 device pixels, not 126.
    const int width = int(std::ceil(size.width() * devicePixelRatio));
    const int height = int(std::ceil(size.height() * devicePixelRatio));
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return QImage();
    // Stops at the same position make the division below 0/0 or x/0. clamp passes NaN through, and
    // converting that to int is undefined, so NaN becomes 0 here; infinities clamp to an end.
    const auto clamp01 = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        const double py = (y + 0.5) / devicePixelRatio - start.y();
        for (int x = 0; x < width; ++x) {
            const double px = (x + 0.5) / devicePixelRatio - start.x();
            // Projects the pixel centre onto the gradient line: with delta (200, 0) from the
            // origin at ratio 1, column 99 gives 99.5 * 200 / 40000 = 0.4975.
            const double t = clamp01((px * delta.x() + py * delta.y()) / length);
            std::size_t k = 0;
            if (stops.size() > 2) {
                // The last span is the fallback for t beyond the final stop, where u clamps to 1
                // and holds the last colour.
                k = stops.size() - 2;
                for (std::size_t i = 0; i + 1 < stops.size(); ++i) {
                    if (t <= stops[i + 1].position) {
                        k = i;
                        break;
                    }
                }
            }
            const PremultipliedStop& a = stops[k];
            const PremultipliedStop& b = stops[k + 1];
            const double u = clamp01((t - a.position) / (b.position - a.position));
            const double alpha = a.alpha + (b.alpha - a.alpha) * u;
            // Must precede the channel computation, which divides by alpha.
            if (alpha <= 0) {
                row[x] = 0;
                continue;
            }
            // Interleaved gradient noise from 0 up to 1, fixed for each pixel position, so
            // rendering again gives the same picture. Added before floor, it turns a value of
            // 100.3 into 101 on about three pixels in ten and 100 on the others.
            const double noise = fract(52.9829189 * fract(0.06711056 * x + 0.00583715 * y));
            const auto channel = [&](double from, double to) {
                const double premultiplied = from + (to - from) * u;
                return std::clamp(int(std::floor(premultiplied / alpha * 255.0 + noise)), 0, 255);
            };
            const int alpha8 = int(std::lround(alpha * 255.0));
            // The channels were divided by alpha for dithering at full range, so they are
            // multiplied again to suit the image format.
            row[x] = qPremultiply(qRgba(channel(a.red, b.red), channel(a.green, b.green), channel(a.blue, b.blue),
                                        alpha8));
        }
    }
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

// Draws the ring at four times the device resolution and scales it down, which smooths curves
// beyond plain antialiasing. A transparent colour or zero width gives a blank image, not a null
// one, so ButtonBorder can cache it.
QImage renderBorderRing(const QSize& size, double devicePixelRatio, const QColor& color, double width, double radius)
{
    if (size.width() <= 0 || size.height() <= 0 || devicePixelRatio <= 0)
        return QImage();
    const QSize target(int(std::ceil(size.width() * devicePixelRatio)), int(std::ceil(size.height() * devicePixelRatio)));
    QImage work(target * 4, QImage::Format_ARGB32_Premultiplied);
    work.fill(Qt::transparent);
    if (color.alpha() != 0 && width > 0) {
        const double w = size.width();
        const double h = size.height();
        QPainterPath ring;
        ring.setFillRule(Qt::OddEvenFill);
        ring.addRoundedRect(QRectF(0, 0, w, h), radius, radius, Qt::AbsoluteSize);
        if (w - 2 * width > 0 && h - 2 * width > 0) {
            const double inner = std::max(radius - width, 0.0);
            ring.addRoundedRect(QRectF(width, width, w - 2 * width, h - 2 * width), inner, inner, Qt::AbsoluteSize);
        }
        // The painter lives only in this block, so it has finished with the image before scaled
        // reads it. Its scale lets the path stay in logical units: at ratio 1.5 one unit covers 6
        // work pixels.
        QPainter painter(&work);
        painter.scale(4 * devicePixelRatio, 4 * devicePixelRatio);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(ring);
    }
    QImage ringImage = work.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Set after scaling, so that drawing the image at (0, 0) covers the widget's logical size.
    ringImage.setDevicePixelRatio(devicePixelRatio);
    return ringImage;
}

}  // namespace zoravi::ui_theme::website
