/*
 * Shows one image of a file list in its own window, with round buttons to step through the list.
 * showFile makes a path current and either reuses the finished preview, starts a background read
 * or, while another read runs, leaves the path in pendingPath. onLoadFinished then reads the
 * waiting path or puts the result on the canvas and keeps it for takePreview. previewPath names a
 * successfully read picture and is empty otherwise, while loadingPath names the latest read. An
 * application-wide event filter closes the window when the user clicks outside it or leaves the
 * application.
 */
#include "gallery/gallery_image_preview_dialog.h"

#include "gallery/dialog_placement.h"
#include "imaging/canvas.h"
#include "platform/file_name_codec.h"
#include "ui_theme/theme.h"
#include "ui_theme/window_style.h"

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace zoravi {

namespace {

const QString titleSuffix = QStringLiteral(" - 图片预览");

QString titleFor(const QString& path)
{
    return platform::displayFileName(QFileInfo(path).fileName()) + titleSuffix;
}

QColor themed(const QString& text, int alpha = 255)
{
    QColor colour = QColor::fromString(text);
    if (alpha != 255)
        colour.setAlpha(alpha);
    return colour;
}

}  // namespace

// The button paints itself, so the arrow type chooses the chevron's direction in paintEvent; the
// text is not drawn there.
PreviewNavigationButton::PreviewNavigationButton(Qt::ArrowType arrow, QWidget* parent) : QToolButton(parent)
{
    setArrowType(arrow);
    const bool left = arrow == Qt::LeftArrow;
    setText(left ? QStringLiteral("←") : QStringLiteral("→"));
    setToolTip(left ? QStringLiteral("上一张图片") : QStringLiteral("下一张图片"));
    setAccessibleName(toolTip());
    setFixedSize(48, 48);
    // Without focus on a click, the keyboard focus stays where it was.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    // The hover attribute makes the button repaint when the pointer enters or leaves, which
    // paintEvent needs to show the hover state.
    setAttribute(Qt::WA_Hover);
}

void PreviewNavigationButton::paintEvent(QPaintEvent*)
{
    const ui_theme::ThemeColors& colors = ui_theme::colors();
    const bool hovered = underMouse();
    QColor fill = themed(colors.control);
    QColor outline = themed(colors.border);
    QColor chevron = themed(colors.text);
    bool ring = false;
    // Disabled wins over pressed, and pressed over hovered, so a button at the end of the list
    // does not light up under the pointer.
    if (!isEnabled()) {
        fill = themed(colors.rail);
        outline = themed(colors.border, 110);
        chevron = themed(colors.muted, 110);
    } else if (isDown()) {
        fill = themed(colors.accent);
        outline = themed(colors.accentBorder);
        ring = hovered;
    } else if (hovered) {
        fill = themed(colors.hover);
        outline = themed(colors.accentBorder);
        ring = true;
    }

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 48-pixel button gets a 44-pixel circle; the margin of 2 leaves room for the outer half
    // of the 3-pixel ring.
    const QRectF circle(2, 2, width() - 4, height() - 4);
    if (ring) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(themed(colors.accentBorder, 35), 3, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.drawEllipse(circle);
    }
    // Filled after the ring, the circle hides the ring's inner half.
    painter.setBrush(fill);
    painter.setPen(QPen(outline, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawEllipse(circle);

    const QPointF c = circle.center();
    // The sign mirrors the chevron around the centre (24, 24): right runs (21, 17), (28, 24), (21,
    // 31), left runs (27, 17), (20, 24), (27, 31).
    const double s = arrowType() == Qt::LeftArrow ? -1 : 1;
    QPainterPath path(QPointF(c.x() - 3 * s, c.y() - 7));
    path.lineTo(c.x() + 4 * s, c.y());
    path.lineTo(c.x() - 3 * s, c.y() + 7);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(chevron, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
}

GalleryImagePreviewDialog::GalleryImagePreviewDialog(QWidget* parent, PreviewReader reader)
    : QDialog(parent, Qt::Window), reader(std::move(reader))
{
    canvas = new Canvas(this);
    status = new QLabel(this);
    previousButton = new PreviewNavigationButton(Qt::LeftArrow, this);
    nextButton = new PreviewNavigationButton(Qt::RightArrow, this);
    watcher = new QFutureWatcher<Preview>(this);

    setObjectName(QStringLiteral("galleryImagePreviewDialog"));
    setWindowTitle(QStringLiteral("图片预览"));
    setWindowModality(Qt::NonModal);
    previousButton->setObjectName(QStringLiteral("galleryPreviewPreviousButton"));
    nextButton->setObjectName(QStringLiteral("galleryPreviewNextButton"));
    setMinimumSize(640, 420);

    if (QGuiApplication::primaryScreen())
        placeOnScreen(this, 0.94);
    else
        resize(1400, 1000);
    ui_theme::styleWindow(this);
    // Installed on the application because clicks on other windows never reach this dialog's own
    // handlers; the destructor removes it.
    QCoreApplication::instance()->installEventFilter(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    status->setObjectName(QStringLiteral("galleryImagePreviewStatus"));
    status->setContentsMargins(8, 2, 8, 2);
    status->setTextFormat(Qt::PlainText);
    layout->addWidget(status, 0);
    auto* row = new QWidget(this);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(4, 0, 4, 0);
    rowLayout->setSpacing(10);
    rowLayout->addWidget(previousButton, 0);
    rowLayout->addWidget(canvas, 1);
    rowLayout->addWidget(nextButton, 0);
    layout->addWidget(row, 1);

    connect(watcher, &QFutureWatcher<Preview>::finished, this, &GalleryImagePreviewDialog::onLoadFinished);
    connect(previousButton, &QToolButton::clicked, this, [this] { step(-1); });
    connect(nextButton, &QToolButton::clicked, this, [this] { step(+1); });
    // No file is current yet, so both buttons start disabled.
    updateNavigation();
}

GalleryImagePreviewDialog::~GalleryImagePreviewDialog()
{
    // A running read is not waited for: it ends on the pool and its result goes nowhere.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

// An index of -1, for a file outside the list, disables both buttons. With three files, index 0
// allows only next and index 2 only previous.
void GalleryImagePreviewDialog::updateNavigation()
{
    previousButton->setEnabled(currentIndex > 0);
    nextButton->setEnabled(currentIndex >= 0 && currentIndex + 1 < files.size());
}

// The current file is found again by path, since its position may have changed. If it is gone from
// the list, its picture stays but stepping is disabled.
void GalleryImagePreviewDialog::setFiles(const QStringList& newFiles)
{
    files = newFiles;
    currentIndex = int(files.indexOf(currentPath));
    updateNavigation();
}

void GalleryImagePreviewDialog::step(int delta)
{
    const int index = currentIndex + delta;
    if (index >= 0 && index < files.size())
        showFile(files.at(index));
}

void GalleryImagePreviewDialog::showFile(const QString& path)
{
    // This path is already being read or waits in pendingPath, so asking again would only repeat
    // the work.
    if (path == currentPath && loading)
        return;
    if (path != currentPath) {
        currentPath = path;
        // Sent when the choice changes, before any reading; previewReady follows once a read ends
        // without being superseded.
        emit currentFileChanged(path);
    }
    currentIndex = int(files.indexOf(path));
    updateNavigation();
    // Already read and kept, so bringing the window forward is enough. A failed file never gets
    // here and is read again.
    if (path == previewPath) {
        show();
        raise();
        activateWindow();
        return;
    }
    // The kept preview goes before the new read, so takePreview cannot hand out the previous
    // file's picture meanwhile.
    previewPath.clear();
    preview = Preview();
    canvas->setLayers({}, true);
    setWindowTitle(titleFor(path));
    show();
    raise();
    activateWindow();
    if (!loading) {
        startLoad(path);
    } else {
        // Only the newest request is kept: if B and then C are chosen while A is read, B is
        // overwritten and C is read next.
        pendingPath = path;
        status->setText(QStringLiteral("正在准备所选图片..."));
    }
}

// Called only when no read runs, since the watcher follows a single future. The path becomes
// current here too, which covers a waiting path taken up by onLoadFinished.
void GalleryImagePreviewDialog::startLoad(const QString& path)
{
    currentPath = path;
    loadingPath = path;
    loading = true;
    status->setText(QStringLiteral("正在读取原图与高清细节..."));
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), reader, path));
}

void GalleryImagePreviewDialog::onLoadFinished()
{
    Preview loadedPreview = watcher->result();
    const QString loaded = loadingPath;
    loading = false;
    // Checked before the result, so a superseded read neither shows an error nor emits
    // previewReady. The exchange empties pendingPath; otherwise the next finish would start the
    // same read again.
    if (!pendingPath.isEmpty()) {
        // Superseded while it ran: the newest request is read instead, and this result is dropped.
        startLoad(std::exchange(pendingPath, QString()));
        return;
    }
    // previewPath stays empty after a failure, yet previewReady is still emitted, so listeners
    // receive the error as well.
    if (loadedPreview.image.isNull() || !loadedPreview.error.isEmpty()) {
        status->setText(loadedPreview.error);
        emit previewReady(loaded, loadedPreview);
        return;
    }
    canvas->setImage(loadedPreview.image, loadedPreview.fullImage, loadedPreview.fullImageOwner);
    canvas->setRasterSource(loadedPreview.rasterSource);
    QString text = QStringLiteral("%1 × %2").arg(loadedPreview.sourceSize.width()).arg(loadedPreview.sourceSize.height());
    if (loadedPreview.dpi > 0)
        text += QStringLiteral("　%1 DPI").arg(loadedPreview.dpi);
    if (!loadedPreview.note.isEmpty())
        text += QStringLiteral("　") + loadedPreview.note;
    status->setText(text);
    setWindowTitle(titleFor(loaded));
    previewPath = loaded;
    preview = loadedPreview;
    emit previewReady(loaded, loadedPreview);
}

// Hands the finished preview over once, sparing the caller a second read. A second call for the
// same path gets an empty Preview, and showFile would read the file anew.
Preview GalleryImagePreviewDialog::takePreview(const QString& path)
{
    if (path != previewPath || preview.image.isNull() || !preview.error.isEmpty())
        return Preview();
    previewPath.clear();
    return std::exchange(preview, Preview());
}

void GalleryImagePreviewDialog::renameFile(const QString& oldPath, const QString& newPath)
{
    if (oldPath != currentPath && oldPath != previewPath && oldPath != loadingPath && oldPath != pendingPath)
        return;
    if (oldPath == currentPath)
        currentPath = newPath;
    if (oldPath == previewPath)
        previewPath = newPath;
    // The read under the old name is dropped and the file read again, unless a newer request already waits:
    // that one stays the newest, and the renamed file is no longer the one wanted.
    if (oldPath == loadingPath && loading && pendingPath.isEmpty())
        pendingPath = newPath;
    else if (oldPath == pendingPath)
        pendingPath = newPath;
    const qsizetype index = files.indexOf(oldPath);
    if (index >= 0)
        files[index] = newPath;
    // Looked up again because either the current path or the list entry may have just changed.
    currentIndex = int(files.indexOf(currentPath));
    updateNavigation();
    if (isVisible() && currentPath == newPath)
        setWindowTitle(titleFor(newPath));
}

bool GalleryImagePreviewDialog::eventFilter(QObject* watched, QEvent* event)
{
    Q_UNUSED(watched);
    // Closing only hides this dialog, so the filter stays installed and must ignore events while
    // hidden.
    if (isHidden())
        return false;
    // The press still reaches its target: a click on the main window both closes the dialog and acts there.
    if (event->type() == QEvent::MouseButtonPress) {
        const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        // The frame geometry includes the title bar, so pressing it to move the window does not
        // close it.
        if (!frameGeometry().contains(at))
            close();
    } else if (event->type() == QEvent::ApplicationDeactivate) {
        close();
    }
    return false;
}

void GalleryImagePreviewDialog::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    // Only a return from maximized to the normal state counts; going from maximized to minimized
    // or full screen leaves the size alone.
    if ((change->oldState() & Qt::WindowMaximized)
        && !(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))) {
        // Placed from the event loop, once this state change has been handled. The dialog may have
        // been closed by then, hence the visibility check, and as the timer's context it cancels
        // the call if destroyed.
        QTimer::singleShot(0, this, [this] {
            if (isVisible())
                placeOnScreen(this, 0.65);
        });
    }
}

}  // namespace zoravi

#include "moc_gallery_image_preview_dialog.cpp"
