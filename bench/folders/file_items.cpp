// syncFileItems after a rescan that changed one path, on lists of 10,000 and 50,000 rows: the time per row must
// stay flat (one pass of hashed look-ups, nothing moved but the changed row).
#include "bench_harness.h"

#include "folders/file_items.h"

#include <QApplication>
#include <QListView>
#include <QListWidget>

#include <cstdio>

int main(int argc, char** argv)
{
    using namespace zoravi;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = bench::runsFromArguments(argc, argv, 5);

    for (const int rows : { 10000, 50000 }) {
        QStringList paths;
        for (int i = 0; i < rows; ++i)
            paths.append(QStringLiteral("/zoravi-bench/folder/image-%1.png").arg(i, 6, 10, QChar('0')));
        QStringList changed = paths;
        changed.insert(rows / 2, QStringLiteral("/zoravi-bench/folder/added.png"));

        QListWidget list;
        QListView gallery;
        gallery.setModel(list.model());
        gallery.setSelectionModel(list.selectionModel());
        list.setViewMode(QListView::IconMode);
        list.setUniformItemSizes(true);
        list.setGridSize(QSize(120, 144));
        syncFileItems(&list, &gallery, paths, QSize(120, 144));
        list.setCurrentRow(rows / 3);

        bool flip = false;
        const bench::Timing timing = bench::timeRuns(runs, [&] {
            flip = !flip;
            syncFileItems(&list, &gallery, flip ? changed : paths, QSize(120, 144));
        });
        bench::report(QStringLiteral("syncFileItems, %1 rows, one path added or removed").arg(rows), timing);
        bench::reportValue(QStringLiteral("  per row (%1 rows)").arg(rows), timing.medianMs * 1000.0 / rows, "us");
    }
    return 0;
}
