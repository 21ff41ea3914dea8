// The records an interrupted receive leaves in the receive folder, read back when the transfer resumes: the single
// file's checkpoint, the first-version folder's state and saved header block, the folder2 checkpoint and journal,
// and the name either folder writer keeps of its saved folder. A valid payload is received in part (whole and saved
// for the names), the record the first byte picks is replaced by the rest of the input, and the transfer resumes
// from the offset the writer then asks for. Whatever the record says, the resume asks for no byte beyond those that
// had arrived, and what lands is exactly what was sent.
#include "fuzz_driver.h"
#include "transfer_fixtures.h"

#include "platform/running_sha256.h"
#include "transfer/payload/file.h"
#include "transfer/payload/folder2_index.h"
#include "transfer/payload/folder2_writer.h"
#include "transfer/payload/folder_writer.h"
#include "transfer/payload/stream_payload.h"
#include "transfer/payload/stream_reader.h"
#include "transfer/payload/stream_writer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QtEndian>

#include <cstdlib>
#include <memory>
#include <optional>
#include <tuple>

using namespace zoravi;

namespace {

// Goes into each payload's file and into recordPath, so the record that gets replaced is the one
// belonging to the task the writers receive.
const QString recordsTaskId = QStringLiteral("00112233445566778899aabbccddeeff");

// The first input byte modulo RecordCount picks a value, and the seeds store the value itself as
// their first byte. RecordCount must therefore stay last, and inserting or reordering values
// changes which record a kept input replaces.
enum ReceiveRecord {
    StreamCheckpoint,
    Folder1State,
    Folder1Header,
    Folder2State,
    Folder2Journal,
    Folder1Saved,
    Folder2Saved,
    RecordCount
};

// The path is relative to the landed folder and uses "/" between levels. Directories and empty
// files both have empty content, so only isDir tells them apart.
struct SentEntry {
    QString path;
    bool isDir = false;
    QByteArray content;
};

// What one transfer sends and what must land from it. If building it fails, bytes stays empty, and
// receiveFor then gives up before a writer is made.
struct SentPayload {
    transfer::File file;
    // The whole stream as the writers are fed it, with headers and digests, so offsets asked for
    // on resume index straight into it.
    QByteArray bytes;
    // The landed file's bytes (a single file), or the landed folder's entries.
    QByteArray content;
    QList<SentEntry> entries;
};

// Gives the same bytes on every run. The product alone repeats every 256 bytes; mixing in i >> 3
// breaks that, so a piece landing at a wrong offset shows in the comparison. For i = 8 and seed 1:
// 297 ^ 1 = 296, kept as the byte 40.
QByteArray patternBytes(qsizetype size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 37 + seed) ^ (i >> 3));
    return bytes;
}

// The one list both folder payloads are built from and the landed tree is compared with. A
// directory comes before what lies in it, and the list covers a nested file, an empty directory,
// an empty file and a name that is the start of another ("z" and "zero").
const QList<SentEntry>& folderEntries()
{
    static const QList<SentEntry> entries { { QStringLiteral("花型"), true, {} },
                                        { QStringLiteral("花型/a.tif"), false, patternBytes(1500, 1) },
                                        { QStringLiteral("花型/空"), true, {} },
                                        { QStringLiteral("zero"), false, {} },
                                        { QStringLiteral("z"), false, patternBytes(300, 2) } };
    return entries;
}

// The size is that of the full stream, so bytes must be complete when this is called. The digest
// is the caller's to compute, because the two folder formats cover different parts of the stream
// with it.
transfer::File taskFile(const QString& name, const QByteArray& bytes, const QString& sha256)
{
    transfer::File file;
    file.id = recordsTaskId;
    file.name = name;
    file.size = bytes.size();
    file.sha256 = sha256;
    file.secret = QByteArray(32, '\x5a');
    return file;
}

// Built once, by the program's own prepareStream and Reader rather than by hand. An early return
// leaves bytes empty, which marks the payload as unusable for the rest of the process.
const SentPayload& streamPayload()
{
    static const SentPayload payload = [] {
        SentPayload made;
        made.content = patternBytes(2000, 3);
        const QString path = fuzz::memoryFolder().filePath(QStringLiteral("印花 sent.tif"));
        QFile source(path);
        if (!source.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || source.write(made.content) != made.content.size())
            return made;
        // Closing flushes the buffered bytes, so that prepareStream finds the complete 2000-byte
        // file.
        source.close();
        made.file = transfer::prepareStream(path, recordsTaskId, fuzz::notCancelled());
        // Replaces whatever secret the prepared file has with a fixed one, before the reader is
        // made from it, so that the reader and the later writers work from the same value.
        made.file.secret = QByteArray(32, '\x5a');
        transfer::stream::Reader reader(made.file, fuzz::notCancelled());
        if (reader.isOpen())
            made.bytes = reader.readAll();
        return made;
    }();
    return payload;
}

