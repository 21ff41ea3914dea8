/*
 * Copies an image source chunk by chunk into one RGB888 raster on a background thread, if a budget
 * worked out from the machine's memory leaves room for it. setSource() cancels the current job and
 * raises the generation; start() queues the next job at once, or when the superseded one has
 * finished. Cancel, pause and progress pass through the shared job while the task runs; its state
 * and raster are taken over after it ends. Discarded rasters go through the same single-threaded
 * queue, so their bytes are given back before a load queued later tests the budget.
 */
#include "imaging/resident_raster_loader.h"

#include "platform/bounded_wait.h"
#include "platform/large_allocations.h"

#include <QColorSpace>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

namespace zoravi {

// Held by both the loader and the task, so either may outlive the other. The mutex guards
// `paused`; `cancel` is a shared flag of its own because source->read() takes it too.
struct RasterLoadJob {
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> percent { 0 };
    std::mutex mutex;
    std::condition_variable condition;
    bool paused = false;
    // Written by the task before it ends; read on the GUI thread only after the watcher's finished signal.
    ResidentState state = ResidentState::Failed;
    std::shared_ptr<ResidentRaster> raster;
};

namespace {

constexpr quint64 gib = quint64(1) << 30;
constexpr quint64 maxBudget = 8 * gib;
constexpr int maxChunkRows = 128;
constexpr qint64 chunkBytes = 8 * 1024 * 1024;

// Bytes of every live lease of the process; the budget test and the creation of a lease happen under one lock.
std::mutex& reservationMutex()
{
    static std::mutex mutex;
    return mutex;
}

quint64 reservedResidentBytes = 0;

class Lease {
public:
    // The caller holds reservationMutex().
    explicit Lease(quint64 bytes)
        : m_bytes(bytes)
    {
        reservedResidentBytes += bytes;
    }
    // Locks reservationMutex() itself, so a thread already holding that mutex must not drop the
    // last reference to a lease: it would deadlock.
    ~Lease()
    {
        const std::lock_guard<std::mutex> lock(reservationMutex());
        reservedResidentBytes -= m_bytes;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

private:
    quint64 m_bytes;
};

// One low-priority thread for every load and retirement of the process, in the order queued.
QThreadPool& residentPool()
{
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setMaxThreadCount(1);
        platform::registerReaderPool(&pool);
        // The default Linux scheduler ignores this; the load gives way to visible tiles by pausing instead. Background
        // mode (nice 19, idle I/O) would starve it for minutes whenever the machine is busy.
        pool.setThreadPriority(QThread::LowPriority);
        return true;
    }();
    Q_UNUSED(configured);
    return pool;
}

// Frees a raster (up to gigabytes) and returns its reservation on the resident thread, never on the caller's.
void retire(std::shared_ptr<ResidentRaster>& raster)
{
    if (!raster)
        return;
    residentPool().start([doomed = std::move(raster)]() mutable {
        // Members are destroyed in reverse order, so the image lets go of its pixels before the
        // lease gives up their reservation.
        doomed.reset();
        platform::releaseFreedMemory();
    });
    raster.reset();
}

// Waits while the job is paused; false once it is cancelled.
bool waitWhilePaused(RasterLoadJob& job)
{
    std::unique_lock<std::mutex> lock(job.mutex);
    // Cancellation ends the wait even while paused: a paused job occupies the pool's only thread,
    // and the load replacing it could not run.
    job.condition.wait(lock, [&job] { return !job.paused || job.cancel->load(); });
    return !job.cancel->load();
}

int rowsPerChunk(int width)
{
    // Counts 4 bytes a pixel: a width of 100,000 gives 8,388,608 / 400,000 = 20 rows, while widths
    // up to 16,384 get the full 128.
    const qint64 rows = chunkBytes / (qint64(width) * 4);
    return int(std::clamp<qint64>(rows, 1, maxChunkRows));
}

// A return that sets no state leaves the job at its initial Failed. Until the last step the raster
// belongs to this function alone, so giving up frees it and its lease here, on the resident
// thread.
void loadWhole(const std::shared_ptr<RasterSource>& source, RasterLoadJob& job,
               const ResidentRasterLoader::MemoryQuery& memoryQuery)
{
    if (!waitWhilePaused(job))
        return;
    const QSize size = source->size();
    const int width = size.width();
    const int height = size.height();
    if (width <= 0 || height <= 0 || source->format() != QImage::Format_RGB888)
        return;
    // Rounds a row up to 4 bytes, as QImage does: a width of 5 needs 15 bytes and takes 16. The
    // next test divides, so that the product with the height cannot overflow.
    const qint64 bytesPerLine = (3 * qint64(width) + 3) & ~qint64(3);
    if (bytesPerLine > std::numeric_limits<qint64>::max() / height)
        return;
    auto raster = std::make_shared<ResidentRaster>();
    MemoryStatus status = memoryQuery();  // an empty query throws and ends as Failed
    const quint64 need = quint64(bytesPerLine) * quint64(height);
    {
        const std::lock_guard<std::mutex> lock(reservationMutex());
        const quint64 budget = residentBudget(status);
        // Subtracts because need + reservedResidentBytes could wrap. With a budget of 4 GiB, a
        // need of 3 and 2 already reserved, the 1 GiB left is less than 2 and the load is refused.
        if (budget < need || budget - need < reservedResidentBytes) {
            job.state = ResidentState::OverBudget;
            return;
        }
        raster->lease = std::make_shared<Lease>(need);
    }
    raster->image = QImage(size, QImage::Format_RGB888);
    if (raster->image.isNull()) {
        job.state = ResidentState::OverBudget;
        return;
    }
    uchar* const bits = raster->image.bits();
    const qsizetype targetLine = raster->image.bytesPerLine();
    const size_t rowBytes = size_t(width) * 3;
    const int chunkRows = rowsPerChunk(width);
    for (int y = 0; y < height; y += chunkRows) {
        if (!waitWhilePaused(job))
            return;
        status = memoryQuery();
        // Free memory may have shrunk since the budget was worked out, so a load under way also
        // gives up once less than 1 GiB is left.
        if (status.availablePhysical < gib || status.availableCommit < gib) {
            job.state = ResidentState::OverBudget;
            return;
        }
        const int rows = std::min(chunkRows, height - y);
        const QImage chunk = source->read(QRect(0, y, width, rows), QSize(width, rows), job.cancel);
        // A null image has size 0 × 0 and fails here too. The row copies below rely on this exact
        // size and format.
        if (chunk.size() != QSize(width, rows) || chunk.format() != QImage::Format_RGB888)
            return;
        if (y == 0) {
            raster->image.setColorSpace(chunk.colorSpace());
            raster->image.setDotsPerMeterX(chunk.dotsPerMeterX());
            raster->image.setDotsPerMeterY(chunk.dotsPerMeterY());
        }
        for (int row = 0; row < rows; ++row) {
            if (job.cancel->load())
                return;
            std::memcpy(bits + qsizetype(y + row) * targetLine, chunk.constScanLine(row), rowBytes);
        }
        job.percent.exchange(int(qint64(y + rows) * 100 / height));
    }
    if (job.cancel->load())
        return;
    job.raster = std::move(raster);
    job.state = ResidentState::Resident;
}

void runLoad(const std::shared_ptr<RasterSource>& source, const std::shared_ptr<RasterLoadJob>& job,
             const ResidentRasterLoader::MemoryQuery& memoryQuery)
{
    // The chunks read on the way (and their decoders' buffers) go back once no large work follows.
    const platform::LargeWork work;
    try {
        loadWhole(source, *job, memoryQuery);
    } catch (const std::bad_alloc&) {
        // Running out of memory counts as lack of room, not as a failure of the source.
        job->state = ResidentState::OverBudget;
    } catch (...) {
        job->state = ResidentState::Failed;
    }
}

}  // namespace

MemoryStatus queryMemoryStatus()
{
    return platform::readMemoryStatus();
}

quint64 residentBudget(const MemoryStatus& status)
{
    if (status.availablePhysical <= gib || status.availableCommit <= gib)
        return 0;
    // With 32 GiB installed, 9 GiB free and 21 GiB of free commit, this is the smallest of 8, 4
    // and 10: 4 GiB.
    return std::min({ std::min(status.totalPhysical / 4, maxBudget), (status.availablePhysical - gib) / 2,
                      (status.availableCommit - gib) / 2 });
}

ResidentRasterLoader::ResidentRasterLoader(QObject* parent, MemoryQuery memoryQuery)
    : QObject(parent)
    , m_memoryQuery(std::move(memoryQuery))
{
    qRegisterMetaType<ResidentState>();
    m_progressTimer.setInterval(100);
    connect(&m_progressTimer, &QTimer::timeout, this, &ResidentRasterLoader::onProgressTimer);
    connect(&m_watcher, &QFutureWatcher<void>::finished, this, &ResidentRasterLoader::onLoadFinished);
}

// Need not wait for a running task: it holds the source, the job and a copy of the query, but no
// pointer to the loader.
ResidentRasterLoader::~ResidentRasterLoader()
{
    cancelJob();
    // A task still running keeps its own job and drops its raster itself at the next cancellation test.
    if (m_job && m_watcher.isFinished())
        retire(m_job->raster);
    retire(m_raster);
    m_progressTimer.stop();
    m_watcher.disconnect(this);
}

const QImage& ResidentRasterLoader::residentImage() const
{
    static const QImage none;
    // The reference must not be kept past the next setSource(), which sends the raster off to be
    // freed on another thread.
    return m_raster ? m_raster->image : none;
}

void ResidentRasterLoader::setSource(std::shared_ptr<RasterSource> source)
{
    cancelJob();
    retire(m_raster);
    ++m_generation;
    m_source = std::move(source);
    m_tilesPending = false;
    setStatus(ResidentState::Idle, 0);
    // With a load still running, onLoadFinished() starts the next one, so a loader has one job at
    // a time and several quick calls load only the last source.
    if (!m_running)
        start();
}

void ResidentRasterLoader::setTilesPending(bool pending)
{
    m_tilesPending = pending;
    // A superseded job is already cancelled; start() passes the remembered value to its successor.
    if (!m_job || m_jobGeneration != m_generation)
        return;
    {
        // Without the lock, the change could fall between the task's test of `paused` and its
        // sleep, and the wake-up would be lost.
        const std::lock_guard<std::mutex> lock(m_job->mutex);
        m_job->paused = pending;
    }
    m_job->condition.notify_all();
}

void ResidentRasterLoader::start()
{
    if (!m_source || m_source->format() == QImage::Format_Invalid)
        return;
    m_job = std::make_shared<RasterLoadJob>();
    m_job->paused = m_tilesPending;
    m_running = true;
    m_jobGeneration = m_generation;
    m_progressTimer.start();
    m_watcher.setFuture(QtConcurrent::run(&residentPool(), [source = m_source, job = m_job, query = m_memoryQuery] {
        runLoad(source, job, query);
    }));
    setStatus(ResidentState::Loading, 0);
}

void ResidentRasterLoader::onProgressTimer()
{
    // After a change of source the timer runs on until the old job ends; these tests keep that
    // job's progress out of the new status. 100 is left for a raster that has been taken over.
    if (m_job && m_jobGeneration == m_generation && m_state == ResidentState::Loading)
        setStatus(ResidentState::Loading, std::min(m_job->percent.load(), 99));
}

void ResidentRasterLoader::onLoadFinished()
{
    m_running = false;
    const std::shared_ptr<RasterLoadJob> job = std::move(m_job);
    m_progressTimer.stop();
    if (!job)
        return;
    const bool superseded = m_jobGeneration != m_generation;
    if (superseded || job->cancel->load()) {
        retire(job->raster);
    } else {
        // Set before the status, so that a slot answering Resident already finds the image.
        m_raster = std::move(job->raster);
        setStatus(job->state, m_raster ? 100 : 0);
    }
    if (superseded)
        start();
}

void ResidentRasterLoader::cancelJob()
{
    if (!m_job)
        return;
    {
        const std::lock_guard<std::mutex> lock(m_job->mutex);
        m_job->cancel->store(true);
    }
    m_job->condition.notify_all();
}

void ResidentRasterLoader::setStatus(ResidentState state, int percent)
{
    if (state == m_state && percent == m_percent)
        return;
    m_state = state;
    m_percent = percent;
    emit changed(state, percent);
}

}  // namespace zoravi

#include "moc_resident_raster_loader.cpp"
