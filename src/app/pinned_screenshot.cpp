/*
 * Shows a pixmap in a frameless window that is moved by dragging and zoomed by the wheel. The
 * wheel only sets m_targetScale and the anchor under the pointer; a timer then calls stepZoom(),
 * which moves m_scale towards the target and recomputes the window geometry and m_imageRect
 * together. Painting reads just m_image and m_imageRect, so the pixmap itself is never rescaled,
 * and copying or saving gives the full image. Closing the window deletes it.
 */
#include "app/pinned_screenshot.h"

#include "platform/compositing.h"
#include "ui_theme/file_dialog.h"

#include <QAction>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImageWriter>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QSaveFile>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace zoravi {
namespace {

// Room around the image for the shadow, in logical pixels.
constexpr int margin = 8;
constexpr double minimumScale = 0.1;
// Under the shadow when the desktop does not composite windows and the margin cannot be transparent.
const QColor opaqueFrame(236, 236, 236);
// Share of the remaining zoom (in logarithmic terms) covered by one animation step.
constexpr double zoomEase = 0.38;

// At most eight times, 8,192 logical pixels a side and 24 million logical square pixels, but never below 1.
double maximumScale(const QSizeF& size)
{
    // The tightest limit wins: 4000 x 3000 gives 8, 2.05, 2.73 and 1.41, so 1.41. A width of 10000
    // would give 0.82 and is raised to 1, which keeps the original size reachable.
    const double w = size.width();
    const double h = size.height();
    return std::max(1.0, std::min({ 8.0, 8192.0 / w, 8192.0 / h, std::sqrt(24'000'000.0 / (w * h)) }));
}

}  // namespace

void paintPinnedScreenshot(QPainter& painter, const QPixmap& image, const QRectF& imageRect)
{
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    // The outermost outline is the faintest.
    for (int n = margin; n >= 1; --n) {
        // The alpha grows towards the image, from 5 at n = 8 to 26 at n = 1.
        painter.setPen(QPen(QColor(0, 0, 0, 5 + 3 * (margin - n)), 1));
        painter.drawRect(imageRect.adjusted(-n, -n, n, n));
    }
    painter.setPen(QPen(QColor(0, 0, 0, 75), 1));
    painter.drawRect(imageRect.adjusted(-1, -1, 1, 1));
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawPixmap(imageRect, image, QRectF(image.rect()));
}

QString savePinnedImage(const QPixmap& image, const QString& path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("无法写入所选文件。");
    QImageWriter writer(&file, "png");
    if (!writer.write(image.toImage())) {
        file.cancelWriting();
        return QStringLiteral("截图未能保存，请检查磁盘空间。");
    }
    // Only commit() puts the new file in place of the old one, and it also fails when an earlier
    // write went wrong.
    if (!file.commit())
        return QStringLiteral("截图未能保存，请检查磁盘空间。");
    return {};
}

PinnedScreenshot::PinnedScreenshot(QPixmap image, QPoint screenPosition)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_image(std::move(image))
{
    // close() therefore ends the object's life, so whoever keeps a pointer to the window needs a
    // QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    // Without a compositing manager the transparent margin would show as a black frame; the window is opaque then
    // and the shadow lies on a light frame.
    setAttribute(Qt::WA_TranslucentBackground, platform::windowsAreComposited());
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::OpenHandCursor);

    m_zoomTimer.setInterval(16);
    m_zoomTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_zoomTimer, &QTimer::timeout, this, &PinnedScreenshot::stepZoom);

    auto* copy = new QAction(QStringLiteral("复制"), this);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WindowShortcut);
    connect(copy, &QAction::triggered, this, [this] { QGuiApplication::clipboard()->setPixmap(m_image); });
    auto* save = new QAction(QStringLiteral("保存"), this);
    connect(save, &QAction::triggered, this, &PinnedScreenshot::saveImage);
    auto* remove = new QAction(QStringLiteral("删除"), this);
    connect(remove, &QAction::triggered, this, &QWidget::close);
    // The copy action must stay first, because keyPressEvent() triggers the first action of the
    // list.
    addActions({ copy, save, remove });
    setContextMenuPolicy(Qt::ActionsContextMenu);

    // At least one pixel a side, since wheelEvent() divides by the size of m_imageRect.
    const QSizeF size = logicalImageSize();
    const double w = std::max(1.0, size.width());
    const double h = std::max(1.0, size.height());
    m_imageRect = QRectF(margin, margin, w, h);
    resize(int(std::ceil(w)) + 2 * margin, int(std::ceil(h)) + 2 * margin);
    // Moves back by the margin so that the image, not its shadow, starts at screenPosition: (100,
    // 50) puts the window at (92, 42).
    move(screenPosition - QPoint(margin, margin));
}

PinnedScreenshot::~PinnedScreenshot() = default;

QSizeF PinnedScreenshot::logicalImageSize() const
{
    // Device pixels to logical ones: 3000 pixels at a ratio of 2 are 1500 wide.
    return QSizeF(m_image.size()) / m_image.devicePixelRatio();
}

