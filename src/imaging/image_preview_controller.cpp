/*
 * Reads a picture in a worker thread, shows it on the canvas as it arrives, and takes pasted
 * pictures from the clipboard controller. A request counter decides what may still be shown: each
 * new open, cancel or paste moves it, and a result carrying an older number is dropped. One read
 * is tracked at a time; a path chosen meanwhile waits in m_pendingPath until the interrupted
 * worker finishes, and is then opened. Both files and pastes replace the same current path, size
 * and images, which copying later draws on.
 */
#include "imaging/image_preview_controller.h"

#include "imaging/canvas.h"
#include "imaging/clipboard_image_import.h"
#include "imaging/clipboard_paste_controller.h"
#include "imaging/import_worker.h"
#include "imaging/preview_workflow.h"
#include "platform/bounded_wait.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QWidget>

#include <cmath>
#include <utility>

namespace zoravi {

namespace {

constexpr int shutdownWaitMs = 3000;

// What the repeat panel says before anything changes.
struct RepeatSetting {
    // Taken before a new picture replaces the old one, so that a running repeat check can be put
    // back on the new picture with the same mode and guides.
    bool active = false;
    int mode = 0;
    bool guides = false;
};

}  // namespace

ImagePreviewController::ImagePreviewController(Canvas* canvas, PreviewWorkflow* nav, QWidget* parent)
    : QObject(parent)
    , m_canvas(canvas)
    , m_nav(nav)
    , m_parentWidget(parent)
{
    // Preview is a signal argument that crosses threads in a queued call, which needs a registered
    // type.
    qRegisterMetaType<Preview>();
}

ImagePreviewController::~ImagePreviewController()
{
    // The worker is a child of this object, and destroying a QThread that still runs is fatal, so
    // its end is awaited, within a limit, before QObject deletes its children.
    stopReading(shutdownWaitMs);
    m_pasteFolder.reset();
}

bool ImagePreviewController::stopReading(int timeoutMs)
{
    // Moves the counter and drops the waiting path even when no worker runs, so a pending paste
    // goes stale too.
    cancel(true);
    if (!m_worker)
        return true;
    ImportWorker* worker = m_worker;
    m_worker = nullptr;
    // Its result is stale and nothing may reach this controller from it any more.
    worker->disconnect(this);
    // A worker that outlasts the timeout is not deleted here; the caller learns of it from the
    // false result.
    const bool ended = platform::waitOrLeaveBehind(worker, timeoutMs);
    if (ended)
        worker->deleteLater();
    // The disconnect above also cut the finished signal, so onWorkerFinished() can no longer
    // report the end of the busy state.
    emit busyChanged(false);
    return ended;
}

bool ImagePreviewController::repeatCheckActive() const
{
    return m_nav && m_nav->repeatCheckActive();
}

void ImagePreviewController::open(const QString& path)
{
    // Outdates the running read at once, though its thread may take a while to stop.
    ++m_requestId;
    if (m_canvas->isProgressive())
        m_canvas->clear();
    m_canvas->setRasterSource(nullptr);
    if (m_worker) {
        // Only the newest waiting path is kept; it starts when the interrupted read has ended.
        m_worker->requestInterruption();
        // While A is read, choosing B and then C overwrites B: when A ends, only C is opened.
        m_pendingPath = path;
        emit statusMessage(QStringLiteral("已选择图片，等待当前读取完成..."), 3000);
        return;
    }
    emit cancelRepeatRequested();
    emit readingStarted();
    emit busyChanged(true);
    emit statusMessage(QStringLiteral("正在读取图片，界面仍可操作..."), 0);

    auto* worker = new ImportWorker(path, this);
    m_worker = worker;
    // Copied into the slots below, so each delivery brings the number of its own request rather
    // than the current one.
    const quint64 id = m_requestId;
    connect(worker, &ImportWorker::progressiveBand, this,
            [this, id](const QImage& band, int y, const QSize& previewSize) { onBand(id, band, y, previewSize); },
            Qt::QueuedConnection);
    connect(worker, &ImportWorker::loaded, this,
            [this, id, path](const Preview& preview) { onLoaded(id, path, preview); });
    connect(worker, &QThread::finished, this, [this, worker] { onWorkerFinished(worker); });
    worker->start(QThread::InheritPriority);
}

void ImagePreviewController::onBand(quint64 id, const QImage& band, int y, const QSize& previewSize)
{
    if (id != m_requestId || !m_pendingPath.isEmpty())
        return;
    if (!m_canvas->isProgressive()) {
        // A repeat-check layout stays on while the bands arrive.
        m_canvas->beginProgressive(previewSize, repeatCheckActive());
        // The canvas may not have entered progressive mode; the band is then skipped and the next
        // one tries again.
        if (!m_canvas->isProgressive())
            return;
    }
    m_canvas->addProgressiveBand(band, y);
}

void ImagePreviewController::onLoaded(quint64 id, const QString& path, const Preview& preview)
{
    if (id != m_requestId || !m_pendingPath.isEmpty())
        return;
    if (preview.image.isNull() || !preview.error.isEmpty()) {
        if (m_canvas->isProgressive())
            m_canvas->clear();
        // The repeat check speaks of what the canvas shows: the previous picture would be judged in the refused
        // file's place.
        if (repeatCheckActive())
            forgetShownImage();
        emit openFailed(QFileInfo(path).absoluteFilePath(), preview.error);
        emit statusMessage(QStringLiteral("未能打开文件，原文件未改动"), 5000);
        // The box runs its own event loop, so other events, even a new open(), can be handled
        // before it returns. Nothing after it touches the state.
        QMessageBox::warning(m_parentWidget, QStringLiteral("文件无法打开"), preview.error, QMessageBox::Ok);
        return;
    }
    showPreview(path, preview);
}

void ImagePreviewController::onWorkerFinished(ImportWorker* worker)
{
    if (m_worker != worker)
        return;  // stopped: already disowned
    m_worker = nullptr;
    worker->deleteLater();
    if (m_pendingPath.isEmpty()) {
        emit busyChanged(false);
        return;
    }
    // The path must be emptied before the new read delivers anything: onBand() and onLoaded() drop
    // results while a path is waiting.
    open(std::exchange(m_pendingPath, QString()));
}

void ImagePreviewController::showPreview(const QString& path, const Preview& preview)
{
    // Read first, because the signals and resets below may change the panel.
    const RepeatSetting repeat { repeatCheckActive(), m_nav ? m_nav->repeatMode() : 0,
                                 m_nav && m_nav->repeatGuidesChecked() };
    // Deletes the temporary folder of an earlier paste, whose picture is no longer the current
    // one.
    m_pasteFolder.reset();
    m_fullImage = QImage();
    m_currentPath = QFileInfo(path).absoluteFilePath();
    m_sourceSize = preview.sourceSize;
    if (m_nav)
        m_nav->setConversionSource(m_sourceSize, preview.dpi);
    emit changed(m_currentPath, m_sourceSize, preview.exactDpi > 0 ? preview.exactDpi : double(preview.dpi), false);
    m_image = preview.image;
    if (!repeat.active && m_nav) {
        m_nav->resetRepeatMode();
        m_nav->uncheckRepeatGuides();
    }
    if (m_canvas->isProgressive())
        m_canvas->finishProgressive(preview.image, preview.fullImage, preview.fullImageOwner);
    else
        m_canvas->setImage(preview.image, preview.fullImage, preview.fullImageOwner);
    if (repeat.active) {
        // Applied after the image is set, so the saved mode and guides land on the new picture.
        m_canvas->setRepeatMode(RepeatMode(repeat.mode));
        m_canvas->setRepeatGuidesVisible(repeat.guides);
    }
    m_canvas->setRasterSource(preview.rasterSource);
    // Clears the reading message, which was shown with timeout 0 and so would not expire by
    // itself.
    emit statusMessage(QString(), 0);
    if (!preview.note.isEmpty())
        emit statusMessage(preview.format + QStringLiteral(" | ") + preview.note, 5000);
    if (repeat.active)
        emit checkRequested();
}

void ImagePreviewController::cancel(bool interruptRunning)
{
    ++m_requestId;
    m_pendingPath.clear();
    // Without the interruption the worker reads to its end and its result is dropped;
    // busyChanged(false) still comes from onWorkerFinished().
    if (interruptRunning && m_worker)
        m_worker->requestInterruption();
}

void ImagePreviewController::closeImage()
{
    cancel(true);
    forgetShownImage();
}

void ImagePreviewController::forgetShownImage()
{
    m_canvas->setRasterSource(nullptr);
    m_canvas->setLayers({}, true);
    m_currentPath.clear();
    m_image = QImage();
    m_fullImage = QImage();
    m_sourceSize = QSize(-1, -1);
}

void ImagePreviewController::connectClipboard(ClipboardPasteController* clipboard)
{
    connect(clipboard, &ClipboardPasteController::comparisonFilesReady, this, [this](const QStringList& files) {
        if (m_nav)
            m_nav->addComparisonFiles(files);
    });
    connect(clipboard, &ClipboardPasteController::statusMessage, this, &ImagePreviewController::statusMessage);
    connect(clipboard, &ClipboardPasteController::previewPreparing, this, [this] {
        // A running read goes on, but its result is dropped because the counter moved.
        ++m_requestId;
        m_pendingPath.clear();
        m_canvas->setRasterSource(nullptr);
    });
    connect(clipboard, &ClipboardPasteController::previewPrepared, this,
            [this](ClipboardImportWorker* worker, qulonglong version) {
                // An open() or cancel() since the paste began has moved the counter, so the late
                // paste no longer matches and is not shown.
                if (version == m_requestId)
                    showPasted(worker);
            });
}

void ImagePreviewController::showPasted(ClipboardImportWorker* worker)
{
    const RepeatSetting repeat { repeatCheckActive(), m_nav ? m_nav->repeatMode() : 0,
                                 m_nav && m_nav->repeatGuidesChecked() };
    emit cancelRepeatRequested();
    m_pasteFolder = worker->takeTemporaryDir();
    m_currentPath = m_pasteFolder ? m_pasteFolder->filePath(QStringLiteral("clipboard.png")) : QString();
    m_fullImage = worker->image();
    m_sourceSize = m_fullImage.size();
    m_image = worker->preview();
    // Dots per metre to dots per inch: 3780 gives 96.012, rounded to 96. An image with 0 dots per
    // metre falls back to 72.
    const double dpi = m_fullImage.dotsPerMeterX() * 0.0254;
    const int roundedDpi = int(std::lround(dpi));
    const int shownDpi = roundedDpi > 0 ? roundedDpi : 72;
    if (m_nav)
        m_nav->setConversionSource(m_sourceSize, shownDpi);
    emit changed(m_currentPath, m_sourceSize, shownDpi, true);
    if (!repeat.active && m_nav) {
        m_nav->resetRepeatMode();
        m_nav->uncheckRepeatGuides();
    }
    m_canvas->setImage(m_image);
    if (repeat.active) {
        m_canvas->setRepeatMode(RepeatMode(repeat.mode));
        m_canvas->setRepeatGuidesVisible(repeat.guides);
    }
    emit statusMessage(QString(), 0);
    if (repeat.active)
        emit checkRequested();
}

void ImagePreviewController::copyImage()
{
    if (m_image.isNull()) {
        emit statusMessage(QStringLiteral("当前没有可复制的图片"), 3000);
        return;
    }
    // Only a paste fills m_fullImage; after a file was opened it is null and the preview image is
    // copied instead.
    QGuiApplication::clipboard()->setImage(m_fullImage.isNull() ? m_image : m_fullImage);
    emit statusMessage(QStringLiteral("图片已复制到剪贴板"), 3000);
}

}  // namespace zoravi

#include "moc_image_preview_controller.cpp"
