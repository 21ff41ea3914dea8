// Dragging 20,000 files over the main window: what each mouse move costs the file drop. "Before" is the work the
// drop did on every enter and move until now (every dragged file examined: URL, stat, suffix, de-duplication);
// "after" is the drop as it is, sending real enter and move events to a widget of a window it serves. Both run
// in the same process on the same files; the ratio is after / before. A drop still examines every file, and is
// measured too.
#include "bench_harness.h"

#include "app/file_drop.h"

#include <QApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// Empty files; the image among them comes first or last.
QList<QUrl> makeFiles(const QString& folder, int count, bool imageFirst)
{
    QList<QUrl> urls;
    urls.reserve(count);
    for (int i = 0; i < count; ++i) {
        const bool image = imageFirst ? i == 0 : i == count - 1;
        const QString path = folder + QStringLiteral("/file-%1.%2").arg(i).arg(image ? "tif" : "txt");
        const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            return {};
        ::close(fd);
        urls.append(QUrl::fromLocalFile(path));
    }
    return urls;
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
    const int moves = bench::runsFromArguments(argc, argv, 50);
    const int fileCount = bench::intFromArguments(argc, argv, "--files", 20000);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* target = new QWidget(&window);
    layout->addWidget(target);
    window.resize(400, 300);
    FileDrop drop(&window, nullptr);

    for (const bool imageFirst : { true, false }) {
        QTemporaryDir folder;
        QMimeData data;
        data.setUrls(makeFiles(folder.path(), fileCount, imageFirst));
        if (data.urls().size() != fileCount)
            return 1;
        const QString where = imageFirst ? QStringLiteral("image first") : QStringLiteral("image last");
        const QPoint at = target->rect().center();

        std::vector<double> before;
        std::vector<double> after;
        std::vector<double> enters;
        for (int move = 0; move <= moves; ++move) {
            QElapsedTimer clock;
            clock.start();
            const bool taken = !FileDrop::supportedFiles(&data).isEmpty();
            const double old = clock.nsecsElapsed() / 1e6;

            QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            clock.restart();
            if (move == 0)
                QApplication::sendEvent(target, &enter);
            const double entered = clock.nsecsElapsed() / 1e6;
            QDragMoveEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            clock.restart();
            QApplication::sendEvent(target, &event);
            const double now = clock.nsecsElapsed() / 1e6;
            if (!taken || !event.isAccepted())
                return 1;
            if (move == 0) {
                enters.push_back(entered);
                continue;  // warm-up of the file system's caches
            }
            before.push_back(old);
            after.push_back(now);
        }
        QDragLeaveEvent leave;
        QApplication::sendEvent(target, &leave);
        QCoreApplication::processEvents();

        const bench::Timing beforeTiming = summary(before);
        const bench::Timing afterTiming = summary(after);
        bench::report(QStringLiteral("drag move over %1 files, %2: before").arg(fileCount).arg(where), beforeTiming);
        bench::report(QStringLiteral("drag move over %1 files, %2: after").arg(fileCount).arg(where), afterTiming,
                      beforeTiming, QStringLiteral("before"));
        bench::reportValue(QStringLiteral("drag enter over %1 files, %2").arg(fileCount).arg(where), enters.front(),
                           QStringLiteral("ms"));

        std::vector<double> drops;
        for (int run = 0; run < 5; ++run) {
            QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &enter);
            QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QElapsedTimer clock;
            clock.start();
            QApplication::sendEvent(target, &dropped);
            drops.push_back(clock.nsecsElapsed() / 1e6);
        }
        bench::report(QStringLiteral("drop of %1 files, %2 (every file examined)").arg(fileCount).arg(where),
                      summary(drops));
    }
    return 0;
}
