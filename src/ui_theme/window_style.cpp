/*
 * Dresses top-level windows in two independent ways. styleWindow() applies the theme's palette and
 * style sheets and, for a main window, moves the central widget into a shell and card, rounds its
 * corners with a mask and lays a hint over the empty canvas. makeFrameless() removes the system
 * frame and, when the desktop is composited, adds a separate shadow window that follows the
 * geometry through an event filter. eraseOutsideWindowContour() relies on the
 * "smoothWindowContour" property set there and cuts the corners out of what has been painted. The
 * helper objects are children of the widgets they serve and go with them.
 */
#include "ui_theme/window_style.h"

#include "platform/compositing.h"
#include "platform/qt_compat.h"
#include "resources/resources.h"
#include "ui_theme/box_shadow.h"
#include "ui_theme/canvas_probe.h"
#include "ui_theme/controller.h"
#include "ui_theme/style_sheets.h"
#include "ui_theme/theme.h"

#include <QEvent>
#include <QFrame>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>

namespace zoravi::ui_theme {
namespace {

// shadowOf() finds a window's controller by this object name, which is also how a second shadow is
// prevented.
const char* const shadowControllerName = "roundedWindowShadowController";
constexpr double windowRadius = 32;
// Margin of the shadow window on each side. Read as a CSS box shadow, the text below reaches about
// 18 + 5 = 23 px under the window, which fits into 40.
constexpr int shadowExtent = 40;
const char* const windowShadowText = "0px 5px 18px 0px rgba(0,0,0,0.30)";

// Clips the displayed content inside the workspace card to rounded corners.
class RoundedDisplayClip : public QObject {
public:
    // The filter is not installed here; the caller does that and also applies the first mask.
    explicit RoundedDisplayClip(QWidget* widget)
        : QObject(widget)
        , m_widget(widget)
    {
    }

    void applyMask()
    {
        const int w = m_widget->width();
        const int h = m_widget->height();
        if (w <= 0 || h <= 0)
            return;
        const int m = std::min(w, h);
        // The radius shrinks with the short side so that opposite corners cannot overlap: 44 px
        // and more give 21, 30 px gives 15, and 31 px also gives 15 because the division is an
        // integer one.
        const double r = m >= 44 ? 21 : m / 2;
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, w, h), r, r, Qt::AbsoluteSize);
        m_widget->setMask(QRegion(path.toFillPolygon(QTransform()).toPolygon(), Qt::OddEvenFill));
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A resize event arrives after the widget has taken its new size, so applyMask() can read
        // width() and height() directly.
        if (watched == m_widget && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
            applyMask();
        return false;
    }

private:
    QWidget* m_widget;
};

// The logo, tagline and hint centred over the canvas while it shows nothing.
class EmptyState : public QWidget {
public:
    // Being a child of the viewport, not of the view, it is positioned in viewport coordinates.
    EmptyState(QGraphicsView* canvas)
        : QWidget(canvas->viewport())
        , m_canvas(canvas)
    {
    }

    void refresh()
    {
        QWidget* viewport = m_canvas->viewport();
        // In a 1000 x 700 viewport the 380 x 220 panel goes to (310, 240). A smaller viewport
        // gives negative coordinates, which keep the panel centred and crop its edges.
        move((viewport->width() - width()) / 2, (viewport->height() - height()) / 2);
        setVisible(m_canvas->scene() && m_canvas->scene()->items().isEmpty());
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_canvas->viewport() && event->type() == QEvent::Resize)
            refresh();
        return false;
    }

private:
    QGraphicsView* m_canvas;
};

// A click-through tool window that paints the window's shadow around it.
class ShadowSurface : public QWidget {
public:
    // Created without a parent because it is a top-level window of its own; WindowShadow deletes
    // it.
    ShadowSurface()
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput
                               | Qt::WindowDoesNotAcceptFocus)
    {
        setObjectName(QStringLiteral("windowRoundedShadow"));
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        // A shadow still on screen must not count as an open window when Qt decides whether to
        // quit after the last one closes.
        setAttribute(Qt::WA_QuitOnClose, false);
    }

