// A tiled pixel source: knows the size of a huge image and renders any rectangle of it, scaled down, on demand
// and from any thread. The canvas's tile cache and resident loader read detail through it.
#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

#include <atomic>
#include <memory>

namespace zoravi {

class RasterSource {
public:
    virtual ~RasterSource() = default;

    // Pixel size of the whole image; constant for the life of the source.
    virtual QSize size() const = 0;

    // Pixel format of every image that read returns; Format_Invalid means the source is never loaded whole.
    virtual QImage::Format format() const { return QImage::Format_Invalid; }

    // Renders `region` (inside the image) scaled to exactly `outputSize` (never larger than the region) in
    // format(); null on any failure or when cancelled. `cancel` may be null.
    virtual QImage read(const QRect& region, const QSize& outputSize,
                        const std::shared_ptr<std::atomic<bool>>& cancel) const = 0;
};

}  // namespace zoravi
