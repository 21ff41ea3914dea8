/*
 * Drives a folder receiver through whole, damaged, interrupted and tampered transfers, and checks
 * the tree it leaves on disk and the text it fails with. Before a test runs, a sample folder is
 * turned into one byte stream; the test feeds that stream, or a hand-made one, to a writer in
 * chunks and compares the result with the source. A transfer is opened first, which reports the
 * offset to continue from, then written, then finished. The crash tests fork a child that writes
 * and is killed, after which the parent inspects the partial folder and resumes with a new writer.
 */
#include "folder2_fixture.h"
#include "stream_fixture.h"
#include "support/temp_env.h"
#include "support/test_main.h"

#include "platform/running_sha256.h"
#include "transfer/payload/folder2_index.h"
#include "transfer/payload/folder2_journal.h"
#include "transfer/payload/folder2_writer.h"
#include "transfer/payload/receive_target.h"
#include "transfer/payload/task_cleanup.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <csignal>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

using namespace zoravi;
using zoravi::test::folderTaskId;

namespace {

// The path is built from the receive folder and the task id, so two transfers with the same id
// share one partial folder. Tests that send a second, unrelated folder therefore give it another
// id.
QString partialFolder(const QString& receive)
{
    return receive + QStringLiteral("/.zoravi-partial/") + folderTaskId + QStringLiteral(".folder");
}

// Cuts `total` into pieces of 1 to 69999 bytes, since the upper bound of bounded() is excluded.
// The last piece is trimmed so that the sum is exactly `total`, and a total of 0 gives an empty
// list. The fixed seed makes a failing split repeatable.
QList<qint64> randomSplit(qint64 total, quint32 seed)
{
    QRandomGenerator random(seed);
    QList<qint64> chunks;
    for (qint64 at = 0; at < total;) {
        const qint64 take = qMin(total - at, qint64(random.bounded(1, 70000)));
        chunks << take;
        at += take;
    }
    return chunks;
}

using TreeEntries = QList<std::tuple<QString, bool, QByteArray>>;

// Four folders of twelve small files each.
TreeEntries smallFiles()
{
    TreeEntries entries;
    for (int d = 0; d < 4; ++d) {
        const QString folder = QStringLiteral("花型 %1").arg(d);
        // The folder comes before its files, because the stream carries entries in list order and
        // a file needs its parent to exist.
        entries.append({folder, true, {}});
        // The second argument differs for each file, as f stays below 50: folder 2, file 3 gets
        // 103. Files therefore do not share their arguments, and content that ended up under the
        // wrong name would show.
        for (int f = 0; f < 12; ++f)
            entries.append({folder + QStringLiteral("/%1.tif").arg(f), false, test::continuousTone(700 + 97 * f, d * 50 + f)});
    }
    return entries;
}

// The received folder holds exactly the entries, with their contents.
void checkReceived(const QString& folder, const TreeEntries& entries)
{
    for (const auto& [path, isDir, content] : entries) {
        QCOMPARE(QFileInfo(folder + QLatin1Char('/') + path).isDir(), isDir);
        if (!isDir)
            QCOMPARE(test::readBytes(folder + QLatin1Char('/') + path), content);
    }
    // Counting what is really on disk, hidden items included, catches leftovers that the loop
    // above cannot see because it looks up expected paths alone. The 52 entries of smallFiles()
    // must give a count of 52.
    QDirIterator all(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    int found = 0;
    while (all.hasNext()) {
        all.next();
        ++found;
    }
    QCOMPARE(found, int(entries.size()));
}

// The entries whose records the journal holds past `from`.
QStringList entriesAfter(QFile& journal, qint64 from)
{
    QStringList paths;
    char type = 0;
    QByteArray payload;
    // Reading a record moves `pos` to the next one, and the loop ends at the end of the file or at
    // the first record that does not read whole. `from` must therefore be a record boundary, such
    // as the journal length stored in a checkpoint.
    for (qint64 pos = from; transfer::folder2::readJournalRecord(journal, pos, journal.size(), type, payload);) {
        transfer::folder2::Entry entry;
        if (type == char(transfer::folder2::JournalRecord::EntryBegun) && transfer::folder2::parseEntry(payload, entry))
            paths << entry.path;
    }
    return paths;
}

}  // namespace

// Qt Test runs the private slots as tests, with init() before and cleanup() after each test
// function and each data row. A slot whose name ends in _data supplies the rows for the test of
// the same name. A failing QVERIFY or QCOMPARE returns from the function it stands in, which is
// why these macros are kept out of the forked children.
class Folder2WriterTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // Everything the test touches lives below this directory, including the settings file, so
        // one test cannot see the partial folders or settings of another.
        m_dir = std::make_unique<QTemporaryDir>();
        m_settings = std::make_unique<test::ScopedEnv>(
            "ZORAVI_TRANSFER_SETTINGS", m_dir->filePath(QStringLiteral("settings/transfer.ini")).toUtf8());
        m_source = m_dir->filePath(QStringLiteral("图案库"));
        test::makeSampleTree(m_source);
        m_file = test::buildFolder(m_source);
        QVERIFY2(m_file.error.isEmpty(), qPrintable(m_file.error));
        m_stream = test::readFolderStream(m_file);
        // Later tests use positions in m_stream as transfer offsets, which holds only if the bytes
        // read match the announced size.
        QCOMPARE(qint64(m_stream.size()), m_file.size);
        m_receive = m_dir->filePath(QStringLiteral("收件"));
        QVERIFY(QDir().mkpath(m_receive));
    }

    void cleanup()
    {
        // The environment variable names a path inside m_dir, so its guard goes first and the
        // directory it points into is deleted afterwards.
        m_settings.reset();
        m_dir.reset();
    }

    void anyChunkSplitRebuildsTheTree_data()
    {
        QTest::addColumn<QList<qint64>>("chunks");
        const qint64 total = 1024 * 1024 + 200000;  // a bound; the stream is shorter
        QTest::newRow("one chunk") << QList<qint64>{total * 2};
        // The tiny splits make the fixed-size parts of the stream arrive in pieces: with single
        // bytes, a 4-byte length prefix takes four writes. The parser has to keep its state
        // between writes at any position, not just between entries.
        QTest::newRow("single bytes") << test::evenSplit(total, 1);
        QTest::newRow("7 bytes") << test::evenSplit(total, 7);
        QTest::newRow("4 KiB") << test::evenSplit(total, 4096);
        QTest::newRow("1 MiB") << test::evenSplit(total, 1024 * 1024);
        QTest::newRow("random 1") << randomSplit(total, 1);
        QTest::newRow("random 2") << randomSplit(total, 2);
    }

    void anyChunkSplitRebuildsTheTree()
    {
        QFETCH(QList<qint64>, chunks);
        QString error;
        const QString received = test::receiveFolder2(m_file, m_stream, m_receive, chunks, &error);
        QVERIFY2(!received.isEmpty(), qPrintable(error));
        QCOMPARE(received, m_receive + QStringLiteral("/图案库"));
        QCOMPARE(test::treeDifference(m_source, received), QString());
        // Nothing of the task is left behind but the saved folder's name, until the task's cleanup.
        QCOMPARE(QDir(partialFolder(m_receive)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList { QStringLiteral("saved2") });
    }

    // A receiver stopped after the save, before the task kept the result, finds the saved folder after the
    // restart instead of fetching it again and saving a second copy.
    void savedFolderIsFoundAgainUntilCleanup()
    {
        QString error;
        const QString received = test::receiveFolder2(m_file, m_stream, m_receive, { m_file.size }, &error);
        QVERIFY2(!received.isEmpty(), qPrintable(error));
        // A second writer for the same task id plays the restarted program. It must report the
        // full size as its offset, so that nothing is sent again, and finish() must then return
        // the first result without a single write.
        transfer::folder2::Writer again(m_file, m_receive, test::newCancelFlag());
        qint64 offset = -1;
        QVERIFY2(again.open(offset), qPrintable(again.error()));
        QCOMPARE(offset, m_file.size);
        const transfer::Result result = again.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(result.result, received);
        // One folder in the list shows that no second copy named with " (1)" was made.
        QCOMPARE(QDir(m_receive).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList { QStringLiteral("图案库") });

        transfer::CleanupRequest request;
        request.task = m_file;
        request.receiveFolder = m_receive;
        // Cleanup of a completed task removes the partial folder with the saved name in it, while
        // the received folder stays as it was.
        request.completed = true;
        transfer::TaskCleanup::run(request);
        QVERIFY(!QFileInfo::exists(partialFolder(m_receive)));
        QCOMPARE(test::treeDifference(m_source, received), QString());
    }

    // A saved name that names the partial area is not taken for the saved folder: it is received again.
    void savedNameOfThePartialAreaStartsAfresh()
    {
        QString error;
        const QString received = test::receiveFolder2(m_file, m_stream, m_receive, { m_file.size }, &error);
        QVERIFY2(!received.isEmpty(), qPrintable(error));
        // The name written here exists as a folder inside the receive folder, so a check for mere
        // existence would accept it as the saved result.
        QVERIFY(test::writeBytes(partialFolder(m_receive) + "/saved2", ".zoravi-partial"));
        transfer::ReceiveTarget again(m_file, m_receive, test::newCancelFlag());
        qint64 offset = -1;
        QVERIFY2(again.resumeOffset(offset), qPrintable(again.error()));
        QCOMPARE(offset, 0);
        QVERIFY(again.startedAfresh());
        QVERIFY(again.write(m_stream));
        const transfer::Result result = again.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        // The first copy still holds the plain name, so the repeated transfer gets the next free
        // one.
        QCOMPARE(result.result, m_receive + QStringLiteral("/图案库 (1)"));
        QCOMPARE(test::treeDifference(m_source, result.result), QString());
    }

    void emptyFolderAndEmptyFile()
    {
        test::HandMade empty = test::handMade(QStringLiteral("空"), {});
        QString error;
        QString received = test::receiveFolder2(empty.file, empty.stream, m_receive, {5, 100}, &error);
        QVERIFY2(!received.isEmpty(), qPrintable(error));
        QVERIFY(QDir(received).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));

        // An entry of size 0 has no content bytes to trigger its creation, so the file must appear
        // on the strength of its record alone.
        test::HandMade zero = test::handMade(QStringLiteral("零"), {{"a", true, {}}, {"a/zero.bin", false, {}}});
        // With the same id, the saved name left by the first transfer would be found in the shared
        // partial folder.
        zero.file.id = QString(32, QLatin1Char('d'));  // another task
        received = test::receiveFolder2(zero.file, zero.stream, m_receive, {zero.stream.size()}, &error);
        QVERIFY2(!received.isEmpty(), qPrintable(error));
        QVERIFY(QFileInfo(received + "/a/zero.bin").isFile());
        QCOMPARE(QFileInfo(received + "/a/zero.bin").size(), 0);
    }

    void freeNamesNeverReplace()
    {
        // The plain name is taken by a file and the first numbered one by a folder, so both kinds
        // must count as occupied and the search must go on to 2.
        QVERIFY(test::writeBytes(m_receive + QStringLiteral("/图案库"), "a file"));
        QVERIFY(QDir().mkpath(m_receive + QStringLiteral("/图案库 (1)")));
        QString error;
        const QString received = test::receiveFolder2(m_file, m_stream, m_receive, {m_file.size}, &error);
        QCOMPARE(received, m_receive + QStringLiteral("/图案库 (2)"));
        QCOMPARE(test::readBytes(m_receive + QStringLiteral("/图案库")), QByteArray("a file"));

        // A long root is used whole first, then cut to 225 units before the number.
        const QString root = QString(250, QLatin1Char('r'));
        test::HandMade made = test::handMade(root, {{"x", false, "content"}});
        made.file.id = QString(32, QLatin1Char('d'));  // another task
        QCOMPARE(test::receiveFolder2(made.file, made.stream, m_receive, {made.file.size}), m_receive + "/" + root);
        transfer::File again = made.file;  // the same folder sent again: another task
        again.id = QString(32, QLatin1Char('e'));
        QCOMPARE(test::receiveFolder2(again, made.stream, m_receive, {made.file.size}),
                 m_receive + "/" + root.left(225) + " (1)");
    }

    void badStreamsFailWithTheirText_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QString>("expected");
        const test::HandMade good =
            test::handMade(QStringLiteral("root"), {{"a", true, {}}, {"a/f", false, "0123456789"}});
        // The stream starts with 8 bytes of magic and a 4-byte big-endian header length, so the
        // body begins at 12 plus that length. Keeping the body apart lets the rows below pair it
        // with a header that is wrong in one respect.
        const QByteArray body = good.stream.mid(12 + qFromBigEndian<quint32>(good.stream.constData() + 8));
        const auto withHeader = [&](const QJsonObject& header, const QByteArray& rest) {
            return QByteArray("ZVFOLD2\n") + transfer::folder2::encodeRecord(header) + rest;
        };
        const auto header = [](qint64 count, qint64 bodySize, const QString& root = QStringLiteral("root")) {
            return QJsonObject{{"version", 2}, {"root", root}, {"count", count}, {"bodySize", bodySize}};
        };

        QByteArray magic = good.stream;
        magic[3] = 'X';
        QTest::newRow("magic") << magic << "文件夹传输格式无效";
        QByteArray big = good.stream;
        // The length field alone is changed and the header behind it stays well formed, so the
        // refusal must come from the announced number.
        qToBigEndian<quint32>(4085, big.data() + 8);
        QTest::newRow("header length") << big << "文件夹头部过大";
        QTest::newRow("header JSON") << QByteArray("ZVFOLD2\n") + transfer::folder2::encodeRecord({}) + body
                                     << "文件夹目录记录无效";
        // The header claims one body byte more than the stream carries, while count and root are
        // right.
        QTest::newRow("body size") << withHeader(header(2, body.size() + 1), body) << "文件夹目录记录无效";
        QTest::newRow("unsafe root") << withHeader(header(2, body.size(), ".."), body) << "文件夹目录记录无效";
        QByteArray longRecord(4, '\0');
        // The announced body size of 204 matches the 4 length bytes plus 200 filler bytes, so the
        // header passes and the record's own length is what gets refused.
        qToBigEndian<quint32>(131069, longRecord.data());
        QTest::newRow("record length") << withHeader(header(1, longRecord.size() + 200), longRecord + QByteArray(200, 'x'))
                                       << "文件夹目录记录长度无效";
        // The body holds two entries but the header announces one. The body size is right, so the
        // count is the sole contradiction, and it is reported with the record length text.
        QTest::newRow("more records than count") << withHeader(header(1, body.size()), body) << "文件夹目录记录长度无效";
        const QByteArray escaping = transfer::folder2::encodeRecord({{"p", "../x"}, {"d", true}, {"s", 0}});
        QTest::newRow("path leaves the tree") << withHeader(header(1, escaping.size()), escaping)
                                              << "文件夹条目无效或超过传输大小";
        // The entry claims 1000000 content bytes while 100 follow, so it must be refused from its
        // record, against the size of the transfer, before content is awaited.
        const QByteArray huge = transfer::folder2::encodeRecord({{"p", "f"}, {"d", false}, {"s", 1000000}});
        QTest::newRow("entry past the payload") << withHeader(header(1, huge.size() + 100), huge + QByteArray(100, 'x'))
                                                << "文件夹条目无效或超过传输大小";
        QByteArray flipped = good.stream;
        // One bit is flipped 40 bytes before the end, in the part that belongs to the last entry,
        // so structure and lengths stay valid and the failure names a/f.
        flipped[flipped.size() - 40] = char(flipped.at(flipped.size() - 40) ^ 1);
        QTest::newRow("content digest") << flipped << "文件内容校验失败：a/f";
    }

    void badStreamsFailWithTheirText()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QString, expected);
        transfer::File file;
        file.id = folderTaskId;
        file.name = QStringLiteral("root") + transfer::folder2SourceSuffix;
        // The size follows the altered stream, so that a mismatch with the announced size cannot
        // end the transfer before the intended check does.
        file.size = stream.size();
        file.secret = QByteArray(32, '\x5a');
        QString error;
        // Pieces of 3 bytes spread the faulty field over several writes, and the same text must
        // still come out.
        QVERIFY(test::receiveFolder2(file, stream, m_receive, test::evenSplit(stream.size(), 3), &error).isEmpty());
        QCOMPARE(error, expected);
    }

    void digestFailureKeepsTheLastGoodCheckpoint()
    {
        QByteArray stream = m_stream;
        // The position 40 bytes after the start of the name lies past the rest of the JSON record,
        // so file content is damaged and the record still parses.
        const qint64 at = stream.indexOf("s5.jch") + 40;
        stream[at] = char(stream.at(at) ^ 0x10);
        transfer::folder2::Writer writer(m_file, m_receive, test::newCancelFlag());
        // With both limits at 0 a checkpoint is due at each write, so the one on disk keeps up
        // with the last accepted chunk.
        writer.setCheckpointInterval(0, 0);
        qint64 offset = -1;
        QVERIFY(writer.open(offset));
        QCOMPARE(offset, 0);
        qint64 sent = 0;
        // `sent` grows only after a successful write. If the chunk from 12000 to 12999 completes
        // the bad file, `sent` stays at 12000 and the checkpoint must say 12000: the failing chunk
        // is never claimed.
        while (sent < stream.size() && writer.write(stream.mid(sent, 1000)))
            sent += 1000;
        QCOMPARE(writer.error(), QStringLiteral("文件内容校验失败：samples/s5.jch"));
        const QJsonObject checkpoint = QJsonDocument::fromJson(
            test::readBytes(partialFolder(m_receive) + "/state2.json")).object();
        QCOMPARE(checkpoint.value("offset").toInteger(), sent);
        QVERIFY(!writer.finish().ok);
    }

    void oversizeChunkLeavesTheWriterUsable()
    {
        transfer::folder2::Writer writer(m_file, m_receive, test::newCancelFlag());
        qint64 offset = -1;
        QVERIFY(writer.open(offset));
        QVERIFY(writer.write(m_stream.left(1000)));
        // After 1000 accepted bytes this chunk reaches one byte past the announced size. It must
        // be refused whole, without recording an error or taking any of its bytes, or the correct
        // chunk below would not fit.
        QVERIFY(!writer.write(m_stream.mid(1000) + "x"));
        QVERIFY(writer.error().isEmpty());
        QVERIFY(writer.write(m_stream.mid(1000)));
        const transfer::Result result = writer.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(test::treeDifference(m_source, result.result), QString());
    }

    void secondEntryWithTheSamePathIsNotJournalled()
    {
        const test::HandMade made = test::handMade(QStringLiteral("dup"), {{"a", true, {}}, {"a", true, {}}});
        QString error;
        QVERIFY(test::receiveFolder2(made.file, made.stream, m_receive, {made.file.size}, &error).isEmpty());
        QCOMPARE(error, QStringLiteral("无法创建接收条目，可能有重名或磁盘权限问题：a"));
        // A journal record adds 9 bytes to its payload: 4 for the length, 1 for the type and 4 for
        // the trailer. The size of exactly one record shows that the second entry was refused
        // before it was written to the journal.
        const qint64 oneRecord = transfer::folder2::encodeRecord({{"p", "a"}, {"d", true}, {"s", 0}}).size() + 9;
        QCOMPARE(QFileInfo(partialFolder(m_receive) + "/journal2").size(), oneRecord);
    }

    void payloadDigestIsChecked()
    {
        transfer::File other = m_file;
        // The entries and their own digests are untouched, so the transfer can fail only on the
        // digest of the whole stream.
        other.sha256 = QString(64, QLatin1Char('a'));
        QString error;
        QVERIFY(test::receiveFolder2(other, m_stream, m_receive, {m_file.size}, &error).isEmpty());
        QCOMPARE(error, QStringLiteral("文件夹目录完整性校验失败"));
    }

    void openRefusesLinksAndOtherPayloads()
    {
        const QString refused = QStringLiteral("无法创建文件夹接收目录，请检查权限或链接路径");
        transfer::File other = m_file;
        other.name = QStringLiteral("x.zoravi-folder-V2");
        qint64 offset = 0;
        transfer::folder2::Writer wrongSuffix(other, m_receive, test::newCancelFlag());
        // The name does not end in the folder suffix that the writer accepts, so open() must
        // refuse before anything is written.
        QVERIFY(!wrongSuffix.open(offset));
        QCOMPARE(wrongSuffix.error(), refused);

        // A partial folder that leads elsewhere is never written through.
        const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::link(elsewhere, m_receive + QStringLiteral("/.zoravi-partial")));
        transfer::folder2::Writer linked(m_file, m_receive, test::newCancelFlag());
        QVERIFY(!linked.open(offset));
        QCOMPARE(linked.error(), refused);
        // Checking the link's target shows that the refusal came before any folder was created
        // through it.
        QVERIFY(QDir(elsewhere).isEmpty());
    }

    // The sender resumes at the checkpoint after the receiving program was killed: entries made after the
    // checkpoint are undone and the result equals an uninterrupted transfer.
    void killBetweenCheckpointsThenResume_data()
    {
        QTest::addColumn<double>("checkpointAt");
        QTest::addColumn<double>("killAt");
        QTest::newRow("inside the header") << 0.0 << 0.5;
        QTest::newRow("inside the large file, killed at the end") << 0.2 << 0.999;
        QTest::newRow("after the large file") << 0.9 << 0.95;
        QTest::newRow("killed right after the checkpoint") << 0.5 << 0.5;
    }

    void killBetweenCheckpointsThenResume()
    {
        QFETCH(double, checkpointAt);
        QFETCH(double, killAt);
        // Header piece first, then small chunks, so that checkpoints can fall anywhere.
        QList<qint64> chunks{5};
        chunks += test::evenSplit(m_file.size - 5, 997);
        // Turns a fraction of the stream into the end of the last chunk that lies within it, and
        // the number of chunks up to there, with one chunk as the minimum. For a size of 100000,
        // 0.2 gives 5 + 20 * 997 = 19945 and 21 chunks. The fraction 0.0 gives 5 and 1, a stop
        // inside the 8-byte magic.
        const auto chunkEnd = [&](double fraction) {
            qint64 at = 0;
            int i = 0;
            while (i < chunks.size() && at + chunks[i] <= qint64(fraction * m_file.size))
                at += chunks[i++];
            return std::pair(at == 0 ? chunks[0] : at, i == 0 ? 1 : i);
        };
        const auto [checkpointOffset, checkpointChunks] = chunkEnd(checkpointAt);
        const auto [killOffset, killChunks] = chunkEnd(killAt);
        Q_UNUSED(killOffset);

        // The child reports through this pipe when it has written its last chunk. Without the
        // report the kill could arrive earlier, even before the checkpoint was made.
        int ready[2];
        QCOMPARE(::pipe(ready), 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(ready[0]);
            transfer::folder2::Writer writer(m_file, m_receive, test::newCancelFlag());
            // The limits are 1000000000 ms, more than eleven days, and 1 TiB, so no checkpoint
            // happens on its own and the explicit one below is the sole place to resume from.
            writer.setCheckpointInterval(1000000000, 1LL << 40);
            qint64 offset = -1;
            bool ok = writer.open(offset);
            qint64 at = 0;
            for (int i = 0; ok && i < killChunks; ++i) {
                ok = writer.write(m_stream.mid(at, chunks[i]));
                at += chunks[i];
                if (i + 1 == checkpointChunks)
                    ok = ok && writer.saveCheckpoint(true);
            }
            // The child must not leave this block normally: the writer's destructor would make a
            // checkpoint at the kill position, and the child would go on running the remaining
            // tests. It waits here until it is killed, so no destructor runs.
            const char state = ok ? 'y' : 'n';
            if (::write(ready[1], &state, 1) != 1)
                ::_exit(2);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char state = 0;
        // The parent has closed its own writing end, so if the child dies without reporting,
        // read() returns 0 and the test fails instead of waiting.
        QCOMPARE(::read(ready[0], &state, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        // Once the child has been reaped, its open files are closed too, so the new writer does
        // not share the partial folder with it.
        int status = 0;
        ::waitpid(child, &status, 0);
        QCOMPARE(state, 'y');

        transfer::folder2::Writer writer(m_file, m_receive, test::newCancelFlag());
        qint64 offset = -1;
        QVERIFY2(writer.open(offset), qPrintable(writer.error()));
        QCOMPARE(offset, checkpointOffset);
        // The resumed part comes in 64 KiB pieces instead of 997 bytes, so resuming must not
        // depend on the earlier chunk boundaries.
        for (qint64 at = offset; at < m_file.size; at += 65536)
            QVERIFY2(writer.write(m_stream.mid(at, 65536)), qPrintable(writer.error()));
        const transfer::Result result = writer.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(test::treeDifference(m_source, result.result), QString());
    }

    // Bodies and journal records are synced only at each group commit: a crash may lose any of what came after the
    // last one while the entries it announced stay in the tree. The resume removes what the journal does not claim
    // and the transfer completes as if uninterrupted.
    void crashBetweenGroupCommitsThenResume_data()
    {
        QTest::addColumn<QString>("loss");
        QTest::newRow("records after the commit lost") << "records";
        QTest::newRow("records after the commit torn") << "torn";
        QTest::newRow("bodies after the commit lost") << "bodies";
        QTest::newRow("nothing lost") << "none";
    }

    void crashBetweenGroupCommitsThenResume()
    {
        QFETCH(QString, loss);
        const TreeEntries entries = smallFiles();
        const test::HandMade made = test::handMade(QStringLiteral("小文件"), entries);
        const qint64 commitAt = made.file.size * 3 / 10;
        const qint64 crashAt = made.file.size * 9 / 10;
        constexpr qint64 chunk = 1000;

        int ready[2];
        QCOMPARE(::pipe(ready), 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(ready[0]);
            transfer::folder2::Writer writer(made.file, m_receive, test::newCancelFlag());
            writer.setCheckpointInterval(1000000000, 1LL << 40);
            qint64 offset = -1;
            bool ok = writer.open(offset);
            for (qint64 at = 0; ok && at < crashAt; at += chunk) {
                ok = writer.write(made.stream.mid(at, chunk));
                // The loop stops at whole chunks, so the commit position is rounded down to one.
                // With a size of 64321, commitAt is 19296 and the checkpoint is made after byte
                // 19000.
                if (at + chunk == commitAt / chunk * chunk)
                    ok = ok && writer.saveCheckpoint(true);
            }
            const char state = ok ? 'y' : 'n';
            if (::write(ready[1], &state, 1) != 1)
                ::_exit(2);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char state = 0;
        QCOMPARE(::read(ready[0], &state, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        QCOMPARE(state, 'y');

        const QString partial = partialFolder(m_receive);
        const QJsonObject checkpoint = QJsonDocument::fromJson(test::readBytes(partial + "/state2.json")).object();
        // A missing or unreadable value becomes -1, which can never match the expected position.
        const qint64 committed = checkpoint.value("offset").toInteger(-1);
        QCOMPARE(committed, commitAt / chunk * chunk);
        // Besides the stream offset, the checkpoint stores how long the journal was at the commit,
        // which splits the records into claimed and unclaimed ones.
        const qint64 journalAtCommit = checkpoint.value("journal").toInteger(-1);
        QFile journal(partial + "/journal2");
        QVERIFY(journal.open(QIODevice::ReadWrite));
        QVERIFY(journal.size() > journalAtCommit && journalAtCommit > 0);
        // The entries announced after the commit, all of them in the tree now.
        const QStringList later = entriesAfter(journal, journalAtCommit);
        QVERIFY(later.size() > 5);
        // Killing a process does not lose what it already handed to the system, so everything
        // written after the commit is still there. The loss of a power failure has to be imitated
        // by cutting files below.
        for (const QString& path : later)
            QVERIFY2(QFileInfo::exists(partial + "/tree/" + path), qPrintable(path));
        // In the first case the journal ends exactly at the commit. In the torn case about half of
        // the later bytes stay plus 3: with 1000 at the commit and 1800 in all, it is cut to 1403.
        if (loss == "records")
            QVERIFY(journal.resize(journalAtCommit));
        else if (loss == "torn")
            QVERIFY(journal.resize(journalAtCommit + (journal.size() - journalAtCommit) / 2 + 3));
        journal.close();
        // Here the records survive but their files are emptied, so the resume must not take an
        // entry's record as proof that its content is present.
        if (loss == "bodies") {
            for (const QString& path : later) {
                if (QFileInfo(partial + "/tree/" + path).isFile())
                    QVERIFY(QFile::resize(partial + "/tree/" + path, 0));
            }
        }

        resumeAndFinish(made, entries, committed);
    }

    // A timed commit runs while the next group is written. Until its sync has finished, the checkpoint on disk
    // still claims the group before: a crash then (the commit held before its sync, the program killed) loses
    // everything after that claim, and the transfer resumes from it.
    void groupIsClaimedOnlyAfterItsSync()
    {
        const TreeEntries entries = smallFiles();
        const test::HandMade made = test::handMade(QStringLiteral("小文件"), entries);
        constexpr qint64 chunk = 1000;
        // Both positions are rounded down to whole chunks because the child compares them for
        // equality with the end of a chunk; an unrounded value would never match.
        const qint64 claimedAt = made.file.size * 3 / 10 / chunk * chunk;
        const qint64 crashAt = made.file.size * 9 / 10 / chunk * chunk;

        int ready[2];
        int held[2];
        QCOMPARE(::pipe(ready), 0);
        QCOMPARE(::pipe(held), 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(ready[0]);
            ::close(held[0]);
            transfer::folder2::Writer writer(made.file, m_receive, test::newCancelFlag());
            writer.setCheckpointInterval(1000000000, 1LL << 40);
            // The hook reports that the background commit has reached the point before its sync,
            // then holds it there for good. That commit can therefore never finish, while the
            // writing thread goes on to send its own report.
            writer.setBeforeBackgroundSync([fd = held[1]] {
                if (::write(fd, "h", 1) != 1)
                    ::_exit(3);
                for (;;)
                    ::pause();
            });
            qint64 offset = -1;
            bool ok = writer.open(offset);
            for (qint64 at = 0; ok && at < crashAt; at += chunk) {
                // The last chunk starts a timed commit of everything so far.
                if (at + chunk == crashAt)
                    writer.setCheckpointInterval(0, 0);
                ok = writer.write(made.stream.mid(at, chunk));
                if (at + chunk == claimedAt)
                    ok = ok && writer.saveCheckpoint(true);
            }
            const char state = ok ? 'y' : 'n';
            if (::write(ready[1], &state, 1) != 1)
                ::_exit(2);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        ::close(held[1]);
        char state = 0;
        char hook = 0;
        // Both reports are awaited: one says that the chunks were accepted, the other that the new
        // commit has started and is held. Killing after the first alone could come before the
        // commit began, and the test would prove nothing.
        QCOMPARE(::read(ready[0], &state, 1), 1);
        QCOMPARE(::read(held[0], &hook, 1), 1);
        ::close(ready[0]);
        ::close(held[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        QCOMPARE(state, 'y');
        QCOMPARE(hook, 'h');

        const QString partial = partialFolder(m_receive);
        const QJsonObject checkpoint = QJsonDocument::fromJson(test::readBytes(partial + "/state2.json")).object();
        // The position of the held commit must not be on disk yet, since its data might not be.
        QCOMPARE(checkpoint.value("offset").toInteger(-1), claimedAt);
        // What a power loss may take: every record and body after the claim.
        const qint64 journalAtClaim = checkpoint.value("journal").toInteger(-1);
        QFile journal(partial + "/journal2");
        QVERIFY(journal.open(QIODevice::ReadWrite));
        const QStringList later = entriesAfter(journal, journalAtClaim);
        QVERIFY(later.size() > 5);
        QVERIFY(journal.resize(journalAtClaim));
        journal.close();
        for (const QString& path : later) {
            if (QFileInfo(partial + "/tree/" + path).isFile())
                QVERIFY(QFile::resize(partial + "/tree/" + path, 0));
        }

        // With an interval of 0 the resumed transfer makes commits due throughout, so they overlap
        // with the writing of the remaining entries.
        resumeAndFinish(made, entries, claimedAt, 0);
    }

    void tornJournalTailIsCut()
    {
        qint64 offset = -1;
        {
            transfer::folder2::Writer writer(m_file, m_receive, test::newCancelFlag());
            QVERIFY(writer.open(offset));
            QVERIFY(writer.write(m_stream.left(m_file.size / 2)));
        }  // the destructor checkpoints
        const QString journalPath = partialFolder(m_receive) + "/journal2";
        // Taken after the destructor's checkpoint, this is the length the journal must have again
        // once the torn tail has been cut.
        const qint64 journalLength = QFileInfo(journalPath).size();
        QFile journal(journalPath);
        QVERIFY(journal.open(QIODevice::Append));
        // The length field promises 0x30 = 48 payload bytes, but 18 follow and there is no
        // trailer, so the record cannot be read whole.
        journal.write(QByteArray::fromHex("0000003042") + "{\"d\":true,\"p\":\"tor");  // a crash mid-append
        journal.close();

        transfer::folder2::Writer writer(m_file, m_receive, test::newCancelFlag());
        QVERIFY2(writer.open(offset), qPrintable(writer.error()));
        QCOMPARE(offset, m_file.size / 2);
        QCOMPARE(QFileInfo(journalPath).size(), journalLength);
        QVERIFY(writer.write(m_stream.mid(offset)));
        const transfer::Result result = writer.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(test::treeDifference(m_source, result.result), QString());
    }

    void changedTreeStartsAfresh_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected");
        const QString changed = QStringLiteral("接收目录已改变，无法恢复，请取消后重新发送");
        QTest::newRow("finished file deleted") << "delete" << changed;
        QTest::newRow("folder replaced by a file") << "replace" << changed;
        QTest::newRow("finished file edited") << "edit" << changed;
        QTest::newRow("checkpoint of another payload") << "other" << QStringLiteral("文件夹断点记录与本次传输不一致");
        QTest::newRow("checkpoint missing") << "missing" << QStringLiteral("断点记录缺失，请取消后重新发送");
        QTest::newRow("checkpoint unreadable") << "huge" << QStringLiteral("断点记录无法读取");
    }

    void changedTreeStartsAfresh()
    {
        QFETCH(QString, change);
        QFETCH(QString, expected);
        qint64 offset = -1;
        {
            transfer::folder2::Writer writer(m_file, m_receive, test::newCancelFlag());
            QVERIFY(writer.open(offset));
            // Stopping 100 bytes before the end leaves the transfer unfinished, with a checkpoint
            // from the destructor that claims nearly the whole tree.
            QVERIFY(writer.write(m_stream.left(m_file.size - 100)));
        }
        const QString partial = partialFolder(m_receive);
        const QString tree = partial + QStringLiteral("/tree");
        // The first file of the stream, long finished at the checkpoint.
        const qint64 first = m_stream.indexOf("{\"d\":false,\"p\":\"") + 16;
        const QString finished = QString::fromUtf8(m_stream.mid(first, m_stream.indexOf('"', first) - first));
        if (change == "delete") {
            QVERIFY(QFile::remove(tree + QLatin1Char('/') + finished));
        } else if (change == "replace") {
            // A file of the same name takes the folder's place, so finding something at the path
            // is not enough: its kind must match too.
            QVERIFY(QDir(tree + QStringLiteral("/花型/春季/空")).removeRecursively());
            QVERIFY(test::writeBytes(tree + QStringLiteral("/花型/春季/空"), ""));
        } else if (change == "edit") {
            // The content is left alone and just the modification time is moved. That alone must
            // count as an edit, so a file rewritten with the same length does not pass unnoticed
            // when its time differs.
            struct utimbuf times {};
            times.actime = times.modtime = 1500000000;
            QCOMPARE(::utime(QFile::encodeName(tree + QLatin1Char('/') + finished).constData(), &times), 0);
        } else if (change == "other") {
            QJsonObject checkpoint = QJsonDocument::fromJson(test::readBytes(partial + "/state2.json")).object();
            // The checkpoint stays well formed and differs by one byte in the payload size, so it
            // is refused for belonging to another transfer.
            checkpoint["size"] = m_file.size + 1;
            QVERIFY(test::writeBytes(partial + "/state2.json", QJsonDocument(checkpoint).toJson()));
        } else if (change == "missing") {
            QVERIFY(QFile::remove(partial + "/state2.json"));
        } else if (change == "huge") {
            // This is one byte more than 512 KiB, all of it spaces.
            QVERIFY(test::writeBytes(partial + "/state2.json", QByteArray(524289, ' ')));
        }
        if (QTest::currentDataTag() == QByteArrayLiteral("checkpoint missing")) {
            // The writer alone says why and drops what it held.
            transfer::folder2::Writer writer(m_file, m_receive, test::newCancelFlag());
            QVERIFY(!writer.open(offset));
            QCOMPARE(writer.error(), expected);
            QCOMPARE(writer.errorKind(), transfer::FailureKind::FreshStart);
            QVERIFY(!QFileInfo::exists(partial));
            return;
        }
        // The receive target drops what cannot be trusted and starts the folder again from nothing, by itself.
        transfer::ReceiveTarget target(m_file, m_receive, test::newCancelFlag());
        QVERIFY(target.resumeOffset(offset));
        QCOMPARE(offset, 0);
        QVERIFY(target.startedAfresh());
        // The whole stream is sent again from its first byte, which works only if the old tree,
        // journal and checkpoint are out of the way.
        QVERIFY(target.write(m_stream));
        const transfer::Result result = target.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(test::treeDifference(m_source, result.result), QString());
    }

    void journalReadsBothWays()
    {
        QFile journal(m_dir->filePath(QStringLiteral("journal2")));
        QVERIFY(journal.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
        // The payloads cover an empty record and the largest accepted one; one byte more is
        // refused below. With 9 bytes of framing each, the records take 14, 49, 9 and 131145
        // bytes.
        const QList<QByteArray> payloads{"first", QByteArray(40, 'd'), QByteArray(), QByteArray(131136, 'x')};
        for (const QByteArray& payload : payloads)
            QVERIFY(transfer::folder2::appendJournalRecord(journal, 'B', payload));
        QVERIFY(!transfer::folder2::appendJournalRecord(journal, 'B', QByteArray(131137, 'x')));

        char type = 0;
        QByteArray payload;
        qint64 pos = 0;
        for (const QByteArray& expected : payloads) {
            QVERIFY(transfer::folder2::readJournalRecord(journal, pos, journal.size(), type, payload));
            QCOMPARE(payload, expected);
        }
        // Forward reading must end at 131217, the sum of the four records. This also shows that
        // the refused append left no partial record behind.
        QCOMPARE(pos, journal.size());
        qint64 end = journal.size();
        // Backward reading moves `end` to the start of the record it returns: 131217, 72, 63, 14,
        // 0. The trailer makes this possible, because a record's length can be found from its end.
        for (qsizetype i = payloads.size() - 1; i >= 0; --i) {
            QVERIFY(transfer::folder2::readJournalRecordBefore(journal, end, type, payload));
            QCOMPARE(payload, payloads[i]);
        }
        QCOMPARE(end, 0);
        // A limit inside a record, or a trailer that does not match, reads nothing.
        pos = 0;
        QVERIFY(!transfer::folder2::readJournalRecord(journal, pos, 10, type, payload));
        // Offset 10 is where the trailer of the first record starts, after 4 length bytes, 1 type
        // byte and "first". Overwriting it must spoil the record for both directions, forward from
        // 0 and backward from its end at 14.
        QVERIFY(journal.seek(4 + 1 + 5) && journal.write(QByteArray(4, '\x7f')) == 4);
        pos = 0;
        QVERIFY(!transfer::folder2::readJournalRecord(journal, pos, journal.size(), type, payload));
        end = 14;
        QVERIFY(!transfer::folder2::readJournalRecordBefore(journal, end, type, payload));
    }

private:
    // A new writer resumes at `expected` and receives the rest; the result holds exactly the entries.
    void resumeAndFinish(const test::HandMade& made, const TreeEntries& entries, qint64 expected,
                         qint64 checkpointMs = 1000)
    {
        transfer::folder2::Writer writer(made.file, m_receive, test::newCancelFlag());
        // A value of 0 sets the byte limit to 0 as well, so a checkpoint is due at each write;
        // otherwise it is due after the given time or 32 MiB.
        writer.setCheckpointInterval(checkpointMs, checkpointMs == 0 ? 0 : 32 * 1024 * 1024);
        qint64 offset = -1;
        QVERIFY2(writer.open(offset), qPrintable(writer.error()));
        // Sending continues at the reported offset, so any other value would shift the rest of the
        // stream against what the writer expects.
        QCOMPARE(offset, expected);
        for (qint64 at = offset; at < made.file.size; at += 4096)
            QVERIFY2(writer.write(made.stream.mid(at, 4096)), qPrintable(writer.error()));
        const transfer::Result result = writer.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        checkReceived(result.result, entries);
    }

    // Declared before the environment guard, so that if cleanup() did not run, the guard would
    // still be destroyed first.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<test::ScopedEnv> m_settings;
    QString m_source;
    QString m_receive;
    // Tests that need a different name, digest or content change a copy, so these members keep
    // describing the undamaged transfer.
    transfer::File m_file;
    QByteArray m_stream;
};

// The test class is declared in a source file, so the code that moc generates for it is included
// below; without it the class would not link.
ZORAVI_TEST_GUILESS_MAIN(Folder2WriterTest)
#include "tst_folder2_writer.moc"
