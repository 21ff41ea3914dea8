// The first-version folder header block: what the parser accepts and refuses, offsets and totals, and the lookup of
// the entry under a stream position.
#include "support/test_main.h"
#include "transfer/payload/folder_index.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QtEndian>

using namespace zoravi::transfer;

namespace {

// Builds a header block by hand: 8 magic bytes, the JSON's length as a big-endian 32-bit number in
// bytes 8 to 11, then the JSON itself. `lengthDelta` falsifies the length field alone, so 100
// bytes of JSON with -1 announce 99 while all 100 still follow.
QByteArray blockOf(const QByteArray& json, int lengthDelta = 0)
{
    QByteArray block("ZVFOLD1\n");
    // Makes room for the length. The four new bytes hold nothing defined until the next statement
    // fills them, so the two belong together.
    block.resize(12);
    qToBigEndian<quint32>(quint32(json.size() + lengthDelta), block.data() + 8);
    return block + json;
}

// Takes the entries unchecked, so invalid lists can be built as easily as valid ones. Cases that
// need a wrong JSON type for the version, the root or the list cannot come from here and are
// written as raw text in refusals_data.
QByteArray indexJson(const QJsonArray& entries, const QString& root = QStringLiteral("印花"), int version = 1)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), version},
                                     {QStringLiteral("root"), root},
                                     {QStringLiteral("entries"), entries}})
        .toJson(QJsonDocument::Compact);
}

// Carries the size 0 that the parser demands of a folder; the "directory with size 1" row shows
// another size being refused.
QJsonObject dirEntry(const QString& path)
{
    return {{QStringLiteral("p"), path}, {QStringLiteral("d"), true}, {QStringLiteral("s"), 0}};
}

// The size is a double so that rows can pass 1.5, -1 and 2^53 as JSON numbers. Whole numbers up to
// 2^53 are exact in a double, which the tests of the upper limit depend on.
QJsonObject fileEntry(const QString& path, double size)
{
    return {{QStringLiteral("p"), path}, {QStringLiteral("d"), false}, {QStringLiteral("s"), size}};
}

// A chain of `depth` folders whose names have `width` units, then one file named `leaf` inside the deepest.
QJsonArray deepChain(int depth, int width, const QString& leaf)
{
    // Each folder is listed before the one inside it, as the parser requires. deepChain(2, 1, "f")
    // gives a, a/b and a/b/f, so the last path has depth + 1 parts.
    QJsonArray entries;
    QString path;
    for (int i = 0; i < depth; ++i) {
        path += (path.isEmpty() ? QString() : QStringLiteral("/")) + QString(width, QLatin1Char('a' + i % 26));
        entries.append(dirEntry(path));
    }
    entries.append(fileEntry(path + QLatin1Char('/') + leaf, 1));
    return entries;
}

}  // namespace

class TestFolderIndex : public QObject {
    Q_OBJECT

private slots:
    // A file occupies its size plus 32 digest bytes, and a folder occupies nothing: it shares the
    // offset of whatever follows. Here a.tif takes 10 + 32 = 42 bytes, zero.txt 0 + 32 = 32 and b
    // 5 + 32 = 37, so the files start at h, h + 42 and h + 74 and the stream ends at h + 111.
    void offsetsAndTotal()
    {
        const QJsonArray entries{dirEntry(QStringLiteral("Docs")), fileEntry(QStringLiteral("Docs/a.tif"), 10),
                                 dirEntry(QStringLiteral("Docs/sub")), fileEntry(QStringLiteral("zero.txt"), 0),
                                 dirEntry(QStringLiteral("empty")), fileEntry(QStringLiteral("Docs/sub/b"), 5)};
        const QByteArray block = blockOf(indexJson(entries));
        FolderIndex index;
        QVERIFY(parseFolderIndex(block, index));
        QCOMPARE(index.root, QStringLiteral("印花"));
        // The kept header is the whole block, magic and length included, not just its JSON.
        QCOMPARE(index.header, block);
        QCOMPARE(index.entries.size(), 6);
        const qint64 h = block.size();
        const qint64 offsets[] = {h, h, h + 42, h + 42, h + 74, h + 74};
        for (int i = 0; i < 6; ++i)
            QCOMPARE(index.entries[i].offset, offsets[i]);
        QCOMPARE(index.entries[5].path, QStringLiteral("Docs/sub/b"));
        QCOMPARE(index.total, h + 42 + 32 + 37);

        // Past the header, positions map to files only: the bytes, the digest, then the next file; past the end
        // is the count.
        const struct {
            qint64 position;
            int entry;
        } lookups[] = {{0, 0}, {h, 1}, {h + 9, 1}, {h + 10, 1}, {h + 41, 1}, {h + 42, 3},
                       {h + 73, 3}, {h + 74, 5}, {h + 110, 5}, {h + 111, 6}, {h + 5000, 6}};
        for (const auto& lookup : lookups)
            QCOMPARE(index.entryAt(lookup.position), lookup.entry);

        // With no entries the stream is the header alone, and a lookup at its end gives the count,
        // which is 0.
        FolderIndex empty;
        QVERIFY(parseFolderIndex(blockOf(indexJson({})), empty));
        QVERIFY(empty.entries.isEmpty());
        QCOMPARE(empty.total, qint64(blockOf(indexJson({})).size()));
        QCOMPARE(empty.entryAt(empty.total), 0);
    }

