// Turns a paste in the main window into opening the folder or file whose path is on the clipboard, showing a
// pasted image as a preview, or adding pasted images to the comparison. Text editors keep their own paste. Path
// checks and image preparation run off the GUI thread; progress and failures are status texts.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <vector>

class QMimeData;
class QTemporaryDir;

namespace zoravi {

class ClipboardImportWorker;

class ClipboardPasteController : public QObject {
    Q_OBJECT

public:
    // The parent is the main window: Ctrl+V is looked at only for widgets inside it.
    explicit ClipboardPasteController(QObject* parent);
    ~ClipboardPasteController() override;

    // The paste action: a path, else the first supported image file, else image data for the preview; the version
    // travels with the prepared image so the receiver can drop a paste that another request overtook.
    void paste(qulonglong version);
    // Paste into the comparison, which can still take freeSlots images.
    void pasteForComparison(int freeSlots);
    // True when the clipboard held a path (then probed and opened in the background).
    bool pastePath();
    // True while a probe or an import runs, and then also says so on the status line.
    bool isBusy();

signals:
    void openLocationRequested(const QString& path, bool folder);
    void comparisonFilesReady(const QStringList& files);
    void previewPreparing();
    // Receivers use the worker during the emission; one that wants the file takes its temporary folder over.
    void previewPrepared(zoravi::ClipboardImportWorker* worker, qulonglong version);
    void statusMessage(const QString& message, int timeout);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startImport(const QMimeData* data, bool forComparison, qulonglong version);
    void onImportFinished(ClipboardImportWorker* worker, bool forComparison, qulonglong version);

    QPointer<ClipboardImportWorker> m_worker;
    bool m_probing = false;
    // One per image pasted into the comparison, which keeps reading those files until the controller goes.
    std::vector<std::unique_ptr<QTemporaryDir>> m_temporaryDirs;
};

}  // namespace zoravi
