/*
 * Lays out a logo, a title, a tagline and three buttons in one row and turns clicks on them into
 * signals, which installTitleBar connects to the window. The button glyphs and the logo are
 * pixmaps rendered for one device pixel ratio: the theme hook paints the glyphs again, and showing
 * the bar renders the logo again. The title is kept whole in m_titleText, and fitTitle cuts the
 * label's text from it afresh, so widening the bar brings the full title back.
 */
#include "app/title_bar.h"

#include "app/frameless_window.h"
#include "resources/resources.h"
#include "ui_theme/controller.h"
#include "ui_theme/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QWindow>

#include <cmath>

namespace zoravi {
namespace {

// The values are the `kind` numbers that titleBarGlyph takes as a plain int, so they must stay in
// step with its callers.
enum Glyph { MinimizeGlyph = 0, MaximizeGlyph = 1, RestoreGlyph = 2, CloseGlyph = 3 };

QColor themeColor(const QString& text)
{
    return QColor::fromString(text);
}

}  // namespace

QPixmap titleBarGlyph(int kind, qreal devicePixelRatio, const QColor& fill)
{
    // Twelve logical pixels a side, in whole device pixels: a ratio of 1.25 gives 15, 1.5 gives
    // 18.
    const int side = int(std::lround(12 * devicePixelRatio));
    QPixmap pixmap(side, side);
    // Set before the painter opens, so that the coordinates below are logical ones on a 12 by 12
    // grid at any ratio.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(themeColor(ui_theme::colors().text), 1.1));
    painter.setBrush(Qt::NoBrush);
    switch (kind) {
    case MaximizeGlyph:
        painter.drawRect(QRectF(2.5, 2.5, 7, 7));
        break;
    case RestoreGlyph: {
        painter.drawRect(QRectF(4.6, 2.5, 4.9, 4.9));
        const QRectF front(2.5, 5.6, 4.9, 3.9);
        // The two rectangles overlap (x 4.6 to 7.4, y 5.6 to 7.4); filling the front one with the
        // bar's background hides the lines of the back one there.
        painter.fillRect(front, fill);
        painter.drawRect(front);
        break;
    }
    case CloseGlyph:
        painter.drawLine(QPointF(3, 3), QPointF(9, 9));
        painter.drawLine(QPointF(9, 3), QPointF(3, 9));
        break;
    default:
        painter.drawLine(QPointF(2.5, 8.8), QPointF(9.5, 8.8));
        break;
    }
    return pixmap;
}

TitleBar::TitleBar(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("titleBar"));
    // Without this attribute a QWidget subclass with no paintEvent of its own does not draw a
    // style sheet's background.
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(52);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->setSpacing(10);
    m_logo = new QLabel(this);
    m_logo->setObjectName(QStringLiteral("titleBarLogo"));
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("titleBarTitle"));
    m_tagline = new QLabel(QStringLiteral("・数码印花专业工作台"), this);
    m_tagline->setObjectName(QStringLiteral("titleBarTagline"));
    layout->addWidget(m_logo);
    layout->addWidget(m_title);
    layout->addWidget(m_tagline);
    layout->addStretch();

    const QColor fill = themeColor(ui_theme::colors().window);
    const struct {
        const char* name;
        int glyph;
        const char* tip;
        void (TitleBar::*request)();
    } buttons[] = {
        { "minimizeButton", MinimizeGlyph, "最小化", &TitleBar::minimizeRequested },
        { "maximizeButton", MaximizeGlyph, "最大化", &TitleBar::maximizeToggleRequested },
        { "closeButton", CloseGlyph, "关闭", &TitleBar::closeRequested },
    };
    for (const auto& spec : buttons) {
        auto* button = new QToolButton(this);
        button->setObjectName(QLatin1String(spec.name));
        button->setIcon(titleBarGlyph(spec.glyph, devicePixelRatioF(), fill));
        button->setIconSize(QSize(12, 12));
        // A click on a caption button leaves the keyboard focus where it was.
        button->setFocusPolicy(Qt::NoFocus);
        button->setToolTip(QString::fromUtf8(spec.tip));
        button->setFixedSize(44, 40);
        connect(button, &QToolButton::clicked, this, spec.request);
        layout->addWidget(button);
        if (spec.glyph == MaximizeGlyph)
            m_maximize = button;
    }
    refreshLogo();
    ui_theme::installThemeHook(this, [this] { refreshIcons(); });
}