protected:
    // Draws the shadow as nine slices of one cached image, rendered for a 128 x 128 box and not
    // for the real window size. The corners keep their size and the edges between them are
    // stretched, so resizing the window needs no new image; a changed device pixel ratio does.
    void paintEvent(QPaintEvent*) override
    {
        const double ratio = devicePixelRatioF();
        if (m_image.isNull() || m_ratio != ratio) {
            m_ratio = ratio;
            const website::ShadowImage shadow = website::boxShadowImage(
                QSize(128, 128), QLatin1String(windowShadowText), windowRadius, 0, ratio);
            m_image = shadow.image;
            m_offset = shadow.offset;
        }
        if (m_image.isNull())
            return;
        const double W = width() - 2 * shadowExtent;
        const double H = height() - 2 * shadowExtent;
        const double k = m_image.devicePixelRatio();
        const double imageW = m_image.width() / k;
        const double imageH = m_image.height() / k;
        // Side of a corner slice: the window radius plus the part of the shadow outside the box.
        // With an offset of -18 this is 32 + 18 = 50, and for a window 800 px wide destW is 836,
        // so the columns lie at 0, 50, 786 and 836.
        const double c = windowRadius - m_offset.x();
        const double destW = W - 2 * m_offset.x();
        const double destH = H - 2 * m_offset.y();
        const double destRows[4] = { 0, c, destH - c, destH };
        const double sourceRows[4] = { 0, c, imageH - c, imageH };
        const double destColumns[4] = { 0, c, destW - c, destW };
        const double sourceColumns[4] = { 0, c, imageW - c, imageW };

        QPainter painter(this);
        // Moves the origin to the window's top left corner and from there to where the shadow
        // image begins.
        painter.translate(shadowExtent + m_offset.x(), shadowExtent + m_offset.y());
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 3; ++column) {
                if (row == 1 && column == 1)
                    continue;  // under the window
                const QRectF target(destColumns[column], destRows[row], destColumns[column + 1] - destColumns[column],
                                    destRows[row + 1] - destRows[row]);
                // Source rectangles count image pixels while targets count logical ones, hence the
                // factor k: at ratio 2 a slice starting at 50 is read from pixel 100.
                const QRectF source(sourceColumns[column] * k, sourceRows[row] * k,
                                    (sourceColumns[column + 1] - sourceColumns[column]) * k,
                                    (sourceRows[row + 1] - sourceRows[row]) * k);
                painter.drawImage(target, m_image, source);
            }
        }
    }

private:
    double m_ratio = 0;
    QImage m_image;
    QPoint m_offset;
};

class WindowShadow : public QObject {
public:
    // The window owns this controller, and the controller owns the parentless surface. The caller
    // must install it as the window's event filter.
    explicit WindowShadow(QWidget* window)
        : QObject(window)
        , m_window(window)
        , m_surface(new ShadowSurface)
    {
        setObjectName(QLatin1String(shadowControllerName));
    }
    ~WindowShadow() override { delete m_surface; }

    QWidget* surface() const { return m_surface; }

