#include "platform/inotify_watch_tree.h"
#include "support/fake_inotify.h"
#include "support/generated_tree.h"
#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <utility>

using zoravi::platform::InotifyWatchTree;
using zoravi::test::FakeInotify;
using Status = InotifyWatchTree::Status;

namespace {

const std::atomic<bool> running { false };

// Reads the events of everything changed so far; returns the paths and the last status that was not Ok. With the
// kernel's inotify (no stand-in) waits up to waitMs for the first event.
std::pair<QSet<QString>, Status> collect(InotifyWatchTree& tree, FakeInotify* kernel, int waitMs = 0)
{
    if (kernel)
        kernel->sync();
    QSet<QString> paths;
    Status status = Status::Ok;
    pollfd descriptor { tree.fd(), POLLIN, 0 };
    while (::poll(&descriptor, 1, std::exchange(waitMs, 0)) > 0) {
        QStringList changed;
        const Status read = tree.readEvents(changed, running);
        for (const QString& path : changed)
            paths.insert(path);
        if (read != Status::Ok)
            status = read;
        if (read == Status::Failed)
            break;
    }
    return { paths, status };
}

// Watches of the test's own: what the user's other programs hold cannot change what the tree gets.
constexpr int ownWatches = 64;

QSet<QString> unwatchedSet(const InotifyWatchTree& tree)
{
    const QStringList folders = tree.unwatchedFolders();
    return QSet<QString>(folders.cbegin(), folders.cend());
}

}  // namespace

class TestInotifyWatchTree : public QObject {
    Q_OBJECT

private slots:
    void watchesEveryFolderButLinksAndMounts()
    {
        FakeInotify kernel(ownWatches, 0);
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(zoravi::test::makeTree(root, { "a/b/c/", "a/d/", "e/", "target/" }));
        QVERIFY(QFile::link(root + "/target", root + "/link"));
        zoravi::test::ScopedTmpfs mount(root + "/mounted");
        if (mount.isMounted())
            QVERIFY(QDir().mkpath(root + "/mounted/inside"));
        InotifyWatchTree tree(root);
        QCOMPARE(tree.arm(running), Status::Ok);
        // root, a, a/b, a/b/c, a/d, e, target; the link and the mount (with its folder) are not watched.
        QCOMPARE(tree.watchCount(), 7);

        QVERIFY(zoravi::test::writeFile(root + "/a/b/c/new.png"));
        kernel.sync();  // the stand-in sees only what is there when it looks
        QVERIFY(QFile::rename(root + "/a/b/c/new.png", root + "/a/d/moved.png"));
        if (mount.isMounted())
            QVERIFY(zoravi::test::writeFile(root + "/mounted/inside/unseen.txt"));
        QVERIFY(zoravi::test::writeFile(root + "/target/via-link.txt"));
        const auto [paths, status] = collect(tree, &kernel);
        QCOMPARE(status, Status::Ok);
        QCOMPARE(paths, QSet<QString>({ root + "/a/b/c/new.png", root + "/a/d/moved.png",
                                        root + "/target/via-link.txt" }));
        if (!mount.isMounted())
            QSKIP(qPrintable(mount.error()));
    }

    // A folder that the mount table calls a mount point is not opened, even where it is on the root's device.
    void mountPointsOfTheTableAreNotOpened()
    {
        FakeInotify kernel(ownWatches, 0);
        QTemporaryDir dir;
        QTemporaryDir tables;
        QVERIFY(zoravi::test::makeTree(dir.path(), { "a/", "share/inside/" }));
        const QString table = tables.filePath("mountinfo");
        QVERIFY(zoravi::test::writeFile(table, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                               "2 1 0:40 / " + QFile::encodeName(dir.path()) + "/share rw - nfs4 nas:/x rw\n"));
        zoravi::test::ScopedEnv env("ZORAVI_MOUNTINFO", QFile::encodeName(table));
        InotifyWatchTree tree(dir.path());
        QCOMPARE(tree.arm(running), Status::Ok);
        QCOMPARE(tree.watchCount(), 2);  // the root and a
    }

    void newFoldersAreWatchedAtOnce()
    {
        FakeInotify kernel(ownWatches, 0);
        QTemporaryDir dir;
        const QString root = dir.path();
        InotifyWatchTree tree(root);
        QVERIFY(tree.arm(running) == Status::Ok);
        // A folder and a file in it made back to back: the file may come before the watch, the folder never does.
        QVERIFY(zoravi::test::writeFile(root + "/new/deeper/first.txt"));
        auto [paths, status] = collect(tree, &kernel);
        QCOMPARE(status, Status::Ok);
        QVERIFY(paths.contains(root + "/new"));
        QCOMPARE(tree.watchCount(), 3);
        QVERIFY(zoravi::test::writeFile(root + "/new/deeper/second.txt"));
        std::tie(paths, status) = collect(tree, &kernel);
        QCOMPARE(paths, QSet<QString> { root + "/new/deeper/second.txt" });
    }

