// The single-file stream format, its preparation and the sending-side reader, checked also by an independent
// Python parser of the format.
#include "transfer/payload/stream_payload.h"
#include "support/build_paths.h"
#include "support/test_main.h"
#include "transfer/payload/stream_reader.h"

#include "platform/running_sha256.h"
#include "stream_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace zoravi::transfer;
using namespace zoravi::test;

// Pins down the single-file stream byte for byte and checks the sending code that produces it. A
// stream is a header block (8 magic bytes, a 4-byte length, compact JSON), then the source's own
// bytes, then the 32-byte SHA-256 of those bytes. Preparation turns a path into a File record
// holding the header's digest and the total size. The reader opens that record, serves the stream
// from any offset and refuses to go on once the source stops matching it. Each test that needs a
// source makes it in a temporary folder of its own, so no state passes between tests.
class TestStreamReader : public QObject {
    Q_OBJECT

private slots:
    void headerBytes()
    {
        // The JSON has its keys in alphabetical order and no blanks. Here it is 63 bytes long, so
        // the length field is 00 00 00 3f, most significant byte first, and the whole block takes
        // 8 + 4 + 63 = 75 bytes. Any change in key order or spacing would change the header
        // digest.
        const QByteArray block = stream::buildHeader(QStringLiteral("a.tif"), 5, 13000000000000LL);
        const QByteArray json = "{\"modified\":13000000000000,\"name\":\"a.tif\",\"size\":5,\"version\":1}";
        QCOMPARE(block.left(8), QByteArray("ZVFILE1\n"));
        QCOMPARE(block.mid(8, 4), QByteArray::fromHex("000000") + char(json.size()));
        QCOMPARE(block.mid(12), json);
        // Large values stay integers, never exponents.
        const QByteArray big = stream::buildHeader(QStringLiteral("b"), stream::maxStreamSize, 1);
        // This is 2^53 - 1, the largest value up to which a double holds every integer exactly.
        QVERIFY(big.contains("\"size\":9007199254740991"));
    }

