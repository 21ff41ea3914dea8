/*
 * Stretches two child widgets over the main window, one below and one above its other children,
 * and paints theme effects into them. Window events, theme changes and canvas signals lead to a
 * restack or a repaint, and paintEvent then runs the paint helpers in a fixed order. Shadows,
 * decorations and glaze are kept as images in member caches, so a repaint with unchanged inputs
 * only draws finished images. Both layers start at the window's origin, which lets the helpers use
 * window coordinates directly.
 */
#include "ui_theme/composite_layer.h"

#include "resources/resources.h"
#include "ui_theme/canvas_probe.h"
#include "ui_theme/controller.h"
#include "ui_theme/style_data.h"
#include "ui_theme/style_values.h"
#include "ui_theme/theme.h"
#include "ui_theme/window_style.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QJsonArray>
#include <QJsonObject>
#include <QPainter>
#include <QScrollBar>
#include <QSet>
#include <QTimer>

#include <cmath>

namespace zoravi::ui_theme::website {
namespace {

const char* const backgroundName = "websiteBackgroundGlaze";
const char* const foregroundName = "websiteForegroundGlaze";

QString shadowNumber(double value)
{
    // Six significant digits are enough to tell sizes and ratios apart in a cache key, and equal
    // values give equal text.
    return QString::number(value, 'g', 6);
}

}  // namespace

void installCompositeLayers(QWidget* window)
{
    // The two layers are created together, so finding the foreground one stands for both. The
    // window owns them as their parent.
    if (window->findChild<QWidget*>(QLatin1String(foregroundName), Qt::FindDirectChildrenOnly))
        return;
    new CompositeLayer(window, false);
    new CompositeLayer(window, true);
}

CompositeLayer::CompositeLayer(QWidget* parent, bool foreground)
    : QWidget(parent)
    , m_foreground(foreground)
{
    setObjectName(QLatin1String(foreground ? foregroundName : backgroundName));
    // The foreground layer covers the whole window; without this attribute it would take the
    // clicks meant for the widgets below it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(false);
    parent->installEventFilter(this);
    connect(controller(), &Controller::changed, this, [this] { synchronise(); });
    // The canvas is looked up once, here, so it and its scene must exist before the layers are
    // installed for these repaints to happen. Scrolling, zooming and scene changes move the image
    // within the window, and the cut-out has to follow it.
    if (QGraphicsView* canvas = findCanvas(parent)) {
        const auto repaint = [this] { update(); };
        if (canvas->scene())
            connect(canvas->scene(), &QGraphicsScene::changed, this, repaint);
        connectCanvasChanges(canvas, this);
        connect(canvas->horizontalScrollBar(), &QScrollBar::valueChanged, this, repaint);
        connect(canvas->verticalScrollBar(), &QScrollBar::valueChanged, this, repaint);
    }
    synchronise();
}

CompositeLayer::~CompositeLayer() = default;

void CompositeLayer::synchronise()
{
    setGeometry(0, 0, parentWidget()->width(), parentWidget()->height());
    // A child added to a window that is already visible stays hidden until it is shown explicitly.
    show();
    restack();
    update();
}

void CompositeLayer::restack()
{
    if (m_foreground)
        raise();
    else
        lower();
}

bool CompositeLayer::eventFilter(QObject*, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Show:
        synchronise();
        break;
    case QEvent::ChildAdded:
        // A new child is placed on top of its siblings, and this event arrives while it is still
        // being constructed. The restack therefore waits for the event loop; with this as context
        // the call is dropped if the layer dies first.
        QTimer::singleShot(0, this, [this] { restack(); });
        break;
    default:
        break;
    }
    // The window still has to handle the event itself, so it is never swallowed.
    return false;
}

