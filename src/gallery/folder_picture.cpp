#include "gallery/folder_picture.h"

#include "folders/image_file.h"
#include "platform/directory_reader.h"
#include "platform/path_identity.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QThread>

namespace zoravi {

namespace {

constexpr int maxEntries = 512;
constexpr int maxImages = 8;
constexpr int listingBudgetMs = 250;

bool interrupted()
{
    return QThread::currentThread()->isInterruptionRequested();
}

// Up to 8 image files of the folder (regular files only: a named pipe would block the decoder), sorted; nullopt
// when the thread was asked to stop.
std::optional<QStringList> imageCandidates(const QString& folder)
{
    QStringList images;
    QElapsedTimer clock;
    clock.start();
    platform::DirectoryReader reader(folder);
    platform::DirectoryReader::Entry entry;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    for (int examined = 0; examined < maxEntries && clock.elapsed() < listingBudgetMs; ++examined) {
        if (interrupted())
            return std::nullopt;
        if (!reader.next(entry))
            break;
        if (entry.name[0] == '.')
            continue;
        const QString name = QFile::decodeName(QByteArray::fromRawData(entry.name, qsizetype(entry.length)));
        if (!isSupportedImageSuffix(name))
            continue;
        platform::EntryType type = reader.resolvedType(entry);
        if (type == platform::EntryType::Symlink)
            type = reader.linkTargetType(entry);
        if (type != platform::EntryType::File)
            continue;
        images.append(prefix + name);
        if (images.size() >= maxImages)
            break;
    }
    platform::sortPaths(images);
    return images;
}

}  // namespace

FolderThumbnailEntry composeFolderThumbnail(const QString& folder, bool fullDecode)
{
    const auto images = imageCandidates(QDir(folder).absolutePath());
    if (!images)
        return {};
    const qsizetype tries = fullDecode ? std::min<qsizetype>(2, images->size()) : images->size();
    for (qsizetype i = 0; i < tries; ++i) {
        if (interrupted())
            return {};
        const QString& path = images->at(i);
        const QString key = thumbnailCacheKey(path, false);
        const QImage picture = fullDecode ? fileThumbnail(path) : fileThumbnailQuick(path);
        if (!picture.isNull())
            return { drawFolderIcon(picture, false), path, key };
    }
    return {};
}

QImage drawFolderIcon(const QImage& child, bool iconChild)
{
    QImage image(thumbnailSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPen outline(QColor(QStringLiteral("#e8a924")));
    painter.setPen(outline);
    painter.setBrush(QColor(QStringLiteral("#ffc936")));
    painter.drawRoundedRect(QRectF(5, 17, 44, 23), 5, 5);
    painter.drawRoundedRect(QRectF(5, 27, 102, 76), 5, 5);
    painter.fillRect(QRectF(11, 32, 90, 62), Qt::white);

    const QRectF window(13, 34, 86, 58);
    if (!child.isNull()) {
        const QImage scaled = child.scaled(86, 58, iconChild ? Qt::KeepAspectRatio : Qt::KeepAspectRatioByExpanding,
                                           Qt::SmoothTransformation);
        painter.save();
        painter.setClipRect(window);
        painter.drawImage(QPointF(13 + 43 - scaled.width() / 2.0, 34 + 29 - scaled.height() / 2.0), scaled);
        painter.restore();
    }

    QLinearGradient front(0, 76, 0, 103);
    front.setColorAt(0, QColor(QStringLiteral("#ffe582")));
    front.setColorAt(1, QColor(QStringLiteral("#ffd457")));
    painter.setPen(outline);
    painter.setBrush(front);
    painter.drawRoundedRect(QRectF(4, 76, 104, 28), 4, 4);
    painter.end();
    return image;
}

QImage readSystemIcon(const QString&)
{
    return QImage();
}

}  // namespace zoravi
