/*
 * Covers a screen with its frozen picture and lets the user drag out a part of it. The mouse
 * handlers keep m_start and m_end in window coordinates, selectionRect() orders and clips them,
 * and sourceRect() converts the result to screenshot pixels for both painting and cutting. A
 * finished selection goes to the clipboard and out through the selected signal; Escape closes
 * without either.
 */
#include "app/screenshot_selection.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <cmath>

namespace zoravi {
namespace {

const QColor dimming(0, 0, 0, 100);
const QColor frameColor(60, 160, 255);

}  // namespace

// Runs on the next turn of the event loop with the application as context, so it does not depend
// on the overlay, which closes right after asking for the copy.
void copyPixmapToClipboard(QPixmap image)
{
    // An X11 clipboard has no lock another program could hold, so one attempt is enough.
    QTimer::singleShot(0, QCoreApplication::instance(), [image = std::move(image)] {
        QGuiApplication::clipboard()->setPixmap(image, QClipboard::Clipboard);
    });
}

ScreenshotSelection::ScreenshotSelection(QPixmap screenshot, QRect screenGeometry)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_screenshot(std::move(screenshot))
    , m_screenGeometry(screenGeometry)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::CrossCursor);
    setGeometry(m_screenGeometry);
}

ScreenshotSelection::~ScreenshotSelection() = default;

QRect ScreenshotSelection::selectionRect() const
{
    // Allows dragging in any direction, and clips because the pointer can leave the window while
    // the button is held.
    return QRect(m_start, m_end).normalized() & rect();
}

QRect ScreenshotSelection::sourceRect(QRect r) const
{
    // value * pixels / extent, divided last, so that an exact half is not lost to a rounded ratio.
    const auto scaled = [](int value, int pixels, int extent) {
        return std::clamp(int(std::lround(double(value) * pixels / std::max(1, extent))), 0, pixels);
    };
    const int pw = m_screenshot.width();
    const int ph = m_screenshot.height();
    const int left = scaled(r.left(), pw, width());
    const int top = scaled(r.top(), ph, height());
    // QRect's right and bottom are inclusive, so the edge one past them is scaled and one is taken
    // off at the end. With 1500 pixels over a width of 1000, 100 to 199 becomes 150 to 299.
    const int right = scaled(r.right() + 1, pw, width());
    const int bottom = scaled(r.bottom() + 1, ph, height());
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

void ScreenshotSelection::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_start = m_end = event->position().toPoint();
    m_selecting = true;
    update();
}

void ScreenshotSelection::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_selecting)
        return;
    m_end = event->position().toPoint();
    update();
}

void ScreenshotSelection::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !m_selecting)
        return;
    m_end = event->position().toPoint();
    const QRect selection = selectionRect();
    m_selecting = false;
    // Two logical pixels or fewer on either side count as a stray click; the overlay stays open
    // for another try.
    if (selection.right() - selection.left() <= 1 || selection.bottom() - selection.top() <= 1) {
        update();
        return;
    }
    QPixmap image = m_screenshot.copy(sourceRect(selection));
    // With this ratio the pinned window shows the cut-out at its logical size, not at its pixel
    // count.
    image.setDevicePixelRatio(m_screenshot.devicePixelRatio());
    copyPixmapToClipboard(image);
    // Closing hides the overlay before the pinned window appears; its deletion is deferred, so the
    // signal can still be emitted.
    close();
    emit selected(image, m_screenGeometry.topLeft() + selection.topLeft());
}

void ScreenshotSelection::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ScreenshotSelection::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(rect(), m_screenshot);
    painter.fillRect(rect(), dimming);
    if (!m_selecting)
        return;
    const QRect selection = selectionRect();
    if (selection.isEmpty())
        return;
    painter.drawPixmap(selection, m_screenshot, sourceRect(selection));
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(frameColor, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(Qt::NoBrush);
    // The outline of drawRect() reaches one pixel further right and down, so the rectangle is
    // shrunk to keep the frame inside the selection.
    painter.drawRect(selection.adjusted(0, 0, -1, -1));
}

}  // namespace zoravi

#include "moc_screenshot_selection.cpp"
