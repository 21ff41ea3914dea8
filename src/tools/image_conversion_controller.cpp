/*
 * Takes a conversion request from the panel to the converter, for either the open image or the one
 * file selected in the gallery. A gallery file is first read on a pool thread for its size and
 * DPI; both routes then meet in startConversion, which checks the output size, asks for a target
 * and starts the converter. The panel is busy during the read and again during the conversion, but
 * not while the dialogs between them are open. requestCounter ties each read to its request, so
 * that cancel can void it.
 */
#include "tools/image_conversion_controller.h"

#include "gallery/folder_browser.h"
#include "imaging/load_preview.h"
#include "tools/conversion_panel.h"
#include "tools/format_converter.h"
#include "ui_theme/file_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QMessageBox>
#include <QThreadPool>
#include <QtConcurrentRun>

namespace zoravi {

namespace {

constexpr int outcomeTimeoutMs = 5000;

const QString titleConversion = QStringLiteral("格式转换");
const QString titleUnreadable = QStringLiteral("无法读取图片");

}  // namespace

ImageConversionController::ImageConversionController(ConversionPanel* panel,
                                                     std::function<CanvasImage()> canvasImage, QWidget* dialogParent)
    : QObject(dialogParent), panel(panel), canvasImage(std::move(canvasImage)), dialogParent(dialogParent)
{
    // Owned through the QObject parent, so deleting the controller also ends a running conversion.
    converter = new FormatConverter(this);
    connect(converter, &FormatConverter::completed, this, &ImageConversionController::onConversionCompleted);
}

// Call this once: each call adds another connection, and onRequested would then run several times
// per request.
void ImageConversionController::connectWorkflow(FolderBrowser* folderBrowser, std::function<bool()> isGalleryShown)
{
    browser = folderBrowser;
    galleryShown = std::move(isGalleryShown);
    connect(panel, &ConversionPanel::conversionRequested, this, &ImageConversionController::onRequested);
}

void ImageConversionController::onRequested()
{
    // Without a galleryShown callback the gallery counts as hidden and the open image is
    // converted.
    if (!galleryShown || !galleryShown()) {
        convertOpenImage();
        return;
    }
    startForFiles(browser ? browser->selectedImageFiles() : QStringList());
}

void ImageConversionController::convertOpenImage()
{
    const CanvasImage shown = canvasImage ? canvasImage() : CanvasImage();
    // A default QSize is (-1, -1), so a size that was never set fails this test and leads to the
    // message below.
    if (!shown.path.isEmpty() && shown.sourceSize.width() >= 0 && shown.sourceSize.height() >= 0) {
        // -1: the panel's own source size and DPI, set when the image was shown.
        startConversion(shown.path, shown.sourceSize, -1);
        return;
    }
    QMessageBox::information(dialogParent, titleConversion, QStringLiteral("请先打开图片。"), QMessageBox::Ok);
}

void ImageConversionController::startForFiles(const QStringList& files)
{
    // readingSource covers the time before the converter runs and isRunning the time after; a
    // request during either is dropped silently.
    if (readingSource || converter->isRunning())
        return;
    if (files.size() != 1) {
        QMessageBox::information(dialogParent, titleConversion,
                                 QStringLiteral("请选择一张要转换的图片（支持金昌 JCH）。"), QMessageBox::Ok);
        return;
    }
    readingSource = true;
    setBusy(true);
    const quint64 request = ++requestCounter;
    const QString path = files.first();
    auto* watcher = new QFutureWatcher<Preview>(this);
    // Connected before setFuture, so a read that ends quickly is not missed. With this as context,
    // the lambda no longer runs once the controller is gone.
    connect(watcher, &QFutureWatcher<Preview>::finished, this, [this, watcher, path, request] {
        const Preview preview = watcher->result();
        watcher->deleteLater();
        onSourceRead(path, request, preview);
    });
    // The worker captures only its own copy of the path, not the controller, so it can finish
    // after the controller is destroyed.
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [path] { return loadPreview(path, {}); }));
}