QPainterPath CompositeLayer::cutOutPath() const
{
    QPainterPath path;
    path.addRect(0, 0, width(), height());
    QWidget* window = parentWidget();
    for (QGraphicsView* view : window->findChildren<QGraphicsView*>()) {
        if (!view->isVisible() || !view->scene())
            continue;
        const QRect viewport(view->viewport()->mapTo(window, QPoint(0, 0)), view->viewport()->size());
        QList<QRect> cutOuts;
        if (isCanvas(view)) {
            const QRectF extent = canvasRepeatExtent(view);
            // Without an image there is nothing to spare, and the effects may cover the empty
            // canvas.
            if (extent.width() <= 0 || extent.height() <= 0)
                continue;
            if (canvasRepeatMode(view) == unboundedRepeatMode)
                cutOuts.append(viewport);
            else
                cutOuts.append(view->mapFromScene(extent).boundingRect().translated(viewport.topLeft()) & viewport);
        } else {
            for (QGraphicsItem* item : view->scene()->items()) {
                if (item->type() != QGraphicsPixmapItem::Type || !item->isVisible())
                    continue;
                // mapFromScene gives viewport coordinates, which are moved to window coordinates
                // and limited to the visible part. With a viewport at (100, 50) of 400 x 300, an
                // item at (-20, 10) of 200 x 100 moves to (80, 60) and leaves (100, 60) with 180 x
                // 100.
                cutOuts.append(view->mapFromScene(item->sceneBoundingRect()).boundingRect().translated(viewport.topLeft())
                               & viewport);
            }
        }
        for (const QRect& cutOut : cutOuts) {
            if (cutOut.isEmpty())
                continue;
            QPainterPath hole;
            hole.addRect(cutOut.x(), cutOut.y(), cutOut.width(), cutOut.height());
            path = path.subtracted(hole);
        }
    }
    return path;
}

void CompositeLayer::paintOuterShadows(QPainter& painter)
{
    QWidget* window = parentWidget();
    const double ratio = devicePixelRatioF();
    QSet<QString> used;
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (!button->isVisible())
            continue;
        const QString shadow = button->property("websiteOuterShadow").toString();
        if (shadow.isEmpty() || shadow == QLatin1String("none"))
            continue;
        const double radius = button->property("websiteShadowRadius").toDouble();
        const double border = button->property("websiteShadowBorder").toDouble();
        // The key holds what boxShadowImage is given, so buttons with the same shadow, size,
        // radius, border and ratio share one image. The opacity is applied when drawing and stays
        // out of the key; a change of it renders nothing anew.
        const QString signature = shadow + QLatin1Char('/') + QString::number(button->width()) + QLatin1Char('/')
            + QString::number(button->height()) + QLatin1Char('/') + shadowNumber(radius) + QLatin1Char('/')
            + shadowNumber(border) + QLatin1Char('/') + shadowNumber(ratio);
        used.insert(signature);
        auto cached = m_outerShadowCache.find(signature);
        if (cached == m_outerShadowCache.end())
            cached = m_outerShadowCache.insert(signature, boxShadowImage(button->size(), shadow, radius, border, ratio));
        painter.save();
        painter.setOpacity(button->property("websiteShadowOpacity").toDouble());
        painter.drawImage(QPointF(button->mapTo(window, QPoint(0, 0)) + cached->offset), cached->image);
        painter.restore();
    }
    // Entries not used in this pass go, such as the sizes a button had before a resize or the
    // shadows of hidden buttons. erase returns the following entry, so the loop advances in one of
    // its two branches only.
    for (auto it = m_outerShadowCache.begin(); it != m_outerShadowCache.end();) {
        if (used.contains(it.key()))
            ++it;
        else
            it = m_outerShadowCache.erase(it);
    }
}

void CompositeLayer::paintDecorations(QPainter& painter, const QJsonArray& decorations)
{
    const double w = width();
    const double h = height();
    for (const QJsonValue& value : decorations) {
        const QJsonObject decoration = value.toObject();
        const QString asset = decoration.value(QLatin1String("asset")).toString();
        auto image = m_decorationImages.find(asset);
        // An image that fails to load is stored as a null image, so the file is not tried again at
        // each repaint.
        if (image == m_decorationImages.end())
            image = m_decorationImages.insert(asset, QImage(resources::themeFolder + asset));
        if (image->isNull())
            continue;
        painter.save();
        painter.setOpacity(decoration.value(QLatin1String("opacity")).toDouble(1));
        // Position is a fraction of the layer's size: x 0.9 in a width of 1000 puts the centre at
        // 900. Moving the origin there first makes rotation and scale act around the image's
        // centre.
        painter.translate(w * decoration.value(QLatin1String("x")).toDouble(0),
                          h * decoration.value(QLatin1String("y")).toDouble(0));
        painter.rotate(decoration.value(QLatin1String("rotation")).toDouble(0));
        const double scale = decoration.value(QLatin1String("scale")).toDouble(1);
        painter.scale(scale, scale);
        const double iw = image->width();
        const double ih = image->height();
        // Drawn at half its pixel size around the origin: 400 pixels of width run from -100 to 100
        // before scaling.
        painter.drawImage(QRectF(-iw / 4, -ih / 4, iw / 2, ih / 2), *image, QRectF(0, 0, iw, ih));
        painter.restore();
    }
}

