// Thumbnails of a folder of 2,000 JPEG photos (4,000 x 3,000) in images per second, beside vipsthumbnail on the
// same files in the same run; and the time from a new list in the file-list dock to its first screenful of
// pictures. The 2,000 files are hard links of one encoded photo: every path is its own file version to the
// thumbnail cache and to vipsthumbnail, while the disk holds the pixels once.
#include "bench_harness.h"

#include "folders/file_items.h"
#include "gallery/folder_browser.h"
#include "gallery/folder_image_list.h"
#include "gallery/thumbnail_cache.h"

#include "support/jpeg_writer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

namespace {

QStringList linkedCopies(const QString& folder, const QString& original, int count, const QString& stem)
{
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QString path = folder + QStringLiteral("/%1-%2.jpg").arg(stem).arg(i, 4, 10, QChar('0'));
        if (::link(QFile::encodeName(original).constData(), QFile::encodeName(path).constData()) != 0)
            return {};
        paths.append(path);
    }
    return paths;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace zoravi;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = 2000;

    QTemporaryDir dir;
    test::JpegFixture fixture;
    fixture.width = 4000;
    fixture.height = 3000;
    const QString original = dir.path() + "/original.jpg";
    if (!test::writeJpeg(original, fixture).isEmpty())
        return 1;

    // Ours: the cached full thumbnail function, one file after another as the worker does.
    const QStringList ours = linkedCopies(dir.path(), original, count, "ours");
    QElapsedTimer clock;
    clock.start();
    int made = 0;
    for (const QString& path : ours)
        made += fileThumbnail(path).isNull() ? 0 : 1;
    const double oursMs = clock.nsecsElapsed() / 1e6;
    std::printf("made %d of %d pictures\n", made, count);

    const QStringList theirs = linkedCopies(dir.path(), original, count, "vips");
    const QString out = dir.path() + "/out";
    QDir().mkpath(out);
    const auto peer = bench::timePeer(1, bench::findTool("vipsthumbnail"),
                                      QStringList { "-s", "112x110", "-o", out + "/%s.jpg" } + theirs);
    bench::Timing timing;
    timing.minMs = timing.medianMs = timing.maxMs = oursMs;
    timing.peakRssKb = bench::peakRssKb();
    bench::report("thumbnails of 2,000 JPEGs 4000x3000", timing, peer, "vipsthumbnail");
    bench::reportValue("  ours", count * 1000.0 / oursMs, "images/s");
    if (peer)
        bench::reportValue("  vipsthumbnail", count * 1000.0 / peer->medianMs, "images/s");

    // First screenful: a new list of 2,000 files until every visible row shows its picture.
    const QStringList fresh = linkedCopies(dir.path(), original, count, "dock");
    FolderBrowser dock;
    dock.setBrowsing(true);
    dock.resize(260, 900);
    dock.show();
    clock.restart();
    dock.setFiles(fresh);
    QListWidget* list = dock.imageList();
    const QRect viewport(QPoint(0, 0), list->viewport()->size());
    auto screenfulDone = [&] {
        for (int row = 0; row < list->count(); ++row) {
            const QRect rect = list->visualRect(list->model()->index(row, 0));
            if (rect.top() >= viewport.bottom())
                break;
            if (rect.intersects(viewport) && list->item(row)->icon().isNull())
                return false;
        }
        return list->count() > 0;
    };
    while (!screenfulDone() && clock.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    bench::reportValue("first screenful of a 2,000-file list", clock.nsecsElapsed() / 1e6, "ms");
    return 0;
}
