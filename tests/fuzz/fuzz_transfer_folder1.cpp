// The receiving side of a first-version folder payload: the stream fed to FolderWriter in uneven chunks, as it
// arrives from the peer, with a checkpoint after each. The task's descriptor announces the input's size and the
// hash of the header block the input claims, as a sender that prepared exactly these bytes would. An odd first byte
// stops once everything has arrived and resumes through the checkpoint, which re-verifies every received file.
#include "fuzz_driver.h"
#include "transfer_fixtures.h"

#include "platform/running_sha256.h"
#include "transfer/payload/file.h"
#include "transfer/payload/folder_index.h"
#include "transfer/payload/folder_writer.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdlib>
#include <memory>

using namespace zoravi;

namespace {

const QString folder1TaskId = QStringLiteral("fedcba98765432100123456789abcdef");

QByteArray streamOf(const QString& root, const QList<std::pair<QString, QByteArray>>& files, const QStringList& dirs)
{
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
    for (const auto& file : files)
        stream += file.second + platform::RunningSha256::hash(file.second);
    return stream;
}

// Feeds bytes in chunks of 5, 1, 300 and 65536 bytes in turn, so that fields and digests straddle chunk ends.
bool feedFolderWriter(transfer::FolderWriter& writer, const QByteArray& bytes)
{
    static constexpr qsizetype pieces[] = {5, 1, 300, 65536};
    qsizetype at = 0;
    for (int i = 0; at < bytes.size(); ++i) {
        const qsizetype take = qMin(pieces[i % 4], bytes.size() - at);
        if (!writer.write(bytes.mid(at, take)) || !writer.saveState())
            return false;
        at += take;
    }
    return true;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(transfer_folder1)
{
    QByteArray tone(900, Qt::Uninitialized);
    for (qsizetype i = 0; i < tone.size(); ++i)
        tone[i] = char((i * 37) ^ (i >> 3));
    const QByteArray nested = streamOf(QStringLiteral("印花"),
                                       {{QStringLiteral("a/x.tif"), tone}, {QStringLiteral("a/b/空.txt"), QByteArray()},
                                        {QStringLiteral("z"), tone.left(40)}},
                                       {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("e")});
    const QByteArray empty = streamOf(QStringLiteral("empty"), {}, {});
    return {QByteArray(1, '\0') + nested, QByteArray(1, '\1') + nested, QByteArray(1, '\0') + empty};
}

ZORAVI_FUZZ_TARGET(transfer_folder1)(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool resume = data[0] % 2 == 1;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    const QString receive = fuzz::memoryFolder().filePath(QStringLiteral("receive"));
    QDir(receive).removeRecursively();
    if (!QDir().mkpath(receive))
        return 0;

    qsizetype claimed = qMin<qsizetype>(bytes.size(), transfer::folder1::maxHeaderBlock);
    if (bytes.size() >= 12)
        claimed = qsizetype(qMin<qint64>(claimed, 12 + qint64(qFromBigEndian<quint32>(bytes.constData() + 8))));
    transfer::File file;
    file.id = folder1TaskId;
    file.name = QStringLiteral("seed") + transfer::folderSourceSuffix;
    file.size = bytes.size();
    file.sha256 = QString::fromLatin1(platform::RunningSha256::hash(QByteArrayView(bytes).first(claimed)).toHex());
    file.secret = QByteArray(32, '\x5a');

    const transfer::CancelFlag cancel = fuzz::notCancelled();
    qint64 offset = -1;
    auto writer = std::make_unique<transfer::FolderWriter>(file, receive, cancel);
    if (!writer->open(offset) || offset != 0 || !feedFolderWriter(*writer, bytes))
        return 0;
    if (resume) {
        writer = std::make_unique<transfer::FolderWriter>(file, receive, cancel);
        // Everything had arrived and was checkpointed: the resume starts at the end, after re-verifying it all.
        if (!writer->open(offset))
            return 0;
        if (offset != bytes.size())
            std::abort();
    }
    const transfer::Result result = writer->finish();
    if (!result.ok)
        return 0;
    // The received folder lands directly in the receive folder, as a folder of its own.
    const QFileInfo landed(result.result);
    if (landed.absolutePath() != QFileInfo(receive).absoluteFilePath() || landed.isSymLink() || !landed.isDir())
        std::abort();
    return 0;
}
