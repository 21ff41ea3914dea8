/*
 * Checks how the saved drive index is written, read and refused, where it is stored and which
 * mounts count as fixed drives. The helpers put files together byte by byte, so the reader also
 * meets sizes, counts and paths that do not fit together. A version 2 file is a header with the
 * key, a total count and then chunks, each with its own count, raw size and packed paths. A
 * refused file gives loaded as false and no paths. The memory tests reset the peak before they
 * measure it.
 */
#include "indexing/drive_index_cache.h"
#include "platform/removable_media.h"
#include "index_test_support.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <sys/sysmacros.h>
#include <zlib.h>

using namespace zoravi::fixed_drive_index_storage;
using zoravi::test::peakRssKb;
using zoravi::test::resetPeakRss;
using zoravi::test::writeBytes;

namespace {

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray bigEndian64(quint64 value)
{
    QByteArray bytes(8, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

// The length counts bytes, not characters, and the high byte of a character comes first: "/r"
// becomes 00000004 002f 0072.
QByteArray utf16String(const QString& text)
{
    QByteArray bytes = bigEndian32(quint32(text.size() * 2));
    for (QChar c : text)
        bytes += char(c.unicode() >> 8), bytes += char(c.unicode() & 0xff);
    return bytes;
}

// The defaults give a valid version 2 header. Other versions and magic numbers have the same
// width, so a test can swap the header and keep the rest of a valid file.
QByteArray header(const QString& key, qint16 version = 2, quint32 magic = 0x5A564446)
{
    QByteArray bytes = bigEndian32(magic);
    bytes += char(version >> 8);
    bytes += char(version & 0xff);
    return bytes + utf16String(key);
}

// Holds no count of its own; the number of paths stands in the chunk header, or in version 1 in
// front of the body.
QByteArray body(const QStringList& paths)
{
    QByteArray bytes;
    for (const QString& path : paths)
        bytes += utf16String(path);
    return bytes;
}

// A compressed body in qCompress form whose stated raw size may lie.
QByteArray compressed(const QByteArray& raw, quint32 statedSize)
{
    // qCompress puts the raw size as four big-endian bytes before the zlib data. Overwriting them
    // changes the claim and leaves the data intact. The length written in front covers these four
    // bytes as well.
    QByteArray packed = qCompress(raw, 1);
    qToBigEndian(statedSize, packed.data());
    return bigEndian32(quint32(packed.size())) + packed;
}

// A negative statedRaw means the true size. Any other value goes into both size fields, so they
// agree with each other and only the data contradicts them. For example, "/r/a" and "/r/b" take 2
// * (4 + 8) = 24 raw bytes, and a stated 10 is wrong in both places.
QByteArray chunk(qint32 count, const QByteArray& raw, qint64 statedRaw = -1)
{
    const qint64 size = statedRaw < 0 ? raw.size() : statedRaw;
    return bigEndian32(quint32(count)) + bigEndian64(quint64(size)) + compressed(raw, quint32(size));
}

QByteArray versionTwo(const QString& key, const QStringList& paths)
{
    return header(key) + bigEndian64(paths.size()) + chunk(qint32(paths.size()), body(paths));
}

// Version 1 is one packed block without chunks. Its path count lies inside the packed data, so it
// is unknown until something is unpacked.
QByteArray versionOne(const QString& key, const QStringList& paths)
{
    const QByteArray raw = bigEndian32(quint32(paths.size())) + body(paths);
    return header(key, 1) + bigEndian64(raw.size()) + compressed(raw, quint32(raw.size()));
}

// Raw zlib data of prefix followed by n zero bytes, made without holding them all at once.
QByteArray deflatedZeros(qint64 n, const QByteArray& prefix = QByteArray())
{
    // Zeroed fields make zlib use its own allocator, and they have to be set before deflateInit.
    z_stream stream {};
    deflateInit(&stream, 6);
    QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buffer[1 << 16];
    QByteArray first = prefix;
    stream.next_in = reinterpret_cast<Bytef*>(first.data());
    stream.avail_in = uInt(first.size());
    // Feeds the prefix without a flush. zlib may hold it back for now; the loop below brings it
    // out.
    while (stream.avail_in > 0) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        deflate(&stream, Z_NO_FLUSH);
        out.append(buffer, int(sizeof buffer - stream.avail_out));
    }
    // Runs once even for n = 0, because the stream still has to be ended with Z_FINISH. n is
    // lowered before the flush is chosen, so the last block is the one that finishes: 128 MiB
    // takes 128 passes of 1 MiB.
    while (n >= 0) {
        const qint64 step = std::min<qint64>(n, zeros.size());
        stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
        stream.avail_in = uInt(step);
        n -= step;
        const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A full buffer means that zlib may have more output waiting, so it is called again until
        // some room is left over.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, int(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
        if (flush == Z_FINISH)
            break;
    }
    deflateEnd(&stream);
    return out;
}

// A chunk whose body starts with valid paths and then unpacks to realRaw zero bytes more.
QByteArray bombChunk(qint32 count, const QByteArray& validStart, qint64 statedRaw, qint64 realRaw)
{
    // The stated size is again the same in both fields, while the data unpacks to
    // validStart.size() + realRaw bytes. The valid start lets a reader get through the first paths
    // before the excess shows.
    const QByteArray packed = bigEndian32(quint32(statedRaw)) + deflatedZeros(realRaw, validStart);
    return bigEndian32(quint32(count)) + bigEndian64(quint64(statedRaw)) + bigEndian32(quint32(packed.size()))
        + packed;
}

// The key belonging to the single root below; the built files carry it except where a row is about
// a wrong key.
const QString key = QStringLiteral("/r");
const QStringList roots { QStringLiteral("/r") };

}  // namespace

class TestDriveIndexCache : public QObject {
    Q_OBJECT

private slots:
    void goldenBytesOfASmallFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("cache.bin");
        QVERIFY(writeCacheFile(path, key, { "/r/a", "/r/B" }));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // In order: magic, version 2, key length 4, the key "/r", a total of 2 paths, then the
        // first chunk with 2 paths and 0x18 = 24 raw bytes.
        const QByteArray fixed = QByteArray::fromHex("5a564446" "0002" "00000004" "002f0072" "0000000000000002"
                                                     "00000002" "0000000000000018");
        QCOMPARE(bytes.left(fixed.size()).toHex(), fixed.toHex());
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + fixed.size());
        // The packed length reaches exactly to the end of the file; the 4 taken off is the length
        // field itself.
        QCOMPARE(qsizetype(length), bytes.size() - fixed.size() - 4);
        const QByteArray packed = bytes.mid(fixed.size() + 4);
        QCOMPARE(packed.left(4).toHex(), QByteArray("00000018"));
        // Compares the unpacked bytes, since different zlib builds may pack the same input
        // differently.
        QCOMPARE(qUncompress(packed).toHex(),
                 QByteArray::fromHex("00000008002f0072002f0061" "00000008002f0072002f0042").toHex());
        QCOMPARE(readCacheFile(path, roots, key).paths.toStringList(), QStringList({ "/r/a", "/r/B" }));
    }

    void roundTripAcrossChunks()
    {
        QTemporaryDir dir;
        QStringList paths;
        // At no more than 16,384 paths a chunk, 40,000 of them need three: two full ones and one
        // of 7,232.
        for (int i = 0; i < 40000; ++i)
            paths.append(QStringLiteral("/r/图案 %1/file %2.tif").arg(i / 100).arg(i));
        const QString path = dir.filePath("cache.bin");
        QVERIFY(writeCacheFile(path, key, paths));
        CacheResult read = readCacheFile(path, roots, key);
        QVERIFY(read.loaded);
        QCOMPARE(read.paths.toStringList(), paths);

        QVERIFY(writeCacheFile(path, key, QStringList()));
        read = readCacheFile(path, roots, key);
        // An empty list is a valid index: it loads, unlike a refused file, which has no paths
        // either.
        QVERIFY(read.loaded);
        QVERIFY(read.paths.isEmpty());
    }

    // Long paths fill the 8 MiB limit before 16,384 paths are reached.
    void chunksCloseAtTheByteLimit()
    {
        QTemporaryDir dir;
        const QString long_ = "/r/" + QString(3000, 'x') + "/";
        QStringList paths;
        // A path takes about 6,020 bytes with its length, so 8 MiB holds roughly 1,390 of them and
        // the 3,000 need several chunks.
        for (int i = 0; i < 3000; ++i)
            paths.append(long_ + QString::number(i));
        const QString path = dir.filePath("cache.bin");
        QVERIFY(writeCacheFile(path, key, paths));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The first chunk begins after the header and the 8-byte total; its 4-byte count comes
        // first and the 8-byte raw size follows.
        const qsizetype first = header(key).size() + 8;
        const qint32 count = qFromBigEndian<qint32>(bytes.constData() + first);
        const qint64 raw = qFromBigEndian<qint64>(bytes.constData() + first + 4);
        QVERIFY(count > 1 && count < 3000);
        QVERIFY(raw <= maxChunkBytes);
        QCOMPARE(readCacheFile(path, roots, key).paths.toStringList(), paths);
    }

    void versionOneIsRead()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("old.bin");
        QVERIFY(writeBytes(path, versionOne(key, { "/r/x", "/r/y/z" })));
        const CacheResult read = readCacheFile(path, roots, key);
        QVERIFY(read.loaded);
        QCOMPARE(read.paths.toStringList(), QStringList({ "/r/x", "/r/y/z" }));
    }

    void refusedFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QStringList two { "/r/a", "/r/b" };
        // A row changes one thing about a well-formed file where it can, so that the refusal comes
        // from that thing.
        const QByteArray valid = versionTwo(key, two);
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("other magic") << header(key, 2, 0x5A565349) + valid.mid(header(key).size());
        QTest::newRow("version 3") << header(key, 3) + valid.mid(header(key).size());
        QTest::newRow("key in other case") << versionTwo("/R", { "/r/a" });
        QTest::newRow("foreign key") << versionTwo("/other", { "/r/a" });
        QTest::newRow("extra byte") << valid + 'x';
        // "/rx/b" shares its first letters with the root but lies outside it. One such path
        // refuses the whole file, although "/r/a" is fine.
        QTest::newRow("path outside the roots") << versionTwo(key, { "/r/a", "/rx/b" });
        QTest::newRow("path in other case") << versionTwo(key, { "/R/a" });
        QTest::newRow("relative path") << versionTwo(key, { "r/a" });
        // Starts with "/r/" as plain text, so the path has to be cleaned before it is compared
        // with the root.
        QTest::newRow("path climbing out") << versionTwo(key, { "/r/../etc/passwd" });
        QTest::newRow("NUL in a path") << versionTwo(key, { QString("/r/a") + QChar(0) + "b" });
        QTest::newRow("odd string length") << header(key) + bigEndian64(1) + chunk(1, bigEndian32(3) + "\0/\0");
        // 0xffffffff is the length QDataStream writes for a null string; it must not pass as an
        // empty path.
        QTest::newRow("null string") << header(key) + bigEndian64(1) + chunk(1, bigEndian32(0xffffffff));
        // The two chunks are sound by themselves, but together they bring 4 paths where the total
        // says 3.
        QTest::newRow("counts above the total")
            << header(key) + bigEndian64(3) + chunk(2, body(two)) + chunk(2, body(two));
        // The second chunk alone would complete the total, so a reader that skipped the empty one
        // would accept the file.
        QTest::newRow("chunk count 0") << header(key) + bigEndian64(2) + chunk(0, QByteArray()) + chunk(2, body(two));
        QTest::newRow("chunk count above 16384") << header(key) + bigEndian64(20000) + chunk(16385, body(two));
        QTest::newRow("count larger than the body") << header(key) + bigEndian64(3) + chunk(3, body(two));
        QTest::newRow("count smaller than the body") << header(key) + bigEndian64(1) + chunk(1, body(two));
        QTest::newRow("stated size too small") << header(key) + bigEndian64(2) + chunk(2, body(two), 10);
        QTest::newRow("stated size too large") << header(key) + bigEndian64(2) + chunk(2, body(two), 1000);
        QTest::newRow("raw size above 8 MiB")
            << header(key) + bigEndian64(2) + chunk(2, body(two), maxChunkBytes + 1);
        // Nothing may be reserved from a total of 2^60 before the file is seen to hold that much.
        QTest::newRow("total beyond the file") << header(key) + bigEndian64(qint64(1) << 60) + chunk(2, body(two));
        QTest::newRow("negative total") << header(key) + bigEndian64(quint64(-1)) + chunk(2, body(two));
        QTest::newRow("compressed length beyond the file")
            << header(key) + bigEndian64(2) + bigEndian32(2) + bigEndian64(24) + bigEndian32(0xfffffff0);
        // The lengths agree: 12 packed bytes are the 4-byte size and eight letters. Only the
        // unpacking itself can fail.
        QTest::newRow("garbage instead of zlib")
            << header(key) + bigEndian64(2) + bigEndian32(2) + bigEndian64(24) + bigEndian32(12)
                + bigEndian32(24) + QByteArray(8, 'Z');
        QTest::newRow("version 1 with an extra byte") << versionOne(key, two) + 'x';
        // The stated 12 bytes are right, 4 for the count and 8 for "/r"; only the count of 5000 is
        // false.
        QTest::newRow("version 1 lying count")
            << header(key, 1) + bigEndian64(12) + compressed(bigEndian32(5000) + body({ "/r" }), 12);
    }
    void refusedFiles()
    {
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        const QString path = dir.filePath("cache.bin");
        QVERIFY(writeBytes(path, bytes));
        const CacheResult read = readCacheFile(path, roots, key);
        QVERIFY(!read.loaded);
        // No paths read before the fault was found may be left in the result.
        QVERIFY(read.paths.isEmpty());
    }

    void truncatedAtEveryOffset()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("cache.bin");
        QVERIFY(writeCacheFile(path, key, { "/r/a", "/r/b/c", "/r/d" }));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        file.close();
        // Stops one short of the full size, so each length tried is a real cut, from an empty file
        // to one lacking its last byte.
        for (qsizetype length = 0; length < bytes.size(); ++length) {
            QVERIFY(writeBytes(path, bytes.left(length)));
            QVERIFY2(!readCacheFile(path, roots, key).loaded, qPrintable(QString::number(length)));
        }
    }

    // Files that claim or unpack to far more than they hold are refused without the memory they ask for.
    void hostileSizesKeepMemorySmall_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray path = body({ "/r/a" });
        // States the 12 bytes of one path and unpacks to 128 MiB more.
        QTest::newRow("chunk inflating far beyond its size")
            << header(key) + bigEndian64(1) + bombChunk(1, path, path.size(), 128LL << 20);
        // Here the stated size is true and just within the limit, but a count of 1 covers only the
        // first 12 bytes.
        QTest::newRow("chunk of 8 MiB zeros")
            << header(key) + bigEndian64(1) + bombChunk(1, path, maxChunkBytes, maxChunkBytes - path.size());
        // Both size fields say 128 MiB, and the data runs 16 bytes past that: the count and one
        // path come in addition to the zeros.
        QTest::newRow("version 1 bomb")
            << header(key, 1) + bigEndian64(128LL << 20)
                + [&] { QByteArray packed = bigEndian32(128u << 20) + deflatedZeros(128LL << 20,
                                                                                    bigEndian32(1) + path);
                        return bigEndian32(quint32(packed.size())) + packed; }();
        // Read as a chunk count, the filler bytes give 0x01010101 = 16,843,009, far above the
        // 16,384 allowed.
        QTest::newRow("a million tiny chunks claimed")
            << header(key) + bigEndian64(16384LL * 1000000) + QByteArray(20 * 1000, '\x01');
    }
    void hostileSizesKeepMemorySmall()
    {
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        const QString path = dir.filePath("cache.bin");
        QVERIFY(writeBytes(path, bytes));
        // The peak only rises, and building the test data has already raised it. Without the reset
        // that earlier peak could hide what the reader uses. The 32 MiB allowed is a quarter of
        // the 128 MiB some rows unpack to.
        resetPeakRss();
        const long before = peakRssKb();
        QVERIFY(!readCacheFile(path, roots, key).loaded);
        const long grown = peakRssKb() - before;
        QVERIFY2(grown < 32 * 1024, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(grown)));
    }

    // Millions of paths packed into a few hundred kilobytes: refused from the chunk headers, before unpacking.
    void packedPathFloodsAreRefusedQuickly_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray tiny = body(QStringList(maxPathsPerChunk, QStringLiteral("/r")));
        // Put together by hand because chunk() packs at level 1, and level 9 packs tighter. "/r"
        // takes 8 bytes, so 16,384 of them are 131,072 raw bytes a chunk.
        const QByteArray tinyChunk = bigEndian32(quint32(maxPathsPerChunk)) + bigEndian64(quint64(tiny.size()))
            + [&] { const QByteArray packed = qCompress(tiny, 9);
                    return bigEndian32(quint32(packed.size())) + packed; }();
        QTest::newRow("16.7 million short paths")
            << header(key) + bigEndian64(quint64(maxPathsPerChunk) * 1024) + tinyChunk.repeated(1024);
        const QByteArray longPath = body({ "/r/" + QString(4000, 'y') });
        // A path takes 8,010 bytes, so 1,047 fit into a chunk. Over 64 chunks that is only 67,008
        // paths, but about 512 MiB of raw data.
        const qint32 perChunk = qint32(maxChunkBytes / longPath.size());
        const QByteArray longRaw = longPath.repeated(perChunk);
        const QByteArray longChunk = bigEndian32(quint32(perChunk)) + bigEndian64(quint64(longRaw.size()))
            + [&] { const QByteArray packed = qCompress(longRaw, 9);
                    return bigEndian32(quint32(packed.size())) + packed; }();
        QTest::newRow("long paths unpacking 800 times")
            << header(key) + bigEndian64(quint64(perChunk) * 64) + longChunk.repeated(64);
        // Comes to 16,000,004 raw bytes. The count is packed with the paths, so the refusal has to
        // rest on the sizes outside.
        const QByteArray v1 = bigEndian32(2000000) + body(QStringList(2000000, QStringLiteral("/r")));
        QTest::newRow("version 1 with two million paths")
            << header(key, 1) + bigEndian64(quint64(v1.size())) + compressed(v1, quint32(v1.size()));
        // The total is one above the limit although the chunks hold only 2,000 paths, so it must
        // be judged by itself.
        QTest::newRow("total above the cap") << header(key) + bigEndian64(quint64(maxTotalPaths) + 1)
                + chunk(2, body({ "/r/a", "/r/b" })).repeated(1000);
    }
    void packedPathFloodsAreRefusedQuickly()
    {
        QFETCH(QByteArray, bytes);
        // Keeps the input small, so that reading the file cannot use up the memory allowance by
        // itself.
        QVERIFY(bytes.size() < 8 * 1024 * 1024);
        QTemporaryDir dir;
        const QString path = dir.filePath("cache.bin");
        QVERIFY(writeBytes(path, bytes));
        qint64 inflated = 0;
        setInflateHookForTesting([&inflated](qint64 bytes) { inflated += bytes; });
        // A failing check returns early from the function. The guard clears the hook then too;
        // otherwise it would keep a reference to the dead local inflated.
        const auto noHook = qScopeGuard([] { setInflateHookForTesting({}); });
        resetPeakRss();
        const long before = peakRssKb();
        QVERIFY(!readCacheFile(path, roots, key).loaded);
        // Not one byte was unpacked, so the refusal came from the numbers in the file alone.
        QCOMPARE(inflated, 0);
        const long grown = peakRssKb() - before;
        QVERIFY2(grown < 32 * 1024, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(grown)));
    }

    // What the writer packs tighter than the reader accepts goes in stored form, so it still reads back.
    void tightlyPackingPathsStillRoundTrip()
    {
        QTemporaryDir dir;
        QStringList paths;
        // Mixes two shapes that pack very tightly: paths of some 4,000 equal letters, more than
        // one chunk can hold, and then 40,000 short ones with padded numbers such as
        // "/r/z/000042".
        const QString prefix = "/r/" + QString(4000, 'y') + "/";
        for (int i = 0; i < 1500; ++i)
            paths.append(prefix + QString::number(i));
        for (int i = 0; i < 40000; ++i)
            paths.append(QStringLiteral("/r/z/%1").arg(i, 6, 10, QLatin1Char('0')));
        const QString path = dir.filePath("cache.bin");
        QVERIFY(writeCacheFile(path, key, paths));
        const CacheResult read = readCacheFile(path, roots, key);
        QVERIFY(read.loaded);
        QCOMPARE(read.paths.toStringList(), paths);
    }

    void isUnderRoot_data()
    {
        QTest::addColumn<QStringList>("rootList");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("under");
        QTest::newRow("the root itself") << QStringList { "/data" } << "/data" << true;
        QTest::newRow("inside") << QStringList { "/data" } << "/data/x" << true;
        QTest::newRow("root with separator") << QStringList { "/data/" } << "/data/x" << true;
        QTest::newRow("other case") << QStringList { "/data" } << "/Data/x" << false;
        QTest::newRow("name continues") << QStringList { "/data" } << "/database/x" << false;
        // Cleaning turns this into "/data/x", and the row below into "/etc", so the answer depends
        // on where the path really leads.
        QTest::newRow("cleaned first") << QStringList { "/data" } << "/data/sub/../x" << true;
        QTest::newRow("climbing out") << QStringList { "/data" } << "/data/../etc" << false;
        QTest::newRow("system root") << QStringList { "/" } << "/any/where" << true;
        QTest::newRow("second root") << QStringList { "/a", "/b" } << "/b/c" << true;
        QTest::newRow("no roots") << QStringList {} << "/a" << false;
    }
    void isUnderRoot()
    {
        QFETCH(QStringList, rootList);
        QFETCH(QString, path);
        QFETCH(bool, under);
        // The full name is needed because this test function has the same name and would hide the
        // one under test.
        QCOMPARE(zoravi::fixed_drive_index_storage::isUnderRoot(rootList, path), under);
    }

    void keysAndNames()
    {
        // Roots are cleaned, sorted without regard to case and joined by line breaks, so the order
        // and spelling of the input do not matter. "/Data/../Media" becomes "/Media" and keeps its
        // capital, yet sorts after "/home".
        QCOMPARE(rootsKey({ "/home/", "/", "/Data/../Media", "/data" }), QString("/\n/data\n/home\n/Media"));
        const QString name = cacheFilePath("/\n/home", "/tmp/c");
        const QByteArray digest = QCryptographicHash::hash("/\n/home", QCryptographicHash::Sha256).toHex();
        // The name carries a digest of the key, which gives a root set its own file and keeps
        // slashes and line breaks out of the name.
        QCOMPARE(name, "/tmp/c/folder-search-fixed-" + QString::fromLatin1(digest) + ".bin");
    }

    void cacheDirectoryFromTheEnvironment()
    {
        {
            // A value of nothing but spaces counts as not set, so the standard cache folder is
            // used.
            zoravi::test::ScopedEnv env("ZORAVI_FOLDER_SEARCH_CACHE_DIR", "   ");
            QCOMPARE(cacheDirectory(), QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
        }
        {
            zoravi::test::ScopedEnv env("ZORAVI_FOLDER_SEARCH_CACHE_DIR", "relative/cache");
            QCOMPARE(cacheDirectory(), QDir::currentPath() + "/relative/cache");
        }
    }

    void fixedRootsFromTheMountTable()
    {
        QTemporaryDir dir;
        const QString table = dir.filePath("mountinfo");
        QVERIFY(writeBytes(table,
                           "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                           "2 1 0:5 / /proc rw - proc proc rw\n"
                           "3 1 8:2 / /home rw - ext4 /dev/sda2 rw\n"
                           "4 1 0:40 / /mnt/nas rw - nfs4 server:/share rw\n"
                           "5 1 7:0 / /snap/core rw - squashfs /dev/loop0 ro\n"
                           "6 1 8:2 /photos /srv/photos rw - ext4 /dev/sda2 rw\n"
                           "7 1 8:17 / /media/USB\\040Stick rw - vfat /dev/sdb1 rw\n"));
        zoravi::test::ScopedEnv env("ZORAVI_MOUNTINFO", QFile::encodeName(table));
        QCOMPARE(fixedDriveRoots(), QStringList({ "/", "/home", "/media/USB Stick" }));

        // The kernel marks the stick's disk removable: it is not a fixed drive. A partition answers for its disk.
        const QString sys = dir.filePath("sys");
        // Builds the part of sysfs the lookup needs: a link from the device number to the
        // partition's folder, which lies inside the disk's folder. Only the disk has a removable
        // file, so the lookup must follow the link and go up one level.
        const auto addDisk = [&](const QString& disk, const QString& partition, const char* removable,
                                 const QString& number) {
            const QString device = sys + "/devices/pci/block/" + disk;
            QVERIFY(QDir().mkpath(device + "/" + partition) && QDir().mkpath(sys + "/dev/block"));
            QVERIFY(writeBytes(device + "/removable", removable));
            QVERIFY(writeBytes(device + "/" + partition + "/partition", "1\n"));
            QVERIFY(QFile::link(device + "/" + partition, sys + "/dev/block/" + number));
        };
        addDisk("sda", "sda1", "0\n", "8:1");
        addDisk("sda", "sda2", "0\n", "8:2");
        addDisk("sdb", "sdb1", "1\n", "8:17");
        zoravi::test::ScopedEnv sysfs("ZORAVI_SYSFS_ROOT", QFile::encodeName(sys));
        QCOMPARE(fixedDriveRoots(), QStringList({ "/", "/home" }));
        QVERIFY(zoravi::platform::isRemovableDevice(makedev(8, 17)));
        QVERIFY(!zoravi::platform::isRemovableDevice(makedev(8, 1)));
        // Number 9:9 has no entry in the tree; an unknown device counts as not removable.
        QVERIFY(!zoravi::platform::isRemovableDevice(makedev(9, 9)));
    }

    void saveReplacesAndPrunesOnlyAfterCommit()
    {
        QTemporaryDir dir;
        // Carries the prefix of the drive index files and so belongs to some other root set; the
        // next name lacks "fixed" and must survive every save.
        const QString other = dir.filePath("folder-search-fixed-other.bin");
        const QString unrelated = dir.filePath("folder-search-0123.bin");
        QVERIFY(writeBytes(other, "old"));
        QVERIFY(writeBytes(unrelated, "service file"));

        // A path too long for the format fails the save: the other root set keeps its file.
        QVERIFY(!saveCache(key, { "/r/" + QString(maxPathLength, 'x') }, dir.path()));
        QVERIFY(QFile::exists(other));

        QVERIFY(saveCache(key, { "/r/a" }, dir.path()));
        // Only a save that succeeded removes the files of other root sets.
        QVERIFY(!QFile::exists(other));
        QVERIFY(QFile::exists(unrelated));
        const QString mine = cacheFilePath(key, dir.path());
        QCOMPARE(readCacheFile(mine, roots, key).paths.toStringList(), QStringList { "/r/a" });

        // A failed save leaves the previous file of the same key intact.
        QVERIFY(!saveCache(key, { "/r/b", "/r/" + QString(maxPathLength, 'y') }, dir.path()));
        // The first path of the failed save was valid, so a writer working directly in the old
        // file would already have damaged it.
        QCOMPARE(readCacheFile(mine, roots, key).paths.toStringList(), QStringList { "/r/a" });

        // Without a folder argument, saving and loading must both go by the variable. The folder
        // sub does not exist yet, so the save has to create it.
        zoravi::test::ScopedEnv env("ZORAVI_FOLDER_SEARCH_CACHE_DIR", QFile::encodeName(dir.filePath("sub")));
        QVERIFY(saveCache(key, { "/r/c" }));
        const CacheResult loaded = loadCache(roots, key);
        QVERIFY(loaded.loaded);
        QCOMPARE(loaded.paths.toStringList(), QStringList { "/r/c" });
    }

    void saveFailsWhereTheFolderIsAFile()
    {
        QTemporaryDir dir;
        QVERIFY(writeBytes(dir.filePath("file"), "x"));
        // A regular file stands where a parent folder would be needed, so the cache folder cannot
        // be made.
        QVERIFY(!saveCache(key, { "/r/a" }, dir.filePath("file/cache")));
        // The list is empty and the folder usable, so the key, one character over the limit, is
        // what makes the save fail.
        QVERIFY(!saveCache(QString(maxPathLength + 1, 'k'), QStringList(), dir.path()));
    }
};

ZORAVI_TEST_MAIN(TestDriveIndexCache)
#include "tst_drive_index_cache.moc"