    // Each row changes one thing in an otherwise valid block, so a refusal can be traced to that
    // one rule. Accepted rows sit next to refused ones to fix the limits from both sides.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<bool>("accepted");
        const QJsonArray good{dirEntry(QStringLiteral("a")), fileEntry(QStringLiteral("a/x"), 3)};
        const QByteArray goodJson = indexJson(good);
        QTest::newRow("well formed") << blockOf(goodJson) << true;
        // The announced length has to match the bytes that follow exactly; both a leftover byte
        // and a lacking one are refused.
        QTest::newRow("length one short") << blockOf(goodJson, -1) << false;
        QTest::newRow("length one long") << blockOf(goodJson, 1) << false;
        // mid(8) keeps the length field and the JSON, so nothing but the magic differs.
        QTest::newRow("other magic") << QByteArray("ZVFOLD2\n") + blockOf(goodJson).mid(8) << false;
        // One byte less than magic and length need together, so the length field is incomplete.
        QTest::newRow("eleven bytes") << blockOf(goodJson).left(11) << false;
        // JSON allows trailing spaces, so padding enlarges the block without changing its meaning.
        // The 12 bytes before the JSON count too: 8 MiB - 12 of JSON gives a block of exactly 8
        // MiB, and the next row's - 11 gives one byte more.
        QTest::newRow("8 MiB block") << blockOf(goodJson + QByteArray(8 * 1024 * 1024 - 12 - goodJson.size(), ' '))
                                     << true;
        QTest::newRow("8 MiB + 1 block")
            << blockOf(goodJson + QByteArray(8 * 1024 * 1024 - 11 - goodJson.size(), ' ')) << false;
        QTest::newRow("version 2") << blockOf(indexJson(good, QStringLiteral("r"), 2)) << false;
        QTest::newRow("version text")
            << blockOf(R"({"entries":[],"root":"r","version":"1"})") << false;
        QTest::newRow("entries object") << blockOf(R"({"entries":{},"root":"r","version":1})") << false;
        QTest::newRow("array document") << blockOf(R"([{"entries":[],"root":"r","version":1}])") << false;
        QTest::newRow("unsafe root") << blockOf(indexJson({}, QStringLiteral(".."))) << false;
        QTest::newRow("root with slash") << blockOf(indexJson({}, QStringLiteral("a/b"))) << false;
        QTest::newRow("root not text") << blockOf(R"({"entries":[],"root":7,"version":1})") << false;

        // An entry here is about 30 bytes of JSON, so 50,000 of them stay near 1.5 MB, far below
        // the 8 MiB limit, and the count alone decides.
        QJsonArray many;
        for (int i = 0; i < 50000; ++i)
            many.append(fileEntry(QStringLiteral("f%1").arg(i), 0));
        QTest::newRow("50000 entries") << blockOf(indexJson(many)) << true;
        many.append(fileEntry(QStringLiteral("last"), 0));
        QTest::newRow("50001 entries") << blockOf(indexJson(many)) << false;

