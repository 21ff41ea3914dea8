/*
 * Paints a widget's shadows around and over its own rendering and applies an opacity to the whole.
 * applySurfaceEffect decides which shadow layers the widget draws itself, then creates, updates or
 * removes its single effect object. The effect parses the shadow text when its parameters change,
 * but renders the images only at the next draw, when size and pixel ratio are known, and reuses
 * them until one of these changes.
 */
#include "ui_theme/surface_effect.h"

#include "ui_theme/box_shadow.h"
#include "ui_theme/style_values.h"

#include <QGraphicsEffect>
#include <QMainWindow>
#include <QPainter>

namespace zoravi::ui_theme::website {
namespace {

const char* const effectName = "websiteSurfaceEffect";

// The class has no Q_OBJECT macro, so it is found again by object name and dynamic_cast.
class SurfaceEffect : public QGraphicsEffect {
public:
    explicit SurfaceEffect(QWidget* widget)
        : QGraphicsEffect(widget)
        , m_widget(widget)
    {
    }

    // A new text, radius, border or widget size drops the rendered images.
    void setShadow(const QString& text, double radius, double border)
    {
        if (text == m_shadowText && radius == m_radius && border == m_border && m_widget->size() == m_cachedSize)
            return;
        m_shadowText = text;
        m_shadows = parseBoxShadow(text);
        m_radius = radius;
        m_border = border;
        // An impossible size makes the next draw render again, even if the widget's size is
        // unchanged.
        m_cachedSize = QSize(-1, -1);
        // The margin comes from the shadows, so Qt has to ask for the bounding rectangle again or
        // a larger shadow would be cut off.
        updateBoundingRect();
    }

    void setOpacity(double opacity)
    {
        m_opacity = opacity;
        update();
    }

    QRectF boundingRectFor(const QRectF& rect) const override
    {
        const int margin = shadowMargin(m_shadows);
        return rect.adjusted(-margin, -margin, margin, margin);
    }

protected:
    void draw(QPainter* painter) override
    {
        if (!painter->isActive() || !painter->device())
            return;
        const double ratio = painter->device()->devicePixelRatioF();
        const int margin = shadowMargin(m_shadows);
        // The ratio is compared too, because moving to a screen with another scale changes it
        // without a resize.
        if (m_widget->size() != m_cachedSize || ratio != m_cachedRatio)
            render(ratio, margin);
        painter->save();
        painter->setOpacity(painter->opacity() * m_opacity);
        if (!m_outerImage.isNull())
            painter->drawImage(QPointF(-margin, -margin), m_outerImage);
        QPoint offset;
        // NoPad yields the widget's own area without the shadow margin; offset then places it
        // between the outer shadows below and the inset shadows above.
        const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
        painter->drawPixmap(offset, source);
        if (!m_insetImage.isNull())
            painter->drawImage(QPointF(-margin, -margin), m_insetImage);
        painter->restore();
    }

private:
    void render(double ratio, int margin)
    {
        m_cachedSize = m_widget->size();
        m_cachedRatio = ratio;
        m_outerImage = QImage();
        m_insetImage = QImage();
        // Runs from last to first so that the first listed shadow ends on top, as in CSS. Inset
        // and outer layers collect in separate images, and a kind without layers keeps a null
        // image, which draw skips.
        for (qsizetype i = m_shadows.size() - 1; i >= 0; --i) {
            const BoxShadow& shadow = m_shadows.at(i);
            const QImage layer = renderShadowLayer(m_cachedSize, margin, ratio, m_radius, m_border, shadow);
            QImage& target = shadow.inset ? m_insetImage : m_outerImage;
            if (target.isNull()) {
                target = QImage(layer.size(), layer.format());
                target.setDevicePixelRatio(ratio);
                target.fill(Qt::transparent);
            }
            QPainter painter(&target);
            painter.drawImage(QPointF(0, 0), layer);
        }
    }

    QWidget* m_widget;
    QString m_shadowText;
    QList<BoxShadow> m_shadows;
    QImage m_outerImage;
    QImage m_insetImage;
    QSize m_cachedSize { -1, -1 };
    double m_radius = 0;
    double m_border = 0;
    double m_cachedRatio = 0;
    double m_opacity = 1;
};

// "0 1px 2px rgba(0,0,0,.3), inset 0 1px 0 #fff" becomes "inset 0 1px 0 #fff"; with no inset layer
// the result is "none", which the caller treats as no shadow.
QString insetLayersOnly(const QString& text)
{
    QStringList insets;
    for (const QString& layer : splitTopLevel(text)) {
        if (layer.contains(QLatin1String("inset")))
            insets.append(layer);
    }
    return insets.isEmpty() ? QStringLiteral("none") : insets.join(QLatin1Char(','));
}

}  // namespace

void applySurfaceEffect(QWidget* widget, const QString& shadow, double radius, double border, double opacity)
{
    QString text = shadow;
    // The window is looked up on each call, so a widget moved into or out of a main window needs
    // another call. The properties keep the full shadow text, even when it is "none", so that an
    // earlier value doesn't linger.
    if (QWidget* window = widget->window(); qobject_cast<QMainWindow*>(window)) {
        widget->setProperty("websiteOuterShadow", shadow);
        widget->setProperty("websiteShadowRadius", radius);
        widget->setProperty("websiteShadowBorder", border);
        widget->setProperty("websiteShadowOpacity", opacity);
        if (auto* foreground = window->findChild<QWidget*>(QStringLiteral("websiteForegroundGlaze")))
            foreground->update();
        text = insetLayersOnly(shadow);
    }
    auto* effect = dynamic_cast<SurfaceEffect*>(
        widget->findChild<QGraphicsEffect*>(QLatin1String(effectName), Qt::FindDirectChildrenOnly));
    // A reduced opacity needs the effect even without shadows. Otherwise passing null makes the
    // widget delete its effect, so the pointer must not be used afterwards.
    if ((text.isEmpty() || text == QLatin1String("none")) && opacity >= 1) {
        if (effect)
            widget->setGraphicsEffect(nullptr);
        return;
    }
    if (!effect) {
        effect = new SurfaceEffect(widget);
        effect->setObjectName(QLatin1String(effectName));
        // The widget takes ownership and deletes whatever other effect it had.
        widget->setGraphicsEffect(effect);
    }
    effect->setShadow(text, radius, border);
    effect->setOpacity(opacity);
}

}  // namespace zoravi::ui_theme::website
