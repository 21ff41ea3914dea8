#include "indexing/directory_refresh.h"
#include "indexing/index_scanner.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;
using namespace zoravi::fixed_drive_index_storage;

namespace {

QStringList scan(const QString& root)
{
    return scanRoots({ root }, makeCancelFlag(), makeCancelFlag(), 1, false, nullptr).paths;
}

DirectoryRefreshResult refresh(const QStringList& paths, const QString& folder, bool cancelled = false)
{
    return refreshDirectories(paths, folder, makeCancelFlag(cancelled), makeCancelFlag(), 2, false);
}

// Child mode: refresh the folder against the listed index and print the outcome.
int childRefresh(int argc, char** argv)
{
    QStringList paths;
    for (int i = 3; i < argc; ++i)
        paths.append(QFile::decodeName(argv[i]));
    const DirectoryRefreshResult result = refresh(paths, QFile::decodeName(argv[2]));
    QTextStream(stdout) << "updated=" << result.updated << " cancelled=" << result.cancelled << "\n";
    return 0;
}

}  // namespace

class TestDirectoryRefresh : public QObject {
    Q_OBJECT

private slots:
    void unchangedFolderGivesTheSameList()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "Data/a.txt", "Data/sub/b.txt", "Database/c.txt", "z.txt" }));
        const QStringList paths = scan(dir.path());
        const DirectoryRefreshResult result = refresh(paths, dir.path() + "/Data");
        QVERIFY(result.updated);
        QVERIFY(!result.cancelled);
        QCOMPARE(result.paths, paths);
    }

    void changesInsideTheFolderOnly()
    {
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "Data/a.txt", "Data/sub/b.txt", "Database/c.txt", "data/other.txt" }));
        QStringList paths = scan(r);
        // Stale entries of the folder, of a neighbour whose name continues it, and of its other-case twin.
        paths = QStringList { r + "/Data/gone.txt" } + paths + QStringList { r + "/Data/sub/old.txt" };
        std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) {
            const int c = a.compare(b, Qt::CaseInsensitive);
            return c != 0 ? c < 0 : a < b;
        });
        QVERIFY(test::makeTree(r, { "Data/new/n.png", "Database/unseen.txt", "data/unseen.txt" }));
        QVERIFY(QFile::remove(r + "/Data/a.txt"));

        const DirectoryRefreshResult result = refresh(paths, r + "/Data/");
        QVERIFY(result.updated);
        QCOMPARE(result.paths, QStringList({ r + "/Data/new/n.png", r + "/data/other.txt", r + "/Data/sub/b.txt",
                                             r + "/Database/c.txt" }));
    }

    void deletedFolderLeavesTheIndex()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "keep.txt", "old/a.txt", "old/deep/b.txt" }));
        const QStringList paths = scan(dir.path());
        QVERIFY(QDir(dir.path() + "/old").removeRecursively());
        const DirectoryRefreshResult result = refresh(paths, dir.path() + "/old");
        QVERIFY(result.updated);
        QCOMPARE(result.paths, QStringList { dir.path() + "/keep.txt" });
    }

    void cancelledBeforeTheCall()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.txt" }));
        const DirectoryRefreshResult result = refresh({ dir.path() + "/x" }, dir.path(), true);
        QVERIFY(result.cancelled);
        QVERIFY(!result.updated);
        QVERIFY(result.paths.isEmpty());
    }

    void unreadableFolderKeepsTheList()
    {
        const QString reason = test::unprivilegedUnavailable();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        QTemporaryDir dir;
        QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ExeOther | QFile::ReadOther));
        QVERIFY(test::makeTree(dir.path(), { "locked/a.txt" }));
        QVERIFY(QFile::setPermissions(dir.path() + "/locked", QFile::ReadOwner | QFile::ExeOwner));
        const test::ChildResult child = test::runUnprivileged(
            QCoreApplication::applicationFilePath(),
            { "--child-refresh", dir.path() + "/locked", dir.path() + "/locked/a.txt" });
        QCOMPARE(child.exitCode, 0);
        QCOMPARE(child.standardOutput.trimmed(), QByteArray("updated=0 cancelled=0"));
    }
};

int main(int argc, char** argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--child-refresh") == 0)
        return childRefresh(argc, argv);
    QCoreApplication app(argc, argv);
    TestDirectoryRefresh test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_directory_refresh.moc"
