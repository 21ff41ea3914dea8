// Received names and relative paths, links anywhere on the way, and the removal of partial folders and folder
// source caches.
#include "transfer/payload/file.h"
#include "transfer/payload/safe_paths.h"

#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::transfer;
using zoravi::test::makeTree;

// Tests the rules from the smallest unit up: single names, then relative paths and the links along
// them, then the two removals built on such paths. The removals must delete all that belongs to a
// task or nothing, so most of their cases set up files that would be lost if a check were missing
// and then look for them. Each slot works in a temporary folder of its own and needs nothing from
// the others.
class TestSafePaths : public QObject {
    Q_OBJECT

private slots:
    void entryNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("empty") << QString() << false;
        // In ASCII one unit is one byte, so this name sits exactly on both limits, units and
        // bytes.
        QTest::newRow("255 units") << QString(255, QLatin1Char('a')) << true;
        QTest::newRow("256 units") << QString(256, QLatin1Char('a')) << false;
        QTest::newRow("dot") << QStringLiteral(".") << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false;
        QTest::newRow("three dots") << QStringLiteral("...") << false;
        QTest::newRow("ends in dot") << QStringLiteral("a.") << false;
        // Dots and blanks are refused at the end of a name only; " a" and ".config" pass.
        QTest::newRow("ends in blank") << QStringLiteral("a ") << false;
        QTest::newRow("begins with blank") << QStringLiteral(" a") << true;
        QTest::newRow("hidden") << QStringLiteral(".config") << true;
        QTest::newRow("colon") << QStringLiteral("a:b") << false;
        QTest::newRow("slash") << QStringLiteral("a/b") << false;
        QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
        QTest::newRow("question mark") << QStringLiteral("a?") << false;
        QTest::newRow("tab") << QStringLiteral("a\tb") << false;
        QTest::newRow("quote") << QStringLiteral("a\"b") << false;
        // Device names are reserved in any case and with any extension. What counts is the text
        // before the first dot, so "COM9.tar.gz" is judged as "COM9".
        QTest::newRow("nul") << QStringLiteral("nul") << false;
        QTest::newRow("NUL.txt") << QStringLiteral("NUL.txt") << false;
        QTest::newRow("com1") << QStringLiteral("com1") << false;
        QTest::newRow("LPT9.log") << QStringLiteral("LPT9.log") << false;
        QTest::newRow("Lpt0") << QStringLiteral("Lpt0") << false;
        QTest::newRow("COM9.tar.gz") << QStringLiteral("COM9.tar.gz") << false;
        // COM and LPT are reserved with one digit, 0 included. Two digits, or a digit after CON,
        // make an ordinary name, and so does a longer word such as "nullable".
        QTest::newRow("com10") << QStringLiteral("com10") << true;
        QTest::newRow("CON1") << QStringLiteral("CON1") << true;
        QTest::newRow("nullable") << QStringLiteral("nullable") << true;
        QTest::newRow("CONSOLE") << QStringLiteral("CONSOLE") << true;
        QTest::newRow("Chinese") << QStringLiteral("面料样本.tif") << true;
        // Linux stores at most 255 bytes of UTF-8: 85 Chinese characters fit, 86 do not.
        QTest::newRow("85 Chinese") << QString(85, QChar(0x82B1)) << true;
        // 86 units are far below 255, so this row fails only on its 258 bytes.
        QTest::newRow("86 Chinese") << QString(86, QChar(0x82B1)) << false;
        // Half of a surrogate pair has no valid UTF-8 form, so such a name could not be stored and
        // read back unchanged.
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + QStringLiteral("a") << false;
    }
    void entryNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(isSafeEntryName(name), safe);
    }

    void relativePathsAndLinks()
    {
        QTemporaryDir dir;
        const QString base = dir.filePath(QStringLiteral("base"));
        QVERIFY(QDir().mkpath(base));
        struct Case {
            const char* relative;
            bool linkFree;
        };
        // "a" and "a/b" do not exist, and still pass: a missing step is not a link. The others
        // fail on their form, through an empty, "." or ".." step.
        const Case cases[] = {{"", false},      {"a//b", false}, {"/a", false},   {"a/", false},
                              {"a/../b", false}, {"a/./b", false}, {"a/b", true}, {"a", true}};
        for (const Case& c : cases)
            QVERIFY2(checkLinkFree(base, QString::fromUtf8(c.relative), false) == c.linkFree, c.relative);
        // With false as the last argument the call only looks, so the passing cases must not have
        // left a folder behind.
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("base/a"))));

        // A link as a step, as the base, or above the base fails every call; a dangling link is still a link.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere")), base + QStringLiteral("/dangling")));
        // Nothing exists at the link's target, so a test that follows links would take this for a
        // missing step and let it pass.
        QVERIFY(!checkLinkFree(base, QStringLiteral("dangling"), false));
        QVERIFY(!checkLinkFree(base, QStringLiteral("dangling/x"), false));
        QVERIFY(QFile::link(base, dir.filePath(QStringLiteral("linked"))));
        QVERIFY(!checkLinkFree(dir.filePath(QStringLiteral("linked")), QStringLiteral("a"), false));
        QVERIFY(QDir().mkpath(base + QStringLiteral("/real/deeper")));
        // The base itself is a real folder here; the link is one of the steps above it. The same
        // folder named by its direct path passes in the next check, so the link makes the
        // difference.
        QVERIFY(!checkLinkFree(dir.filePath(QStringLiteral("linked/real/deeper")), QStringLiteral("a"), false));
        QVERIFY(checkLinkFree(base + QStringLiteral("/real/deeper"), QStringLiteral("a"), false));
    }

    void createsParentsButNeverTheLastStep()
    {
        QTemporaryDir dir;
        const QString base = dir.filePath(QStringLiteral("recv"));
        // The base is missing as well and is created along with x and y. The last step is left for
        // the caller to create.
        QVERIFY(checkLinkFree(base, QStringLiteral("x/y/z.txt"), true));
        QVERIFY(QFileInfo(base + QStringLiteral("/x/y")).isDir());
        QVERIFY(!QFileInfo::exists(base + QStringLiteral("/x/y/z.txt")));

        const QString other = dir.filePath(QStringLiteral("other"));
        QVERIFY(QDir().mkpath(other));
        QVERIFY(QFile::link(other, base + QStringLiteral("/w")));
        QVERIFY(!checkLinkFree(base, QStringLiteral("w/y/z.txt"), true));
        // The linked step stops the call before "y" is made, so nothing appears in the folder
        // behind the link.
        QVERIFY(QDir(other).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        // A bad later step creates nothing at all.
        QVERIFY(!checkLinkFree(base, QStringLiteral("n/../z.txt"), true));
        // "n" comes before the bad step, so a check that created folders as it went would have
        // left it here. The whole path has to be judged first.
        QVERIFY(!QFileInfo::exists(base + QStringLiteral("/n")));
    }

    void removePartialFolderRefusesLinks()
    {
        QTemporaryDir dir;
        const QString id(32, QLatin1Char('d'));
        const QString recv = dir.filePath(QStringLiteral("recv"));
        const QString partial = recv + QStringLiteral("/.zoravi-partial/") + id + QStringLiteral(".folder");
        // Nothing to remove counts as false, so the result alone does not tell a missing folder
        // from a refused one.
        QVERIFY(!removePartialFolder(recv, id));  // missing
        QVERIFY(makeTree(partial, {"a/b/c.txt", "a/.hidden", "d/"}, "x"));
        const QString outside = dir.filePath(QStringLiteral("outside.txt"));
        QVERIFY(zoravi::test::writeFile(outside, "keep"));
        // The link sits at the deepest level, next to c.txt. That file must survive the refusal,
        // which means the whole tree is searched for links before the first deletion.
        QVERIFY(QFile::link(outside, partial + QStringLiteral("/a/b/link")));
        QVERIFY(!removePartialFolder(recv, id));
        QVERIFY(QFileInfo::exists(partial + QStringLiteral("/a/b/c.txt")));
        // Removes the link and not the file it points to, which clears the way for the successful
        // removal below.
        QVERIFY(QFile::remove(partial + QStringLiteral("/a/b/link")));
        QVERIFY(!removePartialFolder(recv, id.toUpper()));
        QVERIFY(removePartialFolder(recv, id));
        QVERIFY(!QFileInfo::exists(partial));
        QVERIFY(QFileInfo::exists(outside));

        // The partial folder reached through a linked ".zoravi-partial" is not touched.
        const QString real = dir.filePath(QStringLiteral("real"));
        QVERIFY(makeTree(real, {id + QStringLiteral(".folder/f")}));
        // Starts with an empty receive folder so that the link can take the name
        // ".zoravi-partial".
        QVERIFY(QDir(recv).removeRecursively() && QDir().mkpath(recv));
        QVERIFY(QFile::link(real, recv + QStringLiteral("/.zoravi-partial")));
        QVERIFY(!removePartialFolder(recv, id));
        QVERIFY(QFileInfo::exists(real + QLatin1Char('/') + id + QStringLiteral(".folder/f")));
    }

    void removeFolderSourceOnlyWhereItBelongs()
    {
        QTemporaryDir dir;
        // Puts the settings file in s/, which makes s/transfer-state the tree where caches may be
        // deleted. The t/ tree below has the same layout but lies outside it.
        zoravi::test::ScopedEnv env("ZORAVI_TRANSFER_SETTINGS", dir.filePath(QStringLiteral("s/transfer.ini")).toUtf8());
        const QString id(32, QLatin1Char('e'));
        const QString sources = dir.filePath(QStringLiteral("s/transfer-state/5/folder-sources/"));
        const QStringList caches = {id + ".json", id + ".entries", id + ".index", id + ".dirs"};
        QVERIFY(makeTree(sources, caches, "{}"));

        File source;
        source.id = id;
        source.name = QStringLiteral("pics") + folder2SourceSuffix;
        // Wrong folder names or another settings tree: nothing is deleted.
        const QString wrongCase = dir.filePath(QStringLiteral("s/transfer-state/5/Folder-Sources/")) + id + ".json";
        const QString otherTree = dir.filePath(QStringLiteral("t/transfer-state/5/folder-sources/")) + id + ".json";
        const QString zeroUser = dir.filePath(QStringLiteral("s/transfer-state/05/folder-sources/")) + id + ".json";
        // Each manifest really exists, so the refusal must come from its path. "05" equals 5 as a
        // number but not as text, and the folder name has to match in case too.
        for (const QString& manifest : {wrongCase, otherTree, zeroUser}) {
            QVERIFY(zoravi::test::writeFile(manifest, "{}"));
            source.manifest = manifest;
            QVERIFY(!removeFolderSource(source));
            QVERIFY(QFileInfo::exists(manifest));
        }
        source.manifest = sources + QString(32, QLatin1Char('f')) + ".json";  // another task's name
        QVERIFY(!removeFolderSource(source));

        // A folder2 source loses all four files; a missing ".dirs" is no failure.
        QVERIFY(QFile::remove(sources + id + ".dirs"));
        source.manifest = sources + id + ".json";
        QVERIFY(removeFolderSource(source));
        for (const QString& cache : caches)
            QVERIFY2(!QFileInfo::exists(sources + cache), qPrintable(cache));

        // A first-version source loses only its ".json".
        QVERIFY(makeTree(sources, caches, "{}"));
        // Only the suffix of the name changes, and it alone decides which files belong to the
        // source. The ".entries" file must therefore stay, although it carries the same id.
        source.name = QStringLiteral("pics") + folderSourceSuffix;
        QVERIFY(removeFolderSource(source));
        QVERIFY(!QFileInfo::exists(sources + id + ".json"));
        QVERIFY(QFileInfo::exists(sources + id + ".entries"));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestSafePaths)
#include "tst_safe_paths.moc"
