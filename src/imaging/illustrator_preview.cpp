/*
 * Turns the first page of a PDF-compatible Illustrator file into an opaque RGBA preview, or into a
 * failure with a message for the user. The file is size-checked and read whole into memory, then
 * poppler loads and renders it under a process-wide mutex, and the result is painted onto white.
 * Interruption of the calling thread is checked between the long steps and from inside the render,
 * which also has a deadline.
 */
#include "imaging/illustrator_preview.h"

#include "platform/file_name_codec.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QPainter>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <cmath>

#include <poppler-qt6.h>

namespace zoravi {
namespace {

constexpr qint64 maxIllustratorBytes = 128 * 1024 * 1024;
constexpr int maxPages = 1000;
constexpr double maxPagePoints = 200000;
constexpr int maxRenderSide = 2560;
// 96 pixels per inch, since a point is 1/72 inch.
constexpr double maxPixelsPerPoint = 4.0 / 3.0;

// Read once per render when its deadline is set, so a change does not affect a render already
// running.
std::atomic<int> renderTimeLimitMs { 30000 };

void silentPopplerMessage(const QString&, const QVariant&) {}

// poppler keeps process-wide state; one document is loaded and rendered at a time.
QMutex& popplerMutex()
{
    static QMutex mutex;
    // Initialised on the first call, so the message handler is in place before the caller can load
    // a document.
    static const bool silenced = [] {
        Poppler::setDebugErrorFunction(silentPopplerMessage, QVariant());
        return true;
    }();
    Q_UNUSED(silenced);
    return mutex;
}

// Polled by poppler during the render; the payload is the absolute deadline in milliseconds since
// the epoch, not a duration.
bool shouldAbortRender(const QVariant& deadline)
{
    return QDateTime::currentMSecsSinceEpoch() > deadline.toLongLong()
        || QThread::currentThread()->isInterruptionRequested();
}

int pixelSide(double points, double scale)
{
    // The lower bound keeps a very thin page drawable: 200000 x 1 points scales by 0.0128, and its
    // short side would round to 0.
    return int(std::clamp<long>(std::lround(points * scale), 1, maxRenderSide));
}

Preview cancelled()
{
    return Preview::failure(QStringLiteral("AI 预览已取消；原文件未改动。"));
}

}  // namespace

void setIllustratorRenderTimeLimitForTesting(int milliseconds)
{
    renderTimeLimitMs = milliseconds;
}

Preview illustratorPreview(const QString& path)
{
    QFile file;
    if (!platform::openForReading(file, path))
        return Preview::failure(QStringLiteral("无法读取 AI 文件；原文件未改动。"));
    const qint64 size = file.size();
    if (size < 1 || size > maxIllustratorBytes)
        return Preview::failure(QStringLiteral("AI 文件为空或超过只读预览资源上限；原文件未改动。"));
    const QByteArray bytes = file.read(size);
    if (bytes.size() != size)
        return Preview::failure(QStringLiteral("AI 文件读取不完整；原文件未改动。"));
    if (QThread::currentThread()->isInterruptionRequested())
        return cancelled();

    QMutexLocker lock(&popplerMutex());
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(bytes);
    if (!document || document->isLocked())
        return Preview::failure(QStringLiteral(
            "此 AI 文件不是可预览的 PDF 兼容文档，或文件已损坏、受密码保护；原文件未改动。"));
    const int pages = document->numPages();
    if (pages < 1 || pages > maxPages)
        return Preview::failure(QStringLiteral("AI 文件页数无效或超过只读预览上限；原文件未改动。"));
    if (QThread::currentThread()->isInterruptionRequested())
        return cancelled();
    const std::unique_ptr<Poppler::Page> page = document->page(0);
    if (!page)
        return Preview::failure(QStringLiteral("无法读取 AI 的第一页；原文件未改动。"));
    const QSizeF points = page->pageSizeF();
    const double w = points.width();
    const double h = points.height();
    // NaN fails every comparison, so the range tests alone would let it through.
    if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0 || w > maxPagePoints || h > maxPagePoints)
        return Preview::failure(QStringLiteral("AI 页面尺寸无效或超过只读预览资源上限；原文件未改动。"));

    // Pages up to 1920 points on the long side get the full 4/3: 595 x 842 becomes 793 x 1123.
    // Larger ones shrink to fit: 3000 x 2000 scales by 0.853 to 2560 x 1707.
    const double scale = std::min(double(maxRenderSide) / std::max(w, h), maxPixelsPerPoint);
    const int width = pixelSide(w, scale);
    const int height = pixelSide(h, scale);
    document->setPaperColor(Qt::white);
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    // Taken after the lock is held and the document loaded, so neither wait counts against the
    // limit.
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + renderTimeLimitMs;
    // Resolutions that map the page onto exactly width x height pixels.
    QImage rendered = page->renderToImage(72.0 * width / w, 72.0 * height / h, 0, 0, width, height,
                                          Poppler::Page::Rotate0, nullptr, nullptr, shouldAbortRender,
                                          QVariant(deadline));
    lock.unlock();
    if (QThread::currentThread()->isInterruptionRequested())
        return cancelled();
    // Tested before the null check, so an abandoned render is reported as a timeout rather than as
    // lack of memory.
    if (QDateTime::currentMSecsSinceEpoch() > deadline)
        return Preview::failure(QStringLiteral("AI 页面渲染超时；原文件未改动。"));
    if (rendered.isNull())
        return Preview::failure(QStringLiteral("AI 页面预览内存不足；原文件未改动。"));

    // Whatever the renderer left transparent is paper: white.
    QImage page8(width, height, QImage::Format_RGBA8888);
    if (page8.isNull())
        return Preview::failure(QStringLiteral("AI 页面预览转换失败；原文件未改动。"));
    page8.fill(Qt::white);
    {
        // The inner scope ends the painter before the image it paints on is moved into the
        // preview.
        QPainter painter(&page8);
        painter.drawImage(QRect(0, 0, width, height), rendered);
    }
    Preview preview;
    preview.image = std::move(page8);
    preview.sourceSize = QSize(width, height);
    preview.format = QStringLiteral("AI");
    preview.note = QStringLiteral(
        "PDF 兼容第一页合成预览；像素尺寸为屏幕渲染尺寸，不代表矢量原始分辨率；图层和编辑数据不会载入；原文件未改动。");
    return preview;
}

}  // namespace zoravi
