// Scrolling a results page of 5,000 image-search results: what one frame costs the GUI thread, with the size of
// the card pool, beside the gallery's own scrolling frame over as many entries in the same run. Our frame is
// one event-loop turn: the scroll with the first update pass, or a later pass creating deferred cards, with the
// paint. The budget of a frame at 60 Hz is 16 ms.
#include "bench_harness.h"

#include "account/session.h"
#include "gallery/folder_browser.h"
#include "gallery/folder_gallery_view.h"
#include "gallery/folder_gallery_workspace.h"
#include "gallery/folder_image_list.h"
#include "imaging/canvas.h"
#include "website/download_controller.h"
#include "website/result_card.h"
#include "website/results_viewport.h"
#include "website/thumbnail_loader.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

namespace {

using namespace zoravi;

struct Frames {
    bench::Timing timing;
    double p95Ms = 0;
};

Frames summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    Frames frames;
    frames.timing.minMs = samples.front();
    frames.timing.medianMs = samples.at(samples.size() / 2);
    frames.timing.maxMs = samples.back();
    frames.timing.peakRssKb = bench::peakRssKb();
    frames.p95Ms = samples.at(std::min(samples.size() - 1, samples.size() * 95 / 100));
    return frames;
}

Frames timeFrames(int runs, const std::function<void()>& frame, const std::function<void()>& between)
{
    std::vector<double> samples;
    for (int run = 0; run < runs + 1; ++run) {
        QElapsedTimer timer;
        timer.start();
        frame();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (run > 0)  // the first one warms up
            samples.push_back(ms);
        between();
    }
    return summarise(std::move(samples));
}

