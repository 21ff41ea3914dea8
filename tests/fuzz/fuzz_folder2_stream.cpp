// The receiving side of a folder2 payload: header, entry records, contents and digests fed to folder2::Writer in
// uneven chunks, as they arrive from the peer. Input: a mode byte, the 32-byte payload digest the task announces,
// then the stream. An odd mode byte stops the transfer halfway and resumes it through the checkpoint and journal
// with a new writer.
#include "fuzz_driver.h"
#include "transfer_fixtures.h"
#include "receive_in_two_sittings.h"

#include "platform/running_sha256.h"
#include "transfer/payload/file.h"
#include "transfer/payload/folder2_index.h"
#include "transfer/payload/folder2_writer.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <cstdlib>
#include <memory>
#include <tuple>

using namespace zoravi;

namespace {

const QString folder2TaskId = QStringLiteral("00112233445566778899aabbccddeeff");

// A payload as a sender makes it, with its digest in front.
QByteArray seed(bool resume, const QString& root, const QList<std::tuple<QString, bool, QByteArray>>& entries)
{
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
    const QByteArray stream =
        QByteArray("ZVFOLD2\n")
        + transfer::folder2::encodeRecord(
            {{"version", 2}, {"root", root}, {"count", entries.size()}, {"bodySize", body.size()}})
        + body;
    const QString digest = transfer::folder2::finishDigest(sha, entries.size(), stream.size());
    return QByteArray(1, resume ? '\1' : '\0') + QByteArray::fromHex(digest.toLatin1()) + stream;
}

bool feedFolder2Writer(transfer::folder2::Writer& writer, const QByteArray& bytes)
{
    static constexpr qsizetype pieces[] = {5, 1, 300, 65536, 17};
    qsizetype at = 0;
    for (int i = 0; at < bytes.size(); ++i) {
        const qsizetype take = qMin(pieces[i % 5], bytes.size() - at);
        if (!writer.write(bytes.mid(at, take)))
            return false;
        at += take;
    }
    return true;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(folder2_stream)
{
    QByteArray tone(3000, Qt::Uninitialized);
    for (qsizetype i = 0; i < tone.size(); ++i)
        tone[i] = char(128 + 90 * ((i / 40) % 3) - (i % 7));
    const QList<std::tuple<QString, bool, QByteArray>> tree{
        {"花型", true, {}}, {"花型/a.tif", false, tone}, {"花型/空", true, {}}, {"zero", false, {}}};
    return {seed(false, QStringLiteral("root"), tree), seed(true, QStringLiteral("root"), tree),
            seed(false, QStringLiteral("empty"), {})};
}

ZORAVI_FUZZ_TARGET(folder2_stream)(const std::uint8_t* data, std::size_t size)
{
    if (size < 33)
        return 0;
    const bool resume = data[0] % 2 == 1;
    const QByteArray digest(reinterpret_cast<const char*>(data + 1), 32);
    const QByteArray bytes(reinterpret_cast<const char*>(data + 33), qsizetype(size - 33));

    const QString receive = fuzz::scratchPath(QStringLiteral("folder2-receive"));
    QDir(receive).removeRecursively();
    if (!QDir().mkpath(receive))
        return 0;

    transfer::File file;
    file.id = folder2TaskId;
    file.name = QStringLiteral("root") + transfer::folder2SourceSuffix;
    file.size = bytes.size();
    file.sha256 = QString::fromLatin1(digest.toHex());
    file.secret = QByteArray(32, '\x5a');

    const std::optional<transfer::Result> received =
        fuzz::receiveInTwoSittings<transfer::folder2::Writer>(file, receive, bytes, resume, fuzz::notCancelled(),
                                                              feedFolder2Writer);
    if (!received)
        return 0;
    const transfer::Result& result = *received;
    // A received folder lands directly in the receive folder, holds no link and no more than the stream carried.
    const QFileInfo landed(result.result);
    if (landed.absolutePath() != QFileInfo(receive).absoluteFilePath() || landed.isSymLink() || !landed.isDir())
        std::abort();
    qint64 total = 0;
    QDirIterator it(result.result, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (entry.isSymLink())
            std::abort();
        total += entry.isFile() ? entry.size() : 0;
    }
    if (total > bytes.size())
        std::abort();
    return 0;
}
