// Test and benchmark helper: passes reads through to a real raster source and counts them (reads started, failed
// and delivered, time spent inside the source, bytes handed out).
#pragma once

#include "imaging/raster_source.h"

#include <atomic>
#include <memory>

namespace zoravi::test {

class CountingSource : public RasterSource {
public:
    explicit CountingSource(std::shared_ptr<RasterSource> inner) : m_inner(std::move(inner)) {}
    QSize size() const override { return m_inner->size(); }
    QImage::Format format() const override { return m_inner->format(); }
    QImage read(const QRect& region, const QSize& outputSize,
                const std::shared_ptr<std::atomic<bool>>& cancel) const override;

    int readCount() const { return m_count.load(); }
    int failedCount() const { return m_failed.load(); }
    int deliveredCount() const { return m_delivered.load(); }
    qint64 readNanoseconds() const { return m_readNanoseconds.load(); }
    qint64 outputBytes() const { return m_outputBytes.load(); }

private:
    std::shared_ptr<RasterSource> m_inner;
    mutable std::atomic<int> m_count { 0 };
    mutable std::atomic<int> m_failed { 0 };
    mutable std::atomic<int> m_delivered { 0 };
    mutable std::atomic<qint64> m_readNanoseconds { 0 };
    mutable std::atomic<qint64> m_outputBytes { 0 };
};

}  // namespace zoravi::test
