/*
 * Renders a region on several threads by cutting the output image into bands of consecutive rows.
 * renderRegionParallel picks the worker count, has createParallelWorkers prepare a private layout
 * and reader for each, and hands them to runParallelRows, where renderRows fills the bands. The
 * threads share the image's memory but write separate rows, so they need no lock. Totals and the
 * overall verdict come back through atomics, failure details through each worker, and both are
 * read after the join.
 */
#include "imaging/tiff_parallel_render.h"

#include "diagnostics/diagnostics.h"

#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace zoravi::tiff_detail {
namespace {

// A function-local static returned by reference, so the setter replaces the hook in place. Nothing
// synchronises it: set it while no render is running.
std::function<bool(int)>& threadStartFailure()
{
    static std::function<bool(int)> hook;
    return hook;
}

std::atomic<int> renderThreadOverride { 0 };

// Throws the exception type std::thread itself uses when the system refuses a thread, so one catch
// in runParallelRows covers both the hook and a real refusal.
std::thread startThread(int index, std::function<void()> body)
{
    if (const auto& hook = threadStartFailure(); hook && hook(index))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
}

}  // namespace

int availableRenderThreads()
{
    const int override = renderThreadOverride.load();
    return override > 0 ? override : QThread::idealThreadCount();
}

// Negative counts are stored as 0, which availableRenderThreads reads as "no override".
void setAvailableRenderThreadsForTesting(int count)
{
    renderThreadOverride.store(std::max(count, 0));
}

void setThreadStartFailureForTesting(std::function<bool(int)> fail)
{
    threadStartFailure() = std::move(fail);
}

std::vector<std::unique_ptr<ParallelRenderWorker>> createParallelWorkers(
    const QString& path, const TiffLayout& layout, int count,
    const std::shared_ptr<const platform::GuardedFileMapping>& mapping)
{
    std::vector<std::unique_ptr<ParallelRenderWorker>> workers;
    for (int i = 0; i < count; ++i) {
        auto worker = std::make_unique<ParallelRenderWorker>();
        // The copy still shares the caller's transforms through its shared_ptrs, so
        // renewTransforms has to run before a thread uses this layout. The worker is
        // heap-allocated, so the layout's address stays put when the vector grows.
        worker->layout = layout;
        // Every thread gets its own transform and colour cache: no locking on the conversion path.
        TiffHandle tiff = mapping ? openMappedTiffFor(mapping, path, layout) : openTiffFor(path, layout);
        if (!renewTransforms(&worker->layout) || !tiff)
            return {};
        // A slice of rows needs one row of blocks at a time: eight full caches would be memory for nothing.
        worker->reader = std::make_unique<TiffBlockReader>(std::move(tiff), worker->layout, path, 0, mapping);
        workers.push_back(std::move(worker));
    }
    return workers;
}

// An empty worker list returns at once with ok still true and the image untouched, so callers must
// check the list first.
ParallelRenderResult runParallelRows(std::vector<std::unique_ptr<ParallelRenderWorker>>& workers, const QRect& region,
                                     const QSize& outputSize, QImage& image, const CancelFlag& cancel)
{
    ParallelRenderResult result;
    const int n = int(workers.size());
    if (n == 0)
        return result;
    const int H = outputSize.height();
    // bits() detaches a shared QImage, so it is called once here, before any thread holds the
    // pointer.
    uchar* bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    std::atomic<bool> ok { true };
    std::atomic<qint64> rawSum { 0 };
    std::atomic<qint64> convertSum { 0 };

    std::vector<std::thread> threads;
    // Reserved up front so that push_back need not allocate while earlier threads run: unwinding
    // past a joinable std::thread terminates the process.
    threads.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        // Each band ends where the next begins: 10 rows for 4 workers give 0-1, 2-4, 5-6 and 7-9.
        // The product is 64-bit so that it cannot overflow.
        const int firstRow = int(qint64(i) * H / n);
        const int endRow = int(qint64(i + 1) * H / n);
        ParallelRenderWorker* worker = workers[size_t(i)].get();
        try {
            // The atomics are captured by reference and live in this stack frame, so every started
            // thread must be joined before the function returns.
            threads.push_back(startThread(i, [=, &ok, &rawSum, &convertSum] {
                qint64 timings[2] = { 0, 0 };
                const bool rendered = renderRows(*worker->reader, worker->layout, region, outputSize, firstRow,
                                                 endRow, bits, bytesPerLine, cancel, timings, &worker->failureStage,
                                                 &worker->failureRow);
                rawSum.fetch_add(timings[0]);
                convertSum.fetch_add(timings[1]);
                if (!rendered)
                    ok.store(false);
            }));
        } catch (const std::system_error&) {
            // Threads already started still finish their bands and may leave ok true, so callers
            // have to test startupFailed before ok.
            result.startupFailed = true;
            break;
        }
    }
    // Joining also makes the workers' plain failureStage and failureRow fields readable from this
    // thread.
    for (std::thread& thread : threads)
        thread.join();
    result.ok = ok.load();
    result.startedWorkers = int(threads.size());
    result.rawReadNs = rawSum.load();
    result.colorConvertNs = convertSum.load();
    return result;
}

