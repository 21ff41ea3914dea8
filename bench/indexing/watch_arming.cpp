// Time and kernel memory to arm the inotify watches of a tree of 100,000 folders (--folders N to change). The
// kernel memory is the growth of the slab total in /proc/meminfo while the watches are held (other programs on the
// machine add noise). Peer: `inotifywait -r` arming the same tree, when inotify-tools is installed.
#include "bench_harness.h"
#include "platform/inotify_watch_tree.h"
#include "support/generated_tree.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

using namespace zoravi;
using namespace zoravi::bench;

namespace {

long slabKb()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : meminfo.readAll().split('\n')) {
        if (line.startsWith("Slab:"))
            return line.mid(5).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = runsFromArguments(argc, argv, 3);
    const int folders = intFromArguments(argc, argv, "--folders", 100000);
    QString root = stringFromArguments(argc, argv, "--tree");
    QTemporaryDir temporary;
    if (root.isEmpty())
        root = temporary.path() + QStringLiteral("/tree");
    if (!QFileInfo::exists(root)) {
        std::printf("generating %d folders in %s ...\n", folders, qPrintable(root));
        std::fflush(stdout);
        // Every listed folder gets one file and four sub-folders: folders / 4 files make the wanted folder count.
        if (test::generateTree(root, folders / 4, 1, 4).isEmpty())
            return 1;
    }
    const std::atomic<bool> running { false };
    int watches = 0;
    long slabGrowth = 0;
    const Timing arming = timeRuns(runs, [&] {
        const long before = slabKb();
        platform::InotifyWatchTree tree(root);
        if (tree.arm(running) != platform::InotifyWatchTree::Status::Ok)
            std::fprintf(stderr, "arming failed (fs.inotify.max_user_watches too low?)\n");
        std::fflush(stderr);
        watches = tree.watchCount();
        slabGrowth = slabKb() - before;
    });
    std::printf("watches armed: %d\n", watches);
    const QString peer = findTool(QStringLiteral("inotifywait"));
    std::optional<Timing> peerTiming;
    if (!peer.isEmpty())
        peerTiming = timePeer(runs, peer, { QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("1"), root });
    report(QStringLiteral("arm %1 watches").arg(watches), arming, peerTiming, QStringLiteral("inotifywait -r (+1 s)"));
    reportValue(QStringLiteral("kernel slab growth while armed"), double(slabGrowth) / 1024, QStringLiteral("MiB"));
    reportValue(QStringLiteral("kernel memory per watch"), watches ? double(slabGrowth) * 1024 / watches : 0,
                QStringLiteral("B"));
    return 0;
}
