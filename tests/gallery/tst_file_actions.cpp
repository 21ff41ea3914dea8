/*
 * Runs the gallery's file actions on real files and checks both the result on disk and the message
 * given on failure. The tests share one temporary home, which initTestCase puts in place of the
 * user's data and applications folders before the first test runs, so trash and desktop entries
 * stay inside it. Cases that need another file system mount one below that home and are skipped
 * where mounting is not possible. Opening a folder or an image editor is observed through a URL
 * catcher and a recording script, so no real program is needed.
 */
#include "gallery/file_actions.h"

#include "support/generated_tree.h"
#include "support/temp_env.h"
#include "support/temp_tree.h"
#include "support/test_main.h"
#include "support/url_catcher.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <unistd.h>

using namespace zoravi;

class TestFileActions : public QObject {
    Q_OBJECT

private:
    QTemporaryDir home;  // private data and applications folders for the whole test

private slots:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + "/data"));
        // This folder is never created, so desktop entries installed on the machine cannot
        // influence the search for Photoshop.
        qputenv("XDG_DATA_DIRS", QFile::encodeName(home.path() + "/system"));
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");  // no file manager to ask: the folder is opened instead
        QVERIFY(QDir().mkpath(home.path() + "/data"));
    }

    void trash()
    {
        const QString path = home.path() + "/work/photo.png";
        QVERIFY(test::writeFile(path, "pixels"));
        QString error;
        QVERIFY(moveToRecycleBin(path, &error));
        QVERIFY(!QFile::exists(path));
        QVERIFY(QFile::exists(home.path() + "/data/Trash/files/photo.png"));  // in the trash, not deleted
        QVERIFY(error.isEmpty());

        // The first call took the file away, so the same path now serves as the missing-file case.
        QVERIFY(!moveToRecycleBin(path, &error));
        QCOMPARE(error, QStringLiteral("文件不存在或已被移动"));
    }

    void trashThatCannotBeMade()
    {
        // The trash folder would have to live below a file: the move fails with a reason and the file stays.
        QVERIFY(test::writeFile(home.path() + "/blocked"));
        // A path below a regular file cannot be created even by root, whereas a folder made
        // read-only would not stop root.
        test::ScopedEnv data("XDG_DATA_HOME", QFile::encodeName(home.path() + "/blocked/data"));
        const QString path = home.path() + "/work/keep.png";
        QVERIFY(test::writeFile(path, "pixels"));
        QString error;
        QVERIFY(!moveToRecycleBin(path, &error));
        QVERIFY(error.startsWith(QStringLiteral("无法移到回收站")));
        QVERIFY(QFile::exists(path));
    }

    // A plain rename cannot cross file systems, so a file on a mounted one goes to a trash at the
    // top of that mount, named .Trash- plus the user id; for user 1000 that is .Trash-1000.
    void trashOnAnotherFileSystem()
    {
        test::ScopedTmpfs mount(home.path() + "/mounted");
        if (!mount.isMounted())
            QSKIP(qPrintable(mount.error()));
        const QString topTrash = home.path() + "/mounted/.Trash-" + QString::number(::getuid());
        const QString moved = home.path() + "/mounted/moved.png";
        QVERIFY(test::writeFile(moved, "pixels"));
        QString error;
        QVERIFY(moveToRecycleBin(moved, &error));
        QVERIFY(!QFile::exists(moved));
        QVERIFY(QFile::exists(topTrash + "/files/moved.png"));  // the trash of that file system

        // That file system cannot get a trash of its own, and the home trash lies on another one: the move fails
        // with a reason and the file stays where it was, never deleted.
        QVERIFY(QDir(topTrash).removeRecursively());
        // A regular file now occupies the name of the trash folder, so the folder cannot be made
        // again.
        QVERIFY(test::writeFile(topTrash));
        const QString kept = home.path() + "/mounted/kept.png";
        QVERIFY(test::writeFile(kept, "pixels"));
        QVERIFY(!moveToRecycleBin(kept, &error));
        QVERIFY(error.startsWith(QStringLiteral("无法移到回收站")));
        QVERIFY(QFile::exists(kept));
        // Shows that the file was not copied across to the home trash either.
        QVERIFY(!QFile::exists(home.path() + "/data/Trash/files/kept.png"));
    }

    // Both names are relative to a fresh folder holding a.png, taken.png and the folder sub. The
    // error column is the exact message expected, empty where the rename succeeds.
    void rename_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::newRow("same folder") << "a.png" << "b.png" << true << "";
        QTest::newRow("letter case only") << "a.png" << "A.png" << true << "";
        // The target exists here, but it is the source itself, so it must not be reported as a
        // taken name.
        QTest::newRow("same name") << "a.png" << "a.png" << true << "";
        QTest::newRow("other folder") << "a.png" << "sub/b.png" << false << "只能在当前文件夹内重命名";
        QTest::newRow("name taken") << "a.png" << "taken.png" << false << "同名文件已经存在";
        QTest::newRow("missing") << "gone.png" << "b.png" << false << "原文件不存在";
        QTest::newRow("a folder") << "sub" << "other" << true << "";
        QTest::newRow("a folder onto a taken name") << "sub" << "taken.png" << false << "同名文件已经存在";
    }
    void rename()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "a.png", "taken.png", "sub/" }, "content"));
        // Starts empty and is compared in successful rows too, so a rename that works must leave
        // no message behind.
        QString text;
        QCOMPARE(renameWithinFolder(dir.path() + "/" + from, dir.path() + "/" + to, &text), ok);
        QCOMPARE(text, error);
        if (ok)
            QVERIFY(QFile::exists(dir.path() + "/" + to));
        QFile taken(dir.path() + "/taken.png");
        QVERIFY(taken.open(QIODevice::ReadOnly));
        QCOMPARE(taken.readAll(), QByteArray("content"));
    }

    // A change of letter case on a case-insensitive volume, where the new spelling finds the old entry: renamed
    // through a temporary name. A second hard link under the new spelling is another entry and is never replaced.
    void letterCaseOnACaseInsensitiveVolume()
    {
        QTemporaryDir dir;
        QVERIFY(test::writeFile(dir.path() + "/a.png", "content"));
        // Both names now lead to the same inode, so comparing file identity alone would mistake
        // A.png for a.png in another spelling. The link can only be made where the temporary
        // folder tells letter case apart.
        QCOMPARE(::link(QFile::encodeName(dir.path() + "/a.png").constData(),
                        QFile::encodeName(dir.path() + "/A.png").constData()),
                 0);
        QString text;
        QVERIFY(!renameWithinFolder(dir.path() + "/a.png", dir.path() + "/A.png", &text));
        QCOMPARE(text, QStringLiteral("同名文件已经存在"));
        QVERIFY(QFile::exists(dir.path() + "/a.png") && QFile::exists(dir.path() + "/A.png"));

        test::ScopedVfat volume(home.path() + "/vfat");
        // The hard link check above has already run at this point; only the vfat part is skipped.
        if (!volume.isMounted())
            QSKIP(qPrintable(QStringLiteral("no vfat volume can be mounted here: ") + volume.error()));
        const QString mounted = home.path() + "/vfat";
        QVERIFY(test::makeTree(mounted, { "a.png", "Sub/" }, "content"));
        QVERIFY(renameWithinFolder(mounted + "/a.png", mounted + "/A.png", &text));
        QVERIFY(renameWithinFolder(mounted + "/Sub", mounted + "/SUB", &text));
        // The folder is listed because QFile::exists would accept either spelling on this volume.
        // Hidden entries are included so that a temporary name left behind by the rename would
        // show up as well.
        QCOMPARE(QDir(mounted).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 (QStringList { "A.png", "SUB" }));
        QFile renamed(mounted + "/A.png");
        QVERIFY(renamed.open(QIODevice::ReadOnly));
        QCOMPARE(renamed.readAll(), QByteArray("content"));
        // Another file under the new name is still refused.
        QVERIFY(test::writeFile(mounted + "/b.png", "other"));
        // The name a.png finds the entry A.png here, which is a different file from b.png, so this
        // is a real collision and not a change of case.
        QVERIFY(!renameWithinFolder(mounted + "/b.png", mounted + "/a.png", &text));
        QCOMPARE(text, QStringLiteral("同名文件已经存在"));
    }

    // File managers differ in how they mark a cut, so the same list is checked in each format,
    // once as a copy and once as a cut. The caller owns the returned data, hence the unique_ptr.
    void clipboardData()
    {
        const QStringList paths { "/z/a b.png", "/z/c.tif" };
        for (const bool cut : { false, true }) {
            std::unique_ptr<QMimeData> data(fileListMimeData(paths, cut));
            QCOMPARE(data->urls(), QList<QUrl>({ QUrl::fromLocalFile(paths.at(0)), QUrl::fromLocalFile(paths.at(1)) }));
            // The Windows format is a four-byte little-endian number, 1 for copy and 2 for move,
            // so a cut must give 2.
            const QByteArray effect = data->data("application/x-qt-windows-mime;value=\"Preferred DropEffect\"");
            QCOMPARE(effect.size(), 4);
            QCOMPARE(qFromLittleEndian<quint32>(effect.constData()), cut ? 2u : 1u);
            // The first line is the verb and each further line one encoded URL, with no newline at
            // the end; the space in "a b.png" becomes %20.
            QCOMPARE(data->data("x-special/gnome-copied-files"),
                     QByteArray(cut ? "cut" : "copy") + "\nfile:///z/a%20b.png\nfile:///z/c.tif");
            QCOMPARE(data->hasFormat("application/x-kde-cutselection"), cut);
        }

        // An empty list must leave the clipboard as it was, not clear it.
        QApplication::clipboard()->setText("before");
        copyFilesToClipboard({}, false);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
        copyFilesToClipboard(paths, true);
        QCOMPARE(QApplication::clipboard()->mimeData()->urls().size(), 2);
    }

    // A shell script stands in for Photoshop and writes each argument it receives on a line of its
    // own, which shows exactly what was passed on.
    void photoshopFromItsDesktopEntry()
    {
        QTemporaryDir dir;
        // The space in the script's name makes the quotes in the Exec line matter: without them
        // the command would split after "photo".
        const QString script = dir.path() + "/photo shop.sh";
        const QString record = dir.path() + "/arguments.txt";
        QVERIFY(test::writeFile(script, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\n").arg(record).toUtf8()));
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // An entry with another name, which the search has to pass over.
        QVERIFY(test::writeFile(home.path() + "/data/applications/other.desktop",
                                "[Desktop Entry]\nName=Viewer\nExec=/bin/true %f\n"));
        QVERIFY(test::writeFile(home.path() + "/data/applications/photoshop.desktop",
                                QStringLiteral("[Desktop Entry]\nName=Adobe Photoshop 2024\nExec=\"%1\" --flag %F\n")
                                    .arg(script)
                                    .toUtf8()));
        QVERIFY(test::writeFile(dir.path() + "/image.tif"));
        // The %F placeholder is not part of the command found; the recorded arguments below show
        // the image path in its place, after --flag.
        QCOMPARE(findPhotoshop(), QStringList({ script, "--flag" }));
        QVERIFY(!openInPhotoshop(dir.path()));  // only a regular file is handed over
        QVERIFY(openInPhotoshop(dir.path() + "/image.tif"));
        // The script runs as a separate process, so the test polls until it has written something.
        // A new QFileInfo each time avoids a cached size.
        QTRY_VERIFY(QFileInfo(record).size() > 0);
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), ("--flag\n" + dir.path() + "/image.tif\n").toUtf8());
    }

    void revealOpensTheFolderWithoutAFileManager()
    {
        // Has to exist before the first reveal, so that the folder's URL is collected here and not
        // opened on the desktop.
        test::UrlCatcher catcher;
        QVERIFY(test::writeFile(home.path() + "/shown/x.png"));
        QVERIFY(!revealInExplorer(home.path() + "/shown/missing.png"));
        QVERIFY(revealInExplorer(home.path() + "/shown/x.png"));
        // One URL in total: the missing file opened nothing, and the existing one opened its
        // folder, not the image itself.
        QCOMPARE(catcher.urls, QList<QUrl>({ QUrl::fromLocalFile(home.path() + "/shown") }));
    }
};

ZORAVI_TEST_MAIN(TestFileActions)
#include "tst_file_actions.moc"
