// Names that cannot be saved as they stand on the other computer, end to end through the real source and receive
// target: a name Windows does not allow travels under its mapped form (a single file and every entry of a folder)
// while the sender still reads the real file, and a name too long for this file system is saved cut by whole
// characters, folder by folder, also across a resume. Names that would meet after either change are refused with
// both named.
#include "folder2_fixture.h"
#include "stream_fixture.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include "transfer/payload/folder2_index.h"
#include "transfer/payload/folder2_reader.h"
#include "transfer/payload/folder2_writer.h"
#include "transfer/payload/payload_source.h"
#include "transfer/payload/plain_payload.h"
#include "transfer/payload/safe_paths.h"
#include "transfer/payload/stream_payload.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zoravi;
using zoravi::test::folderTaskId;

namespace {

// Every entry below root as "relative path" -> content (folders as "<dir>").
QMap<QString, QByteArray> treeOf(const QString& root)
{
    QMap<QString, QByteArray> tree;
    // Hidden and System entries are listed too, so a leftover temporary file or a dangling link in
    // the saved folder makes the comparison fail instead of going unseen.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Paths are taken relative to root, so a tree saved elsewhere can be compared with an
        // expected map written by hand.
        const QString relative = QDir(root).relativeFilePath(path);
        tree.insert(relative, it.fileInfo().isDir() ? QByteArray("<dir>") : test::readBytes(path));
    }
    return tree;
}

// Only the first code point of the literal is used. One outside the basic plane becomes two UTF-16
// units, so 80 emoji make a string of size 160 but 320 bytes in UTF-8; the count is in characters,
// not units.
QString repeated(const char32_t* character, int count)
{
    return QString::fromUcs4(character, 1).repeated(count);
}

}  // namespace

