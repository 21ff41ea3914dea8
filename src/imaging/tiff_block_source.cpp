/*
 * Serves regions of one TIFF as RGB888 images, at full size or reduced, and maps plain RGB files
 * as whole images. A read first compares the file's identity with the one recorded at opening,
 * then tries the reduced levels in memory, and only then decodes under a mutex: compressed files
 * through a band renderer, raw strips through one block reader or a parallel render. A reduced
 * read of a whole compressed image can start one background build of those levels, whose state the
 * source and the pool thread share. Previews try the WIC decoder, then this source, then Qt's
 * reader.
 */
#include "imaging/tiff_block_source.h"

#include "imaging/raster_pyramid.h"
#include "imaging/resident_raster_loader.h"
#include "imaging/tiff_band_renderer.h"
#include "imaging/tiff_parallel_render.h"
#include "imaging/wic_preview_decoder.h"
#include "platform/background_priority_scope.h"
#include "platform/file_identity.h"
#include "platform/guarded_file_mapping.h"
#include "platform/large_allocations.h"
#include "platform/memory_status.h"

#include <QColorSpace>
#include <QImageReader>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include <tiffio.h>

namespace zoravi {
namespace {

using namespace tiff_detail;

// Compared at four bytes per output pixel, so 4096 x 2048 pixels is exactly the limit and still
// passes.
constexpr qint64 maxReadOutputBytes = 32 * 1024 * 1024;
constexpr qint64 maxTiffPreviewPixels = 300'000'000;
// Zero or less means no override. Atomic because a test sets it while reads on other threads may
// ask for the budget.
std::atomic<qint64> pyramidBudgetForTesting { 0 };

// Reduced levels kept for a source once its first whole-image preview is made.
qint64 pyramidBudget()
{
    if (const qint64 forced = pyramidBudgetForTesting.load(); forced > 0)
        return forced;
    return RasterPyramid::budgetFor(residentBudget(platform::recentMemoryStatus()));
}

std::mutex levelsHookMutex;
std::function<void(ReducedLevelsEvent, const QString&, const CancelFlag&)> levelsHook;

// The hook is copied under the lock and called after it is released, so a hook may block or
// install another one without deadlocking. A hook replaced meanwhile can still get the event that
// was under way.
void reportLevels(ReducedLevelsEvent event, const QString& path, const CancelFlag& cancel)
{
    std::function<void(ReducedLevelsEvent, const QString&, const CancelFlag&)> hook;
    {
        const std::lock_guard lock(levelsHookMutex);
        hook = levelsHook;
    }
    if (hook)
        hook(event, path, cancel);
}

// One build at a time: a second huge file waits instead of doubling the memory; a cancelled build ends quickly. At
// exit the pool waits for a build still running.
QThreadPool& levelPool()
{
    static QThreadPool pool;
    // The static initialiser runs once, before the first caller gets the pool, so no task can
    // start under the default thread count.
    static const bool limited = [] {
        pool.setMaxThreadCount(1);
        return true;
    }();
    Q_UNUSED(limited);
    return pool;
}

// The reduced levels of one source, made after its first preview on a low-priority thread. Shared between the
// source and that thread: a source dropped meanwhile (another file opened) only cancels the build.
class LevelBuild {
public:
    // The pointer is const but the flag behind it is not: the source's destructor sets it, and the
    // build polls it through its own share of this object.
    const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

    // Null until a build has finished, and still null after one that was dropped. The returned
    // share keeps the levels alive for a reader after the lock is released.
    std::shared_ptr<const RasterPyramid> levels() const
    {
        const std::lock_guard lock(m_mutex);
        return m_levels;
    }

    // True the first time only: the build runs from then on.
    bool begin()
    {
        // Test and set happen under one lock, so two callers cannot both start a build. m_started
        // is never cleared: a dropped build is not tried again for this source.
        const std::lock_guard lock(m_mutex);
        if (m_started)
            return false;
        m_started = true;
        m_running = true;
        return true;
    }

