// The one way the main window shows an image on the canvas: decodes each requested file on an import thread,
// shows its progressive bands, hands the finished preview with its full image and tiled source to the canvas,
// keeps or resets the repeat-check layout, and reports every step on the status line. Only the newest request
// is ever shown; a request made during a read interrupts it. Also shows pasted images and copies the shown one.
#pragma once

#include "imaging/preview.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <memory>

class QTemporaryDir;
class QWidget;

namespace zoravi {

class Canvas;
class ClipboardImportWorker;
class ClipboardPasteController;
class ImportWorker;
class PreviewWorkflow;

class ImagePreviewController : public QObject {
    Q_OBJECT

public:
    // nav may be null (a window without the workflow dock): no repeat check is ever current then.
    ImagePreviewController(Canvas* canvas, PreviewWorkflow* nav, QWidget* parent);
    // Interrupts a running read and waits for it.
    ~ImagePreviewController() override;

    void open(const QString& path);
    // Drops what waits and makes the running result stale; interrupts the read when asked.
    void cancel(bool interruptRunning);
    // Interrupts a running read (an ImageMagick child is killed, a PDF render stopped) and waits up to timeoutMs
    // for it; a read that outlasts the wait is left behind to end on its own. True when no read runs any more.
    bool stopReading(int timeoutMs);
    // Shows an already decoded record.
    void showPreview(const QString& path, const Preview& preview);
    void connectClipboard(ClipboardPasteController* clipboard);
    void copyImage();

    // Increased by every open, cancel and paste preparation; a paste started now carries this value plus one.
    quint64 requestId() const { return m_requestId; }
    QString currentPath() const { return m_currentPath; }
    // The shown file is gone (deleted through the program): the canvas empties and nothing is current.
    void closeImage();
    // The shown image was renamed: only the remembered path changes.
    void setCurrentPath(const QString& path) { m_currentPath = path; }
    // True while a background read exists.
    bool isReading() const { return !m_worker.isNull(); }
    QSize sourceSize() const { return m_sourceSize; }
    QImage image() const { return m_image; }

signals:
    void changed(const QString& filename, const QSize& size, double dpi, bool pasted);
    // timeout in milliseconds; 0 keeps the text until it is replaced.
    void statusMessage(const QString& message, int timeout = 0);
    void busyChanged(bool busy);
    void cancelRepeatRequested();
    void checkRequested();
    void readingStarted();
    // A requested file was refused; the reason is the reader's. When the repeat check was on, the previous picture
    // is no longer shown (currentPath() is empty then): it must not stand for the refused file.
    void openFailed(const QString& path, const QString& reason);

private:
    bool repeatCheckActive() const;
    void onBand(quint64 id, const QImage& band, int y, const QSize& previewSize);
    void onLoaded(quint64 id, const QString& path, const Preview& preview);
    void onWorkerFinished(ImportWorker* worker);
    void showPasted(ClipboardImportWorker* worker);
    void forgetShownImage();

    Canvas* m_canvas;
    PreviewWorkflow* m_nav;
    QWidget* m_parentWidget;
    QPointer<ImportWorker> m_worker;
    quint64 m_requestId = 0;
    QString m_pendingPath;
    QString m_currentPath;
    QSize m_sourceSize { -1, -1 };
    QImage m_image;
    QImage m_fullImage;
    std::unique_ptr<QTemporaryDir> m_pasteFolder;
};

}  // namespace zoravi
