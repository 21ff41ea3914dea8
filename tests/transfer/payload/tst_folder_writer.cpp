// The first-version folder receive writer, through the receive target as the links use it: any chunk split
// rebuilds the same tree, a resume (also after SIGKILL) equals an uninterrupted run, partial data that disagrees
// with its checkpoint starts afresh, a stop while saving ends complete, every failure has its text, and the finished
// tree lands under a free name.
#include "transfer/payload/folder_writer.h"

#include "byte_sizes.h"
#include "folder1_fixture.h"
#include "platform/running_sha256.h"
#include "stream_fixture.h"
#include "support/build_paths.h"
#include "support/test_main.h"
#include "transfer/payload/folder_index.h"
#include "transfer/payload/receive_target.h"
#include "transfer/payload/task_cleanup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <csignal>
#include <cstdio>

using namespace zoravi::transfer;
using namespace zoravi::test;

namespace {

// Feeds stream[from..] in chunks of the given sizes, used in turn; false at the first refused chunk.
bool feed(ReceiveTarget& target, const QByteArray& stream, qint64 from, const QList<qint64>& sizes = {MiB})
{
    // A start at the stream's end writes nothing and returns true, which suits a resume of a
    // complete stream. `sizes` must not be empty and its values must be above zero, or the loop
    // could not advance.
    qint64 at = from;
    for (int i = 0; at < stream.size(); ++i) {
        // The last chunk is cut to what is left: 2.5 MiB with the default size goes out as 1, 1
        // and 0.5 MiB.
        const qint64 take = qMin(sizes[i % sizes.size()], stream.size() - at);
        if (!target.write(stream.mid(at, take)))
            return false;
        at += take;
    }
    return true;
}

// The place of a task's partial data: the tests look here for `state.json` (the checkpoint),
// `header`, `tree` and, after a save, `saved`. The task id is part of the path, so two tasks
// receiving into one folder stay apart.
QString folder1Partial(const QString& recv, const QString& id = folder1TaskId)
{
    return recv + QStringLiteral("/.zoravi-partial/") + id + QStringLiteral(".folder");
}

QJsonObject checkpointOf(const QString& recv)
{
    // Bytes that are not valid JSON give an empty object, whose missing `offset` reads as 0, so a
    // comparison with a real offset fails instead of passing by chance.
    return QJsonDocument::fromJson(readBytes(folder1Partial(recv) + QStringLiteral("/state.json"))).object();
}

// A stream made in code: the given folders, then the files with their bytes, in this order.
QByteArray madeStream(const QString& root, const QStringList& dirs, const QList<std::pair<QString, QByteArray>>& files)
{
    // Nothing is read from disk, so a stream can hold names that this file system could not store.
    // Folders are listed first, in the caller's order; a parent must precede its children there,
    // since the parser refuses the reverse.
    QJsonArray entries;
    for (const QString& dir : dirs)
        entries.append(QJsonObject{{QStringLiteral("p"), dir}, {QStringLiteral("d"), true}, {QStringLiteral("s"), 0}});
    for (const auto& [path, bytes] : files)
        entries.append(QJsonObject{{QStringLiteral("p"), path}, {QStringLiteral("d"), false}, {QStringLiteral("s"), bytes.size()}});
    const QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("version"), 1},
                                                      {QStringLiteral("root"), root},
                                                      {QStringLiteral("entries"), entries}})
                                .toJson(QJsonDocument::Compact);
    QByteArray stream("ZVFOLD1\n");
    stream.resize(12);
    qToBigEndian<quint32>(quint32(json.size()), stream.data() + 8);
    stream += json;
    // The contents follow in the same order as the file entries, because the stream carries no
    // names here. An empty file still adds the 32 bytes of its digest.
    for (const auto& file : files)
        stream += file.second + zoravi::platform::RunningSha256::hash(file.second);
    return stream;
}

// Child mode: receives the first three 1 MiB chunks, then waits to be killed.
int receiveUntilKilled(const QString& streamPath, const QString& root, const QString& recv)
{
    // Failures become exit codes, 2 for an unexpected resume offset and 3 for a refused chunk, so
    // the child never prints its signal word unless all three writes succeeded.
    const QByteArray stream = readBytes(streamPath);
    ReceiveTarget target(receivedFolder1File(stream, root), recv, newCancelFlag());
    qint64 offset = -1;
    if (!target.resumeOffset(offset) || offset != 0)
        return 2;
    for (qint64 at = 0; at < 3 * MiB; at += MiB) {
        if (!target.write(stream.mid(at, MiB)))
            return 3;
    }
    // Printed once the writes have returned, so the parent kills at a known offset. Output to a
    // pipe is buffered, and without the flush the parent would wait in vain.
    std::printf("killme\n");
    std::fflush(stdout);
    // Never returns, so `target` is not destroyed: what the parent finds on disk was put there by
    // the writes themselves.
    for (;;)
        QThread::sleep(1);
}

