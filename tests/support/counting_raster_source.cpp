/*
 * Forwards each read to the wrapped source and tallies it in atomics, so concurrent reads need no
 * lock; a null image counts as failed, and its time still counts.
 */
#include "support/counting_raster_source.h"

#include <QElapsedTimer>

namespace zoravi::test {

QImage CountingSource::read(const QRect& region, const QSize& outputSize,
                            const std::shared_ptr<std::atomic<bool>>& cancel) const
{
    ++m_count;
    QElapsedTimer clock;
    clock.start();
    QImage image = m_inner->read(region, outputSize, cancel);
    m_readNanoseconds += clock.nsecsElapsed();
    if (image.isNull()) {
        ++m_failed;
    } else {
        m_outputBytes += image.sizeInBytes();
        ++m_delivered;
    }
    return image;
}

}  // namespace zoravi::test
