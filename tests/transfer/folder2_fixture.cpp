/*
 * Makes folders and folder2 streams for tests and takes them through the index, reader and writer.
 * A File from buildFolder feeds readFolderStream, whose bytes receiveFolder2 writes out in chosen
 * pieces, and treeDifference compares the two folders. handMade puts a stream and its matching
 * File together from a list of entries, with no folder on disk.
 */
#include "folder2_fixture.h"

#include "stream_fixture.h"
#include "platform/running_sha256.h"
#include "support/hang_guard.h"
#include "transfer/payload/folder2_index.h"
#include "transfer/payload/folder2_reader.h"
#include "transfer/payload/folder2_writer.h"

#include <QDir>
#include <QProcess>

namespace zoravi::test {

void makeSampleTree(const QString& root)
{
    // mkpath also makes the parents, and the innermost folder stays empty, so the tree covers an
    // empty directory as well as an empty file.
    QDir().mkpath(root + QStringLiteral("/花型/春季/空"));
    QDir().mkpath(root + QStringLiteral("/samples"));
    writeBytes(root + QStringLiteral("/readme.txt"), QByteArrayLiteral("pattern library\n"));
    writeBytes(root + QStringLiteral("/empty.bin"), QByteArray());
    writeBytes(root + QStringLiteral("/花型/牡丹 large.tif"), continuousTone(1024 * 1024 + 4099, 3));
    writeBytes(root + QStringLiteral("/花型/春季/小样.psd"), continuousTone(70001, 5));
    for (int i = 0; i < 12; ++i)
        writeBytes(root + QStringLiteral("/samples/s%1.jch").arg(i), continuousTone(100 + i * 977, quint32(i)));
}

transfer::File buildFolder(const QString& folder, const QString& id)
{
    transfer::File file = transfer::folder2::buildIndex(folder, id, 1, newCancelFlag(), {});
    file.secret = QByteArray(32, '\x5a');
    return file;
}

// Reads from offset `from` to the end, at most `piece` bytes a call. Empty bytes can mean a
// failure or nothing left to read; only a failure sets error, and it drops what was read so far.
QByteArray readFolderStream(const transfer::File& file, qint64 from, qint64 piece, QString* error)
{
    transfer::folder2::Reader reader(file, newCancelFlag());
    if (!reader.isOpen() || !reader.seek(from)) {
        if (error)
            *error = reader.errorString();
        return {};
    }
    QByteArray out;
    QByteArray buffer(piece, Qt::Uninitialized);
    for (;;) {
        const qint64 count = reader.read(buffer.data(), piece);
        if (count < 0) {
            if (error)
                *error = reader.errorString();
            return {};
        }
        if (count == 0)
            break;
        out.append(buffer.constData(), count);
    }
    return out;
}

QList<qint64> evenSplit(qint64 total, qint64 piece)
{
    QList<qint64> chunks;
    // The last chunk takes the remainder: 10 in pieces of 4 gives 4, 4, 2. A total of 0 gives no
    // chunks, and piece must be positive or the loop would not advance.
    for (qint64 at = 0; at < total; at += piece)
        chunks << qMin(piece, total - at);
    return chunks;
}

// `stream` is the whole stream from byte 0, while `chunks` count from the offset that open()
// reports, so a resumed receive skips what the writer already has. Chunks that end before the
// stream does still lead to finish(), which lets a test try a short transfer.
QString receiveFolder2(const transfer::File& file, const QByteArray& stream, const QString& receiveFolder,
                       const QList<qint64>& chunks, QString* error)
{
    transfer::folder2::Writer writer(file, receiveFolder, newCancelFlag());
    qint64 offset = -1;
    bool ok = writer.open(offset);
    qint64 at = offset;
    for (qsizetype i = 0; ok && i < chunks.size() && at < stream.size(); ++i) {
        ok = writer.write(stream.mid(at, chunks[i]));
        at += chunks[i];
    }
    const transfer::Result result = ok ? writer.finish() : transfer::Result{false, writer.error(), {}, false};
    if (!result.ok && error)
        *error = result.message;
    return result.ok ? result.result : QString();
}

HandMade handMade(const QString& root, const QList<std::tuple<QString, bool, QByteArray>>& entries)
{
    // Each file adds its record, content and content hash to the body, a directory only its
    // record. The digest takes the records alone, in the order given.
    QByteArray body;
    platform::RunningSha256 sha;
    transfer::folder2::beginDigest(sha, root);
    for (const auto& [path, isDir, content] : entries) {
        const QByteArray record =
            transfer::folder2::encodeRecord({{"p", path}, {"d", isDir}, {"s", isDir ? 0 : content.size()}});
        sha.addData(record);
        body += record;
        if (!isDir)
            body += content + platform::RunningSha256::hash(content);
    }
    // Built after the body because it states the body's size, though it precedes the body in the
    // stream.
    const QByteArray header = transfer::folder2::encodeRecord(
        {{"version", 2}, {"root", root}, {"count", entries.size()}, {"bodySize", body.size()}});
    HandMade made;
    made.stream = QByteArray("ZVFOLD2\n") + header + body;
    made.file.id = folderTaskId;
    made.file.name = root + transfer::folder2SourceSuffix;
    made.file.size = made.stream.size();
    made.file.secret = QByteArray(32, '\x5a');
    // file.size must be set by now, as the digest also covers the entry count and the full stream
    // size, header included.
    made.file.sha256 = transfer::folder2::finishDigest(sha, entries.size(), made.file.size);
    return made;
}

QString treeDifference(const QString& a, const QString& b)
{
    QProcess diff;
    diff.start(QStringLiteral("/usr/bin/diff"), {QStringLiteral("-r"), a, b});
    if (!diff.waitForFinished(zoravi::test::HangGuardMs))
        return QStringLiteral("diff did not finish");
    const QString output = QString::fromUtf8(diff.readAllStandardOutput() + diff.readAllStandardError());
    // An empty result means equal trees, so a failure that printed nothing needs a text of its
    // own.
    if (diff.exitCode() != 0 && output.isEmpty())
        return QStringLiteral("diff failed");
    return output;
}

}  // namespace zoravi::test
