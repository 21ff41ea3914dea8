// 1,000 result thumbnails from a loopback TLS stand-in for the CDN that answers each after 20 ms: the loader's time
// to the first screen (40 thumbnails decoded and announced) and to all 1,000 fetched (the rest by its prefetch
// plan), and its peak memory, beside curl --parallel fetching the same URLs over as many connections in the same run.
#include "bench_harness.h"
#include "support/loopback_http_server.h"
#include "support/test_certificates.h"
#include "account/session.h"
#include "website/thumbnail_loader.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>

using namespace zoravi;
using namespace zoravi::bench;

namespace {

// Must be at least Groups, as row() divides by Thumbnails / Groups: 1000 / 50 puts 20 rows in each
// library, rows 0 to 19 in L0 and row 999 in L49.
constexpr int Thumbnails = 1000;
// Cannot exceed Thumbnails, since the first rows are taken by index. The report titles in main()
// spell out 40, 1000 and 20 ms, so they need changing along with these constants.
constexpr int FirstScreen = 40;
constexpr int Groups = 50;
// Sets the floor for both sides: with one request at a time on each of 6 connections, 40
// thumbnails need 7 rounds, or 140 ms, and 1,000 need 167 rounds, or 3,340 ms.
constexpr int DelayMs = 20;
// What Qt's manager opens per host over HTTP/1.1; curl gets the same.
constexpr int Connections = 6;

// Draws a gradient with some noise and returns it as JPEG bytes, so that decoding costs something
// and the body does not shrink to the size of a flat picture.
QByteArray thumbnailBytes()
{
    QImage picture(512, 384, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            // The products wrap in unsigned arithmetic and the shift keeps the top four bits,
            // giving noise from 0 to 15 that is the same in every run. For x = 1, y = 0 the
            // product is 2654435761 and the grain 9.
            const quint32 grain = quint32(x * 2654435761u ^ y * 40503u) >> 28;
            // The mask matters for red, where x = 511 with grain 15 makes 270 and wraps to 14;
            // green stays at or below 206 and blue at or below 223.
            line[x] = qRgb((x / 2 + grain) & 0xff, (y / 2 + grain) & 0xff, ((x + y) / 4) & 0xff);
        }
    }
    QByteArray bytes;
    // The buffer writes straight into bytes, which is declared first and so outlives it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG", 85);
    return bytes;
}

