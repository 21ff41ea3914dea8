/*
 * Checks the binary cache that holds a folder's file list: its exact bytes, which files are
 * accepted or refused, the limits on size and count, and which older files are deleted. The
 * helpers build a cache file by hand, so what saveCache writes is compared with bytes made apart
 * from it, and loadCache can be given damaged files. The tests work in a cache directory that init
 * makes anew for each run and cleanup drops.
 */
#include "index_test_support.h"
#include "indexing/folder_search_cache.h"
#include "scoped_cache_directory.h"
#include "support/temp_tree.h"
#include "support/test_main.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace zoravi;

namespace {

// The prefix counts bytes, not characters, and each UTF-16 unit is written high byte first: "ab"
// gives 00 00 00 04 00 61 00 62. An empty string gives four zero bytes.
QByteArray utf16(const QString& text)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(quint32(text.size() * 2), bytes.data());
    for (QChar c : text)
        bytes += char(c.unicode() >> 8), bytes += char(c.unicode() & 0xff);
    return bytes;
}

QByteArray count32(quint32 n)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(n, bytes.data());
    return bytes;
}

// Layout: four fixed bytes, the version in two bytes, the folder's key, the number of entries,
// then the entries, with no padding between them. Without entries the count is the last four
// bytes, so tests can cut it off with chopped(4) and put another in its place.
QByteArray cacheBytes(const QString& key, const QStringList& entries, qint16 version = 1)
{
    QByteArray bytes = QByteArray::fromHex("5a565349") + char(version >> 8) + char(version & 0xff) + utf16(key)
        + count32(quint32(entries.size()));
    for (const QString& entry : entries)
        bytes += utf16(entry);
    return bytes;
}

void setModified(const QString& path, qint64 secondsAgo)
{
    QFile file(path);
    // ReadWrite opens the file without emptying it, and setFileTime needs an open file.
    file.open(QIODevice::ReadWrite);
    // One reference time for every file, so that equal ages are equal times.
    static const QDateTime now = QDateTime::currentDateTime();
    file.setFileTime(now.addSecs(-secondsAgo), QFileDevice::FileModificationTime);
}

}  // namespace

class TestFolderSearchCache : public QObject {
    Q_OBJECT

private slots:
    void init() { cacheDirectory = std::make_unique<test::ScopedCacheDirectory>(); }
    void cleanup() { cacheDirectory.reset(); }