    // Merges a burst of events, such as the many moves of a drag, into one place() call when
    // control returns to the event loop. The timer is bound to this object, so a call still
    // waiting is dropped if the controller is destroyed.
    void schedule()
    {
        if (m_pending)
            return;
        m_pending = true;
        QTimer::singleShot(0, Qt::PreciseTimer, this, [this] { place(); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window)
            return false;
        // Hiding and state changes take the same path as moves, since place() looks at the
        // window's current state and decides itself whether to show or hide the surface.
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
        case QEvent::WindowStateChange:
        case QEvent::ZOrderChange:
            schedule();
            break;
        default:
            if (event->type() == compat::devicePixelRatioChangeEvent)
                schedule();
            break;
        }
        return false;
    }

private:
    // The system keeps the stacking of top-level windows here; the surface only follows the geometry. Without a
    // compositing manager the translucent surface would be an opaque black rectangle over everything below it.
    void place()
    {
        // Reset before the early return below; otherwise hiding the shadow once would block later
        // schedule() calls.
        m_pending = false;
        if (!m_window->isVisible() || m_window->isMinimized() || m_window->isMaximized() || m_window->isFullScreen()
            || !platform::windowsAreComposited()) {
            m_surface->hide();
            return;
        }
        // Forces the native window into existence; before that windowHandle() is null and the
        // screen could not be set ahead of the first show.
        m_surface->winId();
        QWindow* surfaceWindow = m_surface->windowHandle();
        QWindow* window = m_window->windowHandle();
        if (surfaceWindow && window && surfaceWindow->screen() != window->screen())
            surfaceWindow->setScreen(window->screen());
        // A window at (100, 100) of 800 x 600 gets a surface at (60, 60) of 880 x 680.
        // paintEvent() subtracts the same margin again.
        m_surface->setGeometry(m_window->geometry().adjusted(-shadowExtent, -shadowExtent, shadowExtent, shadowExtent));
        m_surface->show();
    }

    QWidget* m_window;
    QWidget* m_surface;
    bool m_pending = false;
};

// Null when the window has no shadow. Searching direct children alone keeps the controller of a
// nested child window from being taken for this one's; the cast is dynamic_cast because
// WindowShadow has no Q_OBJECT macro.
WindowShadow* shadowOf(QWidget* window)
{
    return dynamic_cast<WindowShadow*>(
        window->findChild<QObject*>(QLatin1String(shadowControllerName), Qt::FindDirectChildrenOnly));
}

