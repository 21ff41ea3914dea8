// The visible-row request of the file-list dock on 50,000 rows: what one scroll step costs the GUI thread while a
// worker runs.
#include "bench_harness.h"

#include "folders/file_items.h"
#include "gallery/folder_browser.h"
#include "gallery/folder_gallery_view.h"
#include "gallery/folder_image_list.h"
#include "gallery/gallery_thumbnails.h"

#include <QApplication>
#include <QScrollBar>

int main(int argc, char** argv)
{
    using namespace zoravi;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = bench::runsFromArguments(argc, argv, 20);

    QStringList paths;
    for (int i = 0; i < 50000; ++i)
        paths.append(QStringLiteral("/zoravi-bench/missing/image-%1.png").arg(i, 6, 10, QChar('0')));
    FolderBrowser dock;
    dock.setBrowsing(true);
    dock.resize(260, 900);
    dock.show();
    dock.setFiles(paths);
    while (dock.imageList()->count() < paths.size())
        QCoreApplication::processEvents();
    QListWidget* list = dock.imageList();
    QScrollBar* bar = list->verticalScrollBar();
    int step = 0;
    const bench::Timing timing = bench::timeRuns(runs, [&] {
        bar->setValue((++step * 977) % std::max(1, bar->maximum()));  // one scroll step: the dock asks at once
    });
    bench::report("scroll step with the visible-row request, 50,000 rows", timing);
    return 0;
}
