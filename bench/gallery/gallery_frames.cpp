// The gallery page with 50,000 entries (images, real folders and documents with wrapped names, badges and repeat
// frames): what one frame costs the GUI thread when the user scrolls, and when a typed filter is applied (the
// refilter after the debounce, the new layout and the paint). The budget of a frame at 60 Hz is 16 ms.
#include "bench_harness.h"

#include "gallery/folder_browser.h"
#include "gallery/folder_gallery_view.h"
#include "gallery/folder_gallery_workspace.h"
#include "gallery/folder_image_list.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <vector>

int main(int argc, char** argv)
{
    using namespace zoravi;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = bench::runsFromArguments(argc, argv, 40);
    const int total = bench::intFromArguments(argc, argv, "--items", 50000);

    // One entry in ten a real folder, one in ten a document; the rest images (missing files: their thumbnails
    // fail fast, so the tiles keep their entry icons).
    QTemporaryDir dir;
    QStringList paths;
    for (int i = 0; i < total; ++i) {
        const QString number = QStringLiteral("%1").arg(i, 6, 10, QChar('0'));
        if (i % 10 == 3) {
            const QString folder = dir.filePath(QStringLiteral("样稿文件夹-long-folder-name-without-blanks-") + number);
            QDir().mkdir(folder);
            paths.append(folder);
        } else if (i % 10 == 7) {
            paths.append(dir.filePath(QStringLiteral("notes about the print run ") + number + QStringLiteral(".txt")));
        } else {
            paths.append(dir.filePath(QStringLiteral("image-") + number + QStringLiteral(".png")));
        }
    }

    FolderBrowser dock;
    auto* canvasPage = new QWidget;
    FolderGalleryWorkspace workspace(canvasPage, dock.galleryView());
    QObject::connect(&workspace, &FolderGalleryWorkspace::filenameFilterChanged, &dock,
                     &FolderBrowser::setFilenameFilter);
    QObject::connect(&dock, &FolderBrowser::filterCountsChanged, &workspace, &FolderGalleryWorkspace::setFilterCounts);
    workspace.resize(1280, 800);
    workspace.show();
    workspace.setDirectory(dir.path());
    dock.setFiles(paths);
    while (dock.imageList()->count() < paths.size())
        QCoreApplication::processEvents();
    workspace.showGallery(true, int(paths.size()));
    dock.setGalleryVisible(true);

    FolderGalleryView* gallery = dock.galleryView();
    QHash<QString, FolderGalleryView::FileMark> marks;
    for (int i = 0; i < total; i += 5)
        marks.insert(FolderGalleryView::markKey(paths.at(i)), { QStringLiteral("处理中"), QColor(220, 120, 0) });
    gallery->setFileMarks(marks);
    for (int i = 1; i < total; i += 4) {
        if (i % 10 != 3 && i % 10 != 7)
            dock.setRepeatState(paths.at(i), i % 3);
    }
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500)
        QCoreApplication::processEvents();

    // Scrolling: one wheel step of the dock's smooth scrolling (216 px) and a jump, each followed by its paint.
    QScrollBar* bar = gallery->verticalScrollBar();
    int step = 0;
    const bench::Timing wheel = bench::timeRuns(runs, [&] {
        bar->setValue((bar->value() + 216) % std::max(1, bar->maximum()));
        gallery->viewport()->repaint();
    });
    bench::report(QStringLiteral("gallery frame, one wheel step, %1 entries").arg(total), wheel);
    const bench::Timing jump = bench::timeRuns(runs, [&] {
        bar->setValue((++step * 104729) % std::max(1, bar->maximum()));
        gallery->viewport()->repaint();
    });
    bench::report(QStringLiteral("gallery frame, scroll bar jump, %1 entries").arg(total), jump);

    // Filtering: the text is typed, the debounce runs out, then the refilter, the new layout and the paint are
    // timed together, as the frame in which the filtered gallery appears.
    QLineEdit* search = workspace.findChild<QLineEdit*>(QStringLiteral("folderFilenameSearch"));
    workspace.setDirectory(QString());  // results mode: the box filters the list by name
    const QStringList texts { QStringLiteral("image-01"), QString(), QStringLiteral("notes"), QStringLiteral("7"),
                              QString(), QStringLiteral("文件夹") };
    int textIndex = 0;
    int counted = 0;
    QObject::connect(&dock, &FolderBrowser::filterCountsChanged, [&counted] { ++counted; });
    std::vector<double> samples;
    for (int run = 0; run < runs + 1; ++run) {
        search->setText(texts.at(textIndex++ % texts.size()));
        QThread::msleep(130);  // past the debounce: it fires in the first turn below
        const int before = counted;
        QElapsedTimer frame;
        frame.start();
        while (counted == before)
            QCoreApplication::processEvents();
        gallery->viewport()->repaint();
        if (run > 0)  // the first one warms up
            samples.push_back(double(frame.nsecsElapsed()) / 1e6);
    }
    std::sort(samples.begin(), samples.end());
    bench::Timing filterFrame;
    filterFrame.minMs = samples.front();
    filterFrame.medianMs = samples.at(samples.size() / 2);
    filterFrame.maxMs = samples.back();
    filterFrame.peakRssKb = bench::peakRssKb();
    bench::report(QStringLiteral("gallery frame, filter applied, %1 entries").arg(total), filterFrame);
    bench::reportValue(QStringLiteral("frame budget at 60 Hz"), 16.0, QStringLiteral("ms"));
    bench::reportValue(QStringLiteral("median wheel-step frame / budget"), wheel.medianMs / 16.0, QStringLiteral("x"));
    bench::reportValue(QStringLiteral("median filter frame / budget"), filterFrame.medianMs / 16.0,
                       QStringLiteral("x"));
    return 0;
}
