/*
 * Decodes encoded picture bytes and rescales finished pictures on two separate pools of two
 * threads each, so long decodes do not hold up card scaling. Each job pairs a future watcher,
 * which brings the result back to the owner's thread, with a shared atomic flag that tells the
 * worker to give up. The flag is shared because a worker can outlive the object that asked for the
 * work.
 */
#include "website/thumbnail_decoder.h"

#include <QBuffer>
#include <QFutureWatcher>
#include <QImageReader>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <array>

namespace zoravi::website {

namespace {

constexpr qint64 MaxPixels = 100'000'000;
// What the largest accepted picture needs as 32-bit pixels, with room; the reader refuses anything beyond.
constexpr int AllocationLimitMiB = 80;

QThreadPool& lowPriorityPool(QThreadPool& pool)
{
    pool.setMaxThreadCount(2);
    pool.setThreadPriority(QThread::LowPriority);
    return pool;
}

QThreadPool& decodePool()
{
    // The second static runs the setup once, on first use; later calls just return the same pool.
    static QThreadPool pool;
    static QThreadPool& ready = lowPriorityPool(pool);
    return ready;
}

QThreadPool& scalePool()
{
    static QThreadPool pool;
    static QThreadPool& ready = lowPriorityPool(pool);
    return ready;
}

bool isAcceptedFormat(const QByteArray& format)
{
    static const std::array<QByteArray, 5> accepted = { "png", "jpg", "jpeg", "webp", "bmp" };
    return std::find(accepted.begin(), accepted.end(), format) != accepted.end();
}

bool isSet(const std::atomic<bool>* flag)
{
    return flag && flag->load();
}

}  // namespace

QImage decodeThumbnailBytes(const QByteArray& bytes, int maxSide, const std::atomic<bool>* cancel)
{
    if (isSet(cancel) || maxSide <= 0)
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer);
    // A picture of 4096 by 4096 pixels at four bytes each takes 64 MiB, so it fits under this
    // limit.
    reader.setAllocationLimit(AllocationLimitMiB);
    if (!isAcceptedFormat(reader.format().toLower()))
        return {};
    const QSize size = reader.size();
    // A reader that cannot tell the size returns -1 by -1, which is refused here. The product is
    // taken in 64 bits so that a huge header cannot overflow it.
    if (size.width() < 0 || size.height() < 0 || qint64(size.width()) * size.height() > MaxPixels)
        return {};
    if (size.width() > MaxThumbnailSide || size.height() > MaxThumbnailSide || isSet(cancel))
        return {};
    // With maxSide 512, a 2000 by 1000 picture is read as 512 by 256; one that already fits keeps
    // its size.
    if (maxSide < std::max(size.width(), size.height()))
        reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (isSet(cancel))
        return {};
    return image;
}

void decodeThumbnail(QByteArray bytes, int maxSide, QObject* context, std::function<void(const QImage&)> callback)
{
    if (!context)
        return;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto* watcher = new QFutureWatcher<QImage>(context);
    // destroyed() is emitted before the context deletes its children, so the watcher still exists
    // to receive it and the flag is set in time for a decode that has not begun.
    QObject::connect(context, &QObject::destroyed, watcher, [cancel] { cancel->store(true); });
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                     [watcher, callback = std::move(callback)] {
                         // The picture is taken out before the callback runs, because the callback
                         // may delete the context, which owns the watcher;
                         // ThumbnailLoader::finish() does so.
                         const QImage image = watcher->future().result();
                         watcher->deleteLater();
                         callback(image);
                     });
    watcher->setFuture(QtConcurrent::run(&decodePool(), [bytes = std::move(bytes), maxSide, cancel] {
        return decodeThumbnailBytes(bytes, maxSide, cancel.get());
    }));
}

ThumbnailScaler::ThumbnailScaler(QObject* parent)
    : QObject(parent)
{
}

ThumbnailScaler::~ThumbnailScaler()
{
    cancel();
    m_cancel.reset();
}

void ThumbnailScaler::scale(QImage image, QSize size, std::function<void(QImage)> callback)
{
    cancel();
    // Each job gets its own flag, so cancelling the previous job leaves this one untouched.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    m_cancel = flag;
    auto* watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, flag, callback = std::move(callback)] {
        const QImage scaled = watcher->future().result();
        watcher->deleteLater();
        // Checked again here because the job may have been superseded after its worker finished
        // but before this result was delivered.
        if (!flag->load())
            callback(scaled);
    });
    watcher->setFuture(QtConcurrent::run(&scalePool(), [image = std::move(image), size, flag] {
        if (flag->load())
            return QImage();
        return image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }));
}

void ThumbnailScaler::cancel()
{
    if (m_cancel)
        m_cancel->store(true);
}

}  // namespace zoravi::website
