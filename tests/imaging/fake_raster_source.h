// A RasterSource for the canvas, tile-cache and resident-loader tests: renders a position pattern, counts and
// records its reads, can fail them, and can hold them at a gate until released or cancelled. The counting
// wrapper around a real source is in support/counting_raster_source.h.
#pragma once

#include "imaging/raster_source.h"
#include "support/counting_raster_source.h"
#include "support/hang_guard.h"

#include <QList>
#include <QRect>
#include <QSize>

#include <condition_variable>
#include <mutex>

namespace zoravi::test {

struct RecordedRead {
    QRect region;
    QSize output;
};

class FakeRasterSource : public RasterSource {
public:
    explicit FakeRasterSource(QSize size, QImage::Format format = QImage::Format_RGB888, int tint = 0);

    QSize size() const override { return m_size; }
    QImage::Format format() const override { return m_format; }
    QImage read(const QRect& region, const QSize& outputSize,
                const std::shared_ptr<std::atomic<bool>>& cancel) const override;

    // The colour of source pixel (x, y): red and green step every 8 pixels, blue is the tint.
    QRgb colorAt(int x, int y) const;

    void setFailing(bool failing);
    // While closed, reads wait (a cancelled read returns null at once).
    void closeGate();
    void openGate();
    // Waits until `count` reads have started; false after the time-out.
    bool waitForReadsStarted(int count, int timeoutMs = zoravi::test::HangGuardMs) const;

    int readCount() const;
    QList<RecordedRead> reads() const;

private:
    QSize m_size;
    QImage::Format m_format;
    int m_tint;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_condition;
    mutable QList<RecordedRead> m_reads;
    mutable int m_started = 0;
    bool m_failing = false;
    bool m_gateClosed = false;
};

}  // namespace zoravi::test