// The canvas needs its scene before this runs, as the change signal is connected to the scene
// found here. From then on refresh() runs on viewport resizes and scene changes.
void buildEmptyState(QGraphicsView* canvas)
{
    auto* state = new EmptyState(canvas);
    state->setObjectName(QStringLiteral("workspaceEmptyState"));
    // Lets clicks on the panel reach the canvas beneath it.
    state->setAttribute(Qt::WA_TransparentForMouseEvents);
    state->setFixedSize(380, 220);
    auto* layout = new QVBoxLayout(state);
    layout->setSpacing(12);
    auto* logo = new QLabel(state);
    logo->setAlignment(Qt::AlignCenter);
    const QPixmap pixmap(resources::logo);
    if (!pixmap.isNull())
        logo->setPixmap(pixmap.scaled(100, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    layout->addWidget(logo);
    auto* title = new QLabel(QStringLiteral("让每一款花型都完美回位"), state);
    title->setObjectName(QStringLiteral("workspaceEmptyTitle"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* hint = new QLabel(QStringLiteral("打开或拖入图片，开始你的创作\nCtrl+O 打开图片  ·  Ctrl+V 粘贴"), state);
    hint->setObjectName(QStringLiteral("workspaceEmptyHint"));
    hint->setAlignment(Qt::AlignCenter);
    layout->addWidget(hint);
    canvas->viewport()->installEventFilter(state);
    if (canvas->scene())
        QObject::connect(canvas->scene(), &QGraphicsScene::changed, state, [state] { state->refresh(); });
    state->refresh();
}

}  // namespace

void styleWindow(QWidget* window)
{
    // Windows keep the system frame on this platform: no frameless outline, shadow or frame colours.
    installThemeHook(window, [window] {
        window->setPalette(palette(currentThemeId));
        window->setStyleSheet(mainWindowStyleSheet(currentThemeId) + titleBarStyleSheet(currentThemeId));
        window->update();
    });

    auto* mainWindow = qobject_cast<QMainWindow*>(window);
    // Other windows get the theme hook alone. An existing "workspaceShell" means the content is
    // already wrapped, so a second call does not nest it again.
    if (!mainWindow || !mainWindow->centralWidget() || window->findChild<QFrame*>(QStringLiteral("workspaceShell")))
        return;
    // Taking the widget out first matters: setCentralWidget() deletes the central widget it
    // replaces, and this one lives on inside the card.
    QWidget* central = mainWindow->takeCentralWidget();
    auto* shell = new QFrame(window);
    shell->setObjectName(QStringLiteral("workspaceShell"));
    auto* shellLayout = new QVBoxLayout(shell);
    shellLayout->setContentsMargins(2, 8, 6, 8);
    auto* card = new QFrame(shell);
    card->setObjectName(QStringLiteral("workspaceCard"));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->addWidget(central);
    shellLayout->addWidget(card);
    mainWindow->setCentralWidget(shell);

    auto* clip = new RoundedDisplayClip(central);
    central->installEventFilter(clip);
    // The filter reacts to later resize and show events, so the present size is masked here.
    clip->applyMask();

    if (QGraphicsView* canvas = findCanvas(window))
        buildEmptyState(canvas);
}

void installWindowShadow(QWidget* window)
{
    if (shadowOf(window))
        return;
    window->installEventFilter(new WindowShadow(window));
}

void updateWindowShadow(QWidget* window)
{
    if (WindowShadow* shadow = shadowOf(window))
        shadow->schedule();
}

// Meant to run after the widget's content is painted, since it removes pixels. The path holds an
// outer rectangle and the contour inside it; the odd-even rule of QPainterPath fills just the area
// between them.
void eraseOutsideWindowContour(QPainter& painter, QWidget* widget)
{
    if (!widget->property("smoothWindowContour").toBool() || widget->isFullScreen())
        return;
    const double w = widget->width();
    const double h = widget->height();
    QPainterPath path;
    path.addRect(QRectF(-1, -1, w + 2, h + 2));
    const bool maximized = widget->isMaximized();
    if (maximized) {
        // The screen's work area in the widget's coordinates.
        const QScreen* screen = widget->screen();
        // A maximized window may reach past the work area: placed at (-8, -8) on a screen whose
        // work area starts at (0, 0), it gets a rectangle starting at (8, 8), and the 8 px strips
        // at the left and top are erased.
        const QRect work = screen ? screen->availableGeometry().translated(-widget->mapToGlobal(QPoint(0, 0)))
                                  : widget->rect();
        path.addRect(work);
    } else {
        path.addRoundedRect(QRectF(0, 0, w, h), windowRadius, windowRadius, Qt::AbsoluteSize);
    }
    painter.save();
    // A clip left by the caller could keep parts of the corners from being erased.
    painter.setClipping(false);
    painter.setRenderHint(QPainter::Antialiasing, !maximized);
    // This mode subtracts the source's alpha from what is there, so opaque white leaves full
    // transparency; the colour itself does not matter.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    painter.fillPath(path, Qt::white);
    painter.restore();
}

void makeFrameless(QWidget* window)
{
    // Changing window flags hides a window that is already visible, so call this before showing
    // it.
    window->setWindowFlag(Qt::FramelessWindowHint, true);
    // Without a compositing manager transparent pixels show black: the window stays opaque with hard corners (or
    // the corner mask of a rounded popup) and gets no shadow.
    if (!platform::windowsAreComposited()) {
        window->setProperty("smoothWindowContour", false);
        window->setAttribute(Qt::WA_TranslucentBackground, false);
        return;
    }
    window->setProperty("smoothWindowContour", true);
    window->setAttribute(Qt::WA_TranslucentBackground, true);
    // Must come after the line above, because turning on WA_TranslucentBackground also turns on
    // WA_NoSystemBackground.
    window->setAttribute(Qt::WA_NoSystemBackground, false);
    installWindowShadow(window);
}

}  // namespace zoravi::ui_theme
