// The workspace record: folder normalisation, the selection kept across re-listings and renames, and the
// fabric-board sources with their origin texts in order of preference.
#include "app/open_selection.h"
#include "app/workspace_context.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi;

// Checks how a workspace record keeps its folder, image list and selection consistent, and how it
// derives fabric-board files and an origin text from them. The first test carries one record
// through successive changes, so each check depends on the state left by the one before. The
// table-driven test builds a fresh record per row, and the last test covers a free function that
// filters a list of chosen paths.
class WorkspaceContextTest : public QObject {
    Q_OBJECT

private slots:
    void folderSelectionAndRenames()
    {
        WorkspaceContext context;
        context.selection = { "/d/c.png", "/d/a.png", "/d/b.png" };
        // The path is normalised as text, so "/d/sub/../" becomes "/d" though the test creates no
        // such folder. All three selected files are in the new list, so none is dropped.
        context.setFolder(QStringLiteral("/d/sub/../"), { "/d/a.png", "/d/b.png", "/d/c.png" }, false);
        QVERIFY(context.hasFolder);
        QCOMPARE(context.folder, QStringLiteral("/d"));
        QCOMPARE(context.selection.size(), 3);

        // A re-listing keeps the selected files still there, in selection order; identity is exact.
        context.setFolderImages({ "/d/a.png", "/d/C.png", "/d/b.png" });
        // The selection was c, a, b. "/d/C.png" does not match "/d/c.png", so c drops out and a, b
        // remain.
        QCOMPARE(context.selection, (QStringList { "/d/a.png", "/d/b.png" }));

        context.renameFile(QStringLiteral("/d/b.png"), QStringLiteral("/d/e.png"));
        QCOMPARE(context.selection, (QStringList { "/d/a.png", "/d/e.png" }));

        context.setFolder(QStringLiteral("relative"), {}, true);
        // The expected path is worked out from the current directory at run time, because a
        // relative folder is stored as absolute.
        QCOMPARE(context.folder, QDir::current().absoluteFilePath(QStringLiteral("relative")));
        QVERIFY(context.selection.isEmpty());

        context.selection = { "/d/a.png" };
        context.clear();
        QVERIFY(!context.hasFolder);
        QVERIFY(context.folder.isEmpty() && context.folderImages.isEmpty() && context.selection.isEmpty());
    }

    void fabricBoardSources_data()
    {
        QTest::addColumn<QStringList>("selection");
        QTest::addColumn<QStringList>("shownFiles");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("hasFolder");
        QTest::addColumn<QString>("canvasFile");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("origin");

        const QStringList shown { "/d/a.png", "/d/b.tif", "/d/c.jpg" };
        QTest::newRow("one selected") << QStringList { "/d/b.tif" } << shown << "/d" << true << "/x/canvas.png"
                                      << QStringList { "/d/b.tif" } << "当前展示文件：b.tif";
        // "/gone.png" is not among the shown files, so three selected paths become two. They keep
        // selection order, c before a, and the origin text counts only those two.
        QTest::newRow("two selected, unshown dropped")
            << QStringList { "/d/c.jpg", "/gone.png", "/d/a.png" } << shown << "/d" << true << ""
            << QStringList { "/d/c.jpg", "/d/a.png" } << "图库已选中 2 个文件";
        // An open folder takes precedence over the canvas file even though it yields no files.
        QTest::newRow("folder without selection") << QStringList() << shown << "/d" << true << "/x/canvas.png"
                                                  << QStringList() << "当前展示文件夹：/d";
        // The flag, not the path, decides that a folder is open; an empty path only shortens the
        // text.
        QTest::newRow("folder with empty path") << QStringList() << shown << "" << true << ""
                                                << QStringList() << "当前展示文件夹";
        // With nothing shown, the selected path is dropped, and with no folder open the canvas
        // file is used.
        QTest::newRow("canvas file only") << QStringList { "/gone.png" } << QStringList() << "" << false
                                          << "/x/canvas.png" << QStringList { "/x/canvas.png" }
                                          << "当前画布文件：canvas.png";
        QTest::newRow("nothing") << QStringList() << QStringList() << "" << false << "" << QStringList() << "";
    }

    void fabricBoardSources()
    {
        QFETCH(QStringList, selection);
        QFETCH(QStringList, shownFiles);
        QFETCH(QString, folder);
        QFETCH(bool, hasFolder);
        QFETCH(QString, canvasFile);
        WorkspaceContext context;
        // Fields are set directly because rows need combinations such as an open folder with an
        // empty path.
        context.selection = selection;
        context.shownFiles = shownFiles;
        context.folder = folder;
        context.hasFolder = hasFolder;
        context.canvasFile = canvasFile;
        const FabricBoardSources sources = context.fabricBoardSources();
        QTEST(sources.files, "files");
        QTEST(sources.origin, "origin");
    }

    // The files of a chosen list: existing regular files only, absolute, in order, each path once.
    void existingFilesOnce()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.png", "A.png", "folder/" }));
        // Bare names such as "a.png" resolve against the current directory, which is process-wide.
        QVERIFY(QDir::setCurrent(dir.path()));
        // "a.png" and "./a.png" become one absolute path, kept at its first position; "A.png"
        // counts as a different path.
        const QStringList files = zoravi::existingFilesOnce(
            { "a.png", dir.filePath("folder"), dir.filePath("./a.png"), dir.filePath("missing.png"), "A.png" });
        QCOMPARE(files, (QStringList { dir.filePath("a.png"), dir.filePath("A.png") }));
    }
};

ZORAVI_TEST_MAIN(WorkspaceContextTest)
#include "tst_workspace_context.moc"
