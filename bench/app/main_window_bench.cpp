// The main window over folders of 50,000 image files: from openDirectory to the first batch shown in the gallery,
// beside `ls -f` of the same folder in the same run; then selecting all of them in the gallery. Runs offscreen with
// private XDG folders and without drive indexing, so nothing of the machine is read or written.
#include "bench_harness.h"

#include "app/main_window.h"
#include "gallery/folder_browser.h"
#include "gallery/folder_image_list.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool makeFolder(const QByteArray& folder, int files)
{
    ::mkdir(folder.constData(), 0755);
    const char* suffixes[] = { "png", "tif", "jpg", "psd" };
    for (int i = 0; i < files; ++i) {
        const QByteArray name = folder + "/design-" + QByteArray::number(i) + "." + suffixes[i % 4];
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
    }
    return true;
}

zoravi::bench::Timing summary(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    zoravi::bench::Timing timing;
    timing.minMs = samples.front();
    timing.medianMs = samples[samples.size() / 2];
    timing.maxMs = samples.back();
    timing.peakRssKb = zoravi::bench::peakRssKb();
    return timing;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace zoravi;
    const int runs = bench::runsFromArguments(argc, argv, 5);
    const int fileCount = bench::intFromArguments(argc, argv, "--files", 50000);

    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    const QByteArray root = QFile::encodeName(home.path());
    for (const char* name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR" }) {
        const QByteArray folder = root + '/' + name;
        ::mkdir(folder.constData(), 0700);
        qputenv(name, folder);
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("ZORAVI_DISABLE_INDEX_SCANNING", "1");
    qputenv("ZORAVI_DISABLE_LIVE_INDEX", "1");

    // Two folders alike: each run opens the other one, as a user going from folder to folder does.
    const QByteArray folders[] = { root + "/first", root + "/second" };
    for (const QByteArray& folder : folders) {
        if (!makeFolder(folder, fileCount))
            return 1;
    }

    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    auto* browser = window.findChild<FolderBrowser*>();
    FolderImageList* list = browser->imageList();

    std::vector<double> openSamples;
    for (int run = 0; run <= runs; ++run) {
        const QString folder = QFile::decodeName(folders[run % 2]);
        QElapsedTimer clock;
        clock.start();
        window.openDirectory(folder);
        while (list->count() == 0 || !browser->files().constFirst().startsWith(folder))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double elapsed = clock.nsecsElapsed() / 1e6;
        if (run > 0)  // the first run warms the caches
            openSamples.push_back(elapsed);
        // The rest of the list fills before the next folder opens.
        while (list->count() < browser->files().size())
            QCoreApplication::processEvents();
    }
    const auto peer = bench::timePeer(runs, bench::findTool("ls"), { "-f", QFile::decodeName(folders[0]) });
    bench::report(QStringLiteral("open a folder of %1 files to the first batch").arg(fileCount), summary(openSamples),
                  peer, QStringLiteral("ls -f"));

    std::vector<double> selectSamples;
    for (int run = 0; run <= runs; ++run) {
        list->clearSelection();
        QCoreApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        list->selectAll();
        const double elapsed = clock.nsecsElapsed() / 1e6;
        if (run > 0)
            selectSamples.push_back(elapsed);
    }
    bench::report(QStringLiteral("select all %1 files (goal under 50 ms)").arg(browser->selectedImageFiles().size()),
                  summary(selectSamples));
    return 0;
}
