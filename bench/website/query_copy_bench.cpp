// Query copy of a 12,000 x 9,000 JPEG (reduced decode into 1024 x 1024, then the PNG that is uploaded) against
// vipsthumbnail making a 1024-pixel PNG of the same file, in the same run.
#include "bench_harness.h"
#include "support/jpeg_writer.h"
#include "website/query_copy.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>

using namespace zoravi;
using namespace zoravi::bench;

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 5);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("query.jpg"));

    // Photo-like rows: broad gradients, soft waves and a fine grain, cheap enough for 108 million pixels.
    test::JpegFixture fixture;
    fixture.width = 12000;
    fixture.height = 9000;
    fixture.quality = 90;
    const QString error = test::writeJpeg(path, fixture, [](int y, uint8_t* row, qsizetype size) {
        for (qsizetype i = 0; i < size; ++i) {
            const qsizetype x = i / 3;
            const int c = int(i % 3);
            const double wave = std::sin(x / (700.0 + 90 * c) + y / (510.0 - 60 * c));
            const quint32 grain = quint32(x * 2654435761u ^ y * 40503u ^ c) >> 27;
            row[i] = uint8_t(std::clamp(int(70 + x / 120 + y / 180 + 45 * wave + grain), 0, 255));
        }
    });
    if (!error.isEmpty()) {
        std::fprintf(stderr, "cannot write the JPEG: %s\n", qPrintable(error));
        return 1;
    }

    website::QueryCopy copy;
    const Timing ours = timeRuns(runs, [&] { copy = website::prepareQueryCopy(path, {}, {}); });
    if (!copy.error.isEmpty() || copy.image.size() != QSize(1024, 768)) {
        std::fprintf(stderr, "query copy failed: %s\n", qPrintable(copy.error));
        return 1;
    }
    std::optional<Timing> peer;
    const QString vips = findTool(QStringLiteral("vipsthumbnail"));
    if (!vips.isEmpty()) {
        peer = timePeer(runs, vips, { path, QStringLiteral("--size"), QStringLiteral("1024x1024"), QStringLiteral("-o"),
                                      folder.filePath(QStringLiteral("peer.png")) });
    }
    report(QStringLiteral("query copy of a 12000x9000 JPEG"), ours, peer, QStringLiteral("vipsthumbnail"));
    reportValue(QStringLiteral("uploaded PNG"), double(copy.bytes.size()) / 1024.0, QStringLiteral("KiB"));
    return 0;
}
