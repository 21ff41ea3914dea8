#include "imaging/clipboard_paste_controller.h"

#include "imaging/clipboard_image_import.h"
#include "imaging/supported_image_files.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QKeyEvent>
#include <QMimeData>
#include <QTemporaryDir>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>

namespace zoravi {

namespace {

const char* const textEditors[] = { "QLineEdit", "QTextEdit", "QPlainTextEdit", "QAbstractSpinBox" };

enum ProbeResult { Missing = 0, Folder = 1, File = 2 };

const QMimeData* clipboardData()
{
    return QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
}

// A text editor on the way from the widget up to its window pastes text itself; the path field opens a path.
bool textEditorTakesPaste(QWidget* widget)
{
    for (QWidget* current = widget; current && !current->isWindow(); current = current->parentWidget()) {
        if (current->objectName() == QLatin1String("previewPathEdit"))
            return false;
        for (const char* editor : textEditors) {
            if (current->inherits(editor))
                return true;
        }
    }
    return false;
}

}  // namespace

ClipboardPasteController::ClipboardPasteController(QObject* parent)
    : QObject(parent)
{
    qApp->installEventFilter(this);
}

ClipboardPasteController::~ClipboardPasteController()
{
    qApp->removeEventFilter(this);
    if (m_worker)
        m_worker->wait();
}

bool ClipboardPasteController::isBusy()
{
    if (!m_worker && !m_probing)
        return false;
    emit statusMessage(QStringLiteral("正在处理剪贴板内容，请稍候"), 3000);
    return true;
}

bool ClipboardPasteController::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    auto* window = qobject_cast<QWidget*>(parent());
    if (!widget || !window || widget->window() != window || QApplication::activeModalWidget())
        return false;
    if (!static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste))
        return false;
    if (textEditorTakesPaste(widget))
        return false;
    if (event->type() == QEvent::KeyPress)
        return pastePath();
    // With a path on the clipboard Ctrl+V must arrive as a key press rather than trigger the paste shortcut.
    if (clipboardPath(clipboardData()).isEmpty())
        return false;
    event->accept();
    return true;
}

bool ClipboardPasteController::pastePath()
{
    const QString path = clipboardPath(clipboardData());
    if (path.isEmpty())
        return false;
    if (isBusy())
        return true;
    m_probing = true;
    emit statusMessage(QStringLiteral("正在打开粘贴的路径..."), 0);
    auto* watcher = new QFutureWatcher<int>(this);
    connect(watcher, &QFutureWatcher<int>::finished, this, [this, watcher, path] {
        const int result = watcher->result();
        watcher->deleteLater();
        m_probing = false;
        if (result == Folder || result == File)
            emit openLocationRequested(path, result == Folder);
        else
            emit statusMessage(QStringLiteral("路径不存在或无法访问，请检查后重试"), 5000);
    });
    watcher->setFuture(QtConcurrent::run([path] {
        const QFileInfo info(path);
        return int(info.isDir() ? Folder : info.isFile() ? File : Missing);
    }));
    return true;
}

void ClipboardPasteController::paste(qulonglong version)
{
    if (pastePath() || isBusy())
        return;
    const QMimeData* data = clipboardData();
    const QString file = firstSupportedImageFile(data);
    if (!file.isEmpty()) {
        emit openLocationRequested(file, false);
        return;
    }
    startImport(data, false, version);
}

void ClipboardPasteController::pasteForComparison(int freeSlots)
{
    if (isBusy())
        return;
    if (freeSlots <= 0) {
        emit statusMessage(QStringLiteral("多图对比最多添加 8 张图片，请先移除图片再粘贴"), 5000);
        return;
    }
    const QMimeData* data = clipboardData();
    const QStringList files = supportedImageFiles(data);
    if (!files.isEmpty()) {
        emit comparisonFilesReady(files);
        return;
    }
    startImport(data, true, 0);
}

void ClipboardPasteController::startImport(const QMimeData* data, bool forComparison, qulonglong version)
{
    ClipboardImportWorker* worker = nullptr;
    const QImage image = QGuiApplication::clipboard()->image(QClipboard::Clipboard);
    if (!image.isNull()) {
        worker = new ClipboardImportWorker(image, this);
    } else if (const QByteArray bytes = clipboardImageBytes(data); !bytes.isEmpty()) {
        worker = new ClipboardImportWorker(bytes, this);
    } else if (data && data->hasImage()) {
        const QImage decoded = clipboardImage(data);
        if (!decoded.isNull())
            worker = new ClipboardImportWorker(decoded, this);
    }
    if (!worker) {
        emit statusMessage(QStringLiteral("未能读取剪贴板图片，请重新复制后再试"), 5000);
        return;
    }
    m_worker = worker;
    if (!forComparison)
        emit previewPreparing();
    emit statusMessage(QStringLiteral("正在准备粘贴图片，界面仍可操作..."), 0);
    connect(worker, &QThread::finished, this, [this, worker, forComparison, version] {
        onImportFinished(worker, forComparison, version);
    });
    worker->start(QThread::InheritPriority);
}

void ClipboardPasteController::onImportFinished(ClipboardImportWorker* worker, bool forComparison,
                                                qulonglong version)
{
    m_worker = nullptr;
    if (!worker->errorText().isEmpty()) {
        emit statusMessage(worker->errorText(), 5000);
    } else if (forComparison) {
        const QString path = worker->filePath();
        m_temporaryDirs.push_back(worker->takeTemporaryDir());
        emit comparisonFilesReady({ path });
        emit statusMessage(QStringLiteral("已粘贴图片到多图对比"), 3000);
    } else {
        emit previewPrepared(worker, version);
    }
    // A temporary folder the worker still owns (a failure, or a preview nobody kept) goes with it.
    worker->deleteLater();
}

}  // namespace zoravi

#include "moc_clipboard_paste_controller.cpp"