void TitleBar::showHome()
{
    m_titleText = QStringLiteral("Zoravi");
    m_tagline->setVisible(true);
    fitTitle();
}

// Changes the look alone: the button emits the same toggle request in both states.
void TitleBar::setMaximizedState(bool maximized)
{
    m_maximize->setIcon(titleBarGlyph(maximized ? RestoreGlyph : MaximizeGlyph, m_maximize->devicePixelRatioF(),
                                      themeColor(ui_theme::colors().window)));
    m_maximize->setToolTip(maximized ? QStringLiteral("还原") : QStringLiteral("最大化"));
}

// The colours are baked into the pixmaps, so a theme change has to paint them again. The maximise
// button goes through setMaximizedState, which keeps the restore glyph on a maximised window.
void TitleBar::refreshIcons()
{
    const QColor fill = themeColor(ui_theme::colors().window);
    if (auto* minimize = findChild<QToolButton*>(QStringLiteral("minimizeButton")))
        minimize->setIcon(titleBarGlyph(MinimizeGlyph, devicePixelRatioF(), fill));
    if (auto* close = findChild<QToolButton*>(QStringLiteral("closeButton")))
        close->setIcon(titleBarGlyph(CloseGlyph, devicePixelRatioF(), fill));
    if (findChild<QToolButton*>(QStringLiteral("maximizeButton")))
        setMaximizedState(window()->isMaximized());
}

void TitleBar::refreshLogo()
{
    const QWindow* handle = window()->windowHandle();
    // Before the native window exists there is no handle, and the widget's own ratio has to do;
    // showEvent repeats the work later.
    const qreal ratio = handle ? handle->devicePixelRatio() : devicePixelRatioF();
    QPixmap logo(resources::logo);
    if (logo.isNull())
        return;
    // Scaled to 34 logical pixels in device pixels, 51 at a ratio of 1.5, so the logo is not
    // enlarged again when drawn.
    logo = logo.scaledToHeight(int(std::lround(34 * ratio)), Qt::SmoothTransformation);
    logo.setDevicePixelRatio(ratio);
    m_logo->setPixmap(logo);
}

void TitleBar::fitTitle()
{
    const QFontMetrics metrics(m_title->font());
    const int advance = metrics.horizontalAdvance(m_titleText);
    // While the bar is hidden its widths are not settled, so the text goes in uncut and the
    // label's width is left alone.
    if (!isVisible() || width() <= 0) {
        m_title->setText(m_titleText);
        return;
    }
    // With spacing 10, no widget margin, a logo of 100, a tagline of 150 and buttons of 44, this
    // is 60 + 0 + 100 + 150 + 132 = 442. A bar 800 wide then leaves 358 for the title: one of 400
    // is elided to 358, one of 60 gets exactly 60.
    const int reserved = 6 * layout()->spacing() + contentsMargins().left() + m_logo->width() + m_tagline->width()
        + 3 * m_maximize->width();
    const int available = std::max(0, width() - reserved);
    if (advance > available) {
        m_title->setFixedWidth(available);
        m_title->setText(metrics.elidedText(m_titleText, Qt::ElideRight, available));
    } else {
        m_title->setFixedWidth(advance);
        m_title->setText(m_titleText);
    }
}

void TitleBar::mousePressEvent(QMouseEvent* event)
{
    // The window system takes over the drag from here; a maximised window stays put.
    if (event->button() == Qt::LeftButton && !window()->isMaximized()) {
        if (QWindow* handle = window()->windowHandle())
            handle->startSystemMove();
    }
    QWidget::mousePressEvent(event);
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        emit maximizeToggleRequested();
    QWidget::mouseDoubleClickEvent(event);
}

void TitleBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fitTitle();
}

void TitleBar::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The native window exists by now, so the logo gets the ratio of the screen it is on.
    refreshLogo();
}

TitleBar* installTitleBar(QMainWindow* window)
{
    auto* bar = new TitleBar(window);
    // The window takes ownership of the bar and deletes it.
    window->setMenuWidget(bar);
    bar->showHome();
    QObject::connect(bar, &TitleBar::minimizeRequested, window, [window] { minimizeWindow(window); });
    QObject::connect(bar, &TitleBar::maximizeToggleRequested, window, [window] { toggleMaximized(window); });
    // Goes through QWidget::close, so the window's closeEvent can still refuse.
    QObject::connect(bar, &TitleBar::closeRequested, window, &QWidget::close);
    return bar;
}

}  // namespace zoravi

#include "moc_title_bar.cpp"
