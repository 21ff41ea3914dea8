// The receive target: writer choice by suffix, the plain part's resume rule and plain placement.
#include "transfer/payload/receive_target.h"

#include "byte_sizes.h"
#include "platform/running_sha256.h"
#include "stream_fixture.h"
#include "transfer/payload/plain_payload.h"
#include "transfer/payload/safe_paths.h"
#include "transfer/payload/stream_payload.h"
#include "transfer/payload/stream_writer.h"
#include "support/test_main.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace zoravi::transfer;
using namespace zoravi::test;

namespace {

// Builds a record that resumeOffset accepts, with a lower-case id and a 32-byte secret. The tests
// change one field at a time, so a refusal can be traced to that field.
File plainFile(const QByteArray& content, const QString& name = QStringLiteral("photo.jpg"))
{
    File file;
    file.id = streamTaskId;
    file.name = name;
    file.size = content.size();
    file.sha256 = QString::fromLatin1(zoravi::platform::RunningSha256::hash(content).toHex());
    file.secret = QByteArray(32, 'k');
    return file;
}

}  // namespace

// Drives ReceiveTarget in the order it needs: construct it, ask resumeOffset for the starting
// point, write the bytes from there on, then finish. resumeOffset already picks the writer from
// the suffix of the name and prepares the partial area, so several tests look at the disk right
// after it. A write that fails leaves the writer's text in error(). The plain path is tested
// first, then long names on both paths, then the choice of writer.
class TestReceiveTarget : public QObject {
    Q_OBJECT

private slots:
    void plainPartResumesOnWholeMebibytes_data()
    {
        QTest::addColumn<qint64>("partSize");
        QTest::addColumn<qint64>("fileSize");
        QTest::addColumn<qint64>("offset");
        // A part size of -1 stands for no part at all. The qint64() casts are needed because a
        // row's values must have exactly the type of their column, and a bare 0 would be an int.
        QTest::newRow("fresh") << qint64(-1) << 10 * MiB << qint64(0);
        // A part shorter than the file is cut down to whole MiB: 5 MiB + 1 resumes at 5 MiB, and
        // MiB - 1 at 0. A part that reaches the file's size resumes at exactly that size, even
        // when it is odd, as with 3 MiB + 7, and anything beyond it is cut off.
        QTest::newRow("cut back") << 5 * MiB + 1 << 10 * MiB << 5 * MiB;
        QTest::newRow("below one MiB") << MiB - 1 << 10 * MiB << qint64(0);
        QTest::newRow("complete") << 10 * MiB << 10 * MiB << 10 * MiB;
        QTest::newRow("complete, odd size") << 3 * MiB + 7 << 3 * MiB + 7 << 3 * MiB + 7;
        QTest::newRow("longer than the file") << 10 * MiB + 9 << 10 * MiB << 10 * MiB;
    }
    void plainPartResumesOnWholeMebibytes()
    {
        QFETCH(qint64, partSize);
        QFETCH(qint64, fileSize);
        QFETCH(qint64, offset);
        QTemporaryDir dir;
        File file = plainFile({});
        // The size no longer fits the digest of the empty content. That does no harm here, because
        // the digest only matters in finish(), which is not called.
        file.size = fileSize;
        if (partSize >= 0) {
            QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral(".zoravi-partial"))));
            QVERIFY(writeBytes(partialPath(dir.path(), file.id), QByteArray(partSize, 'p')));
        }
        ReceiveTarget target(file, dir.path(), newCancelFlag());
        // Starts at -1 so that an expected 0 must really have been set by the call.
        qint64 resume = -1;
        QVERIFY(target.resumeOffset(resume));
        QCOMPARE(resume, offset);
        // The part on disk has to shrink too, or stale bytes would remain past the point where the
        // sender continues.
        QCOMPARE(QFileInfo(partialPath(dir.path(), file.id)).size(), offset);
        QVERIFY(target.error().isEmpty());
    }

    void plainReceiveEndToEnd()
    {
        QTemporaryDir dir;
        const QByteArray content = continuousTone(2 * MiB + 99);
        const File file = plainFile(content);
        {
            // The inner scope ends the first target before the second one opens the same part,
            // like a receiver that stopped midway. It leaves 1 MiB + 1000 bytes behind.
            ReceiveTarget first(file, dir.path(), newCancelFlag());
            qint64 offset = -1;
            QVERIFY(first.resumeOffset(offset));
            QVERIFY(first.write(content.left(MiB)));
            QVERIFY(first.write(content.mid(MiB, 1000)));  // cut back on the next run
        }
        ReceiveTarget target(file, dir.path(), newCancelFlag());
        qint64 offset = -1;
        QVERIFY(target.resumeOffset(offset));
        QCOMPARE(offset, MiB);
        // Goes on from the returned offset: one write of a full MiB, then one of 99 bytes, because
        // mid() stops at the end of the content.
        for (qint64 at = offset; at < content.size(); at += MiB)
            QVERIFY(target.write(content.mid(at, MiB)));
        const Result result = target.finish();
        QVERIFY2(result.ok, qPrintable(result.message));
        QCOMPARE(result.result, dir.filePath(QStringLiteral("photo.jpg")));
        QCOMPARE(readBytes(result.result), content);
    }

    void plainRefusals()
    {
        QTemporaryDir dir;
        File shortKey = plainFile("abc");
        // Leaves 31 bytes of key, one too few.
        shortKey.secret.chop(1);
        File badId = plainFile("abc");
        badId.id = badId.id.toUpper();
        File negative = plainFile("abc");
        negative.size = -1;
        for (const File& file : {shortKey, badId, negative}) {
            ReceiveTarget target(file, dir.path(), newCancelFlag());
            qint64 offset = -1;
            QVERIFY(!target.resumeOffset(offset));
            // These refusals come without a text, so a caller has to go by the returned false.
            QVERIFY(target.error().isEmpty());
        }
        QTemporaryDir elsewhere;
        QVERIFY(QFile::link(elsewhere.path(), dir.filePath(QStringLiteral(".zoravi-partial"))));
        ReceiveTarget target(plainFile("abc"), dir.path(), newCancelFlag());
        qint64 offset = -1;
        QVERIFY(!target.resumeOffset(offset));
        // The link leads to a real, empty folder, and no part may be created inside it.
        QVERIFY(QDir(elsewhere.path()).isEmpty());
    }

    // Names over 255 UTF-8 bytes, which a Windows sender allows, are saved cut by whole characters with their
    // extension kept, and still numbered when the cut name is taken.
    void overlongNamesAreCutToFit_data()
    {
        QTest::addColumn<bool>("stream");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // With ".tif" taking 4 bytes, 83 of these give 249 + 4 = 253; one more would make 256 and
        // pass the limit of 255.
        const QString flower(1, QChar(0x82B1));  // 3 bytes
        // 62 of these and ".png" make 252 bytes, and 63 would make 256. As each takes two UTF-16
        // units, a cut by units could leave half a character.
        const QString grin = QString::fromUcs4(U"\U0001F600");  // 4 bytes, 2 units
        for (const bool stream : {false, true}) {
            const QString kind = stream ? QStringLiteral("stream, ") : QStringLiteral("plain, ");
            QTest::newRow(qPrintable(kind + "Chinese")) << stream << flower.repeated(100) + ".tif"
                                                      << flower.repeated(83) + ".tif";
            QTest::newRow(qPrintable(kind + "emoji, never split")) << stream << grin.repeated(70) + ".png"
                                                                 << grin.repeated(62) + ".png";
            // Each character takes 2 bytes, so 127 give 254 and 128 would give 256.
            QTest::newRow(qPrintable(kind + "no extension")) << stream << QString(300, QChar(0xE9))
                                                           << QString(127, QChar(0xE9));
            // 83 characters and the blank take 250 bytes and would fit with the extension at 254,
            // but the name would then have a blank right before ".psd", so the blank goes too.
            QTest::newRow(qPrintable(kind + "cut before a blank")) << stream << flower.repeated(83) + " " + flower.repeated(2) + ".psd"
                                                                 << flower.repeated(83) + ".psd";
        }
    }

    void overlongNamesAreCutToFit()
    {
        QFETCH(bool, stream);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QVERIFY(expected.toUtf8().size() <= 255);
        QTemporaryDir dir;
        const QByteArray content = continuousTone(5000);
        File file = plainFile(content, name);
        QByteArray payload = content;
        if (stream) {
            // A stream carries its real name in the header, and the record shows only a wire name.
            // The payload is header, content and the content's digest; the record's size covers
            // all of it, while its sha256 covers the header alone.
            const QByteArray header = stream::buildHeader(name, content.size(), 0);
            payload = header + content + platform::RunningSha256::hash(content);
            file.name = QStringLiteral("wire") + fileStreamSuffix;
            file.size = payload.size();
            file.sha256 = QString::fromLatin1(platform::RunningSha256::hash(header).toHex());
        }
        // The second round finds the first round's file in place and must use a number. Adding "
        // (1)" to a 253-byte name would make 257 bytes, so the name is shortened once more before
        // it is numbered.
        for (const QString& saved : {expected, numberedName(fitEntryName(expected, 8), 1)}) {
            ReceiveTarget target(file, dir.path(), newCancelFlag());
            qint64 offset = -1;
            QVERIFY2(target.resumeOffset(offset), qPrintable(target.error()));
            QVERIFY(target.write(payload));
            const Result result = target.finish();
            QVERIFY2(result.ok, qPrintable(result.message));
            QCOMPARE(result.result, dir.filePath(saved));
            QCOMPARE(readBytes(result.result), content);
            // Another task of the same id: the first one's record went with its cleanup.
            QVERIFY(stream::removeCheckpoint(dir.path(), file.id));
        }
    }

    void writerBySuffix()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath(QStringLiteral("s.bin"));
        const QByteArray content = continuousTone(3000);
        QVERIFY(writeBytes(source, content));
        const File file = preparedStream(source);
        // This folder does not exist yet; it comes into being when the target prepares its partial
        // area.
        const QString recv = dir.filePath(QStringLiteral("recv"));
        {
            ReceiveTarget target(file, recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(target.resumeOffset(offset));
            // The record next to the part is the sign that the stream writer was chosen, and it is
            // there before any byte arrives.
            QVERIFY(QFileInfo::exists(partialPath(recv, file.id) + QStringLiteral(".stream.json")));
            QVERIFY(target.write(readStream(file)));
            const Result result = target.finish();
            QVERIFY2(result.ok, qPrintable(result.message));
            QCOMPARE(readBytes(result.result), content);
        }
        // The finished stream's record stays until its task is cleaned up.
        QVERIFY(stream::removeCheckpoint(recv, file.id));
        // The suffix in capitals is a plain file; a stream with a bad header reports the writer's text.
        File upper = file;
        upper.name = QStringLiteral("s.bin.ZORAVI-FILE-V1");
        {
            ReceiveTarget target(upper, recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(target.resumeOffset(offset));
            // This check only means something because the earlier stream's record was removed:
            // both targets share the id and the folder.
            QVERIFY(!QFileInfo::exists(partialPath(recv, file.id) + QStringLiteral(".stream.json")));
            QVERIFY(QFileInfo::exists(partialPath(recv, file.id)));
        }
        // Clears the plain part so that the stream target with the same id does not find it.
        QVERIFY(QFile::remove(partialPath(recv, file.id)));
        {
            ReceiveTarget target(file, recv, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(target.resumeOffset(offset));
            // Eight bytes of marker are followed by a big-endian length of 2,147,483,647. The
            // writer must refuse on these twelve bytes, without waiting for a header of that size.
            QVERIFY(!target.write(QByteArray("ZVFILE1\n\x7f\xff\xff\xff", 12)));
            QCOMPARE(target.error(), QStringLiteral("文件传输头部长度无效"));
        }
        // A first-version folder gets its writer, which rebuilds the tree in the partial area.
        {
            // Only the name changes; size and digest still belong to the file stream. That is
            // enough here, as the name alone decides on the writer.
            File folder = file;
            folder.name = QStringLiteral("pics") + folderSourceSuffix;
            const QString recv3 = dir.filePath(QStringLiteral("recv3"));
            ReceiveTarget target(folder, recv3, newCancelFlag());
            qint64 offset = -1;
            QVERIFY(target.resumeOffset(offset));
            QCOMPARE(offset, 0);
            QVERIFY(QFileInfo(recv3 + QStringLiteral("/.zoravi-partial/") + file.id + QStringLiteral(".folder/tree")).isDir());
            QVERIFY(!target.write(QByteArray("ZVFOLD1\n\x7f\xff\xff\xff", 12)));
            QCOMPARE(target.error(), QStringLiteral("文件夹目录信息过大或无效"));
        }
        {
            // Second-version folders go to their own writer, whose text the link reports.
            File folder = file;
            folder.name = QStringLiteral("pics") + folder2SourceSuffix;
            ReceiveTarget target(folder, dir.filePath(QStringLiteral("recv4")), newCancelFlag());
            qint64 offset = -1;
            QVERIFY(target.resumeOffset(offset));
            QCOMPARE(offset, 0);
            // A file stream's marker with a sound length of 2 and the body "{}", so the folder
            // writer has only the marker to object to. The explicit 14 is needed because the zero
            // bytes would otherwise end the string early.
            QVERIFY(!target.write(QByteArray("ZVFILE1\n\0\0\0\2{}", 14)));
            QCOMPARE(target.error(), QStringLiteral("文件夹传输格式无效"));
        }
    }
};

ZORAVI_TEST_GUILESS_MAIN(TestReceiveTarget)
#include "tst_receive_target.moc"