// Assembles the first-version stream by hand: an 8-byte magic, the JSON length as four big-endian
// bytes, the JSON, then each file's content followed by its SHA-256.
const SentPayload& folder1Payload()
{
    static const SentPayload payload = [] {
        SentPayload made;
        made.entries = folderEntries();
        QJsonArray records;
        for (const SentEntry& entry : made.entries)
            records.append(QJsonObject { { "p", entry.path }, { "d", entry.isDir }, { "s", entry.content.size() } });
        const QByteArray json =
            QJsonDocument(QJsonObject { { "version", 1 }, { "root", "印花" }, { "entries", records } })
                .toJson(QJsonDocument::Compact);
        QByteArray bytes("ZVFOLD1\n");
        // Eight bytes of magic plus four for the length, which the next step writes at offset 8.
        bytes.resize(12);
        qToBigEndian<quint32>(quint32(json.size()), bytes.data() + 8);
        bytes += json;
        // Must be taken here, before any content is appended: the task's digest covers only the
        // magic, the length and the JSON. The contents are covered by their own digests.
        const QString sha256 = QString::fromLatin1(platform::RunningSha256::hash(bytes).toHex());
        // Directories add nothing, and the empty file adds just its 32-byte digest. The three
        // files give 1500 + 0 + 300 bytes of content and 96 of digests, 1896 in all.
        for (const SentEntry& entry : made.entries) {
            if (!entry.isDir)
                bytes += entry.content + platform::RunningSha256::hash(entry.content);
        }
        made.file = taskFile(QStringLiteral("印花") + transfer::folderSourceSuffix, bytes, sha256);
        made.bytes = bytes;
        return made;
    }();
    return payload;
}

// Here each entry's record stands directly before its content instead of in one list at the front.
// The body is built first because the header record states its size.
const SentPayload& folder2Payload()
{
    static const SentPayload payload = [] {
        SentPayload made;
        made.entries = folderEntries();
        const QString root = QStringLiteral("印花");
        QByteArray body;
        platform::RunningSha256 sha;
        transfer::folder2::beginDigest(sha, root);
        for (const SentEntry& entry : made.entries) {
            const QByteArray record = transfer::folder2::encodeRecord(
                { { "p", entry.path }, { "d", entry.isDir }, { "s", entry.content.size() } });
            // Only the records enter the task's digest, in stream order; file contents are left to
            // the SHA-256 that follows each of them.
            sha.addData(record);
            body += record;
            if (!entry.isDir)
                body += entry.content + platform::RunningSha256::hash(entry.content);
        }
        const QByteArray bytes = QByteArray("ZVFOLD2\n")
            + transfer::folder2::encodeRecord({ { "version", 2 },
                                                { "root", root },
                                                { "count", made.entries.size() },
                                                { "bodySize", body.size() } })
            + body;
        // Takes the entry count and the length of the whole stream, header included, so it can
        // only be finished once bytes is complete.
        const QString digest = transfer::folder2::finishDigest(sha, made.entries.size(), bytes.size());
        made.file = taskFile(root + transfer::folder2SourceSuffix, bytes, digest);
        made.bytes = bytes;
        return made;
    }();
    return payload;
}

const SentPayload& payloadFor(ReceiveRecord record)
{
    if (record == StreamCheckpoint)
        return streamPayload();
    return record == Folder1State || record == Folder1Header || record == Folder1Saved ? folder1Payload()
                                                                                         : folder2Payload();
}

// Repeats the writers' own folder layout and must follow it. With a path that no longer matches,
// the replacement would go into a file the resume does not read, and the seed for that record
// would be dropped as empty. The default case is the folder2 journal.
QString recordPath(const QString& folder, ReceiveRecord record)
{
    const QString partial = folder + QStringLiteral("/.zoravi-partial/") + recordsTaskId;
    switch (record) {
    case StreamCheckpoint: return partial + QStringLiteral(".part.stream.json");
    case Folder1State: return partial + QStringLiteral(".folder/state.json");
    case Folder1Header: return partial + QStringLiteral(".folder/header");
    case Folder2State: return partial + QStringLiteral(".folder/state2.json");
    case Folder1Saved: return partial + QStringLiteral(".folder/saved");
    case Folder2Saved: return partial + QStringLiteral(".folder/saved2");
    default: return partial + QStringLiteral(".folder/journal2");
    }
}

