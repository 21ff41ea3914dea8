// Showing one results page of 128,000 image-search rows (the largest display batch the service may announce):
// the longest the GUI thread goes without turning its event loop, from handing the rows to the results view
// until every row of the page is queued at the thumbnail loader, measured as the largest gap between the ticks
// of a 1 ms timer. The peer is the same work without the view: the rows indexed and queued in one go, as a plain
// loop would. A window at 60 Hz has 16 ms per frame.
#include "bench_harness.h"

#include "account/session.h"
#include "website/download_controller.h"
#include "website/results_view.h"
#include "website/results_viewport.h"
#include "website/thumbnail_loader.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace {

using namespace zoravi;

QString hex(quint64 n, int digits)
{
    return QStringLiteral("%1").arg(n, digits, 16, QChar('0'));
}

// Rows whose CDN thumbnails live on port, so that every row takes the CDN route (no queue limit there).
QJsonArray pageRows(int total, quint16 port)
{
    const QString catalog = hex(7, 32);
    QJsonArray rows;
    for (int i = 0; i < total; ++i) {
        const QString ref = hex(quint64(i) + 1, 64);
        rows.append(QJsonObject {
            { "ref", ref },
            { "name", QStringLiteral("印花图案-%1.tif").arg(i) },
            { "library_name", i % 3 ? QStringLiteral("站酷") : QStringLiteral("Pinterest") },
            { "match_type", i % 7 == 0 ? QStringLiteral("match") : QStringLiteral("similar") },
            { "thumbnail_delivery", "qiniu" },
            { "thumbnail_max_side", 512 },
            { "thumbnail_catalog_id", catalog },
            { "thumbnail_url", QStringLiteral("https://127.0.0.1:%1/material/v1/%2/small-512/%3/%4.webp")
                                   .arg(port)
                                   .arg(catalog, ref.left(2), ref) },
        });
    }
    return rows;
}

struct Run {
    double worstGapMs = 0;
    double totalMs = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = bench::runsFromArguments(argc, argv, 3);
    const int total = bench::intFromArguments(argc, argv, "--rows", 128000);
    QTemporaryDir dir;

    // A CDN stand-in that accepts and never answers: the window's fetches stay in flight, nothing comes back.
    QTcpServer cdn;
    cdn.listen(QHostAddress::LocalHost);
    const QJsonArray rows = pageRows(total, cdn.serverPort());
    const QString search = hex(0x5ea, 32);

    account::Session session(nullptr, dir.filePath("session.dpapi"), QUrl(QStringLiteral("http://127.0.0.1:9")), 1000);
    website::ThumbnailNetwork network;
    network.endpoints.thumbnailHost = QStringLiteral("127.0.0.1:%1").arg(cdn.serverPort());
    network.firstTryMs = 600000;
    network.retryMs = 600000;
    network.guardMs = 600000;

    const auto showPage = [&]() -> Run {
        website::ThumbnailLoader loader(session, nullptr, network);
        website::DownloadController downloads(session, nullptr, {}, QUrl(), dir.filePath("downloads"));
        website::ResultsView view(loader, downloads);
        view.resize(1280, 900);
        view.show();
        view.applyReply(QJsonObject { { "search_settings", QJsonObject { { "display_batch_size", total } } } });
        QCoreApplication::processEvents();

        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 worst = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            worst = std::max(worst, now - last);
            last = now;
        });
        QSet<QString> delivered;
        const auto queued = [&] { return loader.cloudQueue().size() + loader.activeJobs().size(); };
        tick.start();
        last = clock.nsecsElapsed();
        view.setResults(search, rows, QImage());
        // The window's thumbnails are answered at once (as from the memory cache) so that the page settles.
        while (queued() < total && clock.elapsed() < 600000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            for (const QJsonValue& value : view.viewport()->windowRows()) {
                const QString ref = value.toObject().value("ref").toString();
                if (!delivered.contains(ref)) {
                    delivered.insert(ref);
                    emit loader.ready(ref, false, QImage());
                }
            }
        }
        const qint64 now = clock.nsecsElapsed();
        if (queued() < total)
            qWarning("only %lld of %d rows queued", qint64(queued()), total);
        return { double(std::max(worst, now - last)) / 1e6, double(now) / 1e6 };
    };
    // The peer: the same rows queued in one plain pass, with no turn of the event loop in between.
    const auto plainPass = [&]() -> Run {
        website::ThumbnailLoader loader(session, nullptr, network);
        QElapsedTimer clock;
        clock.start();
        loader.setSearch(search, rows);
        for (const QJsonValue& value : rows)
            loader.request(search, value.toObject(), false, true);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        return { ms, ms };
    };
    // Ours and the peer take turns, so that both meet the machine in the same state.
    std::vector<Run> ours;
    std::vector<Run> peer;
    for (int run = 0; run < runs; ++run) {
        ours.push_back(showPage());
        peer.push_back(plainPass());
    }

    const auto timing = [](std::vector<Run> runs, double Run::*field) {
        std::vector<double> values;
        for (const Run& r : runs)
            values.push_back(r.*field);
        std::sort(values.begin(), values.end());
        bench::Timing t;
        t.minMs = values.front();
        t.medianMs = values.at(values.size() / 2);
        t.maxMs = values.back();
        t.peakRssKb = bench::peakRssKb();
        return t;
    };
    bench::report(QStringLiteral("results page of %1 rows: longest GUI stall").arg(total), timing(ours, &Run::worstGapMs),
                  timing(peer, &Run::worstGapMs), QStringLiteral("one plain pass"));
    bench::report(QStringLiteral("results page of %1 rows: until every row is queued").arg(total),
                  timing(ours, &Run::totalMs), timing(peer, &Run::totalMs), QStringLiteral("one plain pass"));
    return 0;
}
