/*
 * Exercises the listing of a folder into directories, files and image files, along with the path
 * tests that decide what counts as an image or a directory. The cases build real trees in a
 * temporary folder, call listFolder on them and compare names, order or exact bytes. Names that
 * are not UTF-8 are created and compared as raw bytes, because an ordinary conversion to QString
 * could lose them. For the unreadable folder the program starts itself again without privileges
 * and the parent checks the line that the child prints.
 */
#include "folders/folder_listing.h"
#include "folders/image_file.h"
#include "support/platform_self_start.h"
#include "support/test_main.h"

#include "platform/file_name_codec.h"
#include "platform/path_identity.h"
#include "support/raw_names.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

using namespace zoravi;

namespace {

// Strips the folder part to keep the expected lists short. The order is kept, so the comparisons
// check sorting too.
QStringList names(const QStringList& paths)
{
    QStringList out;
    for (const QString& path : paths)
        out.append(QFileInfo(path).fileName());
    return out;
}

}  // namespace

class TestFolderListing : public QObject {
    Q_OBJECT

private slots:
    // Hidden entries are in none of the lists. Links go by their target, so linkToSub is a
    // directory, and scans.tif is one despite its suffix. "jch" has no dot and is a plain file,
    // while x.jch is an image.
    void mixedFolder()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "b.png", "A.jpg", "c.PSD", "notes.txt", "jch", "x.jch", "archive.tar.gz",
                                             ".hidden.png", ".hiddenDir/", "sub/", "Sub2/", "scans.tif/", "a.png" }));
        const QDir root(dir.path());
        QVERIFY(QFile::link(root.filePath("sub"), root.filePath("linkToSub")));
        QVERIFY(QFile::link(root.filePath("b.png"), root.filePath("linkToB.png")));
        // The target is not created. A link that leads nowhere is still listed, as a file, and by
        // its suffix as an image.
        QVERIFY(QFile::link(root.filePath("gone"), root.filePath("dangling.tif")));
        // A pipe can be named like an image, but opening one for reading may block. It is missing
        // from the expected files below.
        QCOMPARE(::mkfifo(QFile::encodeName(root.filePath("pipe.png")).constData(), 0600), 0);

        const FolderListing listing = listFolder(dir.path());
        QVERIFY(listing.exists);
        QCOMPARE(listing.path, dir.path());
        // Sorting ignores letter case at first, so "sub" comes before "Sub2" and, in the files,
        // "A.jpg" before "a.png".
        QCOMPARE(names(listing.directories), QStringList({ "linkToSub", "scans.tif", "sub", "Sub2" }));
        QCOMPARE(names(listing.files), QStringList({ "A.jpg", "a.png", "archive.tar.gz", "b.png", "c.PSD",
                                                     "dangling.tif", "jch", "linkToB.png", "notes.txt", "x.jch" }));
        QCOMPARE(names(listing.imageFiles),
                 QStringList({ "A.jpg", "a.png", "b.png", "c.PSD", "dangling.tif", "linkToB.png", "x.jch" }));
        // The helper hid the folder part, so these two checks confirm that the entries are full
        // paths.
        QCOMPARE(listing.files.first(), root.filePath("A.jpg"));
        QCOMPARE(listing.directories.first(), root.filePath("linkToSub"));
    }

    // GBK names from a Windows zip file: listed under their exact bytes, the folder as well as the files in it.
    void undecodableNamesKeepTheirBytes()
    {
        test::RawTemporaryDir dir;
        // Paths are joined as bytes from here on; going through QString could change the names
        // before they reach the disk.
        const QByteArray root = QFile::encodeName(dir.path());
        const QByteArray folder = root + '/' + test::gbkPattern;
        QVERIFY(test::makeRawFolder(folder));
        QVERIFY(test::writeRawFile(folder + '/' + test::gbkFlower + ".png"));
        QVERIFY(test::writeRawFile(folder + '/' + test::gbkFlower + ".txt"));
        QVERIFY(test::writeRawFile(folder + "/plain.png"));

        const FolderListing top = listFolder(dir.path());
        QCOMPARE(top.directories.size(), 1);
        // The listed QString must turn back into the same bytes, even though these have no regular
        // decoding.
        QCOMPARE(platform::encodeFileName(top.directories.first()), folder);
        // The listed path is used as input again, as happens when a user opens a subfolder. It
        // must lead to the same folder on disk.
        const FolderListing inside = listFolder(top.directories.first());
        QVERIFY(inside.exists);
        QByteArrayList files;
        for (const QString& path : inside.files)
            files.append(platform::encodeFileName(path));
        QCOMPARE(files, QByteArrayList({ folder + "/plain.png", folder + '/' + test::gbkFlower + ".png",
                                         folder + '/' + test::gbkFlower + ".txt" }));
        // Indexes 0 and 1 are the two .png files; the .txt at index 2 is no image.
        QCOMPARE(inside.imageFiles, QStringList({ inside.files.at(0), inside.files.at(1) }));
    }

    // Sorting the names gives the order the full paths had when they were sorted themselves, for names that
    // differ in letter case, digits, dots, Chinese characters and bytes that are not UTF-8.
    void orderIsThatOfTheFullPaths()
    {
        // Several names differ in letter case alone, so the temporary folder has to be on a file
        // system that tells them apart.
        test::RawTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path());
        const QByteArrayList entries { "a.png", "A.png", "a.PNG", "a10.png", "a2.png", "A2.tif", "a.b.c", "a..b",
                                       "a b.png", "a-b.png", "a_b.txt", "entry-1.png", "Entry-1.png", "entry-10.png",
                                       "entry-1.PNG", "图案.psd", "图案1.psd", "图.psd", "花", "ä.jpg", "Ä.jpg",
                                       "ß", "ss", "\xCD\xBC\xB0\xB8.png", "\xBB\xA8", "a\xff", "A\xfe.png" };
        for (const QByteArray& name : entries) {
            QVERIFY(test::writeRawFile(root + '/' + name));
            // The "dir " prefix lets a folder stand beside the file of the same name, so one loop
            // supplies equal numbers of both.
            QVERIFY(test::makeRawFolder(root + "/dir " + name));
        }
        const FolderListing listing = listFolder(dir.path());
        QCOMPARE(listing.files.size(), entries.size());
        QCOMPARE(listing.directories.size(), entries.size());
        // Takes its list by value and sorts that copy with comparePathOrder on full paths.
        // Comparing the listing with its own sorted copy tests the order without spelling out 27
        // names by hand.
        const auto sorted = [](QStringList paths) {
            std::sort(paths.begin(), paths.end(),
                      [](const QString& a, const QString& b) { return platform::comparePathOrder(a, b) < 0; });
            return paths;
        };
        QCOMPARE(listing.files, sorted(listing.files));
        QCOMPARE(listing.directories, sorted(listing.directories));
        QCOMPARE(listing.imageFiles, sorted(listing.imageFiles));
        // 27 names less the eight without an image suffix: a.b.c, a..b, a_b.txt, 花, ß, ss, the
        // second raw name and "a\xff".
        QCOMPARE(listing.imageFiles.size(), 19);

        // Names that all share a start, one of them nothing more.
        const QByteArray shared = root + "/dir a.png";
        // A comparison that skips the common start "IMG_" has nothing left of the first name and
        // must still place it correctly. The byte that is not UTF-8 and the Chinese character
        // follow directly after that start.
        for (const QByteArray& name : { QByteArray("IMG_"), QByteArray("IMG_1.png"), QByteArray("IMG_10.png"),
                                        QByteArray("IMG_2.PNG"), QByteArray("IMG_a.png"), QByteArray("IMG_A.png"),
                                        QByteArray("IMG_图.png"), QByteArray("IMG_\xff.png"), QByteArray("IMG_.x") })
            QVERIFY(test::writeRawFile(shared + '/' + name));
        const FolderListing alike = listFolder(QFile::decodeName(shared));
        QCOMPARE(alike.files.size(), 9);
        QCOMPARE(alike.files, sorted(alike.files));
        QCOMPARE(alike.imageFiles, sorted(alike.imageFiles));

        // A shared start that ends inside a surrogate pair: the two Deseret letters fold alike.
        const QByteArray deseret = root + "/dir a2.png";
        // The literals are split after the escape because a hex escape takes as many hex digits as
        // follow, and the "a" and "b" of the names would be read as part of it.
        for (const QByteArray& name : { QByteArray("\xF0\x90\x90\xA8" "a.png"),
                                        QByteArray("\xF0\x90\x90\x80" "b.png") })
            QVERIFY(test::writeRawFile(deseret + '/' + name));
        const FolderListing paired = listFolder(QFile::decodeName(deseret));
        QCOMPARE(paired.files.size(), 2);
        QCOMPARE(paired.files, sorted(paired.files));
        // With the first letters equal after folding, "a" before "b" decides. Plain byte order
        // would give the reverse, as A8 is greater than 80.
        QVERIFY(paired.files.at(0).endsWith(u"a.png"));
    }

    void missingOrNotAFolder_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::newRow("missing") << "nothing";
        QTest::newRow("a file") << "file.png";
    }
    void missingOrNotAFolder()
    {
        QFETCH(QString, relative);
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "file.png" }));
        // The added slash must not turn a file into a folder, and it must be gone from the
        // reported path even when nothing could be listed.
        const FolderListing listing = listFolder(dir.path() + "/" + relative + "/");
        QVERIFY(!listing.exists);
        QCOMPARE(listing.path, dir.path() + "/" + relative);
        QVERIFY(listing.files.isEmpty() && listing.imageFiles.isEmpty() && listing.directories.isEmpty());
    }

    void pathIsAbsoluteAndClean()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "Work/in.png" }));
        const QString saved = QDir::currentPath();
        QDir::setCurrent(dir.path());
        // There is no folder x, so the ".." has to be resolved in the text of the path; the file
        // system would fail on it.
        const FolderListing listing = listFolder("./x/../Work/");
        // The working folder is restored before the first check, because a failing check leaves
        // the function at once.
        QDir::setCurrent(saved);
        QCOMPARE(listing.path, dir.path() + "/Work");
        QCOMPARE(listing.imageFiles, QStringList(dir.path() + "/Work/in.png"));
        // The root is the one path whose trailing slash must stay, since removing it would leave
        // an empty path.
        QCOMPARE(listFolder("/").path, QStringLiteral("/"));
        // Children of the root must be joined without a second slash, as "/tmp" and not "//tmp".
        QVERIFY(listFolder("/").directories.contains("/tmp"));
    }

    // A folder that may not be read differs from a missing one: exists is true and the lists are
    // empty. Root is not held back by permission bits, so the listing has to run in a process
    // without privileges.
    void unreadableFolderExistsButIsEmpty()
    {
        if (const QString reason = test::unprivilegedUnavailable(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "locked/a.png", "locked/sub/" }));
        // QTemporaryDir creates its folder for the owner alone. The child must be able to pass
        // through it, so that just "locked" stops it.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(dir.path() + "/locked").constData(), 0700), 0);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The variable carries the folder and also tells listInChild that it is running in the
        // child.
        environment.insert("ZORAVI_LIST_FOLDER", dir.path() + "/locked");
        // Starts this same program and has it run the one function named here.
        const auto child = test::runUnprivileged(QCoreApplication::applicationFilePath(),
                                                 test::selfStartArguments({ "listInChild" }), environment);
        QVERIFY2(child.started && child.exitCode == 0, child.standardError.constData());
        QVERIFY2(child.standardOutput.contains("LISTING exists=1 directories=0 files=0"),
                 child.standardOutput.constData());
    }

    // Runs only in the unprivileged child started above.
    void listInChild()
    {
        // Qt Test also calls this slot in a normal run, where the variable is unset and the
        // function skips itself.
        const QString folder = qEnvironmentVariable("ZORAVI_LIST_FOLDER");
        if (folder.isEmpty())
            QSKIP("helper of unreadableFolderExistsButIsEmpty");
        const FolderListing listing = listFolder(folder);
        // The parent searches for this exact text, so the format and the expected string above
        // must be changed together.
        std::printf("LISTING exists=%d directories=%d files=%d\n", int(listing.exists),
                    int(listing.directories.size()), int(listing.files.size()));
    }

    // The suffix column depends on the name alone; the image column also asks that the path is not
    // a directory. The two differ for scans.tif, and a missing file still passes both.
    void imageFileTest_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("suffix");
        QTest::addColumn<bool>("image");
        QTest::newRow("upper-case suffix") << "photo.PNG" << true << true;
        QTest::newRow("lower-case suffix") << "photo.png" << true << true;
        QTest::newRow("last suffix only") << "archive.tar.gz" << false << false;
        QTest::newRow("tiff after other dots") << "v1.2.tiff" << true << true;
        QTest::newRow("no dot") << "jch" << false << false;
        QTest::newRow("folder named like an image") << "scans.tif" << true << false;
        QTest::newRow("missing with image suffix") << "missing.jpeg" << true << true;
        // The suffix must come from the file name: taking the last dot of the whole path would
        // yield "png/plain".
        QTest::newRow("dot in the folder only") << "dir.png/plain" << false << false;
        QTest::newRow("refused jc8") << "old.jc8" << false << false;
    }
    void imageFileTest()
    {
        QFETCH(QString, relative);
        QFETCH(bool, suffix);
        QFETCH(bool, image);
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "photo.PNG", "photo.png", "archive.tar.gz", "v1.2.tiff", "jch",
                                             "scans.tif/", "dir.png/plain", "old.jc8" }));
        const QString path = dir.path() + "/" + relative;
        QCOMPARE(isSupportedImageSuffix(path), suffix);
        QCOMPARE(isImageFile(path), image);
    }

    // Links are followed, so a link to a folder counts as one. A missing path and a null string
    // give false.
    void directoryTest()
    {
        QTemporaryDir dir;
        QVERIFY(test::makeTree(dir.path(), { "folder/", "file.png" }));
        QVERIFY(QFile::link(dir.path() + "/folder", dir.path() + "/link"));
        QVERIFY(isDirectory(dir.path() + "/folder"));
        QVERIFY(isDirectory(dir.path() + "/link"));
        QVERIFY(!isDirectory(dir.path() + "/file.png"));
        QVERIFY(!isDirectory(dir.path() + "/missing"));
        QVERIFY(!isDirectory(QString()));
    }
};

ZORAVI_TEST_MAIN(TestFolderListing)
#include "tst_folder_listing.moc"