    void goldenBytesAndRoundTrip()
    {
        QTemporaryDir dir;
        const QString folder = dir.path();
        // Saved with a closing slash and loaded without one: both must lead to the same file and
        // key. Absolute paths go in, the file holds them relative to the folder, and loadCache
        // puts the folder in front again.
        folder_index::saveCache(folder + "/", { folder + "/a.png", folder + "/sub/图.tif" });
        const QString path = folder_index::cacheFilePath(folder);
        const QByteArray digest = QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex();
        QCOMPARE(path, cacheDirectory->folder.path() + "/folder-search-" + QString::fromLatin1(digest) + ".bin");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().toHex(), cacheBytes(folder, { "a.png", "sub/图.tif" }).toHex());
        const folder_index::CacheResult read = folder_index::loadCache(folder);
        QVERIFY(read.loaded && read.folderReadable);
        QCOMPARE(read.paths, QStringList({ folder + "/a.png", folder + "/sub/图.tif" }));
    }

    void keysAreExact()
    {
        QCOMPARE(folder_index::folderKey("/x/Designs/./"), QString("/x/Designs"));
        // Case is kept, so folders that differ only in case do not share a cache.
        QVERIFY(folder_index::folderKey("/x/designs") != folder_index::folderKey("/x/Designs"));
        QCOMPARE(folder_index::cacheFilePath("/x/Designs/"), folder_index::cacheFilePath("/x//Designs"));
    }

    void validFiles_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("no entries") << QStringList {} << QStringList {};
        // The entry "." passes as inside the folder and comes back with the dot still there.
        QTest::newRow("the folder itself") << QStringList { "." } << QStringList { "/." };
        // Going up is allowed as long as the path ends inside the folder; here sub/.. cancels out
        // and x.png is left.
        QTest::newRow("inner climbing") << QStringList { "sub/../x.png" } << QStringList { "/x.png" };
    }
    void validFiles()
    {
        QFETCH(QStringList, entries);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        QVERIFY(test::writeBytes(folder_index::cacheFilePath(dir.path()), cacheBytes(dir.path(), entries)));
        const folder_index::CacheResult read = folder_index::loadCache(dir.path());
        QVERIFY(read.loaded);
        QStringList absolute;
        for (const QString& entry : expected)
            absolute.append(dir.path() + entry);
        QCOMPARE(read.paths, absolute);
    }

    void refusedFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("other folder's key") << "key";
        QTest::newRow("version 2") << "version";
        QTest::newRow("extra byte") << "extra";
        QTest::newRow("absolute entry") << "absolute";
        QTest::newRow("climbing out") << "climb";
        QTest::newRow("parent") << "parent";
        QTest::newRow("other magic") << "magic";
        QTest::newRow("truncated entry") << "truncated";
        QTest::newRow("odd length") << "odd";
        QTest::newRow("count above 2,000,000") << "count";
        QTest::newRow("count beyond the file") << "lying";
        QTest::newRow("NUL in an entry") << "nul";
        QTest::newRow("empty entries") << "empty";
    }
    void refusedFiles()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString folder = dir.path();
        // A valid file to start from; the branches below damage it or build another. For "odd" the
        // lengths fit the file, but three bytes cannot be whole UTF-16 units. For "empty" the
        // 8,000,000 zero bytes are exactly 2,000,000 lengths of zero, so count and size agree and
        // only the empty entries are left to refuse. For "lying" a million entries are claimed
        // with four bytes to hold them.
        QByteArray bytes = cacheBytes(folder, { "a.png" });
        // The file lies at the right path, yet the key inside names another folder, so a matching
        // file name must not be enough.
        if (kind == "key")
            bytes = cacheBytes(folder + "x", { "a.png" });
        else if (kind == "version")
            bytes = cacheBytes(folder, { "a.png" }, 2);
        else if (kind == "extra")
            bytes += 'x';
        else if (kind == "absolute")
            bytes = cacheBytes(folder, { folder + "/a.png" });
        else if (kind == "climb")
            bytes = cacheBytes(folder, { "sub/../../x" });
        else if (kind == "parent")
            bytes = cacheBytes(folder, { ".." });
        else if (kind == "magic")
            bytes[0] = 'Y';
        else if (kind == "truncated")
            bytes.chop(1);
        else if (kind == "odd")
            bytes = cacheBytes(folder, {}).chopped(4) + count32(1) + count32(3) + "abc";
        else if (kind == "count")
            bytes = cacheBytes(folder, {}).chopped(4) + count32(2000001) + QByteArray(8000008, '\0');
        else if (kind == "nul")
            bytes = cacheBytes(folder, { "a.png", QString("b") + QChar(0) + "c.png" });
        else if (kind == "empty")
            bytes = cacheBytes(folder, {}).chopped(4) + count32(2000000) + QByteArray(8000000, '\0');
        else if (kind == "lying")
            bytes = cacheBytes(folder, {}).chopped(4) + count32(1000000) + count32(0);
        QVERIFY(test::writeBytes(folder_index::cacheFilePath(folder), bytes));
        // Reset after the bytes were built, so that only what loadCache adds to the peak is
        // measured.
        test::resetPeakRss();
        const long before = test::peakRssKb();
        const folder_index::CacheResult read = folder_index::loadCache(folder);
        QVERIFY(!read.loaded);
        QVERIFY(read.paths.isEmpty());
        // A refused cache says nothing about the folder itself, which exists and stays readable.
        QVERIFY(read.folderReadable);
        // The limit is 16 MiB: a reader that set memory aside for the claimed count before
        // checking it against the file could pass it.
        QVERIFY(test::peakRssKb() - before < 16 * 1024);
    }

    void sizeLimits()
    {
        QTemporaryDir dir;
        const QString folder = dir.path();
        QVERIFY(!folder_index::loadCache(folder + "/missing").folderReadable);
        // One entry filling the file to exactly 64 MiB is read; one byte more is not.
        const QByteArray head = cacheBytes(folder, {}).chopped(4) + count32(1);
        // What is left for text after the header and the entry's own length. With a folder path of
        // 20 characters the header is 4 + 2 + 4 + 40 + 4 = 54 bytes, which leaves 67108864 - 54 -
        // 4 = 67108806. The header is always even, so halving this below loses no byte.
        const qint64 textBytes = folder_index::maxFileBytes - head.size() - 4;
        const QByteArray entry = count32(quint32(textBytes)) + QByteArray("\0n", 2).repeated(textBytes / 2);
        QVERIFY(test::writeBytes(folder_index::cacheFilePath(folder), head + entry));
        QCOMPARE(QFileInfo(folder_index::cacheFilePath(folder)).size(), folder_index::maxFileBytes);
        QVERIFY(folder_index::loadCache(folder).loaded);
        QVERIFY(test::writeBytes(folder_index::cacheFilePath(folder), head + entry + 'x'));
        QVERIFY(!folder_index::loadCache(folder).loaded);
    }

    void writeLimits()
    {
        QTemporaryDir dir;
        const QString folder = dir.path();
        folder_index::saveCache(folder, { folder + "/old.png" });
        QVERIFY(folder_index::loadCache(folder).loaded);
        // Too many entries: nothing is written and the older file stays.
        const QStringList tooMany(folder_index::maxEntries + 1, folder + "/same.png");
        folder_index::saveCache(folder, tooMany);
        QCOMPARE(folder_index::loadCache(folder).paths, QStringList { folder + "/old.png" });
        // A name with NUL could not be read back: nothing is written.
        folder_index::saveCache(folder, { folder + "/a.png", folder + "/b" + QChar(0) + ".png" });
        // One bad name is enough: a.png is not saved either.
        QCOMPARE(folder_index::loadCache(folder).paths, QStringList { folder + "/old.png" });
        // Entries whose estimate passes 64 MiB: the older file goes.
        const QStringList huge(3000, folder + "/" + QString(12000, 'h'));
        // 3000 entries of 12000 characters at two bytes each make 72,000,000 bytes, more than the
        // 67,108,864 allowed. Unlike the two cases above, this save removes the old list.
        folder_index::saveCache(folder, huge);
        QVERIFY(!QFile::exists(folder_index::cacheFilePath(folder)));
    }

    // Keeps the five newest other files of the service; the drive index's files are not the service's to delete.
    void pruning()
    {
        QTemporaryDir dir;
        const QString cache = cacheDirectory->folder.path();
        QStringList others;
        for (int i = 0; i < 8; ++i) {
            const QString path = cache + QStringLiteral("/folder-search-other%1.bin").arg(i);
            QVERIFY(test::writeBytes(path, "x"));
            setModified(path, 100 + i * 10);
            others.append(path);
        }
        // The name shares the folder-search- prefix and the file is the oldest of all, so a rule
        // by prefix and age alone would delete it.
        const QString drive = cache + "/folder-search-fixed-abc.bin";
        QVERIFY(test::writeBytes(drive, "drive"));
        setModified(drive, 10000);
        const QString tieA = cache + "/folder-search-tieA.bin";
        const QString tieB = cache + "/folder-search-tieB.bin";
        QVERIFY(test::writeBytes(tieA, "x") && test::writeBytes(tieB, "x"));
        // 135 s lies between other3 at 130 and other4 at 140, so the two compete for the fifth and
        // last place.
        setModified(tieA, 135);
        setModified(tieB, 135);
        folder_index::saveCache(dir.path(), { dir.path() + "/a.png" });
        // Newest first: other0 (100 s), 1 (110), 2 (120), 3 (130), then tieA and tieB at 135 s, tieA first by name.
        QStringList kept;
        for (const QString& path : others + QStringList { tieA, tieB }) {
            if (QFile::exists(path))
                kept.append(QFileInfo(path).fileName());
        }
        QCOMPARE(kept, QStringList({ "folder-search-other0.bin", "folder-search-other1.bin", "folder-search-other2.bin",
                                     "folder-search-other3.bin", "folder-search-tieA.bin" }));
        QVERIFY(QFile::exists(drive));
        // The file just written is kept on top of the five.
        QVERIFY(QFile::exists(folder_index::cacheFilePath(dir.path())));
    }

private:
    std::unique_ptr<test::ScopedCacheDirectory> cacheDirectory;
};

ZORAVI_TEST_MAIN(TestFolderSearchCache)
#include "tst_folder_search_cache.moc"