// Makes the result row of thumbnail n, with a URL that leads to the local server. The port fills
// %1 first, and the three-argument call then fills %2 to %4 in one go.
QJsonObject row(int n, quint16 port)
{
    // Counting from n + 1 keeps the ref of row 0 from being all zeros. With 1,000 rows the largest
    // is 3e8 in hex, so the two-digit folder in the URL is 00 throughout.
    const QString ref = QStringLiteral("%1").arg(n + 1, 64, 16, QLatin1Char('0'));
    const QString catalog = QStringLiteral("%1").arg(7, 32, 16, QLatin1Char('0'));
    return {
        { "ref", ref },
        { "library_id", QStringLiteral("L%1").arg(n / (Thumbnails / Groups)) },
        { "thumbnail_delivery", "qiniu" },
        { "thumbnail_max_side", 512 },
        { "thumbnail_catalog_id", catalog },
        { "thumbnail_url", QStringLiteral("https://127.0.0.1:%1/material/v1/%2/small-512/%3/%4.webp")
                               .arg(port)
                               .arg(catalog, ref.left(2), ref) },
    };
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 3);
    QTemporaryDir folder;

    // The stand-in runs on its own thread, so that it answers while curl runs and the main thread waits.
    const test::TestCertificates certificates = test::makeTestCertificates();
    QThread serverThread;
    serverThread.start();
    // An object that lives on the server thread, used only to have lambdas run there. The server
    // is created and deleted through it, so its sockets belong to the thread whose event loop
    // serves them.
    QObject anchor;
    anchor.moveToThread(&serverThread);
    test::LoopbackHttpServer* server = nullptr;
    const QByteArray body = thumbnailBytes();
    // The blocking call returns once the lambda has run, so server may be read right after it. It
    // would deadlock if anchor still lived on the calling thread.
    QMetaObject::invokeMethod(&anchor, [&] {
        server = new test::LoopbackHttpServer;
        if (!server->listenTls(certificates))
            return;
        // The handler keeps its own handle on the body, and the bytes are shared rather than
        // copied for each response.
        server->setHandler([body](const test::HttpRequest&) {
            test::HttpResponse response;
            // The URLs end in .webp but the body is a JPEG, and the header says so.
            response.contentType = "image/jpeg";
            response.body = body;
            response.delayMs = DelayMs;
            return response;
        });
    }, Qt::BlockingQueuedConnection);
    if (!server || server->port() == 0) {
        std::fprintf(stderr, "the CDN stand-in does not listen\n");
        return 1;
    }

    QJsonArray rows;
    for (int n = 0; n < Thumbnails; ++n)
        rows.append(row(n, server->port()));
    const QString search = QStringLiteral("%1").arg(0xbe7c4, 32, 16, QLatin1Char('0'));

    website::ThumbnailNetwork network;
    // The same host and port as in the thumbnail_url that row() builds; the two must change
    // together.
    network.endpoints.thumbnailHost = QStringLiteral("127.0.0.1:%1").arg(server->port());
    network.trustedAuthorities = { certificates.ca };
    account::Session session(nullptr, folder.filePath(QStringLiteral("session")),
                             QUrl(QStringLiteral("http://127.0.0.1:9")), 1000);

    QList<double> firstScreen;
    QList<double> all;
    bool complete = true;
    for (int run = 0; run < runs; ++run) {
        // A new disk cache every run: every thumbnail comes over the network.
        qputenv("XDG_CACHE_HOME", folder.filePath(QStringLiteral("cache-%1").arg(run)).toUtf8());
        website::ThumbnailLoader loader(session, nullptr, network);
        int shown = 0;
        // Only announcements with a picture count, so a failed thumbnail leaves the first screen
        // waiting until its time runs out. The count does not check which refs arrived.
        QObject::connect(&loader, &website::ThumbnailLoader::ready, [&](const QString&, bool, const QImage& image) {
            if (!image.isNull())
                ++shown;
        });
        // One clock serves both marks, so the time for all thumbnails includes the first screen.
        QElapsedTimer timer;
        timer.start();
        loader.setSearch(search, rows);
        QJsonArray screen;
        for (int n = 0; n < FirstScreen; ++n)
            screen.append(rows[n]);
        loader.prefetch(search, screen);
        // The wait stands left of && so that it still runs after an earlier failure; the other way
        // round, a false flag would skip it and the recorded time would mean nothing.
        complete = QTest::qWaitFor([&] { return shown >= FirstScreen; }, 60000) && complete;
        firstScreen.append(double(timer.nsecsElapsed()) / 1e6);
        // Here fetched bytes are enough, decoded or not, unlike the first screen, which needs
        // pictures. The scan stops at the first row still lacking its bytes, which keeps most
        // polls short.
        complete = QTest::qWaitFor([&] {
            for (const QJsonValue& value : std::as_const(rows)) {
                if (!loader.hasRawBytes(value.toObject()))
                    return false;
            }
            return true;
        }, 120000) && complete;
        all.append(double(timer.nsecsElapsed()) / 1e6);
    }
    if (!complete) {
        std::fprintf(stderr, "the loader did not fetch every thumbnail\n");
        return 1;
    }
    // Takes its list by value, so sorting leaves the caller's in run order. The median is the
    // element at size / 2: the middle one of 3 runs, the upper middle one of 4. It needs at least
    // one run.
    const auto timing = [](QList<double> values) {
        std::sort(values.begin(), values.end());
        Timing t;
        t.minMs = values.first();
        t.maxMs = values.last();
        t.medianMs = values[values.size() / 2];
        t.peakRssKb = peakRssKb();
        return t;
    };

    // curl fetches the same URLs over the same number of connections, trusting the same CA.
    const QString caPath = folder.filePath(QStringLiteral("ca.pem"));
    QFile ca(caPath);
    ca.open(QIODevice::WriteOnly);
    ca.write(certificates.ca.toPem());
    ca.close();
    // Writes a curl config with one url and output pair per thumbnail, the bodies going to
    // /dev/null. The file is flushed and closed when it goes out of scope at the return, before
    // curl reads it.
    const auto config = [&](const QString& name, int count) {
        const QString path = folder.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        for (int n = 0; n < count; ++n)
            file.write("url = \"" + rows[n].toObject().value("thumbnail_url").toString().toUtf8() + "\"\noutput = \"/dev/null\"\n");
        return path;
    };
    // Both stay empty when curl is not installed, and the loader's times are then reported without
    // a peer.
    std::optional<Timing> peerFirst;
    std::optional<Timing> peerAll;
    const QString curl = findTool(QStringLiteral("curl"));
    if (!curl.isEmpty()) {
        // Ends in --config on purpose: the path appended for each run becomes its value.
        const QStringList common { QStringLiteral("--silent"), QStringLiteral("--no-progress-meter"),
                                   QStringLiteral("--fail"), QStringLiteral("--parallel"),
                                   QStringLiteral("--parallel-max"), QString::number(Connections),
                                   QStringLiteral("--cacert"), caPath, QStringLiteral("--config") };
        peerFirst = timePeer(runs, curl, common + QStringList { config(QStringLiteral("first.curl"), FirstScreen) });
        peerAll = timePeer(runs, curl, common + QStringList { config(QStringLiteral("all.curl"), Thumbnails) });
    }
    report(QStringLiteral("first screen: 40 of 1000 thumbnails, 20 ms CDN delay"), timing(firstScreen), peerFirst,
           QStringLiteral("curl --parallel"));
    report(QStringLiteral("all 1000 thumbnails fetched, 20 ms CDN delay"), timing(all), peerAll,
           QStringLiteral("curl --parallel"));

    // The server is deleted on its own thread while that thread's event loop still runs, so this
    // has to come before quit(); wait() then lets the thread end before its QThread object is
    // destroyed.
    QMetaObject::invokeMethod(&anchor, [&] { delete server; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return 0;
}
