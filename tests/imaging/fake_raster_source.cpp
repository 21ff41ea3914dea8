/*
 * Stands in for a raster source with pixels computed from their position, so a test can tell which
 * source area an image came from. A read is recorded, held while the gate is closed, then either
 * fails or renders. One mutex guards the counters and switches, and one condition variable serves
 * both the held reads and the tests waiting for reads to start.
 */
#include "fake_raster_source.h"

#include <chrono>

namespace zoravi::test {

FakeRasterSource::FakeRasterSource(QSize size, QImage::Format format, int tint)
    : m_size(size)
    , m_format(format)
    , m_tint(tint)
{
}

QRgb FakeRasterSource::colorAt(int x, int y) const
{
    // The pattern repeats every 2048 pixels: x = 2050 gives 256 % 256 = 0, like x = 2.
    return qRgb((x / 8) % 256, (y / 8) % 256, m_tint);
}

QImage FakeRasterSource::read(const QRect& region, const QSize& outputSize,
                              const std::shared_ptr<std::atomic<bool>>& cancel) const
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counted before the gate, so a test can wait for a read that is still held.
        ++m_started;
        m_reads.append({ region, outputSize });
        m_condition.notify_all();
        // The gate is re-checked now and then, so that a cancel flag set without a wake-up is seen.
        while (m_gateClosed && !(cancel && cancel->load()))
            m_condition.wait_for(lock, std::chrono::milliseconds(5));
        // Checked after the gate, so setFailing also reaches reads already held.
        if ((cancel && cancel->load()) || m_failing)
            return QImage();
    }
    // Enlarging is refused, as is a region reaching outside the source.
    if (!QRect(QPoint(0, 0), m_size).contains(region) || outputSize.width() > region.width()
        || outputSize.height() > region.height() || outputSize.isEmpty())
        return QImage();
    QImage image(outputSize, QImage::Format_RGB888);
    for (int y = 0; y < outputSize.height(); ++y) {
        // Nearest sampling, rounded down: 80 rows from y = 100 into 10 put output row 3 at 100 +
        // 240 / 10 = 124.
        const int sy = region.y() + int(qint64(y) * region.height() / outputSize.height());
        uchar* line = image.scanLine(y);
        for (int x = 0; x < outputSize.width(); ++x) {
            const int sx = region.x() + int(qint64(x) * region.width() / outputSize.width());
            const QRgb colour = colorAt(sx, sy);
            line[3 * x] = uchar(qRed(colour));
            line[3 * x + 1] = uchar(qGreen(colour));
            line[3 * x + 2] = uchar(qBlue(colour));
        }
    }
    return image;
}

void FakeRasterSource::setFailing(bool failing)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_failing = failing;
}

void FakeRasterSource::closeGate()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_gateClosed = true;
}

void FakeRasterSource::openGate()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_gateClosed = false;
    }
    m_condition.notify_all();
}

bool FakeRasterSource::waitForReadsStarted(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_condition.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_started >= count; });
}

int FakeRasterSource::readCount() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
}

QList<RecordedRead> FakeRasterSource::reads() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads;
}

}  // namespace zoravi::test
