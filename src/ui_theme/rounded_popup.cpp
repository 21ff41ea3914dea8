/*
 * Turns hidden popups, dialogs and menus into frameless rounded windows. roundPopup sets the
 * window up and, for a translucent popup that is not a menu, adds a child that stays on top and
 * erases the corners; without compositing a mask cuts them off. Menus come in through an event
 * filter on the application, which prepares them when they are polished. Helper objects are looked
 * up by name among the direct children, which keeps repeated calls from adding second ones.
 */
#include "ui_theme/rounded_popup.h"

#include "platform/compositing.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QWidget>

namespace zoravi::ui_theme {
namespace {

const char* const cornerClipName = "roundedPopupCorners";
const char* const cornerMaskName = "roundedPopupMask";
const char* const roundedMenusName = "zoraviRoundedMenus";
const char* const passiveInputGuardName = "passiveInputGuard";
constexpr double menuRadius = 14;

// Clears the four corner areas outside the rounded body of a translucent popup.
class CornerClip : public QWidget {
public:
    CornerClip(QWidget* popup, double radius)
        : QWidget(popup)
        , m_radius(radius)
    {
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Show:
            setGeometry(0, 0, parentWidget()->width(), parentWidget()->height());
            show();
            raise();
            break;
        case QEvent::ChildAdded:
            // ChildAdded can arrive while the child is still under construction, so the raise
            // waits for the event loop; the clip then lies above the new child too. With the clip
            // as context object, the call is dropped if the clip is deleted first.
            QTimer::singleShot(0, this, [this] { raise(); });
            break;
        default:
            break;
        }
        return QWidget::eventFilter(watched, event);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainterPath corners;
        // Odd-even filling leaves only the area covered once: at 100×60 with radius 24, the point
        // (1,1) lies in the rectangle alone and is filled, while the centre lies in both shapes
        // and is left out.
        corners.setFillRule(Qt::OddEvenFill);
        corners.addRect(0, 0, width(), height());
        corners.addRoundedRect(0, 0, width(), height(), m_radius, m_radius);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Clear mode writes transparent pixels over what the popup and its other children have
        // painted; normal painting with a transparent brush would change nothing.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillPath(corners, QBrush(Qt::transparent));
    }

private:
    const double m_radius;
};

// Without a compositing manager a translucent window shows black wherever it is transparent, so the corners are
// cut off by a window mask instead (hard-edged, but showing the desktop below).
class CornerMask : public QObject {
public:
    CornerMask(QWidget* popup, double radius)
        : QObject(popup)
        , m_radius(radius)
    {
        setObjectName(QLatin1String(cornerMaskName));
        popup->installEventFilter(this);
        apply(popup);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
            apply(static_cast<QWidget*>(watched));
        return QObject::eventFilter(watched, event);
    }

private:
    void apply(QWidget* popup) const
    {
        // A popup without a size gets no mask yet; the Resize event that gives it one leads back
        // here.
        if (popup->width() <= 0 || popup->height() <= 0)
            return;
        QPainterPath body;
        body.addRoundedRect(QRectF(popup->rect()), m_radius, m_radius);
        popup->setMask(QRegion(body.toFillPolygon().toPolygon()));
    }

