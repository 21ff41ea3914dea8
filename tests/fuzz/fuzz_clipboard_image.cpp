// What another program put on the clipboard, as a paste reads it: a path from the text or the URL list, or the
// encoded image bytes of the first accepted format, decoded by the import worker into a bounded preview and the
// temporary "clipboard.png" (gone with the worker). The first byte picks what the rest is offered as.
#include "encoded_image.h"
#include "fuzz_driver.h"

#include "imaging/clipboard_image_import.h"

#include <QFileInfo>
#include <QMimeData>

#include <cstdlib>

using namespace zoravi;

namespace {

const char* const imageFormats[] = { "image/png", "image/bmp", "image/jpeg", "image/webp" };
constexpr int imageFormatCount = int(sizeof imageFormats / sizeof *imageFormats);
constexpr int previewSide = 2560;

// The worker's run on the calling thread, as its own thread would run it.
class InlineImport : public ClipboardImportWorker {
public:
    using ClipboardImportWorker::ClipboardImportWorker;
    using ClipboardImportWorker::run;
};

}  // namespace

ZORAVI_FUZZ_SEEDS(clipboard_image)
{
    return {
        QByteArray(1, '\0') + "  \"/home/u/花型/a.tif\"  ",
        QByteArray(1, '\0') + "file:///home/u/%E8%8A%B1%E5%9E%8B/a%20b.png",
        QByteArray(1, '\1') + "file:///tmp/x.png\r\n",
        QByteArray(1, '\1') + "# comment\r\nfile:///a\r\nfile:///b\r\n",
        QByteArray(1, '\2') + fuzz::encodedImage("PNG", { 23, 17 }),
        QByteArray(1, '\3') + fuzz::encodedImage("BMP", { 9, 5 }),
        QByteArray(1, '\4') + fuzz::encodedImage("JPEG", { 40, 24 }),
        QByteArray(1, '\5') + fuzz::encodedImage("WEBP", { 16, 16 }),
        QByteArray(1, '\4') + fuzz::encodedImage("PNG", { 3000, 2 }),
    };
}

ZORAVI_FUZZ_TARGET(clipboard_image)(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    QMimeData mime;
    const int kind = data[0] % (2 + imageFormatCount);
    if (kind == 0)
        mime.setText(QString::fromUtf8(bytes));
    else if (kind == 1)
        mime.setData(QStringLiteral("text/uri-list"), bytes);
    else
        mime.setData(QString::fromLatin1(imageFormats[kind - 2]), bytes);

    const QString path = clipboardPath(&mime);
    if (!path.isEmpty()) {
        if (!path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1String("//")))
            std::abort();
        for (const QChar c : path) {
            if (c.unicode() < 0x20)
                std::abort();
        }
    }

    const QByteArray image = clipboardImageBytes(&mime);
    if (image.isEmpty())
        return 0;
    QString folder;
    {
        InlineImport worker(image, nullptr);
        worker.run();
        if (!worker.filePath().isEmpty())
            folder = QFileInfo(worker.filePath()).path();
        if (worker.errorText().isEmpty()
            && (worker.preview().isNull() || worker.preview().width() > previewSide
                || worker.preview().height() > previewSide || !QFileInfo(worker.filePath()).isFile()))
            std::abort();
    }
    if (!folder.isEmpty() && QFileInfo::exists(folder))
        std::abort();
    return 0;
}