// The receiving child of resumeAfterSigkill: `<program> folder_writer_receiver <stream> <root> <receive folder>`.
const char* const folderReceiverChild = "folder_writer_receiver";

// Expects the stream path in argv[1], so the child's name from the command line is not among the
// four counted arguments.
int folderReceiverMain(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 1;
    return receiveUntilKilled(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                              QString::fromLocal8Bit(argv[3]));
}

// The initialiser runs before main, so the child mode is known when the test program starts itself
// again under this name. The variable is there for that call alone, hence the attribute.
[[maybe_unused]] const bool folderReceiverRegistered =
    zoravi::test::registerTestMain(folderReceiverChild, folderReceiverMain);

}  // namespace

// One source tree and its stream are made once and shared by the tests, while each receive gets a
// folder of its own. A restart is imitated by destroying one ReceiveTarget and building another on
// the same receive folder, so what the second one knows comes from the disk.
class TestFolderWriter : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_source;
    // Shared by the tests after initTestCase, so a test that needs a wrong field changes a copy; a
    // change made here would reach the tests that follow.
    File m_file;
    QByteArray m_stream;
    int m_recvCount = 0;

    // Most tests use the same task id, and partial data is found by receive folder and id. A
    // reused folder would therefore resume, or find saved, what an earlier test left.
    QString freshReceiveFolder()
    {
        const QString recv = m_dir.filePath(QStringLiteral("recv%1").arg(++m_recvCount));
        QDir().mkpath(recv);
        return recv;
    }

    // After a restart whose partial data could not be trusted: the receive starts again from 0, by itself, and saves
    // the whole folder at `saved`.
    void receiveAgainFromTheStart(const QString& recv, const QString& saved)
    {
        // A failed check in here leaves this helper but not the test that called it. Both callers
        // make it their last step, so nothing runs on after a failure.
        ReceiveTarget again(m_file, recv, newCancelFlag());
        qint64 offset = -1;
        QVERIFY2(again.resumeOffset(offset), qPrintable(again.error()));
        QCOMPARE(offset, 0);
        // An offset of 0 is also what a first receive gives; this flag shows that old data was
        // found and dropped.
        QVERIFY(again.startedAfresh());
        QVERIFY(feed(again, m_stream, 0));
        const Result result = again.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(result.result, saved);
        QVERIFY(sameTree(m_source, result.result));
    }

    // A full run through a receive target from the resume offset it gives; the saved folder's path or empty.
    QString receiveAll(const File& file, const QByteArray& stream, const QString& recv, qint64 expectedOffset = 0,
                       const QList<qint64>& sizes = {MiB})
    {
        // An unexpected offset counts as a failure, so a caller that names 2 MiB proves that the
        // resume really took place there. Starting `offset` at -1 keeps a value that was never set
        // from passing as 0.
        ReceiveTarget target(file, recv, newCancelFlag());
        qint64 offset = -1;
        if (!target.resumeOffset(offset) || offset != expectedOffset || !feed(target, stream, offset, sizes)) {
            qWarning() << "receive stopped:" << target.error();
            return {};
        }
        const Result result = target.finish();
        if (!result.ok)
            qWarning() << "finish failed:" << result.message;
        return result.ok ? result.result : QString();
    }