// Feeds bytes in chunks of 5, 1, 300 and 65536 bytes in turn, so that fields and digests straddle chunk ends.
template <class Writer, class AfterChunk>
bool feedInChunks(Writer& writer, const QByteArray& bytes, AfterChunk afterChunk)
{
    // The chunks end at 5, 6 and 306, so the first two already split the 8-byte magic. A 1000-byte
    // stream then ends with one chunk of 694.
    static constexpr qsizetype pieces[] = { 5, 1, 300, 65536 };
    qsizetype at = 0;
    for (int i = 0; at < bytes.size(); ++i) {
        const qsizetype take = qMin(pieces[i % 4], bytes.size() - at);
        if (!writer.write(bytes.mid(at, take)) || !afterChunk(writer))
            return false;
        at += take;
    }
    return true;
}

// Receives the payload's first `sent` bytes (with `saved`, all of them, and saves the folder), then replaces the
// record and resumes to receive the rest. Empty when a writer refuses; aborts when the resume asks for bytes that
// had not arrived.
template <class Writer, class AfterChunk>
std::optional<transfer::Result> receiveInTwoParts(const SentPayload& payload, const QString& folder, qsizetype sent,
                                                  const QString& record, const QByteArray& replacement,
                                                  AfterChunk afterChunk, bool saved = false)
{
    const transfer::CancelFlag cancel = fuzz::notCancelled();
    qint64 offset = -1;
    {
        // The block ends the first writer's life before the record is replaced, so its destructor
        // cannot touch the record afterwards. The folder is fresh, so any starting offset but 0
        // counts as a refusal.
        Writer first(payload.file, folder, cancel);
        if (!first.open(offset) || offset != 0 || !feedInChunks(first, payload.bytes.first(sent), afterChunk)
            || (saved && !first.finish().ok))
            return std::nullopt;
    }
    QFile file(record);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(replacement) != replacement.size())
        return std::nullopt;
    // The replacement has to be on disk before the second writer opens and reads it.
    file.close();
    Writer second(payload.file, folder, cancel);
    if (!second.open(offset))
        return std::nullopt;
    // An offset equal to sent is fine and means that all that arrived is kept. When everything had
    // arrived, the feed below then has nothing to write and finish follows at once.
    if (offset < 0 || offset > sent)
        std::abort();
    if (!feedInChunks(second, payload.bytes.mid(offset), afterChunk))
        return std::nullopt;
    const transfer::Result result = second.finish();
    return result.ok ? std::optional<transfer::Result>(result) : std::nullopt;
}

std::optional<transfer::Result> receiveFor(ReceiveRecord record, const QString& folder, const QByteArray& replacement)
{
    const SentPayload& payload = payloadFor(record);
    if (payload.bytes.isEmpty())
        return std::nullopt;
    const QString path = recordPath(folder, record);
    // Rounds down, and leaves the second writer a real remainder to receive. The saved cases pass
    // the full size instead, since they finish the folder before its record is replaced.
    const qsizetype half = payload.bytes.size() / 2;
    const auto always = [](auto&) { return true; };
    switch (record) {
    case StreamCheckpoint:
        return receiveInTwoParts<transfer::stream::Writer>(payload, folder, half, path, replacement, always);
    case Folder1State:
    case Folder1Header:
        // A first-version folder resumes at whole mebibytes only: the whole payload arrives first.
        return receiveInTwoParts<transfer::FolderWriter>(
            payload, folder, payload.bytes.size(), path, replacement,
            [](transfer::FolderWriter& writer) { return writer.saveState(); });
    case Folder1Saved:
        return receiveInTwoParts<transfer::FolderWriter>(
            payload, folder, payload.bytes.size(), path, replacement,
            [](transfer::FolderWriter& writer) { return writer.saveState(); }, true);
    case Folder2Saved:
        return receiveInTwoParts<transfer::folder2::Writer>(payload, folder, payload.bytes.size(), path, replacement,
                                                            always, true);
    default:
        return receiveInTwoParts<transfer::folder2::Writer>(payload, folder, half, path, replacement, always);
    }
}