    const double m_radius;
};

// Frameless and shadowless; translucent where the desktop composites, else masked. What roundPopup does before
// the corner clip.
void prepareRoundedWindow(QWidget* popup, double radius)
{
    const Qt::WindowFlags flags = popup->windowFlags();
    // setWindowFlags hides the widget and may recreate its native window, so it runs only when a
    // flag is missing.
    if (!flags.testFlag(Qt::FramelessWindowHint) || !flags.testFlag(Qt::NoDropShadowWindowHint))
        popup->setWindowFlags(flags | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    if (platform::windowsAreComposited()) {
        popup->setAttribute(Qt::WA_TranslucentBackground);
        popup->setAutoFillBackground(false);
        return;
    }
    // There is one mask object per popup: a later call with another radius keeps the first.
    if (!popup->findChild<QObject*>(QLatin1String(cornerMaskName), Qt::FindDirectChildrenOnly))
        new CornerMask(popup, radius);
}

void prepareMenu(QMenu* menu)
{
    // The property limits the connection to one per menu, however often this runs. The handler
    // repeats the window setup before each opening and so picks up flags or compositing that
    // changed in between.
    if (!menu->property("roundedMenuPrepared").toBool()) {
        menu->setProperty("roundedMenuPrepared", true);
        QObject::connect(menu, &QMenu::aboutToShow, menu, [menu] {
            if (!menu->isVisible())
                prepareRoundedWindow(menu, menuRadius);
        });
    }
    roundPopup(menu, menuRadius);
}

class RoundedMenus : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::Polish && type != QEvent::StyleChange && type != QEvent::Show)
            return false;
        auto* menu = qobject_cast<QMenu*>(watched);
        if (!menu)
            return false;
        // The setup happens at Polish; a drop shadow effect put on the menu later is taken off at
        // its next StyleChange or Show.
        if (type == QEvent::Polish)
            prepareMenu(menu);
        else if (qobject_cast<QGraphicsDropShadowEffect*>(menu->graphicsEffect()))
            menu->setGraphicsEffect(nullptr);
        return false;
    }
};

// X11 has no hit-test message: the guard stays installed for the same life as on other systems, and the
// decision it would take is passesHitTestThrough.
class PassiveInputGuard : public QObject, public QAbstractNativeEventFilter {
public:
    using QObject::QObject;

    ~PassiveInputGuard() override
    {
        // As a child of the application the guard is usually deleted during the application's
        // teardown, when instance() is already null.
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray&, void*, qintptr*) override { return false; }
};

bool hasDirectChild(QObject* parent, const char* name)
{
    return parent->findChild<QObject*>(QLatin1String(name), Qt::FindDirectChildrenOnly) != nullptr;
}

}  // namespace

void roundPopup(QWidget* popup, double radius)
{
    // A visible widget is left alone, because changing its window flags would hide it.
    if (!popup || popup->isVisible())
        return;
    prepareRoundedWindow(popup, radius);
    // Clearing the corners of an opaque window would paint them black; a masked one has none left to clear.
    if (qobject_cast<QMenu*>(popup) || !popup->testAttribute(Qt::WA_TranslucentBackground))
        return;
    if (popup->findChild<QWidget*>(QLatin1String(cornerClipName), Qt::FindDirectChildrenOnly))
        return;
    auto* clip = new CornerClip(popup, radius);
    clip->setObjectName(QLatin1String(cornerClipName));
    clip->setAttribute(Qt::WA_TransparentForMouseEvents);
    clip->setAttribute(Qt::WA_NoSystemBackground);
    clip->setFocusPolicy(Qt::NoFocus);
    popup->installEventFilter(clip);
    clip->setGeometry(0, 0, popup->width(), popup->height());
    clip->show();
    clip->raise();
}

void installRoundedMenus()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || hasDirectChild(app, roundedMenusName))
        return;
    auto* menus = new RoundedMenus(app);
    menus->setObjectName(QLatin1String(roundedMenusName));
    app->installEventFilter(menus);
    // Menus polished before the filter existed would not be caught by it. One that is open now
    // only gets the aboutToShow handler and is rounded at its next opening.
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* menu = qobject_cast<QMenu*>(widget))
            prepareMenu(menu);
    }
}

void installPassiveInputGuard()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || hasDirectChild(app, passiveInputGuardName))
        return;
    auto* guard = new PassiveInputGuard(app);
    guard->setObjectName(QLatin1String(passiveInputGuardName));
    app->installNativeEventFilter(guard);
}

bool passesHitTestThrough(const QWidget* widget)
{
    return widget && !widget->isWindow() && widget->testAttribute(Qt::WA_TransparentForMouseEvents);
}

}  // namespace zoravi::ui_theme