    void movedFoldersFollowTheirNames()
    {
        FakeInotify kernel(ownWatches, 0);
        QTemporaryDir dir;
        QTemporaryDir outside;
        const QString root = dir.path();
        QVERIFY(zoravi::test::makeTree(root, { "old/sub/", "leaving/sub/" }));
        InotifyWatchTree tree(root);
        QVERIFY(tree.arm(running) == Status::Ok);
        QCOMPARE(tree.watchCount(), 5);

        QVERIFY(QDir().rename(root + "/old", root + "/renamed"));
        QVERIFY(QDir().rename(root + "/leaving", outside.path() + "/left"));
        auto [paths, status] = collect(tree, &kernel);
        QCOMPARE(paths, QSet<QString>({ root + "/old", root + "/renamed", root + "/leaving" }));
        QCOMPARE(tree.watchCount(), 3);

        QVERIFY(zoravi::test::writeFile(root + "/renamed/sub/x.txt"));
        QVERIFY(zoravi::test::writeFile(outside.path() + "/left/sub/y.txt"));
        std::tie(paths, status) = collect(tree, &kernel);
        QCOMPARE(paths, QSet<QString> { root + "/renamed/sub/x.txt" });
    }

    void deletedFoldersAndRoot()
    {
        FakeInotify kernel(ownWatches, 0);
        QTemporaryDir dir;
        const QString root = dir.path() + "/root";
        QVERIFY(zoravi::test::makeTree(root, { "gone/a.txt", "kept/" }));
        InotifyWatchTree tree(root);
        QVERIFY(tree.arm(running) == Status::Ok);
        QVERIFY(QDir(root + "/gone").removeRecursively());
        auto [paths, status] = collect(tree, &kernel);
        QVERIFY(paths.contains(root + "/gone"));
        QCOMPARE(tree.watchCount(), 2);
        QVERIFY(QDir(root).removeRecursively());
        std::tie(paths, status) = collect(tree, &kernel);
        QCOMPARE(status, Status::Failed);

        InotifyWatchTree missing(dir.path() + "/nothing");
        QCOMPARE(missing.arm(running), Status::Failed);
        QVERIFY(zoravi::test::writeFile(dir.path() + "/file"));
        InotifyWatchTree file(dir.path() + "/file");
        QCOMPARE(file.arm(running), Status::Failed);
    }

    // A budget smaller than the tree: the shallow folders are watched, the deeper ones noted, never opened.
    void budgetWatchesShallowFoldersFirst()
    {
        FakeInotify kernel(ownWatches, 0);
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(zoravi::test::makeTree(root, { "a/x/deep/", "a/y/", "b/", "c/" }));
        zoravi::platform::WatchBudget budget(4);
        InotifyWatchTree tree(root, &budget);
        QCOMPARE(tree.arm(running), Status::Ok);
        QCOMPARE(tree.watchCount(), 4);
        QCOMPARE(budget.remaining(), 0);
        QCOMPARE(unwatchedSet(tree),
                 QSet<QString>({ root + "/a/x", root + "/a/y" }));
        // Changes in watched folders come at once; a new folder beyond the budget joins the unwatched ones.
        QVERIFY(zoravi::test::writeFile(root + "/b/new.png"));
        QVERIFY(QDir().mkpath(root + "/c/later"));
        const auto [paths, status] = collect(tree, &kernel);
        QCOMPARE(status, Status::Ok);
        QCOMPARE(paths, QSet<QString>({ root + "/b/new.png", root + "/c/later" }));
        QVERIFY(tree.unwatchedFolders().contains(root + "/c/later"));
        // Removing a watched folder gives its watch back; the next pass spends it on an unwatched folder.
        QVERIFY(QDir(root + "/b").removeRecursively());
        collect(tree, &kernel);
        QCOMPARE(budget.remaining(), 1);
        tree.watchMore(running);
        QCOMPARE(budget.remaining(), 0);
        QCOMPARE(unwatchedSet(tree),
                 QSet<QString>({ root + "/a/x/deep", root + "/a/y", root + "/c/later" }));
    }

