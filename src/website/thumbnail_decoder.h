// Turning fetched thumbnail and preview bytes into pictures, and scaling one picture for one result card: both off
// the GUI thread on small private low-priority pools, delivered back on the caller's thread, and dropped once
// nobody wants them.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSize>

#include <atomic>
#include <functional>
#include <memory>

namespace zoravi::website {

// A picture wider or taller than this is refused from its header, before any pixel is decoded: a CDN or service
// body of 2 MiB must not turn into a decode of hundreds of megabytes.
inline constexpr int MaxThumbnailSide = 4096;

// The decode itself, callable on any thread: the format is read from the contents and must be PNG, JPEG, WebP or
// BMP; the size is read from the header and checked; pictures larger than maxSide on their longer side are reduced
// while they decode. Null on any failure, or when cancel (may be null) is set before or after decoding.
QImage decodeThumbnailBytes(const QByteArray& bytes, int maxSide, const std::atomic<bool>* cancel = nullptr);

// Decodes on the private decode pool and calls back once on the context's thread with the picture or a null
// image; never after the context is destroyed. A null context does nothing.
void decodeThumbnail(QByteArray bytes, int maxSide, QObject* context, std::function<void(const QImage&)> callback);

// Scales the picture of one result card; only the newest request of a scaler is delivered.
class ThumbnailScaler : public QObject {
public:
    explicit ThumbnailScaler(QObject* parent);
    ~ThumbnailScaler() override;

    // Supersedes any earlier job; the callback gets the image scaled to fit size (enlarging if need be).
    void scale(QImage image, QSize size, std::function<void(QImage)> callback);
    // The current job is no longer wanted.
    void cancel();

private:
    std::shared_ptr<std::atomic<bool>> m_cancel;
};

}  // namespace zoravi::website
