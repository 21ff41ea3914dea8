// The stream receive writer: header checks, chunking, checkpoints and resume (also after SIGKILL), footer
// comparison and placement under a free name.
#include "transfer/payload/stream_writer.h"

#include "transfer/payload/receive_target.h"

#include "transfer/payload/stream_payload.h"
#include "byte_sizes.h"
#include "platform/running_sha256.h"
#include "stream_fixture.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdio>

using namespace zoravi::transfer;
using namespace zoravi::test;

namespace {

// Feeds stream[from..] in link-sized chunks: 1 MiB each from a 1 MiB boundary.
bool feed(stream::Writer& writer, const QByteArray& stream, qint64 from, qint64 chunk = MiB)
{
    // `from` is an index into the array passed in, not an offset in the full stream: a caller that
    // holds only the tail passes 0. The last chunk may be short, since mid() stops at the end of
    // the array.
    for (qint64 at = from; at < stream.size(); at += chunk) {
        // Stops at the first refused chunk, so writer.error() still tells the cause of that
        // refusal.
        if (!writer.write(stream.mid(at, chunk)))
            return false;
    }
    return true;
}

// The part holds body bytes only. Its length is therefore the stream offset less the header size,
// never the offset itself.
QString partFile(const QString& recv)
{
    return partialPath(recv, streamTaskId);
}

// The record lies beside the part, under the same name with a further ending.
QString checkpointFile(const QString& recv)
{
    return partFile(recv) + QStringLiteral(".stream.json");
}

// Content that does not parse gives an empty object, whose "offset" then reads as 0. A caller that
// expects a real 0 has to pass another default to toInteger() to tell the two apart.
QJsonObject readCheckpoint(const QString& recv)
{
    return QJsonDocument::fromJson(readBytes(checkpointFile(recv))).object();
}

// Child mode: receives until a checkpoint lies behind and more body bytes are on disk, then waits to be killed.
int receiveUntilKilled(const QString& source, const QString& recv)
{
    // The parent prepares the same source itself. Both records must agree, because the parent
    // resumes with its own what this process leaves behind.
    const File file = preparedStream(source);
    const QByteArray stream = readStream(file);
    stream::Writer writer(file, recv, newCancelFlag());
    // An hour is far longer than this child lives, so the 3 MiB of data decides when a checkpoint
    // is saved. Five chunks of 1 MiB then leave a checkpoint behind and at least one chunk after
    // it.
    writer.setCheckpointInterval(3600 * 1000, 3 * MiB);
    qint64 offset = -1;
    // The separate exit codes tell a failed open (2) from a failed write (3). In both cases the
    // marker is never printed.
    if (!writer.open(offset) || offset != 0)
        return 2;
    // The parent's source is larger than 7 MiB, so after 5 MiB the stream is still incomplete.
    for (qint64 at = 0; at < 5 * MiB; at += MiB) {
        if (!writer.write(stream.mid(at, MiB)))
            return 3;
    }
    std::printf("killme\n");
    // Standard output is a pipe here and fully buffered; without the flush the marker would stay
    // in this process while the parent waits for it.
    std::fflush(stdout);
    // Never returns, so the writer is never destroyed. Its destructor would save one more
    // checkpoint and close the very gap that the test needs.
    for (;;)
        QThread::sleep(1);
}

// The receiving child of receiverKilledBetweenCheckpointsResumes: `<program> stream_writer_receiver <source>
// <receive folder>`.
const char* const streamReceiverChild = "stream_writer_receiver";

// Expects the child name to be gone from the arguments already: argv[1] is the source and argv[2]
// the receive folder, which makes argc 3.
int streamReceiverMain(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 1;
    return receiveUntilKilled(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
}

// The variable exists only so that the registration runs during static initialisation, before
// main() has to look up the child name.
[[maybe_unused]] const bool streamReceiverRegistered =
    zoravi::test::registerTestMain(streamReceiverChild, streamReceiverMain);

}  // namespace

// The tests share one temporary folder with a "src" and a "recv" side. The usual path is prepare()
// for a source and its record, readStream() for the bytes a sender would deliver, then open(),
// write() and finish() on a writer. Most faults are made by changing those bytes, the record or
// the files left in the receive folder.
class TestStreamWriter : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so files from one test would be met by the next if init()
    // did not clear them.
    QTemporaryDir m_dir;
    // Only the path is set up; the folder itself does not exist when a test begins, and a
    // successful open() creates it.
    QString m_recv;
    // The source prepared last. The test that kills a receiver passes this path to its child
    // process.
    QString m_source;