    void prepareReadsOnlyAttributes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("样本 A.tif"));
        const QByteArray content = continuousTone(3 * 1024 * 1024 + 5);
        QVERIFY(writeBytes(path, content));
        const File file = preparedStream(path);
        QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
        QCOMPARE(file.id, streamTaskId);
        QCOMPARE(file.name, QStringLiteral("样本 A.tif") + fileStreamSuffix);
        QCOMPARE(file.path, path);
        // The record keeps milliseconds shifted by a fixed offset: a source modified at Unix time
        // 0 would carry 11644473600000. The header takes the same shifted value.
        QCOMPARE(file.modified, QFileInfo(path).lastModified().toMSecsSinceEpoch() + 11644473600000LL);
        const QByteArray header = stream::buildHeader(QStringLiteral("样本 A.tif"), content.size(), file.modified);
        // The digest covers the header block alone, built with the plain name and not the suffixed
        // one, so it can be known before the body has been read.
        QCOMPARE(file.sha256, QString::fromLatin1(zoravi::platform::RunningSha256::hash(header).toHex()));
        // The size is also known in advance: header, body and the 32 bytes of the closing digest.
        QCOMPARE(file.size, header.size() + content.size() + 32);
        QVERIFY(file.unchanged());

        // An empty source still gives a full stream, a header followed directly by the SHA-256 of
        // no input.
        const QString empty = dir.filePath(QStringLiteral("empty"));
        QVERIFY(writeBytes(empty, {}));
        const File emptyFile = preparedStream(empty);
        const QByteArray stream = readStream(emptyFile);
        QCOMPARE(stream.size(), emptyFile.size);
        QCOMPARE(stream.right(32), zoravi::platform::RunningSha256::hash({}));
    }

    void prepareFailures()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a.bin"));
        QVERIFY(writeBytes(path, "abc"));
        QVERIFY(QFile::link(path, dir.filePath(QStringLiteral("link"))));
        // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang
        // the test here instead of failing.
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0600) == 0);
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("real"))));
        QVERIFY(writeBytes(dir.filePath(QStringLiteral("real/in.bin")), "abc"));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("real")), dir.filePath(QStringLiteral("via"))));
        const QString missingText = QStringLiteral("源文件不存在、不可读取或属于链接");
        const QString busyText = QStringLiteral("源文件无法读取、正在写入或路径包含链接");
        struct Case {
            QString path;
            QString id;
            QString error;
        };
        // The first case has a good path and only its id is wrong, since an id in capitals is
        // refused. It shares its message with the missing file, the folder and the link; the pipe
        // alone gets the other text.
        const Case cases[] = {
            {path, streamTaskId.toUpper(), missingText},
            {dir.filePath(QStringLiteral("missing")), streamTaskId, missingText},
            {dir.path(), streamTaskId, missingText},
            {dir.filePath(QStringLiteral("link")), streamTaskId, missingText},
            {dir.filePath(QStringLiteral("fifo")), streamTaskId, busyText},
        };
        for (const Case& c : cases)
            QCOMPARE(prepareStream(c.path, c.id, newCancelFlag()).error, c.error);
        // A link above the file is followed; only the file itself must not be one.
        QVERIFY(!prepareStream(dir.filePath(QStringLiteral("via/in.bin")), streamTaskId, newCancelFlag()).sha256.isEmpty());
        // The flag is already up when preparation starts. The record that comes back carries the
        // message and nothing else, so it cannot be mistaken for a prepared file.
        auto cancel = newCancelFlag();
        cancel->store(true);
        const File cancelled = prepareStream(path, streamTaskId, cancel);
        QCOMPARE(cancelled.error, QStringLiteral("已取消文件准备"));
        QVERIFY(cancelled.sha256.isEmpty() && cancelled.name.isEmpty() && cancelled.size == 0);
    }

    void longNamesAreCutOnTheWireOnly()
    {
        QTemporaryDir dir;
        // 230 units: cut to 225 on the wire; the header keeps the whole name.
        const QString name = QString(226, QLatin1Char('n')) + QStringLiteral(".tif");
        QVERIFY(writeBytes(dir.filePath(name), "x"));
        const File file = preparedStream(dir.filePath(name));
        // The cut takes the last 'n' and the whole ".tif" with it; the suffix is added after the
        // cut and does not count towards the 225 units.
        QCOMPARE(file.name, name.left(225) + fileStreamSuffix);
        QVERIFY(readStream(file).contains(name.toUtf8()));
        // A cut that ends on a high surrogate drops it: 224 units.
        const QString emojiName = QString(224, QLatin1Char('b')) + QString::fromUcs4(U"\U0001F600") + QStringLiteral(".tif");
        // Unit 225 of this name is the first half of the emoji's surrogate pair, so a plain
        // left(225) would leave half a character.
        QVERIFY(writeBytes(dir.filePath(emojiName), "x"));
        QCOMPARE(preparedStream(dir.filePath(emojiName)).name, QString(224, QLatin1Char('b')) + fileStreamSuffix);
    }

    void readerSeeksAnywhere()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("s.bin"));
        const QByteArray content = continuousTone(2 * 1024 * 1024 + 333);
        QVERIFY(writeBytes(path, content));
        const File file = preparedStream(path);
        const QByteArray whole = readStream(file, 0, 4096);
        QCOMPARE(whole.size(), file.size);
        // The header length is not stored in the record, but follows from the total less the body
        // and the 32-byte digest.
        const qint64 headerSize = file.size - content.size() - 32;
        QCOMPARE(whole.mid(headerSize, content.size()), content);
        QCOMPARE(whole.right(32), zoravi::platform::RunningSha256::hash(content));

        // The starts lie inside the magic bytes, on the first body byte, 1 MiB into the body, 22
        // bytes into the digest and at the very end, where the tail is empty.
        for (const qint64 from : {qint64(5), headerSize, headerSize + 1024 * 1024, file.size - 10, file.size}) {
            const QByteArray tail = readStream(file, from, 777);
            QCOMPARE(tail, whole.mid(from));
        }
        stream::Reader reader(file, newCancelFlag());
        QVERIFY(reader.isOpen());
        QCOMPARE(reader.size(), file.size);
        QVERIFY(!reader.seek(-1));
        QVERIFY(!reader.seek(file.size + 1));
        // This jumps past the whole body, yet the digest must still cover it. Asking for 64 bytes
        // gives the 32 that are left.
        QVERIFY(reader.seek(file.size - 32));
        QCOMPARE(reader.read(64), whole.right(32));
        QVERIFY(reader.seek(file.size - 32));
        QCOMPARE(reader.read(64), whole.right(32));  // the digest is rebuilt from the start each time
        // The device is for reading only.
        QCOMPARE(reader.write("x"), -1);
    }

    void changedSourceStopsTheReader()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("s.bin"));
        QVERIFY(writeBytes(path, continuousTone(100000)));
        File file = preparedStream(path);

        // Touched before sending, also with its time put back: the status change time moved, the reader stays
        // closed.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        const QDateTime original = f.fileTime(QFileDevice::FileModificationTime);
        QVERIFY(f.setFileTime(original.addSecs(3), QFileDevice::FileModificationTime));
        QVERIFY(!stream::Reader(file, newCancelFlag()).isOpen());
        QVERIFY(f.setFileTime(original, QFileDevice::FileModificationTime));
        f.close();
        QVERIFY(!file.unchanged());
        QVERIFY(!stream::Reader(file, newCancelFlag()).isOpen());
        // A record from before the change time was kept still goes by size, name and time.
        File untimed = file;
        untimed.changedNs = 0;
        QVERIFY(untimed.unchanged());

        // Rewritten in place while being read, its time put back: the footer is refused.
        file = preparedStream(path);
        stream::Reader reader(file, newCancelFlag());
        QVERIFY(reader.isOpen());
        QVERIFY(reader.read(1000).size() == 1000);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // Four bytes replace four others well past the 1000 already read, so the file keeps its
        // size.
        QVERIFY(f.seek(50000) && f.write("XXXX") == 4 && f.flush());
        QVERIFY(f.setFileTime(original, QFileDevice::FileModificationTime));
        f.close();
        QVERIFY(!file.unchanged());
        // The buffer is larger than the rest of the stream, so this one read would run through the
        // body into the digest. It returns -1 and not a short count.
        char buffer[200000];
        QCOMPARE(reader.read(buffer, sizeof buffer), -1);

        // Cancelled: reading and seeking stop.
        file = preparedStream(path);
        auto cancel = newCancelFlag();
        stream::Reader stopped(file, cancel);
        QVERIFY(stopped.isOpen());
        // The flag goes up only after a successful open, which shows that it is looked at again on
        // each later call.
        cancel->store(true);
        QCOMPARE(stopped.read(buffer, 10), -1);
        QVERIFY(!stopped.seek(0));

        // Renamed: changed.
        QVERIFY(file.unchanged());
        QVERIFY(QFile::rename(path, dir.filePath(QStringLiteral("t.bin"))));
        QVERIFY(!file.unchanged());
    }

    void independentParserReadsTheStream()
    {
        const QString script = zoravi::test::testSourceFile("parse_zvfile.py");
        QVERIFY(!script.isEmpty());
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("花型 样本 & (1).tif"));
        const QByteArray content = continuousTone(1500000, 3);
        QVERIFY(writeBytes(path, content));
        const File file = preparedStream(path);
        QVERIFY(file.error.isEmpty());
        const QString streamPath = dir.filePath(QStringLiteral("stream.zv"));
        QVERIFY(writeBytes(streamPath, readStream(file)));

        QProcess python;
        // The script gets the stream file and a path for the body it extracts, and reports what it
        // found as one JSON object on standard output.
        python.start(QStringLiteral("python3"), {script, streamPath, dir.filePath(QStringLiteral("body.out"))});
        QVERIFY(python.waitForFinished(zoravi::test::HangGuardMs));
        QCOMPARE(python.exitCode(), 0);
        const QJsonObject parsed = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
        QCOMPARE(parsed.value("name").toString(), QStringLiteral("花型 样本 & (1).tif"));
        QCOMPARE(parsed.value("size").toInteger(), content.size());
        QCOMPARE(parsed.value("modified").toInteger(), file.modified);
        QCOMPARE(parsed.value("version").toInt(), 1);
        // The parser lists the keys in the order it met them, so this also checks their sorting.
        QCOMPARE(parsed.value("keys").toVariant().toStringList(), (QStringList{"modified", "name", "size", "version"}));
        QVERIFY(parsed.value("canonical").toBool());
        QCOMPARE(parsed.value("header_sha256").toString(), file.sha256);
        QVERIFY(parsed.value("footer_ok").toBool());
        QCOMPARE(parsed.value("total").toInteger(), file.size);
        // The body that the parser cut out must equal the source, which confirms where header and
        // footer begin and end.
        QCOMPARE(readBytes(dir.filePath(QStringLiteral("body.out"))), content);
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestStreamReader)
#include "tst_stream_reader.moc"