// Qt Test calls init() and cleanup() around every data row as well as every plain test, so each
// row starts with an empty receive folder and its own settings path. The task id is the same
// throughout, so rows would meet each other's cache and partial files if they shared a directory.
class TravelNamesTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        // Has to be in place before the test calls into the transfer code. Only the path is set
        // here; the settings file itself is not created.
        m_settings = std::make_unique<test::ScopedEnv>(
            "ZORAVI_TRANSFER_SETTINGS", m_dir->filePath(QStringLiteral("settings/transfer.ini")).toUtf8());
        m_receive = m_dir->filePath(QStringLiteral("收件"));
        QVERIFY(QDir().mkpath(m_receive));
    }

    void cleanup()
    {
        // Reverse order of init(): the variable stops pointing into the directory before
        // QTemporaryDir deletes it. This also runs after a failed check, which returns from the
        // test early.
        m_settings.reset();
        m_dir.reset();
    }

    void singleFileWithAForbiddenCharacter_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("plain") << QStringLiteral("plain");
        QTest::newRow("stream") << QStringLiteral("stream");
    }

    void singleFileWithAForbiddenCharacter()
    {
        QFETCH(QString, kind);
        const QString source = m_dir->filePath(QStringLiteral("12:30 notes.txt"));
        QVERIFY(test::writeBytes(source, test::continuousTone(70001, 2)));
        // Both ways of preparing yield a File with the same meaning of its fields: an empty sha256
        // is a failure, and error then holds the reason shown by the check below.
        const transfer::File file = kind == QStringLiteral("plain")
                                        ? transfer::prepareFile(source, folderTaskId, test::newCancelFlag())
                                        : transfer::prepareStream(source, folderTaskId, test::newCancelFlag());
        QVERIFY2(!file.sha256.isEmpty(), qPrintable(file.error));
        QString error;
        const QString saved = test::sendThrough(file, m_receive, &error);
        QVERIFY2(!saved.isEmpty(), qPrintable(error));
        // Only the colon changes, to one underscore; the blank and the extension stay. Comparing
        // the whole path also rules out a number added to the name.
        QCOMPARE(saved, m_receive + QStringLiteral("/12_30 notes.txt"));
        QCOMPARE(test::readBytes(saved), test::readBytes(source));
    }

    // A folder with Chinese names and names Windows does not allow, in the root's name too, at any depth and
    // under a mapped folder: sent, read from any position, received with the names mapped and every byte equal.
    void folderEntriesTravelMapped()
    {
        const QString source = m_dir->filePath(QStringLiteral("图案 12:30"));
        // One underscore stands for each forbidden character: "季节<春>" gives "季节_春_". The reserved
        // name "con.txt" gets an underscore in front, the trailing dot of "末尾." is dropped, and
        // the backslash counts as a character of the name, not as a separator. The two rows with
        // equal sides show that Chinese characters and inner blanks are left alone.
        const QMap<QString, QString> sentAs{
            {QStringLiteral("12:30 notes.txt"), QStringLiteral("12_30 notes.txt")},
            {QStringLiteral("花型/牡丹 春季.tif"), QStringLiteral("花型/牡丹 春季.tif")},
            {QStringLiteral("花型/色稿/小样.psd"), QStringLiteral("花型/色稿/小样.psd")},
            {QStringLiteral("季节<春>/花?.tif"), QStringLiteral("季节_春_/花_.tif")},
            {QStringLiteral("季节<春>/子|层/深 \"引\".jch"), QStringLiteral("季节_春_/子_层/深 _引_.jch")},
            {QStringLiteral("con.txt"), QStringLiteral("_con.txt")},
            {QStringLiteral("末尾."), QStringLiteral("末尾")},
            {QStringLiteral("a\\b*.txt"), QStringLiteral("a_b_.txt")},
        };
        int seed = 1;
        // QMap iterates in key order, not in the order written above. The seed grows with each
        // entry, so files get different contents and two swapped entries would show in the final
        // comparison.
        for (auto it = sentAs.cbegin(); it != sentAs.cend(); ++it) {
            QVERIFY(QDir().mkpath(QFileInfo(source + QLatin1Char('/') + it.key()).absolutePath()));
            QVERIFY(test::writeBytes(source + QLatin1Char('/') + it.key(), test::continuousTone(3000 * seed, seed)));
            ++seed;
        }
        // No file lies in this folder, so it can only arrive through an entry of its own.
        QVERIFY(QDir().mkpath(source + QStringLiteral("/空:夹")));

        const transfer::File file = test::buildFolder(source);
        QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
        QCOMPARE(file.name, QStringLiteral("图案 12_30") + transfer::folder2SourceSuffix);

        // The mapped entries are found again from any position of the stream.
        QString error;
        const QByteArray whole = test::readFolderStream(file, 0, 1024 * 1024, &error);
        QVERIFY2(!whole.isEmpty(), qPrintable(error));
        // Starting inside the stream means the reader has to find the right entry, and its real
        // local name, without having passed the earlier ones. Reads of 777 bytes cut the stream at
        // other places than the single large read did, yet the bytes must equal the tail of the
        // whole.
        for (const qint64 from : {file.size / 3, file.size / 2, file.size - 40})
            QCOMPARE(test::readFolderStream(file, from, 777), whole.mid(from));

        const QString saved = test::sendThrough(file, m_receive, &error);
        QVERIFY2(!saved.isEmpty(), qPrintable(error));
        // The suffix that marks a folder source is gone from the saved name; only the mapped root
        // name remains.
        QCOMPARE(saved, m_receive + QStringLiteral("/图案 12_30"));
        QMap<QString, QByteArray> expected;
        for (auto it = sentAs.cbegin(); it != sentAs.cend(); ++it) {
            expected.insert(it.value(), test::readBytes(source + QLatin1Char('/') + it.key()));
            // Climbs from a file to the root: "季节_春_/子_层/深 _引_.jch" adds "季节_春_/子_层", then
            // "季节_春_", and stops when path() returns ".". Folders shared by several files are
            // inserted again with the same value, which changes nothing.
            for (QString folder = QFileInfo(it.value()).path(); folder != QStringLiteral(".");
                 folder = QFileInfo(folder).path())
                expected.insert(folder, "<dir>");
        }
        expected.insert(QStringLiteral("空_夹"), "<dir>");
        QCOMPARE(treeOf(saved), expected);

        // Removing the source removes every cache file, the local names too.
        const QString cache = transfer::folder2::cacheFolder(1);
        // Checked before the removal, so the empty listing afterwards proves that the file was
        // deleted and not that it was never written.
        QVERIFY(QFile::exists(cache + QLatin1Char('/') + folderTaskId + QStringLiteral(".names")));
        QVERIFY(transfer::removeFolderSource(file));
        QCOMPARE(QDir(cache).entryList(QDir::Files), QStringList());
    }

    // The local names come from a cache file: one that does not hold exactly the names the build mapped, each to
    // a name that maps back to it, keeps the reader closed rather than sending another file.
    void localNamesCacheThatDoesNotMatchIsRefused_data()
    {
        QTest::addColumn<QByteArray>("names");
        // In a record, p is the mapped path as sent and n the real name on this computer.
        const auto record = [](const QString& p, const QString& n) {
            return transfer::folder2::encodeRecord({{"p", p}, {"n", n}});
        };
        const QByteArray good = record(QStringLiteral("12_30 notes.txt"), QStringLiteral("12:30 notes.txt"));
        QTest::newRow("as built") << good;
        // Empty bytes stand for a cache file that is deleted, not for an empty one; the test
        // chooses by isEmpty().
        QTest::newRow("missing") << QByteArray();
        // "other.txt" exists in the source, so the refusal has to come from the name: it does not
        // map to "12_30 notes.txt".
        QTest::newRow("another file") << record(QStringLiteral("12_30 notes.txt"), QStringLiteral("other.txt"));
        QTest::newRow("twice") << good + good;
        QTest::newRow("cut off") << good.chopped(1);
        QTest::newRow("path outside") << record(QStringLiteral("../12_30 notes.txt"), QStringLiteral("12:30 notes.txt"));
    }

    void localNamesCacheThatDoesNotMatchIsRefused()
    {
        QFETCH(QByteArray, names);
        const QString source = m_dir->filePath(QStringLiteral("src"));
        QVERIFY(QDir().mkpath(source));
        // Both files hold the same nine bytes, so neither size nor content could give away that
        // one was read in place of the other.
        for (const QString& name : {QStringLiteral("12:30 notes.txt"), QStringLiteral("other.txt")})
            QVERIFY(test::writeBytes(source + QLatin1Char('/') + name, "same size"));
        const transfer::File file = test::buildFolder(source);
        QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
        // Drops the five characters of ".json" from the manifest path; the names cache lies beside
        // it under the same base name.
        const QString cache = file.manifest.chopped(5) + QStringLiteral(".names");
        // Exactly one record: "other.txt" needs no mapping and so is not listed. This also ties
        // the "as built" row to what the build really writes.
        QCOMPARE(test::readBytes(cache), transfer::folder2::encodeRecord(
                                             {{"p", QStringLiteral("12_30 notes.txt")}, {"n", QStringLiteral("12:30 notes.txt")}}));
        // The "as built" row rewrites the same bytes, so it goes through the same steps as the bad
        // rows and differs from them in content alone.
        QVERIFY(names.isEmpty() ? QFile::remove(cache) : test::writeBytes(cache, names));
        // Comparing with a QByteArray compares the text; two plain char pointers would be compared
        // by address.
        const bool asBuilt = QTest::currentDataTag() == QByteArrayLiteral("as built");
        QCOMPARE(transfer::folder2::Reader(file, test::newCancelFlag()).isOpen(), asBuilt);
    }

    void mappedNamesThatMeetAreRefused_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("named");
        // "花:1.txt" maps to "花_1.txt", which the second file already has as its real name.
        QTest::newRow("mapped meets a real name")
            << QStringList{QStringLiteral("花:1.txt"), QStringLiteral("花_1.txt")} << QStringList()
            << QStringList{QStringLiteral("花:1.txt"), QStringLiteral("花_1.txt")};
        // Both become "a_b.txt", although no file of that name exists in the source.
        QTest::newRow("two mapped names")
            << QStringList{QStringLiteral("a:b.txt"), QStringLiteral("a?b.txt")} << QStringList()
            << QStringList{QStringLiteral("a:b.txt"), QStringLiteral("a?b.txt")};
        // The first folder comes into being only as the parent of a file, the second is empty;
        // both map to "x/p_q". The message has to name the folders, not the file below one of
        // them.
        QTest::newRow("folders deeper down")
            << QStringList{QStringLiteral("x/p<q/1.tif")} << QStringList{QStringLiteral("x/p>q")}
            << QStringList{QStringLiteral("x/p<q"), QStringLiteral("x/p>q")};
        QTest::newRow("trailing dot meets the plain name")
            << QStringList{QStringLiteral("版本."), QStringLiteral("版本")} << QStringList()
            << QStringList{QStringLiteral("版本."), QStringLiteral("版本")};
    }

    void mappedNamesThatMeetAreRefused()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        QFETCH(QStringList, named);
        const QString source = m_dir->filePath(QStringLiteral("src"));
        for (const QString& folder : folders)
            QVERIFY(QDir().mkpath(source + QLatin1Char('/') + folder));
        for (const QString& name : files) {
            QVERIFY(QDir().mkpath(QFileInfo(source + QLatin1Char('/') + name).absolutePath()));
            QVERIFY(test::writeBytes(source + QLatin1Char('/') + name, "x"));
        }
        const transfer::File file = test::buildFolder(source);
        QVERIFY(file.sha256.isEmpty());
        // The quotation marks are part of the search: without them "版本" would be found inside
        // "版本." and the check would pass with only one of the two named.
        for (const QString& name : named)
            QVERIFY2(file.error.contains(QStringLiteral("“") + name + QStringLiteral("”")), qPrintable(file.error));
        QVERIFY2(file.error.contains(QStringLiteral("换成 Windows 可用的名称后重名")), qPrintable(file.error));
        // A refused build must leave no cache file behind.
        QCOMPARE(QDir(transfer::folder2::cacheFolder(1)).entryList(QDir::Files), QStringList());
    }

    // Names as a Windows sender allows them (255 units), too long for this file system: each step of a path is
    // cut by whole characters, the extension kept, and what lies below a cut folder lands in it; received in two
    // sittings, so that the resume finds the cut entries again.
    void overlongNamesAreCutFolderByFolder()
    {
        const QString root = QStringLiteral("根") + repeated(U"目", 99);
        const QString longFolder = repeated(U"夹", 90);
        const QString longFile = repeated(U"长", 100) + QStringLiteral(".tif");
        // 164 UTF-16 units, within the 255 a Windows sender allows, but 324 bytes in UTF-8,
        // because each flower takes four bytes.
        const QString emoji = repeated(U"\U0001F33A", 80) + QStringLiteral(".png");
        // Built so that the cut falls on the blank: ".txt" leaves 251 bytes, 83 characters take
        // 249, the blank makes 250, and the next character would need 253.
        const QString blank = repeated(U"花", 83) + QStringLiteral(" ") + repeated(U"花", 10) + QStringLiteral(".txt");
        // As a Windows sender makes it.
        const QList<std::tuple<QString, bool, QByteArray>> entries{
            {longFolder, true, {}},
            {longFolder + QLatin1Char('/') + longFile, false, test::continuousTone(200000, 1)},
            {longFolder + QStringLiteral("/inner"), true, {}},
            {longFolder + QStringLiteral("/inner/") + longFile, false, test::continuousTone(5000, 2)},
            {emoji, false, test::continuousTone(9000, 3)},
            {blank, false, test::continuousTone(10, 4)},
            {QStringLiteral("ok.txt"), false, {}},
        };
        // Built in memory from the list, since this file system could not hold a source folder
        // with such names.
        const test::HandMade sent = test::handMade(root, entries);

        {
            // The block ends the first writer before the second sitting begins on the same task
            // and receive folder.
            transfer::folder2::Writer first(sent.file, m_receive, test::newCancelFlag());
            first.setCheckpointInterval(0, 0);
            // Starts at -1 so that the 0 checked below must have been set by open().
            qint64 offset = -1;
            QVERIFY(first.open(offset));
            QCOMPARE(offset, 0);
            QVERIFY2(first.write(sent.stream.left(sent.stream.size() * 2 / 3)), qPrintable(first.error()));
        }
        QString error;
        const QString saved = test::receiveFolder2(sent.file, sent.stream, m_receive,
                                                   test::evenSplit(sent.stream.size(), 4096), &error);
        QVERIFY2(!saved.isEmpty(), qPrintable(error));

        // Cut by hand: 85 three-byte characters fill 255 bytes; ".tif" leaves 251 bytes, 83 characters; the
        // four-byte flower 62 times; a cut that ends on a blank drops the blank.
        const QString folderSaved = repeated(U"夹", 85);
        const QString fileSaved = repeated(U"长", 83) + QStringLiteral(".tif");
        // The root is cut by the same rule: "根" and 84 more characters make 85, or 255 bytes.
        QCOMPARE(saved, m_receive + QStringLiteral("/根") + repeated(U"目", 84));
        // Contents are taken from entries by index, so reordering that list means changing the
        // indexes here. "inner" keeps its name below the cut folder, since the limit applies to
        // each step and not to the whole path.
        const QMap<QString, QByteArray> expected{
            {folderSaved, "<dir>"},
            {folderSaved + QLatin1Char('/') + fileSaved, std::get<2>(entries[1])},
            {folderSaved + QStringLiteral("/inner"), "<dir>"},
            {folderSaved + QStringLiteral("/inner/") + fileSaved, std::get<2>(entries[3])},
            {repeated(U"\U0001F33A", 62) + QStringLiteral(".png"), std::get<2>(entries[4])},
            {repeated(U"花", 83) + QStringLiteral(".txt"), std::get<2>(entries[5])},
            {QStringLiteral("ok.txt"), QByteArray()},
        };
        QMap<QString, QByteArray> got = treeOf(saved);
        // Names are compared first, so a wrong cut is reported as such before any difference in
        // content.
        QCOMPARE(got.keys(), expected.keys());
        QCOMPARE(got, expected);
    }

    void cutNamesThatMeetAreRefused_data()
    {
        QTest::addColumn<QStringList>("paths");  // a trailing "/" marks a folder
        QTest::addColumn<QStringList>("named");
        // a and b differ only in their 101st character, which the cut removes: both end as 83
        // characters and ".txt".
        const QString a = repeated(U"长", 100) + QStringLiteral("1.txt");
        const QString b = repeated(U"长", 100) + QStringLiteral("2.txt");
        // 249 bytes and four for the extension make 253, so this name is kept whole and equals the
        // cut form of a.
        const QString fits = repeated(U"长", 83) + QStringLiteral(".txt");
        // The differing letter comes after 90 characters, and the cut keeps 85.
        const QString folderA = repeated(U"夹", 90) + QStringLiteral("A");
        const QString folderB = repeated(U"夹", 90) + QStringLiteral("B");
        QTest::newRow("two cut files") << QStringList{a, b} << QStringList{a, b};
        QTest::newRow("cut name meets a name that fits") << QStringList{fits, a} << QStringList{fits, a};
        QTest::newRow("two cut folders, deeper")
            << QStringList{QStringLiteral("子/"), QStringLiteral("子/") + folderA + QLatin1Char('/'),
                           QStringLiteral("子/") + folderB + QLatin1Char('/')}
            << QStringList{QStringLiteral("子/") + folderA, QStringLiteral("子/") + folderB};
    }

    void cutNamesThatMeetAreRefused()
    {
        QFETCH(QStringList, paths);
        QFETCH(QStringList, named);
        QList<std::tuple<QString, bool, QByteArray>> entries;
        for (const QString& path : paths) {
            // The slash is only a mark of this table and is taken off; the entry itself carries a
            // flag for folders.
            if (path.endsWith(QLatin1Char('/')))
                entries.append({path.chopped(1), true, {}});
            else
                entries.append({path, false, test::continuousTone(100)});
        }
        const test::HandMade sent = test::handMade(QStringLiteral("样"), entries);
        QString error;
        // The whole stream goes in as one piece, and an empty path returned means that the receive
        // was refused.
        QVERIFY(test::receiveFolder2(sent.file, sent.stream, m_receive, {sent.stream.size()}, &error).isEmpty());
        // The exact text fixes the order too: the entry that comes first in the stream is named
        // first, each with its full path below the root.
        QCOMPARE(error, QStringLiteral("“%1”与“%2”的名称过长，截短后相同，无法同时保存").arg(named[0], named[1]));
        // "样" is short enough to be saved uncut, so this is the very path a wrongly accepted
        // folder would have.
        QVERIFY(!QFile::exists(m_receive + QStringLiteral("/样")));
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<test::ScopedEnv> m_settings;
    // Lies inside m_dir, so it is deleted along with it and the path is valid only between init()
    // and cleanup().
    QString m_receive;
};

ZORAVI_TEST_GUILESS_MAIN(TravelNamesTest)
#include "tst_travel_names.moc"
