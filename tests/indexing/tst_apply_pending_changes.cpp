#include "indexing/apply_pending_changes.h"
#include "indexing/index_scanner.h"
#include "indexing/sorted_paths.h"
#include "support/platform_self_start.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

using namespace zoravi;

namespace {

struct Index {
    QStringList paths;
    FilenameSnapshotPointer snapshot;
};

Index indexOf(const QString& root)
{
    Index index;
    index.paths = fixed_drive_index_storage::scanRoots({ root }, makeCancelFlag(), makeCancelFlag(), 1, false,
                                                       nullptr).paths;
    index.snapshot = buildFilenameSearchSnapshot(index.paths, makeCancelFlag(), nullptr);
    return index;
}

LiveIndexResult apply(const Index& index, const QStringList& reported, const QString& root,
                      const QStringList& excluded = {}, bool cancel = false)
{
    return applyPendingChanges(index.paths, reported, { root }, excluded, index.snapshot, makeCancelFlag(cancel),
                               false);
}

QStringList sortedPaths(QStringList paths)
{
    sorted_paths::sortUnique(paths);
    return paths;
}

// Child mode: the root, the reported path and the index, one a line in this variable.
const char* const childApplyVariable = "ZORAVI_CHILD_APPLY";

int childApply(const QStringList& lines)
{
    const LiveIndexResult result =
        applyPendingChanges(lines.mid(2), { lines.value(1) }, { lines.value(0) }, {}, nullptr, makeCancelFlag(), true);
    QTextStream out(stdout);
    for (const QString& path : result.paths)
        out << path << "\n";
    return 0;
}

}  // namespace