    // Preferred (recently used) folders are watched before the shallow ones; two trees share one budget.
    void preferredFoldersAndASharedBudget()
    {
        FakeInotify kernel(ownWatches, 0);
        QTemporaryDir dir;
        const QString root = dir.path() + "/one";
        const QString other = dir.path() + "/two";
        QVERIFY(zoravi::test::makeTree(root, { "a/x/deep/", "b/" }));
        QVERIFY(zoravi::test::makeTree(other, { "p/", "q/" }));
        zoravi::platform::WatchBudget budget(5);
        InotifyWatchTree second(other, &budget);
        QCOMPARE(second.arm(running), Status::Ok);
        QCOMPARE(second.watchCount(), 3);
        // Two watches left: the root and the preferred folder get them, ahead of the shallow a and b.
        InotifyWatchTree first(root, &budget, { root + "/a/x/deep", dir.path() + "/elsewhere" });
        QCOMPARE(first.arm(running), Status::Ok);
        QCOMPARE(first.watchCount(), 2);
        QCOMPARE(unwatchedSet(first), QSet<QString>({ root + "/a", root + "/b" }));
        QVERIFY(zoravi::test::writeFile(root + "/a/x/deep/used.png"));
        QCOMPARE(collect(first, &kernel).first, QSet<QString> { root + "/a/x/deep/used.png" });
        // No watch left at all: only then does a tree fail to start.
        InotifyWatchTree third(dir.path(), &budget);
        QCOMPARE(third.arm(running), Status::Failed);
    }

    // The kernel refuses watches our budget still allows (other programs spent the user's): the folders are left to
    // the periodic passes, which watch them once the kernel has watches again.
    void kernelRefusalLeavesFoldersForLaterPasses()
    {
        FakeInotify kernel(2, 0);
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(zoravi::test::makeTree(root, { "a/inner/deeper/" }));
        zoravi::platform::WatchBudget budget(ownWatches);
        InotifyWatchTree tree(root, &budget);
        QCOMPARE(tree.arm(running), Status::Ok);
        QCOMPARE(tree.watchCount(), 2);
        QCOMPARE(budget.remaining(), ownWatches - 2);  // a refused watch is not counted as held
        QCOMPARE(unwatchedSet(tree), QSet<QString>({ root + "/a/inner" }));

        tree.watchMore(running);
        QCOMPARE(unwatchedSet(tree), QSet<QString>({ root + "/a/inner" }));
        kernel.setWatchLimit(ownWatches);
        tree.watchMore(running);
        QCOMPARE(tree.unwatchedCount(), 0);
        QCOMPARE(tree.watchCount(), 4);
        QVERIFY(zoravi::test::writeFile(root + "/a/inner/deeper/late.png"));
        QCOMPARE(collect(tree, &kernel).first, QSet<QString> { root + "/a/inner/deeper/late.png" });
    }

    // With the kernel's own inotify, whatever the user's other programs hold: either the tree watches and reports,
    // or it says which folders it could not watch (a root it cannot watch at all fails).
    void kernelWatchesOrTheirRefusal()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        QVERIFY(zoravi::test::makeTree(root, { "a/", "b/" }));
        InotifyWatchTree tree(root);
        const Status armed = tree.arm(running);
        if (armed == Status::Failed) {
            QCOMPARE(tree.watchCount(), 0);
            return;
        }
        QCOMPARE(armed, Status::Ok);
        QCOMPARE(tree.watchCount() + tree.unwatchedCount(), 3);
        if (tree.watchCount() < 3)
            return;
        QVERIFY(zoravi::test::writeFile(root + "/a/new.png"));
        QCOMPARE(collect(tree, nullptr, 10000).first, QSet<QString> { root + "/a/new.png" });
    }

    void tenThousandFolders()
    {
        FakeInotify kernel(50000, 0);
        // On a tmpfs when possible: making and removing 12,000 folders on the VM's disk is what takes time.
        QTemporaryDir dir;
        zoravi::test::ScopedTmpfs memory(dir.path() + "/tmpfs");
        const QString root = memory.isMounted() ? dir.path() + "/tmpfs/root" : dir.path() + "/root";
        // Two files and three sub-folders per folder: 36,001 folders, each watched.
        const QStringList files = zoravi::test::generateTree(root, 24000, 2, 3);
        QVERIFY(!files.isEmpty());
        InotifyWatchTree tree(root);
        QCOMPARE(tree.arm(running), Status::Ok);
        QCOMPARE(tree.watchCount(), 36001);
        const QString deepest = QFileInfo(files.last()).path() + "/new.png";
        QVERIFY(zoravi::test::writeFile(deepest));
        QCOMPARE(collect(tree, &kernel).first, QSet<QString> { deepest });
    }
};

ZORAVI_TEST_MAIN(TestInotifyWatchTree)
#include "tst_inotify_watch_tree.moc"