void reportWorkerFailure(const std::vector<std::unique_ptr<ParallelRenderWorker>>& workers)
{
    int chosen = -1;
    // One pass per priority, with -1 matching any failure. If worker 0 was cancelled and worker 3
    // could not read a row, worker 3 is reported.
    for (int wanted : { int(RowUnreadable), int(Cancelled), -1 }) {
        for (size_t i = 0; i < workers.size() && chosen < 0; ++i) {
            const int stage = workers[i]->failureStage;
            if (wanted < 0 ? stage != NoFailure : stage == wanted)
                chosen = int(i);
        }
        if (chosen >= 0)
            break;
    }
    if (chosen < 0)
        return;
    const ParallelRenderWorker& worker = *workers[size_t(chosen)];
    debugEvent(QStringLiteral("B"), QStringLiteral("tiff_block_source:render-parallel"),
               QStringLiteral("Parallel CMYK render worker failed"),
               QJsonObject { { QStringLiteral("worker"), chosen },
                             { QStringLiteral("failureStage"), worker.failureStage },
                             { QStringLiteral("failureRow"), worker.failureRow },
                             { QStringLiteral("workerCount"), int(workers.size()) } });
}

QImage renderRegionParallel(const QString& path, const TiffLayout& layout, const QRect& region,
                            const QSize& outputSize, const CancelFlag& cancel)
{
    const int threads = availableRenderThreads();
    if (threads <= 1)
        return {};
    // Twelve processors and a 5-row output give 5 workers, so no band is empty.
    const int count = std::min({ threads, maxParallelWorkers, outputSize.height() });
    if (count < 2)
        return {};
    QElapsedTimer timer;
    timer.start();
    QImage image(outputSize, QImage::Format_RGB888);
    if (image.isNull())
        return {};
    std::vector<std::unique_ptr<ParallelRenderWorker>> workers = createParallelWorkers(path, layout, count);
    if (int(workers.size()) < count)
        return {};
    const ParallelRenderResult result = runParallelRows(workers, region, outputSize, image, cancel);

    if (result.startupFailed) {
        debugEvent(QStringLiteral("B"), QStringLiteral("tiff_block_source:render-parallel"),
                   QStringLiteral("Parallel worker startup failed; using exact serial render"),
                   QJsonObject { { QStringLiteral("requestedWorkers"), count },
                                 { QStringLiteral("startedWorkers"), result.startedWorkers } });
        // The partly filled image is dropped and the whole region rendered again; the workers'
        // handles and buffers are released before another handle is opened.
        workers.clear();
        TiffHandle tiff = openTiffFor(path, layout);
        if (!tiff)
            return {};
        TiffBlockReader reader(std::move(tiff), layout, path);
        return renderRegion(reader, layout, region, outputSize, cancel);
    }
    // The interruption request belongs to the calling thread, and workers see their own
    // QThread::currentThread(), so it is checked here after the join. When the stop came after all
    // bands were done, no worker holds a failure and no event is sent.
    if (!result.ok || (cancel && cancel->load()) || QThread::currentThread()->isInterruptionRequested()) {
        reportWorkerFailure(workers);
        return {};
    }
    applyOutputMetadata(image, layout);
    // These are sums over all threads and can exceed the elapsed time: four threads reading 100 ms
    // each may finish within 120 ms.
    const qint64 timings[2] = { result.rawReadNs, result.colorConvertNs };
    reportRenderTimings(timer, region, outputSize, timings, QStringLiteral("tiff_block_source:render-parallel"));
    return image;
}

}  // namespace zoravi::tiff_detail
