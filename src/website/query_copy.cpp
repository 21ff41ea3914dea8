/*
 * Turns one query source into a QueryCopy: a picture to show and the bytes to upload.
 * prepareQueryCopy checks size and suffix, decodes through decodeFile or decodeBytes, then decides
 * whether the original bytes may go out unchanged. They may only when the picture already fits the
 * bound; otherwise the decoded picture is encoded as PNG. Failures come back as text in the error
 * field, and startQueryCopy runs the same work on a pool.
 */
#include "website/query_copy.h"

#include "imaging/magick_input_check.h"
#include "imaging/magick_runner.h"
#include "imaging/tiff_block_source.h"
#include "imaging/wic_preview_decoder.h"
#include "platform/file_name_codec.h"
#include "platform/serial_pool.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace zoravi::website {
namespace {

const QSize Bound(MaxQuerySide, MaxQuerySide);

QString tooLargeText() { return QStringLiteral("请选择不超过24MB的查询图片"); }

// Both sides must fit: 1024 x 700 passes, 1025 x 10 does not.
bool withinBound(const QSize& size)
{
    return size.width() <= MaxQuerySide && size.height() <= MaxQuerySide;
}

// Decodes a file of an accepted suffix, reduced into the bound while it is read; stored is the size the file
// declares (invalid when it declares none).
QImage decodeFile(const QString& path, const QString& suffix, QSize* stored)
{
    QImageReader reader(path);
    // The reader goes by content: a TIFF under another suffix takes the TIFF route and its checks all the same.
    const bool tiff = suffix == QLatin1String("tif") || suffix == QLatin1String("tiff") || reader.format() == "tiff";
    if (!tiff) {
        if (reader.format() == "jpeg") {
            // A scaled read of a progressive JPEG costs its whole declared size, however few bytes hold it.
            QFile file;
            if (!platform::openForReading(file, path) || !jpegDecodeRefusal(file, file.size()).isEmpty())
                return {};
        }
        // Turns the picture as its stored orientation asks. The bound is square, so a quarter turn
        // after scaling still fits it.
        reader.setAutoTransform(true);
        *stored = reader.size();
        // Scaling is set before the read so the full-size picture is not handed back: 4000 x 3000
        // is read as 1024 x 768. Smaller pictures are never enlarged.
        if (stored->isValid() && !withinBound(*stored))
            reader.setScaledSize(stored->scaled(Bound, Qt::KeepAspectRatio));
        return reader.read();
    }
    // Stays invalid unless the block source reports a size, which is what the fallback below
    // tests.
    QSize size(-1, -1);
    bool cmyk = false;
    const std::shared_ptr<RasterSource> source = openTiffBlockSource(path, &size, &cmyk);
    *stored = size;
    if (source)
        return renderSourcePreview(source, Bound);
    if (cmyk)
        return magickLimitedPreview(path, Bound).image;
    // Only the local size is filled in here. The caller's stored size stays invalid, so
    // prepareQueryCopy will encode a PNG instead of passing the file's own bytes on.
    if (!size.isValid())
        size = QImageReader(path).size();
    QImage image;
    bool rawSized = false;
    // Needs a known size; without one, or when this decoder fails, the limited Magick preview is
    // the last resort.
    if (size.isValid() && decodeWicRasterPreview(path, size, Bound, &image, &rawSized, {}))
        return image;
    return magickLimitedPreview(path, Bound).image;
}

// Pasted bytes, with the stored orientation applied; a large picture is decoded straight at the reduced size.
QImage decodeBytes(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    // The size is asked for before the read, since a scaled size set afterwards would have no
    // effect on it.
    const QSize stored = reader.size();
    if (stored.isValid() && !withinBound(stored))
        reader.setScaledSize(stored.scaled(Bound, Qt::KeepAspectRatio));
    return reader.read();
}

QThreadPool& queryCopyPool()
{
    // Created on first use and shared by later calls, so every copy queues on the same pool.
    static SerialPool pool;
    return pool;
}

}  // namespace

bool isQueryImageFile(const QString& path)
{
    // Stored in lower case because the suffix is lowered before the lookup; a name without a
    // suffix yields an empty string and is refused.
    static const QStringList accepted { QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                        QStringLiteral("webp"), QStringLiteral("tif"), QStringLiteral("tiff"),
                                        QStringLiteral("bmp") };
    return accepted.contains(QFileInfo(path).suffix().toLower());
}