// Each call empties and reuses the same folder, so no state from an earlier input can be resumed,
// and only one receive can use it at a time. An empty string means it could not be made.
QString freshReceiveFolder()
{
    const QString folder = fuzz::memoryFolder().filePath(QStringLiteral("receive"));
    QDir(folder).removeRecursively();
    return QDir().mkpath(folder) ? folder : QString();
}

// Every entry below the folder: directories with a trailing "/", files with their bytes.
QMap<QString, QByteArray> treeOf(const QString& folder)
{
    QMap<QString, QByteArray> tree;
    const QDir root(folder);
    // Hidden and system entries are listed too, so that a stray work file in the landed folder
    // makes the comparison fail.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    // Links are tested for first because isDir follows them: a link to a directory would otherwise
    // pass as a real one.
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QString relative = root.relativeFilePath(entry.filePath());
        if (entry.isSymLink())
            tree.insert(relative + QStringLiteral(" -> link"), {});
        else if (entry.isDir())
            tree.insert(relative + QLatin1Char('/'), {});
        else
            tree.insert(relative, fuzz::readFile(entry.filePath()));
    }
    return tree;
}

// The maps must be equal, so an extra entry fails as surely as a missing or altered one. The
// expected keys carry the same trailing "/" for directories as treeOf gives.
bool landedAsSent(ReceiveRecord record, const transfer::Result& result)
{
    const SentPayload& payload = payloadFor(record);
    if (record == StreamCheckpoint)
        return QFileInfo(result.result).isFile() && !QFileInfo(result.result).isSymLink()
            && fuzz::readFile(result.result) == payload.content;
    QMap<QString, QByteArray> expected;
    for (const SentEntry& entry : payload.entries)
        expected.insert(entry.isDir ? entry.path + QLatin1Char('/') : entry.path, entry.content);
    return QFileInfo(result.result).isDir() && treeOf(result.result) == expected;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(receive_records)
{
    // Each record as the writers leave it.
    QList<QByteArray> seeds;
    // Takes each record from a real receive stopped at the point where receiveFor replaces it:
    // halfway, after saveState, or after finish.
    for (int record = 0; record < RecordCount; ++record) {
        const QString folder = freshReceiveFolder();
        if (folder.isEmpty())
            continue;
        const SentPayload& payload = payloadFor(ReceiveRecord(record));
        const transfer::CancelFlag cancel = fuzz::notCancelled();
        qint64 offset = -1;
        bool written = false;
        if (record == StreamCheckpoint) {
            transfer::stream::Writer writer(payload.file, folder, cancel);
            written = writer.open(offset) && writer.write(payload.bytes.first(payload.bytes.size() / 2));
        } else if (record == Folder1State || record == Folder1Header) {
            transfer::FolderWriter writer(payload.file, folder, cancel);
            written = writer.open(offset) && writer.write(payload.bytes) && writer.saveState();
        } else if (record == Folder1Saved) {
            transfer::FolderWriter writer(payload.file, folder, cancel);
            written = writer.open(offset) && writer.write(payload.bytes) && writer.saveState() && writer.finish().ok;
        } else if (record == Folder2Saved) {
            transfer::folder2::Writer writer(payload.file, folder, cancel);
            written = writer.open(offset) && writer.write(payload.bytes) && writer.finish().ok;
        } else {
            transfer::folder2::Writer writer(payload.file, folder, cancel);
            written = writer.open(offset) && writer.write(payload.bytes.first(payload.bytes.size() / 2));
        }
        // Each writer has gone out of scope by now, so this reads what it leaves behind, including
        // anything done on destruction.
        const QByteArray bytes = fuzz::readFile(recordPath(folder, ReceiveRecord(record)));
        if (written && !bytes.isEmpty())
            seeds << char(record) + bytes;
    }
    QDir(fuzz::memoryFolder().filePath(QStringLiteral("receive"))).removeRecursively();
    return seeds;
}

ZORAVI_FUZZ_TARGET(receive_records)(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // With seven records, a first byte of 9 picks 2, the first-version header.
    const auto record = ReceiveRecord(data[0] % RecordCount);
    const QString folder = freshReceiveFolder();
    if (folder.isEmpty())
        return 0;
    // A one-byte input gives an empty replacement, which leaves the record as an empty file.
    const QByteArray replacement(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    // No result is an accepted outcome, as a damaged record may be refused. Only a receive that
    // reports success has to match what was sent.
    const std::optional<transfer::Result> result = receiveFor(record, folder, replacement);
    if (result && !landedAsSent(record, *result))
        std::abort();
    QDir(folder).removeRecursively();
    return 0;
}