void ImageConversionController::onSourceRead(const QString& path, quint64 request, const Preview& preview)
{
    // If cancel raises the counter from 4 to 5, the read of request 4 stops here. It must do so
    // before the lines below, because the reading flag and busy state may by then belong to
    // request 6.
    if (request != requestCounter)
        return;  // cancelled or superseded
    // Cleared before startConversion is reached, which returns at once while this flag is set.
    readingSource = false;
    setBusy(false);
    if (!preview.error.isEmpty()) {
        // Named as the converter and the fabric board name a source they refuse.
        QMessageBox::warning(dialogParent, titleUnreadable,
                             QStringLiteral("无法读取 %1：%2").arg(QFileInfo(path).fileName(), preview.error),
                             QMessageBox::Ok);
        return;
    }
    if (preview.image.isNull() || preview.sourceSize.width() < 0 || preview.sourceSize.height() < 0) {
        QMessageBox::warning(dialogParent, titleUnreadable, QStringLiteral("无法读取所选文件的原图信息。"),
                             QMessageBox::Ok);
        return;
    }
    startConversion(path, preview.sourceSize, preview.dpi);
}

void ImageConversionController::startConversion(const QString& source, QSize sourceSize, int sourceDpi)
{
    // The open image comes here directly, without the check in startForFiles.
    if (readingSource || converter->isRunning())
        return;
    const QString format = panel->targetFormat();
    // A negative sourceDpi selects the size the panel holds for the open image; a gallery file has
    // its size worked out from the values just read.
    const QSize outputSize = sourceDpi < 0 ? panel->outputSize() : panel->outputSizeFor(sourceSize, sourceDpi);
    const int dpi = panel->dpi();
    if (formatExtension(format).isEmpty())
        return;
    if (!checkOutputSize(format, outputSize))
        return;
    const QString target = chooseTarget(source, format, outputSize, dpi);
    if (target.isEmpty())
        return;
    // Must come before start: a refusal emits completed inside that call, and
    // onConversionCompleted then clears the busy state. Set afterwards, it would stay on. The
    // progress message goes first for the same reason, or it would replace the outcome.
    setBusy(true);
    emit statusMessage(QStringLiteral("正在从原文件转换为 %1，界面仍可操作...").arg(format), 0);
    // Every outcome, a refusal included, arrives as completed.
    converter->start(source, target, format, sourceSize, outputSize, dpi, true);
}

// A size of (-1, -1) keeps the source size and passes, except in centimetres, where a negative
// side means that no resolution was available for the conversion.
bool ImageConversionController::checkOutputSize(const QString& format, QSize outputSize)
{
    const int w = outputSize.width();
    const int h = outputSize.height();
    if (panel->usesCentimetres() && (w < 0 || h < 0)) {
        QMessageBox::warning(dialogParent, QStringLiteral("无法按厘米换算"),
                             QStringLiteral("未能读取原图的分辨率（DPI），请选择 150、300 或自定义分辨率。"),
                             QMessageBox::Ok);
        return false;
    }
    // Widened before multiplying, since 50000 by 50000 is 2,500,000,000 and does not fit an int.
    // The limit itself is allowed: 20000 by 10000 passes.
    if (w >= 0 && h >= 0 && qint64(w) * h > maxConvertPixels) {
        QMessageBox::warning(dialogParent, QStringLiteral("尺寸过大"),
                             QStringLiteral("换算后的像素数超过 2 亿，请减小厘米尺寸或分辨率。"), QMessageBox::Ok);
        return false;
    }
    // Each side is tested by itself: 256 by 256 passes, 257 by 10 does not.
    if (format == QLatin1String("ICO") && w >= 0 && h >= 0 && (w > maxIcoSide || h > maxIcoSide)) {
        QMessageBox::warning(dialogParent, QStringLiteral("尺寸超限"),
                             QStringLiteral("ICO 的自定义宽和高均不能超过 256 像素。"), QMessageBox::Ok);
        return false;
    }
    return true;
}