// The photo-like thumbnail every result shows, decoded once as the loader's memory cache would hold it.
QImage thumbnail()
{
    QImage image(512, 384, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x * 255 / 512 + y / 7) & 0xff, (y * 255 / 384) & 0xff, ((x ^ y) & 0x3f) + 120);
    }
    return image;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = bench::runsFromArguments(argc, argv, 120);
    const int total = bench::intFromArguments(argc, argv, "--items", 5000);
    QTemporaryDir dir;

    // Ours: a signed-out session, so the loader answers every fetch at once without a picture; the window's
    // pictures are then handed over through the loader's own signal, as its memory cache would.
    account::Session session(nullptr, dir.filePath("session.dpapi"), QUrl(QStringLiteral("http://127.0.0.1:9")), 1000);
    website::ThumbnailLoader loader(session, nullptr);
    website::DownloadController downloads(session, nullptr, {}, QUrl(), dir.filePath("downloads"));
    website::ResultsViewport viewport(loader, downloads);
    viewport.resize(1280, 800);
    viewport.show();
    QJsonArray rows;
    const QString search = QStringLiteral("%1").arg(0x5ea, 32, 16, QChar('0'));
    for (int i = 0; i < total; ++i) {
        rows.append(QJsonObject { { "ref", QStringLiteral("%1").arg(i + 1, 64, 16, QChar('0')) },
                                  { "name", QStringLiteral("印花图案-%1.tif").arg(i) },
                                  { "library_name", i % 3 ? QStringLiteral("站酷") : QStringLiteral("Pinterest") },
                                  { "device_name", QStringLiteral("studio") },
                                  { "can_download", i % 2 == 0 },
                                  { "match_type", i % 7 == 0 ? QStringLiteral("match") : QStringLiteral("similar") } });
    }
    const int counts[3] = { 0, 0, total };
    viewport.setResults(search, rows, false, counts, false);

    const QImage picture = thumbnail();
    QSet<QString> delivered;
    int maxPool = 0;
    int maxWindow = 0;
    const auto runPasses = [&] {
        for (int turn = 0; turn < 10000; ++turn) {
            QCoreApplication::processEvents();
            if (!viewport.isUpdateScheduled())
                break;
        }
    };
    // Between frames, untimed: the loader's answers for the new window and the finished off-thread scaling.
    const auto deliver = [&] {
        for (const QJsonValue& value : viewport.windowRows()) {
            const QString ref = value.toObject().value("ref").toString();
            if (!delivered.contains(ref)) {
                delivered.insert(ref);
                emit loader.ready(ref, false, picture);
            }
        }
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 30)
            QCoreApplication::processEvents();
        runPasses();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        maxPool = std::max(maxPool, viewport.poolSize());
        maxWindow = std::max(maxWindow, int(viewport.windowRows().size()));
    };
    runPasses();
    deliver();

    // A frame is one turn of the event loop: the scroll with its first update pass, or a later pass that creates
    // the cards deferred by the one before; each followed by its paint.
    QScrollBar* bar = viewport.verticalScrollBar();
    const auto scrollFrames = [&](const std::function<void()>& scroll, double* filledMs) {
        std::vector<double> samples;
        std::vector<double> filled;
        for (int run = 0; run < runs + 1; ++run) {
            QElapsedTimer whole;
            whole.start();
            double sum = 0;
            bool first = true;
            do {
                QElapsedTimer timer;
                timer.start();
                if (first)
                    scroll();
                first = false;
                QCoreApplication::processEvents();
                viewport.viewport()->repaint();
                const double ms = double(timer.nsecsElapsed()) / 1e6;
                sum += ms;
                if (run > 0)
                    samples.push_back(ms);
            } while (viewport.isUpdateScheduled());
            if (run > 0)
                filled.push_back(sum);
            deliver();
        }
        std::sort(filled.begin(), filled.end());
        *filledMs = filled.at(filled.size() / 2);
        return summarise(std::move(samples));
    };
    double wheelFilledMs = 0;
    const Frames wheel = scrollFrames([&] { bar->setValue((bar->value() + 216) % std::max(1, bar->maximum())); },
                                      &wheelFilledMs);
    int step = 0;
    double jumpFilledMs = 0;
    const Frames jump = scrollFrames([&] { bar->setValue((++step * 104729) % std::max(1, bar->maximum())); },
                                     &jumpFilledMs);
    const int cards = int(viewport.widget()->findChildren<website::ResultCard*>().size());

    // The peer: the gallery page over as many entries, scrolled the same way in the same process.
    QStringList paths;
    for (int i = 0; i < total; ++i)
        paths.append(dir.filePath(QStringLiteral("image-%1.png").arg(i, 6, 10, QChar('0'))));
    FolderBrowser dock;
    auto* canvasPage = new Canvas;
    FolderGalleryWorkspace workspace(canvasPage, dock.galleryView());
    workspace.resize(1280, 800);
    workspace.show();
    workspace.setDirectory(dir.path());
    dock.setFiles(paths);
    while (dock.imageList()->count() < paths.size())
        QCoreApplication::processEvents();
    workspace.showGallery(true, int(paths.size()));
    dock.setGalleryVisible(true);
    FolderGalleryView* gallery = dock.galleryView();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500)
        QCoreApplication::processEvents();
    QScrollBar* galleryBar = gallery->verticalScrollBar();
    const auto galleryPause = [] { QCoreApplication::processEvents(); };
    const Frames galleryWheel = timeFrames(runs, [&] {
        galleryBar->setValue((galleryBar->value() + 216) % std::max(1, galleryBar->maximum()));
        gallery->viewport()->repaint();
    }, galleryPause);
    step = 0;
    const Frames galleryJump = timeFrames(runs, [&] {
        galleryBar->setValue((++step * 104729) % std::max(1, galleryBar->maximum()));
        gallery->viewport()->repaint();
    }, galleryPause);

    bench::report(QStringLiteral("results frame (one event-loop turn), wheel step, %1 results").arg(total), wheel.timing,
                  galleryWheel.timing, QStringLiteral("gallery frame"));
    bench::report(QStringLiteral("results frame (one event-loop turn), scroll bar jump, %1 results").arg(total), jump.timing,
                  galleryJump.timing, QStringLiteral("gallery frame"));
    bench::reportValue(QStringLiteral("results wheel-step frame p95"), wheel.p95Ms, QStringLiteral("ms"));
    bench::reportValue(QStringLiteral("gallery wheel-step frame p95"), galleryWheel.p95Ms, QStringLiteral("ms"));
    bench::reportValue(QStringLiteral("results jump frame p95"), jump.p95Ms, QStringLiteral("ms"));
    bench::reportValue(QStringLiteral("gallery jump frame p95"), galleryJump.p95Ms, QStringLiteral("ms"));
    bench::reportValue(QStringLiteral("results wheel step until its window is filled (median)"), wheelFilledMs,
                       QStringLiteral("ms"));
    bench::reportValue(QStringLiteral("results jump until its window is filled (median)"), jumpFilledMs,
                       QStringLiteral("ms"));
    bench::reportValue(QStringLiteral("largest card pool while scrolling"), maxPool, QStringLiteral("cards"));
    bench::reportValue(QStringLiteral("largest window while scrolling"), maxWindow, QStringLiteral("rows"));
    bench::reportValue(QStringLiteral("card widgets at the end (with the measuring card)"), cards,
                       QStringLiteral("cards"));
    bench::reportValue(QStringLiteral("frame budget at 60 Hz"), 16.0, QStringLiteral("ms"));
    return 0;
}