// A path takes precedence over the other two sources: its decoded picture replaces a given image.
// Without a path, a given image is used ahead of given bytes.
QueryCopy prepareQueryCopy(const QString& path, const QImage& givenImage, const QByteArray& givenBytes)
{
    QueryCopy copy;
    copy.image = givenImage;
    // Tested before decoding, so oversized bytes cost no decoding work.
    if (path.isEmpty() && givenBytes.size() > MaxQueryBytes) {
        copy.error = tooLargeText();
        return copy;
    }
    if (copy.image.isNull() && !givenBytes.isEmpty())
        copy.image = decodeBytes(givenBytes);

    if (!path.isEmpty()) {
        const QFileInfo info(path);
        if (!info.isFile() || info.size() < 1 || info.size() > MaxQueryBytes) {
            copy.error = tooLargeText();
            return copy;
        }
        if (!isQueryImageFile(path)) {
            copy.error = QStringLiteral("支持 JPG、PNG、WebP、TIFF 或 BMP 图片");
            return copy;
        }
        const QString suffix = info.suffix().toLower();
        QSize stored(-1, -1);
        copy.image = decodeFile(path, suffix, &stored);
        // The declared size is tested, not the decoded one, which was already reduced. A 3000 x
        // 2000 file therefore leaves bytes empty here and gets a PNG below.
        if (!copy.image.isNull() && stored.isValid() && withinBound(stored)) {
            QFile file(path);
            // Read at most one byte past the limit: the file may have grown since it was measured.
            if (file.open(QIODevice::ReadOnly)) {
                const QByteArray content = file.read(MaxQueryBytes + 1);
                if (!content.isEmpty() && content.size() <= MaxQueryBytes) {
                    copy.bytes = content;
                    // Only jpg and tif differ from their MIME subtype; "photo.JPG" was lowered
                    // above and becomes image/jpeg.
                    const QString format = suffix == QLatin1String("jpg")   ? QStringLiteral("jpeg")
                                           : suffix == QLatin1String("tif") ? QStringLiteral("tiff")
                                                                            : suffix;
                    copy.mimeType = QStringLiteral("image/") + format;
                }
            }
        }
    } else if (givenImage.isNull()) {
        if (!givenBytes.isEmpty() && !copy.image.isNull() && withinBound(copy.image.size())) {
            QBuffer buffer;
            buffer.setData(givenBytes);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer);
            const QString format = QString::fromLatin1(reader.format()).toLower();
            static const QStringList passed { QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("webp"),
                                              QStringLiteral("bmp") };
            // decodeBytes applied the stored orientation, so a quarter turn from 800 x 600 to 600
            // x 800 makes the sizes differ and sends the upright picture as PNG. Formats outside
            // the list also become PNG.
            if (reader.size() == copy.image.size() && passed.contains(format)) {
                copy.bytes = givenBytes;
                copy.mimeType = QStringLiteral("image/") + format;
            }
        }
    }

    // Clears bytes and type along with setting the error, so a failed copy carries nothing to
    // upload.
    if (copy.image.isNull()) {
        copy.bytes.clear();
        copy.mimeType.clear();
        copy.error = QStringLiteral("无法读取查询图片，请换一张图片重试");
        return copy;
    }
    // Catches pictures that were not reduced while decoding, such as a pasted image: 3000 x 1500
    // becomes 1024 x 512.
    if (!withinBound(copy.image.size()))
        copy.image = copy.image.scaled(Bound, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Bytes set by now are the original ones, so encoding is skipped.
    if (!copy.bytes.isEmpty())
        return copy;
    QBuffer out(&copy.bytes);
    out.open(QIODevice::WriteOnly);
    // A failed save may leave part of a PNG behind; clearing it makes empty bytes the one sign of
    // failure tested below.
    if (!copy.image.save(&out, "PNG"))
        copy.bytes.clear();
    copy.mimeType = QStringLiteral("image/png");
    if (copy.bytes.isEmpty())
        copy.error = QStringLiteral("无法生成查询副本");
    return copy;
}

QFuture<QueryCopy> startQueryCopy(const QString& path, const QImage& image, const QByteArray& bytes)
{
    // The arguments are captured by value because the caller's objects may be gone when the pool
    // runs the task.
    return QtConcurrent::run(&queryCopyPool(), [path, image, bytes] { return prepareQueryCopy(path, image, bytes); });
}

}  // namespace zoravi::website