class TestApplyPendingChanges : public QObject {
    Q_OBJECT

public:
    // The unprivileged child applies its one change before QtTest starts.
    static void initMain()
    {
        if (qEnvironmentVariableIsSet(childApplyVariable))
            std::exit(childApply(qEnvironmentVariable(childApplyVariable).split('\n')));
    }

private slots:
    // With a long index the few changes go in by binary search instead of a walk over both lists.
    void workedFlows_data()
    {
        QTest::addColumn<int>("untouched");
        QTest::newRow("short index") << 0;
        QTest::newRow("long index") << 3000;
    }
    void workedFlows()
    {
        QFETCH(int, untouched);
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "d/a.txt", "d/x/one.png", "d/x/two.png", "keep/k.txt", "Photo.png" }));
        // Entries that are never reported stay whether they exist or not, wherever they sort.
        QStringList padding;
        for (int i = 0; i < untouched; ++i)
            padding.append(r + QStringLiteral("/%1/p%2.txt").arg(i % 3 == 0 ? "a" : i % 3 == 1 ? "d/w" : "e").arg(i));
        Index before = indexOf(r);
        before.paths = sorted_paths::mergeUnique(before.paths, sortedPaths(padding));
        before.snapshot = buildFilenameSearchSnapshot(before.paths, makeCancelFlag(), nullptr);

        QVERIFY(QFile::rename(r + "/d/a.txt", r + "/d/b.txt"));
        QVERIFY(QDir(r + "/d/x").removeRecursively());
        QVERIFY(test::makeTree(r, { "d/y/c1.tif", "d/y/deep/c2.tif" }));
        QVERIFY(QFile::rename(r + "/Photo.png", r + "/photo.png"));
        const LiveIndexResult result = apply(before, { r + "/d/a.txt", r + "/d/b.txt", r + "/d/x", r + "/d/y",
                                                       r + "/d/y/c1.tif", r + "/Photo.png", r + "/photo.png" }, r);
        QVERIFY(!result.cancelled);
        QVERIFY(result.snapshot && result.snapshot != before.snapshot);
        QCOMPARE(result.paths, sorted_paths::mergeUnique(indexOf(r).paths, sortedPaths(padding)));
        QCOMPARE(result.snapshot->paths, result.paths);
    }

    void unchangedResultKeepsTheSnapshot()
    {
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "a/b.txt", "c.txt" }));
        const Index index = indexOf(r);
        QVERIFY(test::makeTree(r, { "cache/index.bin" }));
        // A path still there, the whole root (a catch-up), excluded paths and paths outside: nothing changed.
        for (const QStringList& reported : { QStringList { r + "/a/b.txt" }, QStringList { r },
                                             QStringList { r + "/cache/index.bin", "/elsewhere/x" } }) {
            const LiveIndexResult result = apply(index, reported, r, { r + "/cache" });
            QVERIFY(!result.cancelled);
            QVERIFY(result.snapshot == index.snapshot);
            QCOMPARE(result.paths, index.paths);
        }
    }

    void otherCaseTwinsAreDistinct()
    {
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "Data/a.txt", "data/b.txt", "Data b/c.txt", "Data/sub/d.txt" }));
        const Index index = indexOf(r);
        QVERIFY(QDir(r + "/Data").removeRecursively());
        const LiveIndexResult result = apply(index, { r + "/Data", r + "/Data/sub/d.txt" }, r);
        QCOMPARE(result.paths, QStringList({ r + "/Data b/c.txt", r + "/data/b.txt" }));
    }

    void linksFollowTheWalk()
    {
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "target/in.png", "plain.txt" }));
        const Index index = indexOf(r);
        QVERIFY(QFile::link(r + "/target", r + "/folder-link"));
        QVERIFY(QFile::link(r + "/plain.txt", r + "/file-link"));
        const LiveIndexResult result =
            apply(index, { r + "/folder-link", r + "/folder-link/in.png", r + "/file-link" }, r);
        // The walk would list the file link and never enter the folder link; so does the update.
        QCOMPARE(result.paths, indexOf(r).paths);
        QVERIFY(result.paths.contains(r + "/file-link"));
        QVERIFY(!result.paths.contains(r + "/folder-link/in.png"));
    }

    void cancelledBeforeTheWork()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.txt" }));
        const Index index = indexOf(dir.path());
        const LiveIndexResult result = apply(index, { dir.path() + "/a.txt" }, dir.path(), {}, true);
        QVERIFY(result.cancelled);
        QVERIFY(result.paths.isEmpty());
        QVERIFY(!result.snapshot);
    }

    void withoutSnapshotAlwaysBuildsOne()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.txt" }));
        const LiveIndexResult result = applyPendingChanges({}, {}, { dir.path() }, {}, nullptr, makeCancelFlag(), false);
        QVERIFY(result.snapshot);
        QVERIFY(result.paths.isEmpty());
    }

    void unreadableFolderKeepsItsEntries()
    {
        const QString reason = test::unprivilegedUnavailable();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(QFile::setPermissions(r, QFile::permissions(r) | QFile::ExeOther | QFile::ReadOther));
        QVERIFY(test::makeTree(r, { "locked/a.txt", "locked/sub/b.txt", "gone/c.txt" }));
        QVERIFY(QFile::setPermissions(r + "/locked", QFile::ReadOwner | QFile::ExeOwner));
        QVERIFY(QDir(r + "/gone").removeRecursively());
        const QStringList index { r + "/gone/c.txt", r + "/locked/a.txt", r + "/locked/sub/b.txt" };
        const auto applyInChild = [&](const QString& reported) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(childApplyVariable, (QStringList { r, reported } + index).join('\n'));
            return test::runUnprivileged(QCoreApplication::applicationFilePath(), test::selfStartArguments(),
                                         environment);
        };
        test::ChildResult child = applyInChild(r + "/locked");
        QCOMPARE(child.exitCode, 0);
        QCOMPARE(QString::fromUtf8(child.standardOutput).split('\n', Qt::SkipEmptyParts), index);
        child = applyInChild(r + "/gone");
        QCOMPARE(QString::fromUtf8(child.standardOutput).split('\n', Qt::SkipEmptyParts), index.mid(1));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestApplyPendingChanges)
#include "tst_apply_pending_changes.moc"