private slots:
    void initTestCase()
    {
        // Runs before the other tests and makes what they share. If a check fails here, Qt Test
        // does not run them.
        QVERIFY(m_dir.isValid());
        m_source = m_dir.filePath(QStringLiteral("花样 源"));
        QVERIFY(makeFolder1Tree(m_source, 600));
        m_file = folder1Source(m_source, m_dir.filePath(QStringLiteral("source.json")));
        m_stream = readFolder1Stream(m_file);
        QCOMPARE(qint64(m_stream.size()), m_file.size);
        // resumeEqualsUninterruptedRun writes up to four chunks of 1 MiB before it stops, and
        // there must be something left to receive after the fourth.
        QVERIFY(m_file.size > 4 * MiB);
        // The receiver knows the payload only as the service describes it.
        m_file.path.clear();
        m_file.manifest.clear();
    }

    void anyChunkSplitRebuildsTheTree_data()
    {
        QTest::addColumn<QList<qint64>>("sizes");
        QTest::newRow("1 MiB chunks") << QList<qint64>{MiB};
        QTest::newRow("whole stream at once") << QList<qint64>{1LL << 40};
        // The first chunks end after 1, 6 and 17 bytes, so both the magic and the length field
        // arrive in pieces. The sizes 32 and 33 are a digest's length and one more, which moves
        // the chunk ends across the digests.
        QTest::newRow("tiny and uneven") << QList<qint64>{1, 5, 11, 300, 65536, 32, 33};
        QList<qint64> random;
        // The fixed seed gives the same sizes in each run, so a failure can be repeated. Adding 1
        // keeps the sizes between 1 and 200,000, never 0.
        QRandomGenerator generator(20261215);
        for (int i = 0; i < 97; ++i)
            random << 1 + generator.bounded(200000);
        QTest::newRow("random") << random;
    }

    void anyChunkSplitRebuildsTheTree()
    {
        QFETCH(QList<qint64>, sizes);
        const QString recv = freshReceiveFolder();
        const QString saved = receiveAll(m_file, m_stream, recv, 0, sizes);
        QCOMPARE(saved, recv + QStringLiteral("/花样 源"));
        QVERIFY(sameTree(m_source, saved));
        // Nothing is left of the partial data but the name of the saved folder, until the task's cleanup.
        QCOMPARE(QDir(folder1Partial(recv)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList { QStringLiteral("saved") });
    }

    void resumeEqualsUninterruptedRun()
    {
        // With 2 chunks the first target stops at 2 MiB, the checkpoint must say 2 MiB, and the
        // second target must ask for the stream from there. The inner block ends the first target
        // before the second opens the same partial data.
        for (const int chunks : {1, 2, 4}) {
            const QString recv = freshReceiveFolder();
            {
                ReceiveTarget first(m_file, recv, newCancelFlag());
                qint64 offset = -1;
                QVERIFY(first.resumeOffset(offset));
                for (int i = 0; i < chunks; ++i)
                    QVERIFY(first.write(m_stream.mid(i * MiB, MiB)));
            }
            QCOMPARE(checkpointOf(recv).value(QStringLiteral("offset")).toInteger(), chunks * MiB);
            const QString saved = receiveAll(m_file, m_stream, recv, chunks * MiB);
            QVERIFY(!saved.isEmpty());
            QVERIFY(sameTree(m_source, saved));
        }
    }

    // Unlike the previous test, the first receiver gets no chance to tidy up: SIGKILL cannot be
    // caught. The child describes the payload from the stream file while the parent resumes with
    // `m_file`, so both must stand for the same task for the 3 MiB to be found.
    void resumeAfterSigkill()
    {
        const QString recv = freshReceiveFolder();
        const QString streamPath = m_dir.filePath(QStringLiteral("kill.stream"));
        QVERIFY(writeBytes(streamPath, m_stream));
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(folderReceiverChild), streamPath, QStringLiteral("花样 源"), recv});
        QVERIFY(child.waitForStarted(zoravi::test::HangGuardMs));
        QByteArray output;
        // The output is gathered over several reads because the word may arrive in parts.
        QTRY_VERIFY_WITH_TIMEOUT((output += child.readAllStandardOutput()).contains("killme"), zoravi::test::HangGuardMs);
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(zoravi::test::HangGuardMs));
        // Tells a death by signal from a child that ended by itself with one of its error codes.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        // Three chunks were accepted before the kill, so none of them may be asked for again.
        const QString saved = receiveAll(m_file, m_stream, recv, 3 * MiB);
        QVERIFY(!saved.isEmpty());
        QVERIFY(sameTree(m_source, saved));
    }

    void resumeInsideADigest()
    {
        // One file whose 32 digest bytes straddle the first 1 MiB boundary, 10 of them before it.
        const QString root = m_dir.filePath(QStringLiteral("straddle"));
        QVERIFY(QDir().mkpath(root));
        // This first a.bin serves to measure the header. Its size has seven digits, as the final
        // one has, so the header keeps its length when the file is rewritten; the comparison below
        // confirms it.
        QVERIFY(writeBytes(root + QStringLiteral("/a.bin"), continuousTone(1000000)));
        QVERIFY(writeBytes(root + QStringLiteral("/b.bin"), continuousTone(3000, 2)));
        const qint64 header = folder1HeaderBlock(root).size();
        // The content ends at header + (1 MiB - 10 - header) = 1 MiB - 10, so the digest runs from
        // 10 bytes before the boundary to 22 bytes after it.
        QVERIFY(writeBytes(root + QStringLiteral("/a.bin"), continuousTone(MiB - 10 - header)));
        QCOMPARE(qint64(folder1HeaderBlock(root).size()), header);
        const File source = folder1Source(root, m_dir.filePath(QStringLiteral("straddle.json")));
        const QByteArray stream = readFolder1Stream(source);
        QVERIFY(!stream.isEmpty());
        File file = receivedFolder1File(stream, QStringLiteral("straddle"));

        const QString recv = freshReceiveFolder();
        {
            ReceiveTarget first(file, recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(first.resumeOffset(offset));
            QVERIFY(first.write(stream.first(MiB)));
        }
        const QJsonObject checkpoint = checkpointOf(recv);
        // The 10 digest bytes received so far are kept as hex, two characters a byte, which makes
        // 20. The file has no entry in `digests` yet, since its digest is not complete.
        QCOMPARE(checkpoint.value(QStringLiteral("footer")).toString().size(), 20);
        QVERIFY(checkpoint.value(QStringLiteral("digests")).toObject().isEmpty());
        const QString saved = receiveAll(file, stream, recv, MiB);
        QVERIFY(sameTree(root, saved));
    }

    // Partial data that disagrees with its checkpoint is dropped and the folder received again from nothing, by
    // the receive target itself.
    void disagreeingPartialStartsAfresh_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("checkpoint off the 1 MiB grid") << "off grid";
        QTest::newRow("finished file edited") << "edit";
        QTest::newRow("checkpoint of another transfer") << "other";
        // What a stop between the final move and the checkpoint's removal left before the name was recorded.
        QTest::newRow("tree moved away, no name recorded") << "moved";
    }

    void disagreeingPartialStartsAfresh()
    {
        QFETCH(QString, change);
        const QString recv = freshReceiveFolder();
        const QString partial = folder1Partial(recv);
        {
            ReceiveTarget first(m_file, recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(first.resumeOffset(offset));
            // 1,500,000 lies between 1 MiB (1,048,576) and 2 MiB (2,097,152), so this stop is not
            // at a whole chunk. The other rows stop on the grid and are damaged afterwards.
            QVERIFY(first.write(m_stream.first(change == "off grid" ? 1500000 : 2 * MiB)));
        }
        if (change == "edit") {
            // Makes sure a finished file is on record before b.txt, the first in the stream, is
            // edited; otherwise the edit could fall on a file still being received, which is
            // another case.
            QVERIFY(checkpointOf(recv).value(QStringLiteral("digests")).toObject().contains(QStringLiteral("0")));
            const QString edited = partial + QStringLiteral("/tree/b.txt");
            QByteArray bytes = readBytes(edited);
            // Flips one bit and keeps the size, so a comparison of sizes could not notice the
            // edit.
            bytes[100] = char(bytes[100] ^ 1);
            QVERIFY(writeBytes(edited, bytes));
        } else if (change == "other") {
            QJsonObject checkpoint = checkpointOf(recv);
            // `sha256` ties the checkpoint to one header. With another value the offset and the
            // digests beside it belong to a different transfer and must not be used.
            checkpoint[QStringLiteral("sha256")] = QString(64, QLatin1Char('0'));
            QVERIFY(writeBytes(partial + QStringLiteral("/state.json"), QJsonDocument(checkpoint).toJson()));
        } else if (change == "moved") {
            // The checkpoint and the header stay behind and promise 2 MiB that no longer have a
            // tree.
            QVERIFY(QDir().rename(partial + QStringLiteral("/tree"), recv + QStringLiteral("/elsewhere")));
        }

        receiveAgainFromTheStart(recv, recv + QStringLiteral("/花样 源"));
    }

    // A receiver stopped once the tree has moved into place (before its checkpoint went, or before the task kept
    // the result) finds the saved folder after the restart: complete, not fetched and saved a second time.
    void stoppedWhileSavingEndsCompleted_data()
    {
        QTest::addColumn<bool>("checkpointLeft");
        QTest::newRow("stopped right after the move") << true;
        QTest::newRow("stopped before the result was kept") << false;
    }

    void stoppedWhileSavingEndsCompleted()
    {
        QFETCH(bool, checkpointLeft);
        const QString recv = freshReceiveFolder();
        const QString partial = folder1Partial(recv);
        QString saved;
        {
            ReceiveTarget first(m_file, recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(first.resumeOffset(offset));
            QVERIFY(feed(first, m_stream, 0));
            // Both files are read before finish(), which removes them. Putting them back
            // afterwards recreates the state of a stop between the move and the removal, without
            // having to interrupt finish() itself.
            const QByteArray state = readBytes(partial + QStringLiteral("/state.json"));
            const QByteArray header = readBytes(partial + QStringLiteral("/header"));
            QVERIFY(!state.isEmpty() && !header.isEmpty());
            const Result result = first.finish();
            QVERIFY2(result.ok, qPrintable(result.message));
            saved = result.result;
            if (checkpointLeft) {
                QVERIFY(QDir().mkpath(partial));
                QVERIFY(writeBytes(partial + QStringLiteral("/state.json"), state));
                QVERIFY(writeBytes(partial + QStringLiteral("/header"), header));
            }
        }
        QCOMPARE(saved, recv + QStringLiteral("/花样 源"));

        ReceiveTarget again(m_file, recv, newCancelFlag());
        qint64 offset = -1;
        QVERIFY2(again.resumeOffset(offset), qPrintable(again.error()));
        // A resume offset equal to the full size means there is nothing left to fetch, so finish()
        // may follow at once with no write between.
        QCOMPARE(offset, m_file.size);
        const Result result = again.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(result.result, saved);
        // A second save would show up as a further folder with a number. The partial area does not
        // appear in this list because its name starts with a dot and hidden entries are not asked
        // for.
        QCOMPARE(QDir(recv).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList { QStringLiteral("花样 源") });
        QVERIFY(sameTree(m_source, saved));

        // A saved folder gone before the restart is received again from nothing.
        const QString moved = recv + QStringLiteral("/moved");
        // The record of the save is still there but what it names is gone. The new receive must
        // begin at 0, and since the name is free again it ends at the same path.
        QVERIFY(QDir().rename(saved, moved));
        QCOMPARE(receiveAll(m_file, m_stream, recv), saved);
        QVERIFY(sameTree(m_source, saved));

        // The task's cleanup takes what the save left; the folder stays.
        CleanupRequest request;
        request.task = m_file;
        request.receiveFolder = recv;
        // Marks the task as finished, the state in which its partial area, here just the record of
        // the save, can go without touching the result.
        request.completed = true;
        TaskCleanup::run(request);
        QVERIFY(!QFileInfo::exists(partial));
        QVERIFY(sameTree(m_source, saved));
    }

    // A saved name that no longer names the saved folder is not taken for it: the folder is received again.
    void damagedSavedNameStartsAfresh_data()
    {
        // Each row names something that does exist in the receive folder, so checking for
        // existence would not be enough: the first is the program's own area, the second is no
        // folder, and the third is a folder inside the saved tree, not directly in the receive
        // folder.
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("the partial area") << QByteArray(".zoravi-partial");
        QTest::newRow("a file") << QByteArray("note.txt");
        QTest::newRow("a path") << QByteArray("花样 源/花型 A");
    }

    void damagedSavedNameStartsAfresh()
    {
        QFETCH(QByteArray, name);
        const QString recv = freshReceiveFolder();
        const QString saved = receiveAll(m_file, m_stream, recv);
        QCOMPARE(saved, recv + QStringLiteral("/花样 源"));
        // Written for all rows, although it is the "a file" row that needs it to exist.
        QVERIFY(writeBytes(recv + QStringLiteral("/note.txt"), "a note"));
        QVERIFY(writeBytes(folder1Partial(recv) + QStringLiteral("/saved"), name));

        // The first save still holds the plain name, so the repeated one gets a number and does
        // not overwrite it.
        receiveAgainFromTheStart(recv, recv + QStringLiteral("/花样 源 (1)"));
    }

    void failureTexts()
    {
        // Runs a receive to its first failure, whichever stage that is, and returns the text. If
        // nothing fails, the text of the successful finish() comes back and does not match the
        // expected one.
        const auto firstFailure = [](const File& file, const QString& recv, const QByteArray& stream) {
            ReceiveTarget target(file, recv, newCancelFlag());
            qint64 offset = -1;
            if (!target.resumeOffset(offset))
                return target.error();
            if (feed(target, stream, offset))
                return target.finish().message;
            return target.error();
        };

        File badKey = m_file;
        badKey.secret.chop(1);
        QCOMPARE(firstFailure(badKey, freshReceiveFolder(), m_stream),
                 QStringLiteral("无法创建文件夹接收目录，请检查权限或链接路径"));
        File badId = m_file;
        // The id becomes part of the partial path. Used as it stands, this one would climb out of
        // `.zoravi-partial` and name `x.folder` directly in the receive folder.
        badId.id = QStringLiteral("../x");
        QCOMPARE(firstFailure(badId, freshReceiveFolder(), m_stream),
                 QStringLiteral("无法创建文件夹接收目录，请检查权限或链接路径"));

        File otherHeader = m_file;
        // The announced hash covers the header block, not the file contents, so the stream can be
        // refused as soon as its header is complete.
        otherHeader.sha256 = QString(64, QLatin1Char('a'));
        QCOMPARE(firstFailure(otherHeader, freshReceiveFolder(), m_stream), QStringLiteral("文件夹目录信息校验失败"));

        QByteArray huge = m_stream;
        // Byte 8 is the highest of the four length bytes, so setting it to 1 adds 0x01000000. That
        // is above the 8 MiB a header block may have, and the refusal need not wait for the
        // announced bytes.
        huge[8] = char(0x01);  // a length field of 16 MiB and more
        QCOMPARE(firstFailure(m_file, freshReceiveFolder(), huge), QStringLiteral("文件夹目录信息过大或无效"));

        QByteArray flipped = m_stream;
        // The stream ends with the last file's digest, so all contents arrive unchanged and the
        // mismatch appears at the very last byte.
        flipped[flipped.size() - 1] = char(flipped[flipped.size() - 1] ^ 0x40);
        QCOMPARE(firstFailure(m_file, freshReceiveFolder(), flipped), QStringLiteral("文件夹内文件完整性校验失败，请重试"));

        // A link inside the partial tree before the header arrives: nothing is written through it.
        {
            const QString recv = freshReceiveFolder();
            const QString elsewhere = m_dir.filePath(QStringLiteral("elsewhere"));
            // The folder behind the link exists and can be written to, so it stays empty only if
            // the receiver refuses the link; a dangling link would have failed by itself.
            QVERIFY(QDir().mkpath(elsewhere) && QDir().mkpath(folder1Partial(recv) + QStringLiteral("/tree")));
            QVERIFY(QFile::link(elsewhere, folder1Partial(recv) + QStringLiteral("/tree/花型 A")));
            QCOMPARE(firstFailure(m_file, recv, m_stream), QStringLiteral("文件夹包含无效或链接路径"));
            QVERIFY(QDir(elsewhere).isEmpty());
        }
        // A folder of the tree replaced by a link while receiving.
        {
            const QString recv = freshReceiveFolder();
            const QString elsewhere = m_dir.filePath(QStringLiteral("elsewhere2"));
            // Holds a 层 like the folder that is replaced, so paths below the link still resolve.
            // Without it, a write through the link would fail for lack of the folder and prove
            // nothing.
            QVERIFY(QDir().mkpath(elsewhere + QStringLiteral("/层")));
            ReceiveTarget target(m_file, recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(target.resumeOffset(offset));
            // The 12 fixed bytes plus the announced length. Writing exactly this much stops the
            // receive between the header and the first file's content, so the swap below happens
            // before any file under that folder arrives.
            const qint64 header = 12 + qint64(qFromBigEndian<quint32>(m_stream.constData() + 8));
            QVERIFY(target.write(m_stream.first(header)));
            const QString deep = folder1Partial(recv) + QStringLiteral("/tree/花型 A/深");
            QVERIFY(QDir(deep).removeRecursively());
            QVERIFY(QFile::link(elsewhere, deep));
            QVERIFY(!feed(target, m_stream, header));
            QCOMPARE(target.error(), QStringLiteral("接收路径已改变，已停止写入"));
            QCOMPARE(QDir(elsewhere + QStringLiteral("/层")).entryList(QDir::Files).size(), 0);
        }
        // Finish too early, and finish after the tree changed.
        {
            const QString recv = freshReceiveFolder();
            ReceiveTarget target(m_file, recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(target.resumeOffset(offset));
            QVERIFY(target.write(m_stream.first(MiB)));
            QCOMPARE(target.finish().message, QStringLiteral("文件夹尚未完整接收"));
        }
        {
            const QString recv = freshReceiveFolder();
            ReceiveTarget target(m_file, recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(target.resumeOffset(offset));
            QVERIFY(feed(target, m_stream, 0));
            // All bytes have been received and verified by now, so the check that finish() makes
            // of the tree is the last chance to notice the loss. The folder must then not appear
            // under its final name.
            QVERIFY(QFile::remove(folder1Partial(recv) + QStringLiteral("/tree/zero.txt")));
            QCOMPARE(target.finish().message, QStringLiteral("接收目录内容已改变，无法完成保存"));
            QVERIFY(!QFileInfo::exists(recv + QStringLiteral("/花样 源")));
        }
        // Bytes beyond the announced size are refused.
        {
            const QString recv = freshReceiveFolder();
            ReceiveTarget target(m_file, recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(target.resumeOffset(offset));
            // The stream alone has exactly the announced size, so the single added byte is what
            // makes the target refuse the chunk.
            QVERIFY(!target.write(m_stream + QByteArray(1, 'x')));
        }
    }

    void savedUnderAFreeName()
    {
        // Root names: plain, 250 units (cut to 225 before the number) and 85 CJK characters (255 UTF-8 bytes).
        for (const QString& rootName :
             {QStringLiteral("空文件夹"), QString(250, QLatin1Char('r')), QString(85, QChar(0x82b1))}) {
            const QString root = m_dir.filePath(QStringLiteral("names/") + rootName);
            QVERIFY(QDir().mkpath(root + QStringLiteral("/inner")));
            const File source = folder1Source(root, m_dir.filePath(QStringLiteral("names.json")));
            const QByteArray stream = readFolder1Stream(source);
            QVERIFY(!stream.isEmpty());
            const File file = receivedFolder1File(stream, rootName);
            const QString recv = freshReceiveFolder();
            // Takes the plain name beforehand, so the first save already needs a number.
            QVERIFY(QDir().mkpath(recv + QLatin1Char('/') + rootName));

            const QString first = receiveAll(file, stream, recv);
            QVERIFY(!first.isEmpty());
            const QString name = QFileInfo(first).fileName();
            QVERIFY(name.endsWith(QStringLiteral(" (1)")));
            if (rootName.size() == 250)
                QCOMPARE(name, QString(225, QLatin1Char('r')) + QStringLiteral(" (1)"));
            // The limit is in bytes, not characters. The 85 CJK characters fill 255 bytes by
            // themselves, so the four bytes of " (1)" fit only after the name has been shortened.
            QVERIFY(name.toUtf8().size() <= 255);
            QVERIFY(QFileInfo(first + QStringLiteral("/inner")).isDir());
            // The next one (the same folder sent again: another task) gets the next number.
            const QString second = receiveAll(receivedFolder1File(stream, rootName, QString(32, QLatin1Char('e'))),
                                              stream, recv);
            QVERIFY(QFileInfo(second).fileName().endsWith(QStringLiteral(" (2)")));
        }
    }

    void largeAndDeepIndexes()
    {
        // An index longer than the first chunk: the resume lands inside the header.
        const QString longName(80, QChar(0x7eb9));  // 240 UTF-8 bytes, near the longest name
        // The long names alone come to 4200 x 240 = 1,008,000 bytes, and the JSON around them
        // takes the index past 1 MiB. Content is given to every 200th file, i x 7 bytes of it, so
        // number 4000 has 28,000 and number 0 is empty like the rest.
        QList<std::pair<QString, QByteArray>> files;
        for (int i = 0; i < 4200; ++i)
            files.append({QStringLiteral("many/%1 %2").arg(longName).arg(i, 4, 10, QLatin1Char('0')),
                          i % 200 == 0 ? continuousTone(i * 7) : QByteArray()});
        const QByteArray many = madeStream(QStringLiteral("大目录"), {QStringLiteral("many")}, files);
        QVERIFY(qFromBigEndian<quint32>(many.constData() + 8) > MiB);
        const File manyFile = receivedFolder1File(many, QStringLiteral("大目录"));
        const QString recv = freshReceiveFolder();
        {
            ReceiveTarget first(manyFile, recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(first.resumeOffset(offset));
            QVERIFY(first.write(many.first(MiB)));
        }
        // The first chunk held nothing but header bytes. They are kept on disk, so the resume at 1
        // MiB continues the header before a single entry is known.
        QCOMPARE(QFileInfo(folder1Partial(recv) + QStringLiteral("/header")).size(), MiB);
        const QString saved = receiveAll(manyFile, many, recv, MiB);
        QVERIFY(!saved.isEmpty());
        QCOMPARE(QDir(saved + QStringLiteral("/many")).entryList(QDir::Files).size(), 4200);
        QCOMPARE(readBytes(saved + QStringLiteral("/many/%1 4000").arg(longName)), continuousTone(4000 * 7));

        // 255 nested folders and a file at the 256th level, the deepest path the format allows.
        QStringList chain;
        QString path;
        // The chain lists each folder before its child. The short names add up to 1,420 bytes plus
        // 254 slashes, 1,674 in all, so the depth is tested without a long path getting in the
        // way.
        for (int i = 0; i < 255; ++i) {
            path += (path.isEmpty() ? QString() : QStringLiteral("/")) + QStringLiteral("层%1").arg(i);
            chain << path;
        }
        const QByteArray deep = madeStream(QStringLiteral("深"), chain, {{path + QStringLiteral("/底.bin"), continuousTone(5000)}});
        const QString deepSaved = receiveAll(receivedFolder1File(deep, QStringLiteral("深")), deep, freshReceiveFolder());
        QVERIFY(!deepSaved.isEmpty());
        QCOMPARE(readBytes(deepSaved + QLatin1Char('/') + path + QStringLiteral("/底.bin")), continuousTone(5000));
    }

    // Names a Windows sender allows (255 units) that are too long for this file system: every step of a path is
    // cut by whole characters, the extension kept, the same way after a resume; two names cut alike are refused
    // before either is written.
    void overlongNamesAreCut()
    {
        // In UTF-8 these names take 300, 270 and 304 bytes. No source folder with such names could
        // be made here, which is why the stream is put together in code.
        const QString root = QString(100, QChar(0x6839));  // 根
        const QString longFolder = QString(90, QChar(0x5939));  // 夹
        const QString longFile = QString(100, QChar(0x957F)) + QStringLiteral(".tif");  // 长
        // Larger than 1 MiB, so the stop after the first chunk falls inside this file. The resumed
        // target has to arrive at the same shortened name to go on with it.
        const QByteArray big = continuousTone(MiB + 4321, 8);
        const QByteArray small = continuousTone(999, 9);
        const QByteArray stream = madeStream(root, {longFolder, longFolder + QStringLiteral("/内")},
                                             {{longFolder + QLatin1Char('/') + longFile, big},
                                              {longFolder + QStringLiteral("/内/") + longFile, small}});
        const File file = receivedFolder1File(stream, root);
        const QString recv = freshReceiveFolder();
        {
            ReceiveTarget first(file, recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(first.resumeOffset(offset));
            QVERIFY2(first.write(stream.left(MiB)), qPrintable(first.error()));
        }
        const QString saved = receiveAll(file, stream, recv, MiB);
        QVERIFY(!saved.isEmpty());
        // 85 three-byte characters fill 255 bytes; ".tif" leaves room for 83.
        QCOMPARE(saved, recv + QLatin1Char('/') + QString(85, QChar(0x6839)));
        const QString folderSaved = saved + QLatin1Char('/') + QString(85, QChar(0x5939));
        // 83 characters take 249 bytes and ".tif" brings that to 253; one more character would
        // make 256.
        const QString fileSaved = QString(83, QChar(0x957F)) + QStringLiteral(".tif");
        QCOMPARE(readBytes(folderSaved + QLatin1Char('/') + fileSaved), big);
        QCOMPARE(readBytes(folderSaved + QStringLiteral("/内/") + fileSaved), small);
        // The file and the inner folder, nothing else: had the resume cut the name differently, a
        // second file would lie beside the first.
        QCOMPARE(QDir(folderSaved).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 2);

        // The two names differ in their 101st character, after the point where both are cut, so
        // they would end up as one file. The message gives the full names, since the shortened
        // ones are equal.
        const QString a = QString(100, QChar(0x957F)) + QStringLiteral("1.txt");
        const QString b = QString(100, QChar(0x957F)) + QStringLiteral("2.txt");
        const QByteArray clash = madeStream(QStringLiteral("样"), {}, {{a, "one"}, {b, "two"}});
        const QString clashRecv = freshReceiveFolder();
        ReceiveTarget target(receivedFolder1File(clash, QStringLiteral("样")), clashRecv, newCancelFlag());
        qint64 offset = -1;
        QVERIFY(target.resumeOffset(offset));
        QVERIFY(!target.write(clash));
        QCOMPARE(target.error(), QStringLiteral("“%1”与“%2”的名称过长，截短后相同，无法同时保存").arg(a, b));
        QVERIFY(!QFile::exists(clashRecv + QStringLiteral("/样")));
    }

    // The counterpart of independentReader: here the script writes the stream and the receiver
    // reads it, so a mistake shared by the C++ sender and receiver would still show.
    void scriptMadeStream()
    {
        const QString streamPath = m_dir.filePath(QStringLiteral("script.stream"));
        QProcess python;
        const QString script = zoravi::test::testSourceFile("zvfold1.py");
        python.start(QStringLiteral("python3"), { script, QStringLiteral("build"), m_source, streamPath });
        QVERIFY(python.waitForFinished(zoravi::test::HangGuardMs));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        const QJsonObject built = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
        const QByteArray stream = readBytes(streamPath);
        const File file = receivedFolder1File(stream, QStringLiteral("花样 源"));
        // The header hash worked out for the received file must equal the one the script reports,
        // so both agree on which bytes form the header.
        QCOMPARE(file.sha256, built.value(QStringLiteral("header_sha256")).toString());
        // The alternating sizes put the chunk ends at 1,048,576, then 1,049,353, then 2,097,929,
        // so after the first one they leave the 1 MiB grid.
        const QString saved = receiveAll(file, stream, freshReceiveFolder(), 0, {MiB, 777});
        QVERIFY(!saved.isEmpty());
        QVERIFY(sameTree(m_source, saved));
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestFolderWriter)
#include "tst_folder_writer.moc"
