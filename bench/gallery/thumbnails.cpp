// Thumbnails of a folder of 2,000 JPEG photos (4,000 x 3,000) and of 200 TIFF and PSD files in images per second,
// beside vipsthumbnail on the same files in the same run; and the time from a new list in the file-list dock to
// its first screenful of pictures. The files of each kind are hard links of one file: every path is its own file
// version to the thumbnail cache and to vipsthumbnail, while the disk holds the pixels once.
#include "bench_harness.h"

#include "folders/file_items.h"
#include "gallery/folder_browser.h"
#include "gallery/folder_image_list.h"
#include "gallery/thumbnail_cache.h"

#include "support/jpeg_writer.h"
#include "support/psd_writer.h"
#include "support/tiff_writer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

namespace {

QStringList linkedCopies(const QString& folder, const QString& original, int count, const QString& stem)
{
    const QString suffix = QFileInfo(original).suffix();
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QString path = folder + QStringLiteral("/%1-%2.%3").arg(stem).arg(i, 4, 10, QChar('0')).arg(suffix);
        if (::link(QFile::encodeName(original).constData(), QFile::encodeName(path).constData()) != 0)
            return {};
        paths.append(path);
    }
    return paths;
}

// Our full thumbnail function over the files, one after another as the worker does, beside vipsthumbnail.
void compare(const QString& name, const QString& folder, const QString& original, int count)
{
    using namespace zoravi;
    const QStringList ours = linkedCopies(folder, original, count, "ours");
    QElapsedTimer clock;
    clock.start();
    int made = 0;
    for (const QString& path : ours)
        made += fileThumbnail(path).isNull() ? 0 : 1;
    const double oursMs = clock.nsecsElapsed() / 1e6;
    std::printf("%s: made %d of %d pictures\n", qPrintable(name), made, count);

    const QStringList theirs = linkedCopies(folder, original, count, "vips");
    const QString out = folder + "/out";
    QDir().mkpath(out);
    const auto peer = bench::timePeer(1, bench::findTool("vipsthumbnail"),
                                      QStringList { "-s", "112x110", "-o", out + "/%s.jpg" } + theirs);
    bench::Timing timing;
    timing.minMs = timing.medianMs = timing.maxMs = oursMs;
    timing.peakRssKb = bench::peakRssKb();
    bench::report(name, timing, peer, "vipsthumbnail");
    bench::reportValue("  ours", count * 1000.0 / oursMs, "images/s");
    if (peer)
        bench::reportValue("  vipsthumbnail", count * 1000.0 / peer->medianMs, "images/s");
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

    compare("thumbnails of 2,000 JPEGs 4000x3000", dir.path(), original, count);

    // 100 uncompressed RGB TIFF files (4,000 x 3,000) and 100 PSD files without an embedded preview (2,000 x
    // 1,500): the tiled TIFF render and the PSD composite, the slow paths of the full decode.
    test::TiffFixture tiff;
    tiff.width = 4000;
    tiff.height = 3000;
    tiff.rowsPerStrip = 64;
    const QString tiffOriginal = dir.path() + "/original.tif";
    if (!test::writeTiff(tiffOriginal, tiff).isEmpty())
        return 1;
    const QString tiffFolder = dir.path() + "/tiff";
    QDir().mkpath(tiffFolder);
    compare("thumbnails of 100 TIFFs 4000x3000", tiffFolder, tiffOriginal, 100);

    test::PsdFixture psd;
    psd.width = 2000;
    psd.height = 1500;
    const QString psdOriginal = dir.path() + "/original.psd";
    if (!test::writePsd(psdOriginal, psd, [](int x, int y, int channel) { return uint8_t((x + y * channel) & 0xff); })
             .isEmpty())
        return 1;
    const QString psdFolder = dir.path() + "/psd";
    QDir().mkpath(psdFolder);
    compare("thumbnails of 100 PSDs 2000x1500", psdFolder, psdOriginal, 100);

    // First screenful: a new list of 2,000 files until every visible row shows its picture.
    const QStringList fresh = linkedCopies(dir.path(), original, count, "dock");
    FolderBrowser dock;
    dock.setBrowsing(true);
    dock.resize(260, 900);
    dock.show();
    QElapsedTimer clock;
    clock.start();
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
