// Inserts 10,000 sub-folders into the preview folder tree (64 per turn of the event loop, sorted at the end) and
// reports the whole insertion and the longest single turn, which is what the user feels as a stall.
#include "bench_harness.h"

#include "folders/folder_scan.h"
#include "folders/preview_directory_tree.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

int main(int argc, char** argv)
{
    using namespace zoravi;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = bench::runsFromArguments(argc, argv, 5);

    const QString parent = QStringLiteral("/zoravi-bench/Work");
    QStringList directories;
    for (int i = 9999; i >= 0; --i)
        directories.append(parent + QStringLiteral("/folder-%1").arg(i));

    double longestTurnMs = 0;
    const bench::Timing timing = bench::timeRuns(runs, [&] {
        FolderScan scan;
        PreviewDirectoryTree tree(&scan, nullptr, { { "/zoravi-bench", "本地磁盘 (b)", false } });
        tree.resize(400, 800);
        tree.show();
        QElapsedTimer turn;
        turn.start();
        tree.showDirectory(parent, directories);
        QTreeWidgetItem* item = tree.ensurePathItem(parent, false);
        while (item->childIndicatorPolicy() != QTreeWidgetItem::DontShowIndicatorWhenChildless) {
            longestTurnMs = std::max(longestTurnMs, turn.nsecsElapsed() / 1e6);
            turn.restart();
            QCoreApplication::processEvents();
        }
        longestTurnMs = std::max(longestTurnMs, turn.nsecsElapsed() / 1e6);
        if (item->childCount() != directories.size())
            std::printf("wrong child count %d\n", item->childCount());
    });
    bench::report("tree insertion of 10,000 sub-folders", timing);
    bench::reportValue("longest turn of the event loop", longestTurnMs, "ms");
    return 0;
}
