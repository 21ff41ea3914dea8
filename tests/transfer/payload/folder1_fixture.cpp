/*
 * Creates a sample folder on disk, describes it as a ZVFOLD1 header block and derives from that
 * block the File values which FolderInput reads. One walk over the tree yields both the index
 * entries and the modification times, so the two always name the same paths. The sender's File
 * starts out as the receiver's File for the bare block and then gets its total size, path and
 * record. The tree has to exist before it is described, because sizes and times are taken from the
 * disk.
 */
#include "folder1_fixture.h"

#include "platform/directory_chain.h"
#include "platform/running_sha256.h"
#include "stream_fixture.h"
#include "support/hang_guard.h"
#include "transfer/payload/folder_input.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QtEndian>

#include <cstdio>

namespace zoravi::test {

namespace {

// Rounds down, also before 1970, where C++ division would round towards zero: -1500000 ns gives -1
// from the division and -2 after the correction.
qint64 modifiedMs(const QString& path)
{
    const qint64 ns = platform::entryStatus(QFileInfo(path).absoluteFilePath()).modifiedNs;
    return ns / 1000000 - (ns % 1000000 < 0 ? 1 : 0);
}

void listEntries(const QString& root, const QString& relative, QJsonArray& entries, QJsonObject* times)
{
    const QDir dir(relative.isEmpty() ? root : root + QLatin1Char('/') + relative);
    const QFileInfoList children =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QFileInfo& child : children) {
        const QString path = relative.isEmpty() ? child.fileName() : relative + QLatin1Char('/') + child.fileName();
        const bool isDir = child.isDir();
        // Appended before the recursion, which is what puts a folder ahead of its contents in the
        // index. Paths are relative to the root and use "/"; a folder has size 0.
        entries.append(QJsonObject{{QStringLiteral("p"), path},
                                   {QStringLiteral("d"), isDir},
                                   {QStringLiteral("s"), isDir ? 0 : child.size()}});
        if (times)
            times->insert(path, modifiedMs(child.absoluteFilePath()));
        if (isDir)
            listEntries(root, path, entries, times);
    }
}

}  // namespace

bool makeFolder1Tree(const QString& root, int extra)
{
    QDir top(root);
    if (!top.mkpath(QStringLiteral("花型 A/深/层")) || !top.mkpath(QStringLiteral("empty")))
        return false;
    // The first file has 3670139 bytes, three full chunks of 1 MiB and a partial one. The chain
    // stops at the first write that fails.
    bool ok = writeBytes(top.filePath(QStringLiteral("花型 A/色卡.tif")), continuousTone(3 * 1024 * 1024 + 524411, 3))
              && writeBytes(top.filePath(QStringLiteral("花型 A/深/层/z.bin")), continuousTone(1000, 5))
              && writeBytes(top.filePath(QStringLiteral("zero.txt")), QByteArray())
              && writeBytes(top.filePath(QStringLiteral("b.txt")), continuousTone(4000, 9));
    if (extra > 0)
        ok = ok && top.mkpath(QStringLiteral("many"));
    // Sizes vary but repeat from run to run, between 17 and 3016 bytes: file 0 has 17, file 1 has
    // 17 + 1919 = 1936.
    for (int i = 0; ok && i < extra; ++i)
        ok = writeBytes(top.filePath(QStringLiteral("many/f%1.dat").arg(i, 4, 10, QLatin1Char('0'))),
                        continuousTone(17 + (i * 7919) % 3000, quint32(i)));
    return ok;
}

QByteArray folder1HeaderBlock(const QString& folder, QJsonObject* times)
{
    QJsonArray entries;
    listEntries(QFileInfo(folder).absoluteFilePath(), QString(), entries, times);
    const QJsonObject index{{QStringLiteral("version"), 1},
                            {QStringLiteral("root"), QFileInfo(folder).fileName()},
                            {QStringLiteral("entries"), entries}};
    const QByteArray json = QJsonDocument(index).toJson(QJsonDocument::Compact);
    QByteArray block("ZVFOLD1\n");
    // The mark takes 8 bytes; the 4 added here are filled at once with the JSON length in
    // big-endian order. An index of 300 bytes gives 00 00 01 2C and a block of 312 bytes.
    block.resize(12);
    qToBigEndian<quint32>(quint32(json.size()), block.data() + 8);
    return block + json;
}