    // Every build that began must end here, with null when it has nothing to keep; otherwise
    // wait() would block for good.
    void finish(std::shared_ptr<const RasterPyramid> levels)
    {
        const std::lock_guard lock(m_mutex);
        m_levels = std::move(levels);
        m_running = false;
        m_finished.notify_all();
    }

    // Returns at once when no build has begun, since m_running is set only by begin().
    void wait() const
    {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock, [this] { return !m_running; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_finished;
    std::shared_ptr<const RasterPyramid> m_levels;
    bool m_started = false;
    bool m_running = false;
};

// Renders the base level through a renderer of its own (the source's keeps serving tiles meanwhile) and averages
// the coarser levels from it; kept only when the file is still the one the source opened.
void buildLevels(const std::shared_ptr<LevelBuild>& build, const QString& path, const TiffLayout& layout,
                 std::pair<unsigned long long, long long> version, int base,
                 TiffBandRenderer::Reduction reduction)
{
    const BackgroundPriorityScope background(true);
    // Sent before the first look at the cancel flag, so a cancel made inside the hook skips the
    // render altogether.
    reportLevels(ReducedLevelsEvent::Starting, path, build->cancel);
    std::shared_ptr<const RasterPyramid> levels;
    if (!isCancelled(build->cancel)) {
        const QSize baseSize = RasterPyramid::levelSize(layout.size, base);
        QImage image;
        {
            // The inner scope destroys this renderer before the coarser levels are made, so its
            // buffers and the pyramid do not take up memory together.
            TiffBandRenderer renderer(path, layout, TiffBandRenderer::minCacheBytes, 0,
                                      TiffBandRenderer::Priority::Background);
            // The last argument is the base level as a power of two: base 3 passes 8.
            image = renderer.render(QRect(QPoint(0, 0), layout.size), baseSize, reduction, build->cancel, 1 << base);
        }
        // Looked up after the render, so that a file replaced or rewritten while its rows were
        // being read is noticed and the image is dropped.
        const auto identity = platform::fileIdentity(path);
        if (!image.isNull() && !isCancelled(build->cancel) && identity
            && std::pair(identity->size, identity->modifiedNs) == version) {
            auto pyramid = std::make_shared<RasterPyramid>(layout.size, base, std::move(image));
            if (!pyramid->isEmpty())
                levels = std::move(pyramid);
        }
    }
    // Comes before finish(): during this event reads do not see the levels yet, and a hook that
    // blocks here also holds up waitForLevels(). It must also stay ahead of the move, which
    // empties the pointer it tests.
    reportLevels(levels ? ReducedLevelsEvent::Built : ReducedLevelsEvent::Dropped, path, build->cancel);
    build->finish(std::move(levels));
    // The render's working buffers are gone. Not marked as running work: on a busy machine this thread may wait
    // long for a processor, and nothing else would be given back meanwhile.
    platform::releaseFreedMemory();
}

// Reads are const and may come from several threads. The decoders are created on demand under
// m_readMutex, while the reduced levels have a lock of their own, so reads served from them do not
// queue behind a decode.
class TiffBlockSource final : public RasterSource {
public:
    TiffBlockSource(const QString& path, TiffLayout layout)
        : m_path(path), m_layout(std::move(layout))
    {
        // Without a readable identity m_version keeps its initial { 0, -1 }, which matches no file
        // that has bytes in it, so reads are refused.
        if (const auto identity = platform::fileIdentity(path))
            m_version = { identity->size, identity->modifiedNs };
    }

    QSize size() const override { return m_layout.size; }
    QImage::Format format() const override { return QImage::Format_RGB888; }

    // Each refusal, failure or cancel gives a null image. Of the raw files, only those needing a
    // 16-bit or profile conversion render in parallel, and only for regions of at least 256 x 128
    // pixels: QRect's right() - left() is the width minus one, so 256 columns give 255, the first
    // value above 254.
    QImage read(const QRect& region, const QSize& outputSize, const CancelFlag& cancel) const override
    {
        if (isCancelled(cancel))
            return {};
        if (region.isEmpty() || outputSize.width() <= 0 || outputSize.height() <= 0)
            return {};
        if (!QRect(QPoint(0, 0), m_layout.size).contains(region))
            return {};
        // Reads never enlarge, in either direction: a 100 x 100 region may become 100 x 50 but not
        // 50 x 101.
        if (region.width() < outputSize.width() || region.height() < outputSize.height())
            return {};
        if (qint64(outputSize.width()) * outputSize.height() * 4 > maxReadOutputBytes)
            return {};
        // Checked on each read, ahead of the levels too: once the file has changed, neither old
        // levels nor the open handles may supply pixels for it.
        const auto identity = platform::fileIdentity(m_path);
        if (!identity || std::pair(identity->size, identity->modifiedNs) != m_version)
            return {};
        // Reduced reads from the levels in memory wait for no read of the file.
        if (outputSize != region.size()) {
            if (const auto levels = m_build->levels()) {
                // A null image means the levels cannot serve this request; the read then goes on
                // to the file.
                if (QImage image = levels->read(region, outputSize); !image.isNull())
                    return image;
            }
        }

        std::lock_guard lock(m_readMutex);
        // Asked again because waiting for the mutex can take as long as another read's whole
        // decode.
        if (isCancelled(cancel))
            return {};
        // Compressed blocks: decoded in parallel into a cache shared by all reads of the source.
        if (!m_layout.rawStrips)
            return readThroughBands(region, outputSize, cancel);
        // 16-bit conversion has no colour cache to lean on: those files render in parallel whatever their codec.
        if ((m_layout.deepTransform || (m_layout.rawStrips && m_layout.transform && !m_layout.iccProfile.isEmpty()))
            && region.right() - region.left() > 254 && region.bottom() - region.top() > 126
            && availableRenderThreads() >= 2)
            return renderRegionParallel(m_path, m_layout, region, outputSize, cancel);
        // Opened at the first raw read and kept. The path is opened anew here, so the size and
        // CMYK handling must agree with the stored layout before that layout is used with this
        // handle. On a mismatch m_reader stays null and the next read tries again.
        if (!m_reader) {
            TiffHandle tiff = openTiffFor(m_path, m_layout);
            TiffLayout fresh;
            if (!tiff || !readTiffLayout(tiff.get(), &fresh, m_layout.unprofiledCmyk) || fresh.size != m_layout.size
                || fresh.unprofiledCmyk != m_layout.unprofiledCmyk)
                return {};
            m_reader = std::make_unique<TiffBlockReader>(std::move(tiff), m_layout, m_path);
        }
        return renderRegion(*m_reader, m_layout, region, outputSize, cancel);
    }

    // Only asks the build to stop and does not wait: the task owns copies of what it needs and a
    // share of m_build, so it can outlive the source.
    ~TiffBlockSource() override { m_build->cancel->store(true); }

    void waitForLevels() const { m_build->wait(); }

private:
    // Call with m_readMutex held: it creates and uses m_bands.
    QImage readThroughBands(const QRect& region, const QSize& outputSize, const CancelFlag& cancel) const
    {
        const bool reduced = outputSize != region.size();
        const auto reduction = averagesInk(m_layout) ? TiffBandRenderer::Reduction::AverageInk
                                                     : TiffBandRenderer::Reduction::Exact;
        // The limits are worked out once, from the memory state at the first such read. A resident
        // budget of 1 GiB gives 256 MiB to each cache, unless maxCacheBytes is lower.
        if (!m_bands) {
            // The decoded-block cache and the converted cells each take at most a quarter of what resident rasters
            // could have.
            const qint64 limit = qint64(std::min<quint64>(residentBudget(platform::recentMemoryStatus()) / 4,
                                                          quint64(TiffBandRenderer::maxCacheBytes)));
            m_bands = std::make_unique<TiffBandRenderer>(m_path, m_layout, limit, limit);
        }
        QImage image = m_bands->render(region, outputSize, reduction, cancel);
        // A part of the image, a full-size read or a failed render starts nothing.
        if (reduced && !image.isNull() && region == QRect(QPoint(0, 0), m_layout.size))
            startLevels(outputSize, reduction);
        return image;
    }

    // After the first whole-image preview, the levels the budget allows are made in the background: the preview is
    // not held up by the finer pixels that only zoomed-out tiles need.
    void startLevels(const QSize& outputSize, TiffBandRenderer::Reduction reduction) const
    {
        const int base = RasterPyramid::baseLevelFor(m_layout.size, pyramidBudget());
        if (base < 1)
            return;
        const QSize baseSize = RasterPyramid::levelSize(m_layout.size, base);
        // begin() must stay last in this chain. It marks the build as running, so a refusal after
        // it would leave waitForLevels() blocked with no task to end the wait. A base smaller than
        // this preview leaves the build unclaimed, and a later, smaller preview may still start
        // it.
        if (baseSize.width() < outputSize.width() || baseSize.height() < outputSize.height() || !m_build->begin())
            return;
        // Captures copies and not `this`, because the source may be gone before the pool gets to
        // the task.
        levelPool().start([build = m_build, path = m_path, layout = m_layout, version = m_version, base, reduction] {
            buildLevels(build, path, layout, version, base, reduction);
        });
    }

    QString m_path;
    TiffLayout m_layout;
    std::pair<unsigned long long, long long> m_version { 0, -1 };  // size and modification time when opened
    // Guards m_reader and m_bands, and lets one decode run at a time per source.
    mutable std::mutex m_readMutex;
    mutable std::unique_ptr<TiffBlockReader> m_reader;
    mutable std::unique_ptr<TiffBandRenderer> m_bands;
    const std::shared_ptr<LevelBuild> m_build = std::make_shared<LevelBuild>();
};

// What a mapped full-resolution image is made from, kept to map the file again.
struct RgbTiffRequest {
    QString path;
    QSize size;
    // The resolution and colour space come from the preview, as the mapping code reads neither
    // from the TIFF; a later remap gives the image the same values.
    int dotsPerMeterX = 0;
    int dotsPerMeterY = 0;
    QColorSpace colorSpace;
};

// Declared ahead because remap() calls it while its body creates a MappedTiffFile.
FullImage mapRgbTiff(const RgbTiffRequest& request);

// The owner behind a mapped full-resolution image.
class MappedTiffFile final : public FullImageMemory {
public:
    MappedTiffFile(RgbTiffRequest request, std::unique_ptr<platform::GuardedFileMapping> mapping)
        : m_request(std::move(request)), m_mapping(std::move(mapping))
    {
    }

    const uchar* data() const { return m_mapping->data(); }

    // Compares sizes only: a file that has grown still counts as whole, one shorter than the
    // mapped part or without a readable identity does not.
    bool fileWhole() const override
    {
        const auto identity = platform::fileIdentity(m_request.path);
        return identity && identity->size >= quint64(m_mapping->size());
    }
    bool damaged() const override { return m_mapping->damaged(); }
    // Goes through all layout checks again, so a file that no longer fits gives a null image.
    FullImage remap() const override { return mapRgbTiff(m_request); }

private:
    RgbTiffRequest m_request;
    std::unique_ptr<platform::GuardedFileMapping> m_mapping;
};

// The file mapped as an RGB888 image when it is uncompressed contiguous RGB in gap-free strips of the given size;
// a null image otherwise.
FullImage mapRgbTiff(const RgbTiffRequest& request)
{
    const QString& path = request.path;
    const QSize& sourceSize = request.size;
    TiffHandle tiff = openTiff(path);
    TiffLayout layout;
    if (!tiff || !readTiffLayout(tiff.get(), &layout, false))
        return {};
    tiff.reset();
    // The mapped bytes are shown as they are, so whatever would need converting is ruled out:
    // tiles, compression, 16-bit samples, extra samples or an embedded profile.
    if (layout.size != sourceSize || layout.tiled || !layout.rawStrips || layout.channels != 3
        || layout.bitsPerSample != 8
        || layout.samplesPerPixel != 3 || !layout.iccProfile.isEmpty() || layout.stripOffsets.empty()
        || layout.stripOffsets.size() != layout.stripByteCounts.size())
        return {};

    const quint64 width = quint64(sourceSize.width());
    const quint64 height = quint64(sourceSize.height());
    const quint64 first = layout.stripOffsets.front();
    quint64 rows = 0;
    quint64 bytes = 0;
    // Each strip must start where the one before it ended. With 100 x 25 pixels in strips of 10
    // rows, the byte counts must be 3000, 3000 and 1500, at first, first + 3000 and first + 6000.
    for (size_t i = 0; i < layout.stripOffsets.size(); ++i) {
        if (rows >= height)
            return {};  // strips left over
        const quint64 stripRows = std::min<quint64>(layout.blockRows, height - rows);
        if (layout.stripOffsets[i] != first + bytes || layout.stripByteCounts[i] != width * stripRows * 3)
            return {};
        rows += stripRows;
        bytes += width * stripRows * 3;
    }
    // Catches files with too few strips, where the loop ends before the last row.
    if (rows != height || bytes != width * height * 3)
        return {};
    const auto identity = platform::fileIdentity(path);
    const quint64 fileSize = identity ? quint64(identity->size) : 0;
    // Subtracting after the first test avoids an overflow in first + bytes. A missing identity
    // counts as size 0 and is refused as well.
    if (fileSize < first || fileSize - first < bytes)
        return {};

    // Maps from the start of the file, so the pixels begin `first` bytes into the mapping.
    std::unique_ptr<platform::GuardedFileMapping> mapping =
        platform::GuardedFileMapping::map(path, qint64(first + bytes));
    if (!mapping)
        return {};
    auto memory = std::make_shared<MappedTiffFile>(request, std::move(mapping));
    // The image borrows the mapped bytes without copying them, so `memory` has to outlive it and
    // is returned beside it. The stride is given because QImage otherwise expects rows padded to
    // four bytes: 101 pixels take 303 bytes here, not 304.
    QImage image(memory->data() + first, int(width), int(height), qsizetype(width * 3), QImage::Format_RGB888);
    if (image.isNull())
        return {};
    image.setDotsPerMeterX(request.dotsPerMeterX);
    image.setDotsPerMeterY(request.dotsPerMeterY);
    if (request.colorSpace.isValid())
        image.setColorSpace(request.colorSpace);
    return { std::move(image), std::move(memory) };
}

struct OpenedSource {
    std::shared_ptr<RasterSource> source;
    TiffLayout layout;
};

// Fills size and cmyk whenever the header can be read, even if the layout is not supported and the
// source stays null, so callers can still tell what the file is.
OpenedSource openSource(const QString& path, bool allowUnprofiledCmyk, QSize* size, bool* cmyk)
{
    TiffHandle tiff = openTiff(path);
    if (cmyk) {
        uint16_t photometric = 0;
        *cmyk = tiff && TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_SEPARATED;
    }
    if (size) {
        *size = QSize(-1, -1);
        // The casts are tested too: a width of 3,000,000,000 turns negative as an int and leaves
        // the size at (-1, -1).
        uint32_t width = 0;
        uint32_t height = 0;
        if (tiff && TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width)
            && TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) && width > 0 && height > 0
            && int(width) > 0 && int(height) > 0)
            *size = QSize(int(width), int(height));
    }
    OpenedSource opened;
    if (tiff && readTiffLayout(tiff.get(), &opened.layout, allowUnprofiledCmyk))
        opened.source = std::make_shared<TiffBlockSource>(path, opened.layout);
    return opened;
}

}  // namespace

// Zero or a negative value brings back the budget computed from memory.
void setPyramidBudgetForTesting(qint64 bytes)
{
    pyramidBudgetForTesting.store(bytes);
}

void setReducedLevelsHookForTesting(std::function<void(ReducedLevelsEvent, const QString&, const CancelFlag&)> hook)
{
    const std::lock_guard lock(levelsHookMutex);
    levelsHook = std::move(hook);
}

// Returns at once for a null source or one of another kind, as the cast then gives null.
void waitForReducedLevels(const std::shared_ptr<RasterSource>& source)
{
    if (const auto* tiff = dynamic_cast<const TiffBlockSource*>(source.get()))
        tiff->waitForLevels();
}

std::shared_ptr<RasterSource> openTiffBlockSource(const QString& path, QSize* size, bool* cmyk, bool* deep)
{
    OpenedSource opened = openSource(path, false, size, cmyk);
    if (deep)
        *deep = opened.source && opened.layout.bitsPerSample == 16;
    return opened.source;
}

// Gives null for a TIFF that opens well but is not unprofiled CMYK, so that callers get only
// sources that openTiffBlockSource would have been asked to do without.
std::shared_ptr<RasterSource> openCmykTiffSource(const QString& path)
{
    OpenedSource opened = openSource(path, true, nullptr, nullptr);
    return opened.layout.unprofiledCmyk ? opened.source : nullptr;
}

QImage renderSourcePreview(const std::shared_ptr<RasterSource>& source, const QSize& bounds)
{
    if (!source || bounds.width() < 1 || bounds.height() < 1)
        return {};
    const QSize size = source->size();
    // Small images keep their size, as read() refuses to enlarge. An 8000 x 4000 image in bounds
    // of 1000 x 1000 gives 1000 x 500.
    const QSize output = size.width() <= bounds.width() && size.height() <= bounds.height()
        ? size
        : size.scaled(bounds, Qt::KeepAspectRatio);
    return source->read(QRect(QPoint(0, 0), size), output, nullptr);
}

bool tiffPreview(const QString& path, const QSize& sourceSize, const QSize& bounds, QImage* preview,
                 QImage* fullImage, std::shared_ptr<const FullImageMemory>* fullImageOwner)
{
    // Multiplied as 64-bit, since the product of two ints can overflow. 20000 x 15000 pixels is
    // exactly the limit and passes.
    if (!preview || sourceSize.width() < 0 || sourceSize.height() < 0 || bounds.width() < 0 || bounds.height() < 0
        || qint64(sourceSize.width()) * sourceSize.height() > maxTiffPreviewPixels)
        return false;
    bool rawSized = false;
    if (decodeWicRasterPreview(path, sourceSize, bounds, preview, &rawSized, {})) {
        // The full image is an extra: the preview counts as made even when the file cannot be
        // mapped.
        if (rawSized)
            mapContiguousRgbTiff(path, sourceSize, *preview, fullImage, fullImageOwner);
        return true;
    }
    if (std::shared_ptr<RasterSource> source = openTiffBlockSource(path, nullptr, nullptr)) {
        QImage rendered = renderSourcePreview(source, bounds);
        if (!rendered.isNull()) {
            *preview = std::move(rendered);
            mapContiguousRgbTiff(path, sourceSize, *preview, fullImage, fullImageOwner);
            return true;
        }
    }
    // The last resort when neither decoder gave an image; this path offers no mapped full image.
    QImageReader reader(path, "tiff");
    reader.setAutoTransform(true);
    if (reader.size() != sourceSize)
        return false;
    reader.setScaledSize(sourceSize.scaled(bounds, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull())
        return false;
    // The orientation is applied after scaling and can swap the sides: 1000 x 500 made for bounds
    // of 1000 x 600 becomes 500 x 1000 when turned, and is reduced to 300 x 600 here.
    if (image.width() > bounds.width() || image.height() > bounds.height())
        image = image.scaled(bounds, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    *preview = std::move(image);
    return true;
}

// Both outputs are set together or left untouched. The caller has to keep the owner as long as the
// image, whose pixels lie in the owner's mapping.
void mapContiguousRgbTiff(const QString& path, const QSize& sourceSize, const QImage& preview, QImage* fullImage,
                          std::shared_ptr<const FullImageMemory>* fullImageOwner)
{
    if (!fullImage || !fullImageOwner)
        return;
    FullImage mapped = mapRgbTiff({ path, sourceSize, preview.dotsPerMeterX(), preview.dotsPerMeterY(),
                                    preview.colorSpace() });
    if (mapped.image.isNull())
        return;
    *fullImage = std::move(mapped.image);
    *fullImageOwner = std::move(mapped.memory);
}

}  // namespace zoravi