void CompositeLayer::paintPanelShadows(QPainter& painter)
{
    QWidget* window = parentWidget();
    const double ratio = devicePixelRatioF();
    for (const auto& [role, name] : { std::pair { "rail", "workflowRail" }, std::pair { "panel", "workflowPanel" } }) {
        QWidget* widget = window->findChild<QWidget*>(QLatin1String(name));
        if (!widget || !widget->isVisible())
            continue;
        const QJsonObject normal = roleValue(QLatin1String(role), QStringLiteral("normal"));
        const QString shadow = normal.value(QLatin1String("shadow")).toString();
        const QString signature = shadow + QString::number(widget->width()) + QLatin1Char('/')
            + QString::number(widget->height()) + QLatin1Char('/') + shadowNumber(ratio);
        // One entry per role, replaced when its signature changes. A new entry has an empty
        // signature, which differs from any built above because those contain slashes, so the
        // first paint renders. The border width can stay out: it matters to inset layers only, and
        // boxShadowImage skips those.
        PanelShadow& entry = m_panelShadowCache[QLatin1String(role)];
        if (entry.signature != signature) {
            entry.signature = signature;
            entry.shadow = boxShadowImage(widget->size(), shadow, 22,
                                          normal.value(QLatin1String("borderWidth")).toDouble(2), ratio);
        }
        painter.drawImage(QPointF(widget->mapTo(window, QPoint(0, 0)) + entry.shadow.offset), entry.shadow.image);
    }
}

void CompositeLayer::paintGlaze(QPainter& painter, const QString& glaze)
{
    if (glaze.isEmpty() || glaze == QLatin1String("none"))
        return;
    const double ratio = devicePixelRatioF();
    const QString key = glaze + QLatin1Char('/') + QString::number(width()) + QLatin1Char('/')
        + QString::number(height()) + QLatin1Char('/') + shadowNumber(ratio);
    if (key != m_glazeKey) {
        m_glazeKey = key;
        // Rounded up so that a partly covered last pixel gets its own column or row: width 801 at
        // ratio 1.25 is 1001.25 and takes 1002 pixels.
        m_glazeImage = QImage(QSize(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio))),
                              QImage::Format_ARGB32_Premultiplied);
        m_glazeImage.setDevicePixelRatio(ratio);
        m_glazeImage.fill(Qt::transparent);
        QPainter glazePainter(&m_glazeImage);
        paintLayers(&glazePainter, QRectF(0, 0, width(), height()), glaze);
    }
    painter.drawImage(QPointF(0, 0), m_glazeImage);
}

void CompositeLayer::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    if (m_foreground) {
        // Set before anything is painted, so that button shadows, decorations and glaze all spare
        // the shown images.
        painter.setClipPath(cutOutPath(), Qt::ReplaceClip);
        paintOuterShadows(painter);
    }
    const QJsonObject composite = themeObject(currentThemeId).value(QLatin1String("composite")).toObject();
    const bool girl = currentTheme() == Girl;
    if (girl && m_foreground)
        paintDecorations(painter, composite.value(QLatin1String("decorations")).toArray());
    if (girl)
        paintGlaze(painter, composite.value(QLatin1String("glaze")).toString());
    // The contour comes last in the foreground because it has to clear what the steps before it
    // painted. In the background the panel shadows lie over the glaze.
    if (m_foreground)
        eraseOutsideWindowContour(painter, parentWidget());
    else
        paintPanelShadows(painter);
}

}  // namespace zoravi::ui_theme::website
