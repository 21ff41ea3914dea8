/*
 * Turns clipboard data into a local path, encoded image bytes or a decoded image, and prepares a
 * pasted image as a PNG file on a worker thread. A path is reported only when the clipboard offers
 * no image, so an image takes precedence over text. The worker starts from an image or from bytes;
 * its run method decodes if needed, makes a bounded preview and writes the file into a temporary
 * directory that it owns until takeTemporaryDir hands it over. The preview and error text are set
 * without a lock here, so they are to be read after the thread has finished.
 */
#include "imaging/clipboard_image_import.h"

#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QMimeData>
#include <QPixmap>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace zoravi {

namespace {

// The order is the preference: clipboardImageBytes returns the first format that delivers any
// data.
const char* const acceptedFormats[] = {
    "image/png", "image/bmp", "image/jpeg", "image/jpg", "image/webp",
    "application/x-qt-windows-mime;value=\"PNG\"",  // the Windows clipboard's registered PNG format
};

constexpr int maxPathLength = 32767;
constexpr int clipboardPreviewSide = 2560;
// An array of single characters has no terminating zero, so sizeof gives exactly the length to
// compare.
const char pngSignature[] = { char(137), 'P', 'N', 'G', '\r', '\n', char(26), '\n' };

QString stripOneQuotePair(const QString& text)
{
    // A lone quote would match as both start and end, hence the length check. One pair at most is
    // removed, so quotes nested inside it stay.
    if (text.size() > 1) {
        for (QChar quote : { QChar(u'"'), QChar(u'\'') }) {
            if (text.startsWith(quote) && text.endsWith(quote))
                return text.mid(1, text.size() - 2);
        }
    }
    return text;
}

}  // namespace

QString clipboardPath(const QMimeData* data)
{
    if (!data || data->hasImage())
        return QString();
    const QStringList formats = data->formats();
    if (std::any_of(formats.cbegin(), formats.cend(),
                    [](const QString& format) { return format.startsWith(QLatin1String("image/")); }))
        return QString();
    QString text;
    if (data->hasUrls()) {
        const QList<QUrl> urls = data->urls();
        // Several URLs or a remote one end the search; the text is not tried instead.
        if (urls.size() != 1 || !urls.first().isLocalFile())
            return QString();
        text = urls.first().toLocalFile();
    } else {
        text = data->text().trimmed();
    }
    if (text.size() > maxPathLength)
        return QString();
    text = stripOneQuotePair(text);
    if (text.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl url(text, QUrl::TolerantMode);
        if (!url.isValid() || !url.isLocalFile())
            return QString();
        text = url.toLocalFile();
    }
    // Checked on the decoded path: an escaped "%00" or "%0A" in a file URL is a control character as well.
    if (std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20; }))
        return QString();
    text = QDir::fromNativeSeparators(text);
    // Only absolute paths: drive letters and network shares have no meaning here, and "//host/share" would quietly
    // name a local folder instead.
    if (!text.startsWith(QLatin1Char('/')) || text.startsWith(QLatin1String("//")))
        return QString();
    // cleanPath works on the text alone, turning "/tmp/x/../a.png" into "/tmp/a.png"; whether the
    // file exists is not checked.
    return QDir::toNativeSeparators(QDir::cleanPath(text));
}

QByteArray clipboardImageBytes(const QMimeData* data)
{
    if (!data)
        return QByteArray();
    for (const char* format : acceptedFormats) {
        const QString name = QString::fromLatin1(format);
        if (!data->hasFormat(name))
            continue;
        const QByteArray bytes = data->data(name);
        // A format can be announced and still deliver nothing, in which case the next one is
        // tried.
        if (!bytes.isEmpty())
            return bytes;
    }
    return QByteArray();
}

QImage clipboardImage(const QMimeData* data)
{
    if (!data)
        return QImage();
    if (data->hasImage()) {
        const QVariant value = data->imageData();
        const QImage image = qvariant_cast<QImage>(value);
        if (!image.isNull())
            return image;
        // QPixmap belongs to the GUI thread, so this function should be called there and not from
        // the worker.
        const QPixmap pixmap = qvariant_cast<QPixmap>(value);
        if (!pixmap.isNull())
            return pixmap.toImage();
    }
    // Reached when there is no ready image or it could not be converted; the encoded bytes are
    // then decoded here.
    const QByteArray bytes = clipboardImageBytes(data);
    return bytes.isEmpty() ? QImage() : QImage::fromData(bytes);
}

ClipboardImportWorker::ClipboardImportWorker(const QImage& image, QObject* parent)
    : QThread(parent)
    , m_image(image)
    , m_temporaryDir(std::make_unique<QTemporaryDir>())
{
}

// The bytes are decoded later in run, away from the caller's thread. The directory already exists
// at this point, so filePath can be asked before the start.
ClipboardImportWorker::ClipboardImportWorker(const QByteArray& bytes, QObject* parent)
    : QThread(parent)
    , m_bytes(bytes)
    , m_temporaryDir(std::make_unique<QTemporaryDir>())
{
}

ClipboardImportWorker::~ClipboardImportWorker() = default;

QString ClipboardImportWorker::filePath() const
{
    return m_temporaryDir ? m_temporaryDir->filePath(QStringLiteral("clipboard.png")) : QString();
}

// The new owner must keep the object for as long as the file is needed, because QTemporaryDir by
// default deletes its directory when destroyed. Afterwards filePath returns an empty string, and a
// write not yet begun fails.
std::unique_ptr<QTemporaryDir> ClipboardImportWorker::takeTemporaryDir()
{
    return std::move(m_temporaryDir);
}

bool ClipboardImportWorker::writeFile(const QByteArray& bytes) const
{
    if (!m_temporaryDir || !m_temporaryDir->isValid())
        return false;
    QFile file(filePath());
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // A pasted PNG keeps its exact bytes, and with them its metadata.
    if (bytes.startsWith(QByteArray::fromRawData(pngSignature, sizeof pngSignature)))
        return file.write(bytes) == bytes.size() && file.flush();
    // Other formats, and images that came without bytes, are encoded from the decoded image. The
    // low compression setting gives a larger file in less time and loses no pixels.
    QImageWriter writer(&file, "png");
    writer.setCompression(1);
    return writer.write(m_image);
}

void ClipboardImportWorker::run()
{
    // Moves the bytes out of the member, so the worker does not hold on to them after run returns.
    const QByteArray bytes = std::exchange(m_bytes, QByteArray());
    if (m_image.isNull() && !bytes.isEmpty())
        m_image = QImage::fromData(bytes);
    if (m_image.isNull()) {
        m_errorText = QStringLiteral("粘贴失败：无法解码剪贴板图片");
        return;
    }
    // Limits the longer side and keeps the proportions: 5120 x 1440 becomes 2560 x 720. The file
    // itself keeps the full size.
    if (m_image.width() > clipboardPreviewSide || m_image.height() > clipboardPreviewSide)
        m_preview = m_image.scaled(clipboardPreviewSide, clipboardPreviewSide, Qt::KeepAspectRatio,
                                   Qt::SmoothTransformation);
    else
        m_preview = m_image;
    // The preview is already set here, so after a failed write it exists beside the error text and
    // does not prove that there is a file.
    if (!writeFile(bytes))
        m_errorText = QStringLiteral("粘贴失败：无法准备图片供检查");
}

}  // namespace zoravi

#include "moc_clipboard_image_import.cpp"