        QTest::newRow("d as 1")
            << blockOf(R"({"entries":[{"d":1,"p":"a","s":0}],"root":"r","version":1})") << false;
        QTest::newRow("d missing") << blockOf(R"({"entries":[{"p":"a","s":0}],"root":"r","version":1})") << false;
        QTest::newRow("entry not an object") << blockOf(R"({"entries":["a"],"root":"r","version":1})") << false;
        // 119 folders of 250 units make a 29,868-unit path; a leaf of 132 units makes 30,001.
        QTest::newRow("path of 30000 units") << blockOf(indexJson(deepChain(119, 250, QString(131, QLatin1Char('z')))))
                                             << true;
        QTest::newRow("path of 30001 units") << blockOf(indexJson(deepChain(119, 250, QString(132, QLatin1Char('z')))))
                                             << false;
        // 255 folders and the file make 256 parts. One-letter names keep the path near 500 units,
        // so the length limit plays no part.
        QTest::newRow("256 parts") << blockOf(indexJson(deepChain(255, 1, QStringLiteral("f")))) << true;
        QTest::newRow("257 parts") << blockOf(indexJson(deepChain(256, 1, QStringLiteral("f")))) << false;
        QTest::newRow("file before its folder")
            << blockOf(indexJson({fileEntry(QStringLiteral("a/x"), 1), dirEntry(QStringLiteral("a"))})) << false;
        QTest::newRow("file below a file")
            << blockOf(indexJson({fileEntry(QStringLiteral("a"), 1), fileEntry(QStringLiteral("a/x"), 1)})) << false;
        // Paths are compared without regard to case, so these two files count as the same path.
        // The next row shows the other side: a file may name its parent folder in another case.
        QTest::newRow("path repeated in other case")
            << blockOf(indexJson({dirEntry(QStringLiteral("Docs")), fileEntry(QStringLiteral("Docs/a.txt"), 1),
                                  fileEntry(QStringLiteral("docs/A.TXT"), 1)}))
            << false;
        QTest::newRow("parent in other case")
            << blockOf(indexJson({dirEntry(QStringLiteral("Docs")), fileEntry(QStringLiteral("DOCS/a.txt"), 1)}))
            << true;
        QTest::newRow("empty part") << blockOf(indexJson({dirEntry(QStringLiteral("a")), fileEntry(QStringLiteral("a//x"), 1)}))
                                    << false;
        QTest::newRow("parent step")
            << blockOf(indexJson({dirEntry(QStringLiteral("a")), fileEntry(QStringLiteral("a/../x"), 1)})) << false;
        QTest::newRow("device name") << blockOf(indexJson({fileEntry(QStringLiteral("CON.txt"), 1)})) << false;
        QTest::newRow("empty path") << blockOf(indexJson({fileEntry(QString(), 1)})) << false;
        QTest::newRow("directory with size 1")
            << blockOf(R"({"entries":[{"d":true,"p":"a","s":1}],"root":"r","version":1})") << false;
        QTest::newRow("size 1.5") << blockOf(indexJson({fileEntry(QStringLiteral("a"), 1.5)})) << false;
        QTest::newRow("size -1") << blockOf(indexJson({fileEntry(QStringLiteral("a"), -1)})) << false;
        QTest::newRow("size missing") << blockOf(R"({"entries":[{"d":false,"p":"a"}],"root":"r","version":1})")
                                      << false;
        QTest::newRow("size as text")
            << blockOf(R"({"entries":[{"d":false,"p":"a","s":"3"}],"root":"r","version":1})") << false;
        // The largest size that can pass is below 2^53, the point from which neighbouring whole
        // numbers can no longer all be told apart in a double.
        QTest::newRow("size 2^53") << blockOf(indexJson({fileEntry(QStringLiteral("a"), 9007199254740992.0)})) << false;
        // The size alone is within range, 50 below the limit, but the 32 digest bytes and a header
        // of well over 18 bytes carry the total past it.
        QTest::newRow("total above 2^53 - 1")
            << blockOf(indexJson({fileEntry(QStringLiteral("a"), 9007199254740991.0 - 50)})) << false;
    }

    void refusals()
    {
        QFETCH(QByteArray, block);
        QFETCH(bool, accepted);
        FolderIndex index;
        QCOMPARE(parseFolderIndex(block, index), accepted);
    }

    // Works backwards from the wanted total: file size = limit - header block - 32 digest bytes,
    // plus `extra`. The size itself stays below 2^53 in both rounds, so a refusal comes from the
    // total.
    void largestTotal()
    {
        // A file that brings the total to exactly 2^53 - 1 is accepted; one byte more is not.
        for (const qint64 extra : {0, 1}) {
            QByteArray json;
            qint64 size = 0;
            // The block length depends on the number's digits; two passes settle it.
            for (int pass = 0; pass < 2; ++pass) {
                // In the first pass the JSON is still empty and the block counts as 12 bytes,
                // giving a size of 9007199254740947. The second pass subtracts the real JSON
                // length; the size keeps its 16 digits, so the JSON built from it has the length
                // just used.
                const qint64 blockSize = 12 + json.size();
                size = 9007199254740991LL - blockSize - 32 + extra;
                json = indexJson({fileEntry(QStringLiteral("big"), double(size))});
            }
            FolderIndex index;
            QCOMPARE(parseFolderIndex(blockOf(json), index), extra == 0);
            if (extra == 0)
                QCOMPARE(index.total, 9007199254740991LL);
        }
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestFolderIndex)
#include "tst_folder_index.moc"