// Returns an empty string when the dialog is cancelled or the name is taken; startConversion then
// ends with the panel still free. The note built first tells the user in the dialog title what the
// format will change or lose.
QString ImageConversionController::chooseTarget(const QString& source, const QString& format, QSize outputSize,
                                                int dpi)
{
    const QString ext = formatExtension(format);
    QString note;
    if (format == QLatin1String("JPG"))
        note = QStringLiteral("有损、透明填白；仅第一页");
    else if (format == QLatin1String("ICO"))
        note = QStringLiteral("缩至 256 像素内；仅第一页");
    else if (format == QLatin1String("BMP"))
        note = QStringLiteral("透明填白；仅第一页");
    else
        note = QStringLiteral("仅第一页；图层/位深可能变化");
    if (outputSize.width() >= 0 && outputSize.height() >= 0)
        note += QStringLiteral("；%1×%2 像素").arg(outputSize.width()).arg(outputSize.height());
    if (dpi != 0)
        note += QStringLiteral("；%1 DPI").arg(dpi);
    const QFileInfo sourceInfo(source);
    if (sourceInfo.suffix().compare(QLatin1String("jch"), Qt::CaseInsensitive) == 0)
        note += QStringLiteral("；JCH 专色图层合成平面图，不保留可编辑图层");

    // Conversions never replace a file, so the dialog does not offer to: it proposes a name still free (a
    // numbered one once an earlier conversion took the plain name), and a taken name typed in is refused below.
    const QString base = sourceInfo.completeBaseName() + QStringLiteral("_转换");
    // completeBaseName drops only the last suffix, so a.b.tif keeps a.b as the start of the
    // proposed name.
    QString proposed = sourceInfo.dir().filePath(base + QLatin1Char('.') + ext);
    // exists follows links and is false for one whose target is missing; isSymLink catches that
    // name as taken too. Numbering starts at (2), as the plain name counts as the first.
    for (int n = 2; QFileInfo::exists(proposed) || QFileInfo(proposed).isSymLink(); ++n)
        proposed = sourceInfo.dir().filePath(QStringLiteral("%1 (%2).%3").arg(base).arg(n).arg(ext));
    QString chosen = ui_theme::saveFileName(dialogParent, QStringLiteral("另存 %1（%2）").arg(format, note),
                                            proposed, QStringLiteral("%1 文件 (*.%2)").arg(format, ext),
                                            QFileDialog::DontConfirmOverwrite);
    if (chosen.isEmpty())
        return {};
    if (QFileInfo(chosen).suffix().isEmpty())
        chosen += QLatin1Char('.') + ext;
    // Tested after the suffix was added, because only the final name counts; the dialog was told
    // not to ask about overwriting.
    const QFileInfo chosenInfo(chosen);
    if (chosenInfo.exists() || chosenInfo.isSymLink()) {
        QMessageBox::warning(dialogParent, QStringLiteral("目标已存在"),
                             QStringLiteral("请选择新的文件名，转换不会覆盖已有文件。"), QMessageBox::Ok);
        return {};
    }
    return chosen;
}

// Reached from inside start on a refusal and later for a conversion that ran. The panel is freed
// first, since the warning box blocks until it is closed.
void ImageConversionController::onConversionCompleted(bool success, const QString& message)
{
    setBusy(false);
    emit statusMessage(message, outcomeTimeoutMs);
    if (!success)
        QMessageBox::warning(dialogParent, QStringLiteral("转换未完成"), message, QMessageBox::Ok);
}

void ImageConversionController::cancel()
{
    // A read on the pool thread is not stopped; the new count only makes onSourceRead discard its
    // result.
    ++requestCounter;
    readingSource = false;
    converter->cancel();
    // The converter's cancel emits no completed, so the busy state has to be cleared here.
    setBusy(false);
}

void ImageConversionController::setBusy(bool busy)
{
    panel->setBusy(busy);
}

}  // namespace zoravi

#include "moc_image_conversion_controller.cpp"