void PinnedScreenshot::saveImage()
{
    QPointer<PinnedScreenshot> self(this);
    QPointer<QFileDialog> dialog = new QFileDialog(this, QStringLiteral("保存截图"), QStringLiteral("截图.png"),
                                                   QStringLiteral("PNG 图像 (*.png)"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("png"));
    ui_theme::dressFileDialog(dialog);
    dialog->setDirectory(ui_theme::fileDialogStart());
    dialog->selectFile(QStringLiteral("截图.png"));
    const bool accepted = dialog->exec() == QDialog::Accepted;
    // The window may have been closed (and deleted with its dialog) while the dialog ran.
    if (!self || !dialog)
        return;
    // Read before the dialog is deleted. As a child of this window it would otherwise stay alive
    // until the window goes.
    const QString path = dialog->selectedFiles().value(0);
    delete dialog;
    if (!accepted || path.isEmpty())
        return;
    const QString error = savePinnedImage(m_image, path);
    if (!error.isEmpty())
        QMessageBox::warning(this, QStringLiteral("保存失败"), error, QMessageBox::Ok);
}

void PinnedScreenshot::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Freezes a running zoom at the size now shown; further steps would pull the window back to
    // the old anchor during the drag. Setting the target to the current scale makes the next wheel
    // turn start from here.
    if (m_zoomTimer.isActive()) {
        m_zoomTimer.stop();
        m_targetScale = m_scale;
        update();
    }
    m_dragging = true;
    // The drag moves the image away from the stored anchor, so the next wheel turn must measure it
    // again.
    m_anchorValid = false;
    m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    setCursor(Qt::ClosedHandCursor);
    raise();
    activateWindow();
}

void PinnedScreenshot::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragging)
        move(event->globalPosition().toPoint() - m_dragOffset);
}

void PinnedScreenshot::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_dragging = false;
    setCursor(Qt::OpenHandCursor);
}

void PinnedScreenshot::wheelEvent(QWheelEvent* event)
{
    const int dy = event->angleDelta().y();
    const int py = event->pixelDelta().y();
    if (dy == 0 && py == 0) {
        event->ignore();
        return;
    }
    // A notch of 120 is one step, and each step multiplies the target by 1.2. Three quick notches
    // add up to 1.728 even while the animation is still running, because the target is scaled and
    // not the shown size. Pixel deltas count only when there is no angle.
    const double steps = dy != 0 ? dy / 120.0 : py / 100.0;
    m_targetScale = std::clamp(m_targetScale * std::pow(1.2, steps), minimumScale, maximumScale(logicalImageSize()));

    const QPointF global = event->globalPosition();
    // The anchor is a fraction of the image, so it holds at every scale: 200 into a width of 800
    // is 0.25. It is kept while the pointer rests and measured anew after a move or a drag.
    if (!m_anchorValid || global != m_anchorGlobal) {
        m_anchorGlobal = global;
        const QPointF inImage = global - QPointF(pos()) - m_imageRect.topLeft();
        m_anchorFraction = QPointF(inImage.x() / m_imageRect.width(), inImage.y() / m_imageRect.height());
        m_anchorValid = true;
    }
    if (m_targetScale != m_scale && !m_zoomTimer.isActive())
        m_zoomTimer.start();
    event->accept();
}

void PinnedScreenshot::stepZoom()
{
    // Each step covers a fixed share of the remaining ratio. From 1 towards 2 the scale goes to
    // 1.30, then 1.53, slowing down as it nears the target. The steps alone would only approach
    // it, so within 0.4 percent the scale is set exactly and the timer stops.
    const double ratio = m_targetScale / m_scale;
    if (std::abs(ratio - 1.0) < 0.004) {
        m_scale = m_targetScale;
        m_zoomTimer.stop();
    } else {
        m_scale *= std::pow(ratio, zoomEase);
    }
    const QSizeF size = logicalImageSize();
    const double shownWidth = std::max(1.0, size.width() * m_scale);
    const double shownHeight = std::max(1.0, size.height() * m_scale);
    // Places the image so that the anchor stays under the pointer: with the pointer at 500, a
    // fraction of 0.25 and a width of 1600, the left edge lies at 100.
    const double gx = m_anchorGlobal.x() - m_anchorFraction.x() * shownWidth;
    const double gy = m_anchorGlobal.y() - m_anchorFraction.y() * shownHeight;
    // Windows sit on whole pixels, so the fraction moves into m_imageRect. A left edge of 100.4
    // gives a window at 92 with the image starting at 8.4 inside it, which keeps the zoom from
    // jittering.
    const int x0 = int(std::floor(gx));
    const int y0 = int(std::floor(gy));
    m_imageRect = QRectF(gx - (x0 - margin), gy - (y0 - margin), shownWidth, shownHeight);
    const QRect window(x0 - margin, y0 - margin, int(std::ceil(m_imageRect.x() + shownWidth)) + margin,
                       int(std::ceil(m_imageRect.y() + shownHeight)) + margin);
    if (geometry() != window)
        setGeometry(window);
    update();
}

void PinnedScreenshot::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        actions().constFirst()->trigger();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PinnedScreenshot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!testAttribute(Qt::WA_TranslucentBackground))
        painter.fillRect(rect(), opaqueFrame);
    paintPinnedScreenshot(painter, m_image, m_imageRect);
}

}  // namespace zoravi

#include "moc_pinned_screenshot.cpp"
