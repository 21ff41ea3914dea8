// What a paste can carry: one folder or file path, encoded image bytes, or an image; and the thread that turns a
// pasted image into a preview and the file "clipboard.png" in a fresh temporary folder, so that it can be shown,
// compared and checked like any file.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QThread>

#include <memory>

class QMimeData;
class QTemporaryDir;

namespace zoravi {

// An absolute path named by the data's single local file URL or its text; empty when the data carries an image or
// no acceptable path.
QString clipboardPath(const QMimeData* data);

// The bytes of the first accepted image format the data offers (PNG first); empty when none.
QByteArray clipboardImageBytes(const QMimeData* data);

// The data's image, else its encoded image bytes decoded; null when nothing decodes.
QImage clipboardImage(const QMimeData* data);

class ClipboardImportWorker : public QThread {
    Q_OBJECT

public:
    ClipboardImportWorker(const QImage& image, QObject* parent);
    ClipboardImportWorker(const QByteArray& bytes, QObject* parent);
    ~ClipboardImportWorker() override;

    // Read on the GUI thread after QThread::finished.
    QImage image() const { return m_image; }
    QImage preview() const { return m_preview; }
    QString errorText() const { return m_errorText; }
    // "clipboard.png" in the temporary folder; empty once the folder was taken over.
    QString filePath() const;
    // The receiver keeps the folder (and the file in it); the worker no longer deletes it.
    std::unique_ptr<QTemporaryDir> takeTemporaryDir();

protected:
    void run() override;

private:
    bool writeFile(const QByteArray& bytes) const;

    QImage m_image;
    QImage m_preview;
    QString m_errorText;
    QByteArray m_bytes;
    std::unique_ptr<QTemporaryDir> m_temporaryDir;
};

}  // namespace zoravi