transfer::File folder1Source(const QString& folder, const QString& manifest, const QString& id)
{
    QJsonObject times;
    const QByteArray block = folder1HeaderBlock(folder, &times);
    const QString absolute = QFileInfo(folder).absoluteFilePath();
    const QJsonObject record{{QStringLiteral("header"), QString::fromLatin1(block.toBase64())},
                             {QStringLiteral("source"), absolute},
                             {QStringLiteral("times"), times}};
    if (!writeBytes(manifest, QJsonDocument(record).toJson(QJsonDocument::Compact)))
        return {};
    // Passing the block alone is enough for the header digest. The size it yields covers only the
    // block and is built up below.
    transfer::File file = receivedFolder1File(block, QFileInfo(folder).fileName(), id);
    // The total: the block, then each file's bytes and digest.
    file.size = block.size();
    QJsonArray entries = QJsonDocument::fromJson(block.mid(12)).object().value(QStringLiteral("entries")).toArray();
    for (const QJsonValue& entry : entries) {
        // Folders add nothing. A file of 4000 bytes adds 4032, and an empty file still adds the 32
        // bytes of its digest.
        if (!entry.toObject().value(QStringLiteral("d")).toBool())
            file.size += entry.toObject().value(QStringLiteral("s")).toInteger() + 32;
    }
    file.path = absolute;
    file.manifest = manifest;
    file.modified = modifiedMs(absolute);
    return file;
}

transfer::File receivedFolder1File(const QByteArray& stream, const QString& rootName, const QString& id)
{
    transfer::File file;
    file.id = id;
    file.name = rootName + transfer::folderSourceSuffix;
    file.size = stream.size();
    if (stream.size() >= 12) {
        // The digest covers the header block, not the payload after it. In a stream cut off inside
        // the block the length is limited to what is there; below 12 bytes there is no length to
        // read and the digest stays empty.
        const qint64 blockSize = 12 + qint64(qFromBigEndian<quint32>(stream.constData() + 8));
        file.sha256 = QString::fromLatin1(platform::RunningSha256::hash(stream.first(qMin(blockSize, stream.size()))).toHex());
    }
    file.secret = QByteArray(32, '\x33');
    return file;
}

QByteArray readFolder1Stream(const transfer::File& file, qint64 from, qint64 piece)
{
    transfer::FolderInput input(file, newCancelFlag());
    if (!input.isOpen() || !input.seek(from))
        return {};
    QByteArray out;
    QByteArray buffer(piece, Qt::Uninitialized);
    for (;;) {
        // A read may deliver less than a full piece, so only the counted bytes are appended. Zero
        // ends the stream; a negative count discards what was collected.
        const qint64 count = input.read(buffer.data(), piece);
        if (count < 0)
            return {};
        if (count == 0)
            return out;
        out.append(buffer.constData(), count);
    }
}

bool sameTree(const QString& a, const QString& b)
{
    QProcess diff;
    // Error messages of diff, such as for a missing folder, then appear in the same report as the
    // differences.
    diff.setProcessChannelMode(QProcess::MergedChannels);
    diff.start(QStringLiteral("/usr/bin/diff"), {QStringLiteral("-r"), a, b});
    if (!diff.waitForFinished(zoravi::test::HangGuardMs))
        return false;
    // The exit code means something only after a normal exit. For diff, 0 stands for no
    // differences; 1 and 2 both count as a failed comparison here.
    if (diff.exitStatus() == QProcess::NormalExit && diff.exitCode() == 0)
        return true;
    std::fprintf(stderr, "%s\n", diff.readAll().constData());
    return false;
}

}  // namespace zoravi::test