    // Writes the content under src/ and returns its record. A second call with the same name
    // overwrites the first source, so records from before that call no longer fit the file.
    File prepare(const QByteArray& content, const QString& name = QStringLiteral("report.pdf"))
    {
        m_source = m_dir.filePath(QStringLiteral("src/") + name);
        QDir().mkpath(QFileInfo(m_source).absolutePath());
        writeBytes(m_source, content);
        return preparedStream(m_source);
    }

private slots:
    // Qt Test runs this before every test function and every data row. placesUnderAFreeName also
    // calls it by hand between its cases.
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_recv = m_dir.filePath(QStringLiteral("recv"));
        QDir(m_recv).removeRecursively();
        QDir(m_dir.filePath(QStringLiteral("src"))).removeRecursively();
    }

    void receivesInAnyChunking_data()
    {
        QTest::addColumn<qint64>("bodySize");
        QTest::addColumn<qint64>("chunk");
        // Without a body, the header and the footer arrive in the same write.
        QTest::newRow("empty body, one chunk") << qint64(0) << MiB;
        QTest::newRow("three steps in one chunk") << qint64(500000) << MiB;
        // The + binds tighter than <<, so the columns get 3,145,739 and 1 MiB. The header shifts
        // the body, so chunk borders never fall on the borders between header, body and footer.
        QTest::newRow("link chunks") << 3 * MiB + 11 << MiB;
        // With 3-byte chunks the third one holds the last two magic bytes and the first length
        // byte, so every section has to be pieced together across writes.
        QTest::newRow("a few bytes at a time") << qint64(5000) << qint64(3);
    }
    void receivesInAnyChunking()
    {
        QFETCH(qint64, bodySize);
        QFETCH(qint64, chunk);
        const QByteArray content = continuousTone(bodySize);
        const File file = prepare(content);
        const QByteArray stream = readStream(file);
        stream::Writer writer(file, m_recv, newCancelFlag());
        qint64 offset = -1;
        QVERIFY(writer.open(offset));
        QCOMPARE(offset, 0);
        QVERIFY(QFileInfo::exists(checkpointFile(m_recv)));  // a part never exists without its checkpoint
        QVERIFY(feed(writer, stream, 0, chunk));
        const Result result = writer.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(result.result, m_recv + QStringLiteral("/report.pdf"));
        QCOMPARE(readBytes(result.result), content);
        QVERIFY(!QFileInfo::exists(partFile(m_recv)));

        // Killed before the engine kept the result: the restarted receive finds the saved file, fetches nothing
        // and saves no second copy. Task cleanup removes the record.
        stream::Writer again(file, m_recv, newCancelFlag());
        offset = -1;
        QVERIFY(again.open(offset));
        // An offset equal to the full size tells the sending side that no bytes are needed.
        QCOMPARE(offset, file.size);
        const Result repeated = again.finish();
        QVERIFY2(repeated.ok, qPrintable(repeated.message));
        QCOMPARE(repeated.result, result.result);
        // A second save would have shown up here as "report (1).pdf". The folder with the partial
        // data is not listed, as only files are asked for.
        QCOMPARE(QDir(m_recv).entryList(QDir::Files), QStringList { QStringLiteral("report.pdf") });
        // The record outlives finish() on purpose, since it is what let the second writer
        // recognise the saved file; it has to be removed separately.
        QVERIFY(stream::removeCheckpoint(m_recv, file.id));
        QVERIFY(!QFileInfo::exists(checkpointFile(m_recv)));
    }

    void headerAndFooterFaults()
    {
        const File file = prepare(continuousTone(100000));
        const QByteArray stream = readStream(file);
        struct Case {
            const char* what;
            QByteArray stream;
            QString message;
        };
        // The length field is bytes 8 to 11, most significant first: 0x3ff5 is 16,373. With the 12
        // bytes in front, the header would take 16,385 bytes, one more than 16 KiB.
        QByteArray longField = stream;
        longField[8] = 0;
        longField[9] = 0;
        longField[10] = char(0x3f);
        longField[11] = char(0xf5);  // 16,373
        // The new name is as long as the old one, so the length field and the JSON stay valid and
        // only the header digest can notice the change.
        QByteArray otherName = stream;
        otherName.replace("report.pdf", "report.pdX");
        QByteArray badBody = stream;
        // The header takes 85 bytes here, so index 500 lies in the body. A single flipped bit
        // there is found only when the footer is compared, hence the same message as for a damaged
        // footer.
        badBody[500] = char(badBody[500] ^ 1);
        QByteArray badFooter = stream;
        badFooter[badFooter.size() - 1] = char(badFooter[badFooter.size() - 1] ^ 1);
        const Case cases[] = {
            {"length field", longField, QStringLiteral("文件传输头部长度无效")},
            {"header digest", otherName, QStringLiteral("文件传输头部校验失败")},
            {"body", badBody, QStringLiteral("文件完整性校验失败，请重新发送")},
            {"footer", badFooter, QStringLiteral("文件完整性校验失败，请重新发送")},
        };
        for (const Case& c : cases) {
            // Otherwise the next writer would find the part and checkpoint of the case before.
            QDir(m_recv).removeRecursively();
            stream::Writer writer(file, m_recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(writer.open(offset));
            // The fault has to surface while feeding, even for the footer, where it is the last
            // write that is refused.
            QVERIFY2(!feed(writer, c.stream, 0, 7000), c.what);
            QCOMPARE(writer.error(), c.message);
            QVERIFY(!writer.write("x"));  // every later call fails at once
            // finish() repeats the first message and does not replace it with a general one.
            const Result result = writer.finish();
            QVERIFY(!result.ok);
            QCOMPARE(result.message, c.message);
        }

        // More bytes than the File's size: refused without a message.
        QDir(m_recv).removeRecursively();
        stream::Writer writer(file, m_recv, newCancelFlag());
        qint64 offset = -1;
        QVERIFY(writer.open(offset));
        // The whole stream and the extra byte come in one write, so the valid bytes in front do
        // not save the call. Only finish() then gives a text.
        QVERIFY(!writer.write(stream + "x"));
        QVERIFY(writer.error().isEmpty());
        QCOMPARE(writer.finish().message, QStringLiteral("文件尚未完整接收或校验失败"));
    }

    void openRefusals()
    {
        File file = prepare(continuousTone(1000));
        const QString pathText = QStringLiteral("无法创建文件接收路径，请检查权限或链接");
        File shortKey = file;
        shortKey.secret.chop(1);
        File notStream = file;
        notStream.name = QStringLiteral("report.pdf");
        // Magic, length field and footer alone take 8 + 4 + 32 = 44 bytes, so 43 cannot be a
        // stream.
        File tiny = file;
        tiny.size = 43;
        for (const File& bad : {shortKey, notStream, tiny}) {
            stream::Writer writer(bad, m_recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(!writer.open(offset));
            QCOMPARE(writer.error(), pathText);
        }
        // These records are turned down before anything is created on disk.
        QVERIFY(!QFileInfo::exists(m_recv));

        // A linked ".zoravi-partial" is refused.
        QVERIFY(QDir().mkpath(m_recv) && QDir().mkpath(m_dir.filePath(QStringLiteral("elsewhere"))));
        QVERIFY(QFile::link(m_dir.filePath(QStringLiteral("elsewhere")), m_recv + QStringLiteral("/.zoravi-partial")));
        {
            stream::Writer writer(file, m_recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(!writer.open(offset));
            QCOMPARE(writer.error(), pathText);
        }
        // Nothing was written through the link into the folder it points to.
        QVERIFY(QDir(m_dir.filePath(QStringLiteral("elsewhere"))).isEmpty());
        QVERIFY(QFile::remove(m_recv + QStringLiteral("/.zoravi-partial")));

        // A part without its checkpoint, and a checkpoint that is too big.
        QVERIFY(QDir().mkpath(m_recv + QStringLiteral("/.zoravi-partial")));
        // The part must not be empty for this case: an empty part without a checkpoint simply
        // resumes from 0, as stoppedRightAfterAcceptResumes shows.
        QVERIFY(writeBytes(partFile(m_recv), "abc"));
        {
            stream::Writer writer(file, m_recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(!writer.open(offset));
            QCOMPARE(writer.error(), QStringLiteral("续传记录缺失，请取消后重新发送"));
            // The kind, not the text, is what tells a caller that a new attempt can start from 0.
            QCOMPARE(writer.errorKind(), FailureKind::FreshStart);
            QVERIFY(!QFileInfo::exists(partFile(m_recv)));  // dropped for the fresh start
        }
        // One byte over 48 KiB. The part is gone by now, so the checkpoint alone causes the
        // refusal.
        QVERIFY(writeBytes(checkpointFile(m_recv), QByteArray(49153, ' ')));
        {
            stream::Writer writer(file, m_recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(!writer.open(offset));
            QCOMPARE(writer.error(), QStringLiteral("无法读取文件续传记录"));
        }
        QVERIFY(QFile::remove(checkpointFile(m_recv)));
        // The target does not exist, so a check with QFileInfo::exists() would report this link as
        // missing, and writing to the path would create the file it points to.
        QVERIFY(QFile::link(m_dir.filePath(QStringLiteral("nowhere")), checkpointFile(m_recv)));
        {
            stream::Writer writer(file, m_recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(!writer.open(offset));  // a dangling link in its place is never followed
        }
        QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("nowhere"))));
    }

    void resumesFromCheckpoints()
    {
        const QByteArray content = continuousTone(5 * MiB + 100);
        const File file = prepare(content);
        const QByteArray stream = readStream(file);

        // Header phase, body and footer: each checkpoint resumes at its own offset.
        for (const qint64 stop : {qint64(5), 2 * MiB, stream.size() - 10}) {
            // The record of the round before describes a finished file and must not be met by this
            // one.
            QDir(m_recv).removeRecursively();
            {
                stream::Writer writer(file, m_recv, newCancelFlag());
                qint64 offset = -1;
                QVERIFY(writer.open(offset));
                QVERIFY(writer.write(stream.left(stop)));
            }  // destruction saves a last checkpoint
            QCOMPARE(readCheckpoint(m_recv).value("offset").toInteger(), stop);
            // The first writer is out of scope by now; its last checkpoint is written only on
            // destruction, so the two must not overlap.
            stream::Writer writer(file, m_recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY2(writer.open(offset), qPrintable(writer.error()));
            QCOMPARE(offset, stop);
            QVERIFY(writer.write(stream.mid(stop)));
            const Result result = writer.finish();
            QVERIFY2(result.ok, qPrintable(result.message));
            QCOMPARE(readBytes(result.result), content);
            QVERIFY(QFile::remove(result.result));
        }
    }

    // A receiver stopped between accepting the stream and its first checkpoint: what the stop can leave behind
    // (the offset-0 checkpoint without its part, or an empty part from before the checkpoint came first) resumes
    // from 0 instead of asking the user to cancel.
    void stoppedRightAfterAcceptResumes_data()
    {
        QTest::addColumn<bool>("keepCheckpoint");
        QTest::addColumn<bool>("keepPart");
        QTest::newRow("checkpoint written, part not yet created") << true << false;
        QTest::newRow("empty part, no checkpoint") << false << true;
    }

    void stoppedRightAfterAcceptResumes()
    {
        QFETCH(bool, keepCheckpoint);
        QFETCH(bool, keepPart);
        const QByteArray content = continuousTone(2 * MiB + 7);
        const File file = prepare(content);
        const QByteArray stream = readStream(file);
        {
            // Opening and dropping the writer without a single write leaves both files, an empty
            // part and a checkpoint at offset 0. Each row then deletes one of them.
            stream::Writer writer(file, m_recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(writer.open(offset));
        }
        QCOMPARE(QFileInfo(partFile(m_recv)).size(), 0);
        // The default of -1 makes an absent offset fail here, where a plain toInteger() would pass
        // as 0.
        QCOMPARE(readCheckpoint(m_recv).value("offset").toInteger(-1), 0);
        if (!keepCheckpoint)
            QVERIFY(QFile::remove(checkpointFile(m_recv)));
        if (!keepPart)
            QVERIFY(QFile::remove(partFile(m_recv)));

        stream::Writer writer(file, m_recv, newCancelFlag());
        qint64 offset = -1;
        QVERIFY2(writer.open(offset), qPrintable(writer.error()));
        QCOMPARE(offset, 0);
        QVERIFY(feed(writer, stream, 0));
        const Result result = writer.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(readBytes(result.result), content);
    }

    // A part that no longer matches its record is dropped, and the next writer starts again from 0.
    void editedPartStartsAfresh()
    {
        const QByteArray content = continuousTone(3 * MiB);
        const File file = prepare(content);
        const QByteArray stream = readStream(file);
        {
            stream::Writer writer(file, m_recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(writer.open(offset));
            QVERIFY(feed(writer, stream.left(2 * MiB), 0));
        }
        // One byte is overwritten in place. The part keeps its length, so comparing sizes would
        // not reveal the edit; its content has to be checked against the record.
        QFile part(partFile(m_recv));
        QVERIFY(part.open(QIODevice::ReadWrite) && part.seek(1000));
        QVERIFY(part.write("Z") == 1);
        part.close();
        qint64 offset = -1;
        // Uses ReceiveTarget and not a bare writer, because the restart happens at this level:
        // resumeOffset() succeeds with 0 and startedAfresh() reports that earlier progress was
        // given up.
        ReceiveTarget target(file, m_recv, newCancelFlag());
        QVERIFY(target.resumeOffset(offset));
        QCOMPARE(offset, 0);
        QVERIFY(target.startedAfresh());
        // The full stream is sent again from its first byte, including the 2 MiB received before.
        QVERIFY(target.write(stream));
        const Result result = target.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(readBytes(result.result), content);
    }

    void receiverKilledBetweenCheckpointsResumes()
    {
        const QByteArray content = continuousTone(7 * MiB + 4321, 11);
        const File file = prepare(content);
        QProcess child;
        // Starts this same test program again, with the registered child name as its first
        // argument.
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(streamReceiverChild), m_source, m_recv});
        QVERIFY(child.waitForStarted(zoravi::test::HangGuardMs));
        QByteArray output;
        // The macro evaluates the expression repeatedly, so the output is appended each time; the
        // marker may arrive in pieces.
        QTRY_VERIFY_WITH_TIMEOUT((output += child.readAllStandardOutput()).contains("killme"), zoravi::test::HangGuardMs);
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(zoravi::test::HangGuardMs));
        // An exit by signal shows that the child was still waiting and had not returned one of its
        // error codes.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        // More body bytes reached the part file than the last checkpoint covers.
        const qint64 saved = readCheckpoint(m_recv).value("offset").toInteger();
        // Had the destructor run, the checkpoint would stand at the full 5 MiB.
        QVERIFY(saved > 0 && saved < 5 * MiB);
        // The child wrote whole 1 MiB chunks, and a checkpoint is taken at the end of a write.
        QCOMPARE(saved % MiB, 0);
        QVERIFY(QFileInfo(partFile(m_recv)).size() > saved - (file.size - content.size() - 32));

        stream::Writer writer(file, m_recv, newCancelFlag());
        qint64 offset = -1;
        QVERIFY2(writer.open(offset), qPrintable(writer.error()));
        QCOMPARE(offset, saved);
        // Opening cuts the part back to what the checkpoint covers. With the 86-byte header of
        // this file, a checkpoint at 3,145,728 leaves 3,145,642 body bytes, and the rest is
        // received again.
        QCOMPARE(QFileInfo(partFile(m_recv)).size(), saved - (file.size - content.size() - 32));
        // readStream() already returns only the tail from the resume offset, so feeding starts at
        // index 0.
        QVERIFY(feed(writer, readStream(file, offset), 0));
        const Result result = writer.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(readBytes(result.result), content);
    }

    void placesUnderAFreeName()
    {
        const QByteArray content = continuousTone(100);
        // At 240 units this name is cut in the record's own name, so the expected result also
        // shows that the saved name comes from the header.
        const QString longName = QString(236, QLatin1Char('n')) + QStringLiteral(".pdf");  // the longest safe name
        struct Case {
            QString name;
            QStringList present;
            QString expected;
        };
        // The number goes before the last extension only and is the first one free. When the long
        // name needs a number, its stem is shortened to 220 units so that " (1).pdf" fits behind
        // it.
        const Case cases[] = {
            {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
            {"README", {"README"}, "README (1)"},
            {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
            {longName, {longName}, QString(220, QLatin1Char('n')) + QStringLiteral(" (1).pdf")},
        };
        for (const Case& c : cases) {
            // Each case needs an empty receive folder, as files from the previous one would change
            // which number is free.
            init();
            const File file = prepare(content, c.name);
            QVERIFY(makeTreeIn(m_recv, c.present));
            stream::Writer writer(file, m_recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(writer.open(offset));
            QVERIFY(feed(writer, readStream(file), 0));
            const Result result = writer.finish();
            QVERIFY2(result.ok, qPrintable(result.message));
            QCOMPARE(result.result, m_recv + QLatin1Char('/') + c.expected);
            // The files already present contain "old", so this also proves that the returned path
            // is the new file.
            QCOMPARE(readBytes(result.result), content);
        }
    }

    void noFreeName()
    {
        const File file = prepare(continuousTone(100));
        // Takes the plain name and every number from 1 to 9999, 10,000 names in all.
        QStringList taken{"report.pdf"};
        for (int n = 1; n <= 9999; ++n)
            taken << QStringLiteral("report (%1).pdf").arg(n);
        QVERIFY(makeTreeIn(m_recv, taken));
        stream::Writer writer(file, m_recv, newCancelFlag());
        qint64 offset = -1;
        QVERIFY(writer.open(offset));
        QVERIFY(feed(writer, readStream(file), 0));
        // The stream itself was complete and correct; only the placement fails, and so the message
        // speaks of saving.
        QCOMPARE(writer.finish().message, QStringLiteral("无法保存接收文件，请检查目录权限"));
        // Part and checkpoint both stay, so the received body is not lost with the failed save.
        QVERIFY(QFileInfo::exists(partFile(m_recv)));
        QVERIFY(QFileInfo::exists(checkpointFile(m_recv)));
    }

    void removeCheckpointOnlyWhenLinkFree()
    {
        // An id in capitals and an empty folder are refused outright, whereas a valid request with
        // nothing to remove succeeds.
        QVERIFY(!stream::removeCheckpoint(m_recv, streamTaskId.toUpper()));
        QVERIFY(!stream::removeCheckpoint(QString(), streamTaskId));
        QVERIFY(stream::removeCheckpoint(m_recv, streamTaskId));  // nothing there
        QVERIFY(QDir().mkpath(m_recv + QStringLiteral("/.zoravi-partial")));
        QVERIFY(writeBytes(checkpointFile(m_recv), "{}"));
        QVERIFY(stream::removeCheckpoint(m_recv, streamTaskId));
        QVERIFY(!QFileInfo::exists(checkpointFile(m_recv)));
        const QString outside = m_dir.filePath(QStringLiteral("outside.json"));
        QVERIFY(writeBytes(outside, "{}"));
        // The link leads out of the receive folder. The call must report failure and leave the
        // file at the other end alone.
        QVERIFY(QFile::link(outside, checkpointFile(m_recv)));
        QVERIFY(!stream::removeCheckpoint(m_recv, streamTaskId));
        QVERIFY(QFileInfo::exists(outside));
    }

private:
    // Fills the folder with name clashes, creating it first if needed. Every file holds "old",
    // which differs from the received content in the tests that use it.
    static bool makeTreeIn(const QString& root, const QStringList& names)
    {
        if (!QDir().mkpath(root))
            return false;
        for (const QString& name : names) {
            if (!writeBytes(root + QLatin1Char('/') + name, "old"))
                return false;
        }
        return true;
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestStreamWriter)
#include "tst_stream_writer.moc"
