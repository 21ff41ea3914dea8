/*
 * Serves row icons from a cache and renders missing ones on a worker thread. icon() queues a
 * request, next() starts it, and the finished handler stores the picture, emits ready() and calls
 * next() again. The worker gets just a copy of the path; the cache, queue and flags are touched on
 * this object's own thread.
 */
#include "transfer/panel/thumbnails.h"

#include "gallery/thumbnail_cache.h"

#include <QApplication>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPixmap>
#include <QStyle>
#include <QtConcurrent/QtConcurrentRun>

namespace zoravi::transfer {
namespace {

// Judges by the name's last suffix, ignoring case, without opening the file.
bool isImageSuffix(const QString& path)
{
    static const QSet<QString> suffixes { QStringLiteral("png"), QStringLiteral("jpg"),  QStringLiteral("jpeg"),
                                          QStringLiteral("webp"), QStringLiteral("bmp"), QStringLiteral("tif"),
                                          QStringLiteral("tiff"), QStringLiteral("psd"), QStringLiteral("ai"),
                                          QStringLiteral("eps") };
    return suffixes.contains(QFileInfo(path).suffix().toLower());
}

QIcon fileIcon()
{
    return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
}

}  // namespace

Thumbnails::Thumbnails(QObject* parent)
    : QObject(parent)
{
    m_pool.setMaxThreadCount(1);
}

Thumbnails::~Thumbnails()
{
    m_pool.waitForDone();
}

QIcon Thumbnails::icon(const QString& id, const QString& path)
{
    const auto found = m_icons.constFind(id);
    if (found != m_icons.cend())
        return found.value();
    // An id stays pending from queuing until its result is stored, so repeated asks add nothing. A
    // request refused at 32 pending is not remembered; the row must ask again.
    if (!path.isEmpty() && isImageSuffix(path) && !m_pending.contains(id) && m_pending.size() < maxPending) {
        m_pending.insert(id);
        m_queue.append({ id, path });
        next();
    }
    return fileIcon();
}

void Thumbnails::clear()
{
    // Marks a running render as outdated. m_busy stays set, because that render's finish handler
    // still has to clear it.
    ++m_generation;
    m_icons.clear();
    m_queue.clear();
    m_pending.clear();
}

void Thumbnails::next()
{
    if (m_busy || m_queue.isEmpty())
        return;
    m_busy = true;
    const Request request = m_queue.takeFirst();

    auto* watcher = new QFutureWatcher<QImage>(this);
    const qint64 generation = m_generation;
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, id = request.id, generation] {
        const QImage image = watcher->result();
        watcher->deleteLater();
        m_busy = false;
        if (generation == m_generation) {
            m_pending.remove(id);
            // No recency is kept: a long list scrolls past far more rows than fit, and every row asks again.
            if (m_icons.size() > maxIcons - 1)
                m_icons.erase(m_icons.begin());
            // A failed render is cached as the file icon, so it is not tried again while it stays
            // cached.
            m_icons.insert(id, image.isNull() ? fileIcon() : QIcon(QPixmap::fromImage(image)));
            emit ready(id);
        }
        // Runs for dropped results too; otherwise requests queued after clear() would stay
        // waiting.
        next();
    });
    // Set after connecting, so a quick finish is not missed.
    watcher->setFuture(QtConcurrent::run(&m_pool, [path = request.path] { return fileThumbnail(path); }));
}

}  // namespace zoravi::transfer

#include "moc_thumbnails.cpp"
