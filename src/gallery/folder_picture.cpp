/*
 * Picks a file that can stand for a folder and paints it into a drawn folder. A bounded listing
 * first collects candidate images and other files; composeFolderThumbnail then tries the images in
 * order and, in a full decode only, falls back to document icons. The first picture found goes to
 * drawFolderIcon and is returned with its file's path and cache key. The listing and both loops
 * check for a thread interruption, which ends the work with an empty entry.
 */
#include "gallery/folder_picture.h"

#include "folders/image_file.h"
#include "platform/directory_reader.h"
#include "platform/file_name_codec.h"
#include "platform/path_identity.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <optional>

namespace zoravi {

namespace {

// Only regular files and folders count towards this; hidden names and special files are skipped
// before the counter.
constexpr int maxEntries = 512;
constexpr int maxImages = 8;
constexpr int listingBudgetMs = 250;

bool interruptionRequested()
{
    return QThread::currentThread()->isInterruptionRequested();
}

struct Candidates {
    QStringList images;  // at most 8, sorted
    QStringList others;  // at most 8, by rank, then sorted
};

// The first image files of the folder (regular files only: a named pipe would block the decoder) and its other
// files, as far as 250 ms and 512 entries allow; nullopt when the thread was asked to stop.
std::optional<Candidates> folderCandidates(const QString& folder)
{
    Candidates found;
    QElapsedTimer clock;
    clock.start();
    platform::DirectoryReader reader(folder);
    platform::DirectoryReader::Entry entry;
    // The root folder already ends in a slash, so its files become "/a.png" and not "//a.png".
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    int examined = 0;
    // Eight images end the listing at once, while other files may pile up to the entry limit and
    // are cut to eight after ranking.
    while (examined < maxEntries && found.images.size() < maxImages && clock.elapsed() < listingBudgetMs) {
        if (interruptionRequested())
            return std::nullopt;
        if (!reader.next(entry))
            break;
        if (entry.name[0] == '.')
            continue;
        platform::EntryType type = reader.resolvedType(entry);
        // A link is judged by its target, so a link to an image is a candidate too.
        if (type == platform::EntryType::Symlink)
            type = reader.linkTargetType(entry);
        // Pipes, sockets, devices and dangling links are not listed at all; folders count but are no candidates.
        if (type != platform::EntryType::File && type != platform::EntryType::Directory)
            continue;
        ++examined;
        if (type == platform::EntryType::Directory)
            continue;
        const QString path = prefix + platform::decodeFileName(entry.name, qsizetype(entry.length));
        (isSupportedImageSuffix(path) ? found.images : found.others).append(path);
    }
    // This sorts only what was listed, so in a large folder the result depends on the order in
    // which the directory yields its entries.
    platform::sortPaths(found.images);
    platform::sortPaths(found.others);
    // The stable sort keeps path order within a rank: a.dat (2), b.txt (1), c.lnk (0) and d.pdf
    // (1) become c.lnk, b.txt, d.pdf, a.dat.
    std::stable_sort(found.others.begin(), found.others.end(),
                     [](const QString& a, const QString& b) { return documentTypeRank(a) < documentTypeRank(b); });
    if (found.others.size() > maxImages)
        found.others.resize(maxImages);
    return found;
}

}  // namespace

int documentTypeRank(const QString& path)
{
    static const QSet<QString> first { "lnk", "url", "exe", "apk", "html", "htm" };
    static const QSet<QString> second { "txt", "pdf", "doc", "docx", "xls", "xlsx", "zip" };
    // Lower case makes "A.PDF" rank like "a.pdf"; a name without a suffix gets rank 2.
    const QString suffix = QFileInfo(path).suffix().toLower();
    return first.contains(suffix) ? 0 : second.contains(suffix) ? 1 : 2;
}

FolderThumbnailEntry composeFolderThumbnail(const QString& folder, bool fullDecode, std::chrono::milliseconds budget)
{
    const auto candidates = folderCandidates(QDir(folder).absolutePath());
    if (!candidates)
        return {};
    const QStringList& images = candidates->images;
    // A full decode is costly, so it stops after two images; the quick way may go through all
    // eight. Each full try is given the whole budget.
    const qsizetype tries = fullDecode ? std::min<qsizetype>(2, images.size()) : images.size();
    for (qsizetype i = 0; i < tries; ++i) {
        if (interruptionRequested())
            return {};
        const QString& path = images.at(i);
        const QString key = thumbnailCacheKey(path, false);
        const QImage picture = fullDecode ? fileThumbnail(path, budget) : fileThumbnailQuick(path);
        if (!picture.isNull())
            return { drawFolderIcon(picture, false), path, key };
    }
    // The quick pass ends here, leaving document icons to a full decode.
    if (!fullDecode)
        return {};
    // A folder without a decodable image shows the icon of one of its documents, when the system has one.
    const QStringList& others = candidates->others;
    for (qsizetype i = 0; i < std::min<qsizetype>(2, others.size()); ++i) {
        if (interruptionRequested())
            return {};
        const QString& path = others.at(i);
        const QString key = thumbnailCacheKey(path, false);
        const QImage icon = systemFileIcon(path);
        if (!icon.isNull())
            return { drawFolderIcon(icon, true), path, key };
    }
    return {};
}

QImage drawFolderIcon(const QImage& child, bool iconChild)
{
    QImage image(thumbnailSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so the area around the folder must be cleared.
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
        // A 100 x 100 file picture grows to 86 x 86 and is clipped to the window; an icon of that
        // size becomes 58 x 58 and stays whole.
        const QImage scaled = child.scaled(86, 58, iconChild ? Qt::KeepAspectRatio : Qt::KeepAspectRatioByExpanding,
                                           Qt::SmoothTransformation);
        painter.save();
        painter.setClipRect(window);
        // The child is centred on (56, 63), the middle of the window: an 86 x 86 picture starts at
        // (13, 20) and loses 14 pixels above and below.
        painter.drawImage(QPointF(13 + 43 - scaled.width() / 2.0, 34 + 29 - scaled.height() / 2.0), scaled);
        painter.restore();
    }

    QLinearGradient front(0, 76, 0, 103);
    front.setColorAt(0, QColor(QStringLiteral("#ffe582")));
    front.setColorAt(1, QColor(QStringLiteral("#ffd457")));
    painter.setPen(outline);
    painter.setBrush(front);
    // Drawn last, the front flap covers the window from y = 76 down.
    painter.drawRoundedRect(QRectF(4, 76, 104, 28), 4, 4);
    painter.end();
    return image;
}

QImage readSystemIcon(const QString&)
{
    return QImage();
}

}  // namespace zoravi
