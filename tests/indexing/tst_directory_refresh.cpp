/*
 * Checks that refreshing one folder replaces only the entries below it and leaves the rest of the
 * list as it was. The tests pass refreshDirectories a list of paths that agrees or disagrees with
 * the disk, then look at the updated and cancelled flags and the snapshot, which is present only
 * after an update. A folder that is missing loses its entries, while one that cannot be read keeps
 * them; the second case runs in a child process without privileges.
 */
#include "indexing/directory_refresh.h"
#include "index_test_support.h"
#include "indexing/index_scanner.h"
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
using namespace zoravi::fixed_drive_index_storage;

namespace {

// Only the first of the two cancel flags can be set from here; the second stays clear.
DirectoryRefreshResult refresh(const QStringList& paths, const QString& folder, bool cancelled = false)
{
    return refreshDirectories(buildFilenameSearchSnapshot(paths, makeCancelFlag()), folder, makeCancelFlag(cancelled),
                              makeCancelFlag(), 2, false);
}

// Child mode: refresh the folder on this variable's first line against the index on the lines after it, and
// print the outcome.
const char* const childRefreshVariable = "ZORAVI_CHILD_REFRESH";

// Prints the flags as 0 or 1. The temporary stream is flushed at the end of its statement, before
// initMain ends the process with std::exit.
int childRefresh(const QStringList& lines)
{
    const DirectoryRefreshResult result = refresh(lines.mid(1), lines.value(0));
    QTextStream(stdout) << "updated=" << result.updated << " cancelled=" << result.cancelled << "\n";
    return 0;
}

}  // namespace

class TestDirectoryRefresh : public QObject {
    Q_OBJECT

public:
    // The unprivileged child refreshes its one folder before QtTest starts.
    static void initMain()
    {
        if (qEnvironmentVariableIsSet(childRefreshVariable))
            std::exit(childRefresh(qEnvironmentVariable(childRefreshVariable).split('\n')));
    }

private slots:
    void unchangedFolderKeepsTheList()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "Data/a.txt", "Data/sub/b.txt", "Database/c.txt", "z.txt" }));
        const QStringList paths = test::scanTree(dir.path());
        // Database begins with the same letters as Data, so its file must not be taken for a part
        // of the folder.
        const DirectoryRefreshResult result = refresh(paths, dir.path() + "/Data");
        QVERIFY(!result.updated);
        QVERIFY(!result.cancelled);
        QVERIFY(!result.snapshot);
    }

    void changesInsideTheFolderOnly()
    {
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "Data/a.txt", "Data/sub/b.txt", "Database/c.txt", "data/other.txt" }));
        QStringList paths = test::scanTree(r);
        // Stale entries of the folder, of a neighbour whose name continues it, and of its other-case twin.
        paths = QStringList { r + "/Data/gone.txt" } + paths + QStringList { r + "/Data/sub/old.txt" };
        // Sorts without regard to case and settles ties by exact comparison, which puts the stale
        // paths added at both ends into their places.
        std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) {
            const int c = a.compare(b, Qt::CaseInsensitive);
            return c != 0 ? c < 0 : a < b;
        });
        // The two unseen files really exist, but in folders that are not refreshed, so they must
        // stay out of the result.
        QVERIFY(test::makeTree(r, { "Data/new/n.png", "Database/unseen.txt", "data/unseen.txt" }));
        QVERIFY(QFile::remove(r + "/Data/a.txt"));

        const DirectoryRefreshResult result = refresh(paths, r + "/Data/");
        QVERIFY(result.updated);
        // gone.txt, old.txt and the deleted a.txt leave and n.png enters. data/other.txt stands
        // between two entries of Data, so the folder's entries are not one unbroken block. The
        // separator at the end of the folder argument makes no difference.
        QCOMPARE(result.snapshot->pathList(), QStringList({ r + "/Data/new/n.png", r + "/data/other.txt",
                                                            r + "/Data/sub/b.txt", r + "/Database/c.txt" }));
    }

    void deletedFolderLeavesTheIndex()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "keep.txt", "old/a.txt", "old/deep/b.txt" }));
        const QStringList paths = test::scanTree(dir.path());
        QVERIFY(QDir(dir.path() + "/old").removeRecursively());
        const DirectoryRefreshResult result = refresh(paths, dir.path() + "/old");
        QVERIFY(result.updated);
        QCOMPARE(result.snapshot->pathList(), QStringList { dir.path() + "/keep.txt" });
    }

    void cancelledBeforeTheCall()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.txt" }));
        // The list names a file that does not exist, so a refresh that ran would have found a
        // change.
        const DirectoryRefreshResult result = refresh({ dir.path() + "/x" }, dir.path(), true);
        QVERIFY(result.cancelled);
        QVERIFY(!result.updated);
        QVERIFY(!result.snapshot);
    }

    void unreadableFolderKeepsTheList()
    {
        const QString reason = test::unprivilegedUnavailable();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        QTemporaryDir dir;
        // Lets the child's user pass through the temporary folder, which is open to its owner
        // alone, so that only locked itself is unreadable.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ExeOther | QFile::ReadOther));
        QVERIFY(test::makeTree(dir.path(), { "locked/a.txt" }));
        QVERIFY(QFile::setPermissions(dir.path() + "/locked", QFile::ReadOwner | QFile::ExeOwner));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(childRefreshVariable, dir.path() + "/locked\n" + dir.path() + "/locked/a.txt");
        const test::ChildResult child =
            test::runUnprivileged(QCoreApplication::applicationFilePath(), test::selfStartArguments(), environment);
        QCOMPARE(child.exitCode, 0);
        // Not updated means that locked/a.txt stays; the failed read is not reported as a
        // cancelled run either.
        QCOMPARE(child.standardOutput.trimmed(), QByteArray("updated=0 cancelled=0"));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestDirectoryRefresh)
#include "tst_directory_refresh.moc"
