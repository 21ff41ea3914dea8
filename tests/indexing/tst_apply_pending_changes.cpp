/*
 * Checks that an index brought up to date from a list of reported paths equals what a new walk of
 * the same folders finds. A test builds a real tree in a temporary folder, takes a snapshot,
 * changes the disk and hands the touched paths to applyPendingChanges; a second scan or a literal
 * list gives the expected result. The snapshot has to be taken before the disk changes, or there
 * is nothing left to apply. Unreadable folders need a process without privileges, so the program
 * starts itself again with its input in an environment variable and prints the resulting list.
 */
#include "indexing/apply_pending_changes.h"
#include "indexing/index_scanner.h"
#include "platform/path_identity.h"
#include "support/generated_tree.h"
#include "support/platform_self_start.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

using namespace zoravi;

namespace {

// Serves as the starting index and, through pathsOf, as the expected outcome. Since it walks the
// disk anew on each call, calling it after a change gives the list that the incremental update has
// to reach.
FilenameSnapshotPointer indexOf(const QString& root)
{
    return buildFilenameSearchSnapshot(
        fixed_drive_index_storage::scanRoots({ root }, makeCancelFlag(), makeCancelFlag(), 1, false, nullptr).paths,
        makeCancelFlag());
}

QStringList pathsOf(const QString& root)
{
    return indexOf(root)->pathList();
}

// cancel sets the flag before the call begins, so a cancelled run here is one stopped at the very
// start, not halfway.
LiveIndexResult apply(const FilenameSnapshotPointer& index, const QStringList& reported, const QStringList& roots,
                      const QStringList& excluded = {}, bool cancel = false)
{
    return applyPendingChanges(index, reported, roots, excluded, makeCancelFlag(cancel), false);
}

// Puts a joined list into the order of platform::sortPaths, because lists are compared element by
// element and the extra paths are simply appended behind the scanned ones.
QStringList sortedPaths(QStringList paths)
{
    platform::sortPaths(paths);
    paths.removeDuplicates();
    return paths;
}

QStringList matching(const FilenameSnapshotPointer& snapshot, const QString& query)
{
    return matchFilenameSnapshot(snapshot, query, true, makeCancelFlag(), QString());
}

// Child mode: the root, the reported paths (separated by "|") and the index, one a line in this variable.
const char* const childApplyVariable = "ZORAVI_CHILD_APPLY";

// The index comes from the text and not from a scan, because this process may be unable to read
// the folders it lists. value() gives an empty string for a missing line where at() would assert.
// The parent splits the printed lines and compares them with the paths it expects.
int childApply(const QStringList& lines)
{
    const LiveIndexResult result =
        applyPendingChanges(buildFilenameSearchSnapshot(lines.mid(2), makeCancelFlag()), lines.value(1).split('|'),
                            { lines.value(0) }, {}, makeCancelFlag(), true);
    // The stream writes its buffer out when it is destroyed on return. That has to happen in this
    // function: std::exit in initMain does not destroy local objects.
    QTextStream out(stdout);
    for (const QString& path : result.snapshot->pathList())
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
        // The presence of the variable selects child mode. Leaving through std::exit keeps the
        // child from running the test functions, which would start children of their own.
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
    // Runs one set of changes against a short and a long index, so both ways of merging have to
    // give the same list.
    void workedFlows()
    {
        QFETCH(int, untouched);
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "d/a.txt", "d/x/one.png", "d/x/two.png", "keep/k.txt", "Photo.png" }));
        // Entries that are never reported stay whether they exist or not, wherever they sort.
        QStringList padding;
        // Spreads the extra entries over three folders: p0 goes to a, p1 to d/w, p2 to e, p3 to a
        // again. With 3000 of them, 1000 land before, among and after the entries of the changed
        // folder d.
        for (int i = 0; i < untouched; ++i)
            padding.append(r + QStringLiteral("/%1/p%2.txt").arg(i % 3 == 0 ? "a" : i % 3 == 1 ? "d/w" : "e").arg(i));
        // The extra files are not created on disk. An update that checked unreported entries for
        // existence would drop them, and the comparison at the end would show it.
        const FilenameSnapshotPointer before =
            buildFilenameSearchSnapshot(sortedPaths(pathsOf(r) + padding), makeCancelFlag());

        QVERIFY(QFile::rename(r + "/d/a.txt", r + "/d/b.txt"));
        QVERIFY(QDir(r + "/d/x").removeRecursively());
        QVERIFY(test::makeTree(r, { "d/y/c1.tif", "d/y/deep/c2.tif" }));
        QVERIFY(QFile::rename(r + "/Photo.png", r + "/photo.png"));
        // d/x is reported as a folder only, so both of its files must go with it. d/y/deep/c2.tif
        // is not reported at all and has to be found by walking d/y, while d/y/c1.tif is covered
        // twice and must still be listed once. The last pair is a rename that changes only the
        // case of a letter.
        const LiveIndexResult result = apply(before, { r + "/d/a.txt", r + "/d/b.txt", r + "/d/x", r + "/d/y",
                                                       r + "/d/y/c1.tif", r + "/Photo.png", r + "/photo.png" }, { r });
        QVERIFY(!result.cancelled);
        QVERIFY(result.snapshot && result.snapshot != before);
        QCOMPARE(result.snapshot->pathList(), sortedPaths(pathsOf(r) + padding));
    }

    // A change is found by searches at once, whether the changes before it are still kept beside the table or have
    // been folded into a new one.
    void changesAreSearchedAtOnce()
    {
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "keep/a.png", "old/first.png", "old/second.png" }));
        FilenameSnapshotPointer index = indexOf(r);
        // A newly built snapshot holds everything in its table; added and removed are the side
        // structure that later batches fill.
        QVERIFY(!index->added && index->removed.empty());

        QVERIFY(test::writeFile(r + "/keep/fresh.png"));
        QVERIFY(QFile::remove(r + "/old/first.png"));
        index = apply(index, { r + "/keep/fresh.png", r + "/old/first.png" }, { r }).snapshot;
        QVERIFY(index->added && !index->removed.empty());  // kept beside the table
        QCOMPARE(matching(index, "fresh"), QStringList { r + "/keep/fresh.png" });
        QVERIFY(matching(index, "first").isEmpty());

        QVERIFY(test::writeFile(r + "/old/third.png"));
        QVERIFY(QFile::remove(r + "/old/second.png"));
        QVERIFY(QFile::remove(r + "/keep/fresh.png"));
        // The folder stands for two changes at once: third.png has appeared in it and second.png
        // is gone. fresh.png exists only in the side structure so far, so its deletion has to take
        // it out of there again.
        index = apply(index, { r + "/old", r + "/keep/fresh.png" }, { r }).snapshot;
        // removed still covers first.png and second.png, which the unchanged table goes on
        // holding, and added now carries third.png.
        QVERIFY(index->added && !index->removed.empty());
        QCOMPARE(matching(index, ".png"), QStringList({ r + "/keep/a.png", r + "/old/third.png" }));
        QCOMPARE(index->pathList(), pathsOf(r));

        // Enough new files in one batch to fold the side structure into a new table.
        QStringList many;
        for (int i = 0; i < 5000; ++i)
            many.append(QStringLiteral("many/f%1.txt").arg(i));
        QVERIFY(test::makeTree(r, many));
        QVERIFY(QFile::remove(r + "/keep/a.png"));
        // One reported folder brings in 5000 files. a.png comes from the old table, so its removal
        // has to be carried into the new one and not be lost in the fold.
        index = apply(index, { r + "/many", r + "/keep/a.png" }, { r }).snapshot;
        QVERIFY(!index->added && index->removed.empty());
        QCOMPARE(index->pathList(), pathsOf(r));
        QCOMPARE(matching(index, "f4999"), QStringList { r + "/many/f4999.txt" });
        QVERIFY(matching(index, "a.png").isEmpty());
        QVERIFY(test::writeFile(r + "/keep/after-fold.png"));
        // The folded snapshot has to be a valid start for the next batch too.
        index = apply(index, { r + "/keep/after-fold.png" }, { r }).snapshot;
        QCOMPARE(matching(index, "after"), QStringList { r + "/keep/after-fold.png" });
    }

    // The matches of a shown query, brought up to date from each batch alone, equal a full scan of the new list:
    // random batches of creates, deletes, renames into and out of the match and folders moved with their contents.
    void matchesFollowBatches_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::newRow("seed 1") << 1u;
        QTest::newRow("seed 2") << 2u;
        QTest::newRow("seed 3") << 3u;
    }
    void matchesFollowBatches()
    {
        QFETCH(quint32, seed);
        // A fixed seed repeats the same sequence of picks, so a failing row can be run again.
        QRandomGenerator random(seed);
        QTemporaryDir dir;
        const QString r = dir.path();
        // "bored" holds "red" in the middle of a word and "RED-" holds it in other case, while
        // "blue" and the Chinese stem do not hold it. A rename from one stem to another can
        // therefore move a file into or out of the match.
        static const char* const stems[] = { "red", "Red", "RED-", "blue", "bored", "图案", "redo" };
        static const char* const suffixes[] = { ".png", ".txt", ".TIF", "" };
        static const char* const folderStems[] = { "red folder", "f", "G", "图" };
        const auto fileName = [&] {
            return QStringLiteral("%1 %2%3")
                .arg(QString::fromUtf8(stems[random.bounded(7)]))
                .arg(random.bounded(1000))
                .arg(QString::fromLatin1(suffixes[random.bounded(4)]));
        };
        const auto folderName = [&] {
            return QStringLiteral("%1 %2")
                .arg(QString::fromUtf8(folderStems[random.bounded(4)]))
                .arg(random.bounded(1000));
        };
        QStringList start;
        for (const char* folder : { "a", "a/deep", "b", "b/x", "c" }) {
            for (int i = 0; i < 6; ++i)
                start.append(QString::fromLatin1(folder) + '/' + fileName());
        }
        QVERIFY(test::makeTree(r, start));
        const auto listed = [&](QDir::Filters filter) {
            QStringList found;
            for (QDirIterator it(r, filter | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
                 it.hasNext();)
                found.append(it.next());
            found.sort();  // a fixed order for the random picks
            return found;
        };

        // A search together with its results for earlier snapshots, which every round tries to
        // carry forward to the newest one.
        struct Query {
            QString text;
            bool allTypes;
            QString folder;
            FilenameMatches shown;
            FilenameMatches older;  // two versions back, as after a superseded update
        };
        // Covers the same text with and without the limit on types, an empty text, a suffix, and a
        // search confined to folder a, which the random changes may themselves move away or
        // delete.
        QList<Query> queries { { "red", true, "", {}, {} }, { "red", false, "", {}, {} }, { "", false, "", {}, {} },
                               { ".txt", true, "", {}, {} }, { "RED", true, r + "/a", {}, {} } };
        FilenameSnapshotPointer index = indexOf(r);
        // Kept to compare pointers later: if a round folded its changes into a new table,
        // next->base would differ from it.
        const FilenameTablePointer table = index->base;
        for (Query& query : queries) {
            query.shown = matchFilenameEntries(index, query.text, query.allTypes, makeCancelFlag(), query.folder);
            query.older = query.shown;
        }
        int gained = 0;
        int lost = 0;
        for (int round = 0; round < 40; ++round) {
            QStringList reported;
            // Makes one to five changes. The lists of files and folders are read again for each,
            // since an earlier change of the same batch may have moved or deleted what was there.
            for (int change = 1 + random.bounded(5); change > 0; --change) {
                const QStringList files = listed(QDir::Files);
                const QStringList folders = QStringList { r } + listed(QDir::Dirs);
                // With no files left, bounded(1) gives 0 and value(0) an empty string, which the
                // cases below test for. The folder list needs no such care because it always holds
                // the root.
                const QString file = files.value(random.bounded(std::max<qsizetype>(1, files.size())));
                const QString folder = folders.at(random.bounded(folders.size()));
                // Deletes and renames are reported only when they succeeded. QFile::rename refuses
                // a target that exists, so a repeated random name simply leaves that change out.
                switch (random.bounded(6)) {
                case 0:  // a new file
                    reported.append(folder + '/' + fileName());
                    QVERIFY(test::writeFile(reported.last()));
                    break;
                case 1:  // a file deleted
                    if (!file.isEmpty() && QFile::remove(file))
                        reported.append(file);
                    break;
                case 2: {  // a file renamed, maybe into another folder
                    const QString target = folder + '/' + fileName();
                    if (!file.isEmpty() && QFile::rename(file, target))
                        reported += QStringList { file, target };
                    break;
                }
                case 3: {  // a folder moved with its contents, not into itself
                    const QString moved = folders.at(random.bounded(folders.size()));
                    const QString target = folder + '/' + folderName();
                    // A folder cannot go below itself: with a as moved and a/deep as folder the
                    // move is skipped. Only the old and the new folder path are reported, so the
                    // update has to find the contents on both sides by itself.
                    if (moved != r && !platform::pathIsWithin(folder, moved) && QDir().rename(moved, target))
                        reported += QStringList { moved, target };
                    break;
                }
                case 4:  // a new folder with files
                    reported.append(folder + '/' + folderName());
                    QVERIFY(test::makeTree(reported.last(), { fileName(), "inner/" + fileName() }));
                    break;
                default:  // a folder deleted with its contents
                    if (folder != r && QDir(folder).removeRecursively())
                        reported.append(folder);
                    break;
                }
            }
            const FilenameSnapshotPointer next = apply(index, reported, { r }).snapshot;
            QVERIFY(next);
            QCOMPARE(next->pathList(), pathsOf(r));
            QVERIFY(next->base == table);  // small batches stay beside the table
            for (Query& query : queries) {
                const FilenameMatches full =
                    matchFilenameEntries(next, query.text, query.allTypes, makeCancelFlag(), query.folder);
                // Both results must lead to the same entries in the same order as the full search,
                // whether they are one batch old or several.
                for (const FilenameMatches* previous : { &query.shown, &query.older }) {
                    const std::optional<FilenameMatches> updated = rematchFilenameEntries(
                        *previous, next, query.text, query.allTypes, makeCancelFlag(), query.folder);
                    QVERIFY(updated);
                    QVERIFY(updated->snapshot == next);
                    QCOMPARE(updated->entries, full.entries);
                }
                if (query.text == "red" && query.allTypes) {
                    const QStringList before = query.shown.paths(0, query.shown.size());
                    const QStringList after = full.paths(0, full.size());
                    const auto missingFrom = [](const QStringList& one, const QStringList& other) {
                        return std::any_of(one.cbegin(), one.cend(),
                                           [&](const QString& path) { return !other.contains(path); });
                    };
                    // Adds 1 for a round in which at least one path entered the match, whatever
                    // the number of paths; lost counts the rounds in which one left it.
                    gained += missingFrom(after, before);
                    lost += missingFrom(before, after);
                }
                // Renewed in even rounds only. After round 2 it belongs to version 2, and rounds 3
                // and 4 carry it to versions 4 and 5, so the update spans two or three batches.
                query.older = round % 2 == 0 ? query.shown : query.older;
                query.shown = full;
            }
            index = next;
        }
        // Without rounds that gained and lost matches, the comparisons above would prove little.
        QVERIFY(gained > 0 && lost > 0);
    }

    // A root inside another one, on a file system of its own, is walked on its own: a look at the outer root
    // neither drops its files nor looks for them.
    void innerRootOnItsOwnFileSystem()
    {
        QTemporaryDir dir;
        const QString outer = dir.path();
        const QString inner = outer + "/inner";
        test::ScopedTmpfs mounted(inner);
        if (!mounted.isMounted())
            QSKIP(qPrintable(mounted.error()));
        // The files are made after the mount; a b.txt written earlier would be hidden beneath the
        // mounted file system.
        QVERIFY(test::makeTree(outer, { "a.txt", "inner/b.txt" }));
        const QStringList roots { outer, inner };
        const FilenameSnapshotPointer index = buildFilenameSearchSnapshot(
            fixed_drive_index_storage::scanRoots(roots, makeCancelFlag(), makeCancelFlag(), 1, false, nullptr).paths,
            makeCancelFlag());
        QCOMPARE(index->pathList(), QStringList({ outer + "/a.txt", inner + "/b.txt" }));
        // Only the outer root is reported. The same pointer coming back shows that b.txt was
        // neither dropped nor listed a second time.
        QVERIFY(apply(index, { outer }, roots).snapshot == index);
        QVERIFY(test::writeFile(inner + "/c.txt"));
        // Both lists start from the same old index, so c.txt has to be found once by walking the
        // inner root and once from its own path.
        for (const QStringList& reported : { QStringList { outer, inner }, QStringList { outer, inner + "/c.txt" } })
            QCOMPARE(apply(index, reported, roots).snapshot->pathList(),
                     QStringList({ outer + "/a.txt", inner + "/b.txt", inner + "/c.txt" }));
    }

    void unchangedResultKeepsTheSnapshot()
    {
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "a/b.txt", "c.txt" }));
        const FilenameSnapshotPointer index = indexOf(r);
        // Made after the index was taken, so a walk of the whole root meets a new file and has to
        // leave it out because its folder is excluded.
        QVERIFY(test::makeTree(r, { "cache/index.bin" }));
        // A path still there, the whole root (a catch-up), excluded paths and paths outside: nothing changed.
        for (const QStringList& reported : { QStringList { r + "/a/b.txt" }, QStringList { r },
                                             QStringList { r + "/cache/index.bin", "/elsewhere/x" } }) {
            const LiveIndexResult result = apply(index, reported, { r }, { r + "/cache" });
            QVERIFY(!result.cancelled);
            // Compares pointers, not contents: a caller can tell from the same snapshot that
            // nothing changed.
            QVERIFY(result.snapshot == index);
        }
    }

    void otherCaseTwinsAreDistinct()
    {
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "Data/a.txt", "data/b.txt", "Data b/c.txt", "Data/sub/d.txt" }));
        const FilenameSnapshotPointer index = indexOf(r);
        QVERIFY(QDir(r + "/Data").removeRecursively());
        // Only entries below exactly "Data/" may go. "data" differs in case and "Data b" merely
        // begins with the same letters. The second reported path already lies in the first and
        // must do no harm.
        const LiveIndexResult result = apply(index, { r + "/Data", r + "/Data/sub/d.txt" }, { r });
        QCOMPARE(result.snapshot->pathList(), QStringList({ r + "/Data b/c.txt", r + "/data/b.txt" }));
    }

    void linksFollowTheWalk()
    {
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(test::makeTree(r, { "target/in.png", "plain.txt" }));
        const FilenameSnapshotPointer index = indexOf(r);
        QVERIFY(QFile::link(r + "/target", r + "/folder-link"));
        QVERIFY(QFile::link(r + "/plain.txt", r + "/file-link"));
        // folder-link/in.png can be opened through the link, so a plain test for existence would
        // wrongly add it.
        const LiveIndexResult result =
            apply(index, { r + "/folder-link", r + "/folder-link/in.png", r + "/file-link" }, { r });
        // The walk would list the file link and never enter the folder link; so does the update.
        const QStringList paths = result.snapshot->pathList();
        QCOMPARE(paths, pathsOf(r));
        QVERIFY(paths.contains(r + "/file-link"));
        QVERIFY(!paths.contains(r + "/folder-link/in.png"));
    }

    void cancelledBeforeTheWork()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.txt" }));
        const FilenameSnapshotPointer index = indexOf(dir.path());
        // The reported file exists and is listed, so a run that was not cancelled would hand back
        // the index itself. The null snapshot can only come from the flag.
        const LiveIndexResult result = apply(index, { dir.path() + "/a.txt" }, { dir.path() }, {}, true);
        QVERIFY(result.cancelled);
        QVERIFY(!result.snapshot);
    }

    void withoutSnapshotAlwaysBuildsOne()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.txt" }));
        // With no old snapshot to hand back, an empty one has to be built. a.txt is on disk but
        // not reported, so a size of 0 also shows that the root was not walked.
        const LiveIndexResult result = applyPendingChanges(nullptr, {}, { dir.path() }, {}, makeCancelFlag(), false);
        QVERIFY(result.snapshot);
        QCOMPARE(result.snapshot->size(), 0);
    }

    void unreadableFolderKeepsItsEntries()
    {
        const QString reason = test::unprivilegedUnavailable();
        if (!reason.isEmpty())
            QSKIP(qPrintable(reason));
        QTemporaryDir dir;
        const QString r = dir.path();
        // A QTemporaryDir is open to its owner alone. Without these rights the child could not
        // even reach the folders below, and every case would look unreadable.
        QVERIFY(QFile::setPermissions(r, QFile::permissions(r) | QFile::ExeOther | QFile::ReadOther));
        QVERIFY(test::makeTree(r, { "locked/a.txt", "locked/sub/b.txt", "gone/c.txt", "open/new.txt" }));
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
        // The parent folder can be read, so the child can tell that gone is really missing; mid(1)
        // is the index without gone/c.txt.
        child = applyInChild(r + "/gone");
        QCOMPARE(QString::fromUtf8(child.standardOutput).split('\n', Qt::SkipEmptyParts), index.mid(1));
        // Walked together with a readable folder, the unreadable one still keeps its entries.
        child = applyInChild(r + "/locked|" + r + "/open");
        // gone/c.txt is back in the expected list: each child starts from the same full index, and
        // this one is not told about gone.
        QCOMPARE(QString::fromUtf8(child.standardOutput).split('\n', Qt::SkipEmptyParts),
                 index + QStringList { r + "/open/new.txt" });
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestApplyPendingChanges)
#include "tst_apply_pending_changes.moc"
