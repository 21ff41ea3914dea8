// The receiving side of a single-file stream: header, body and footer fed to stream::Writer in uneven chunks, as
// they arrive from the peer. The task's descriptor announces the input's size and the hash of the header block the
// input claims, as a sender that prepared exactly these bytes would. An odd first byte stops the transfer halfway
// and resumes it through the checkpoint with a new writer.
#include "fuzz_driver.h"
#include "transfer_fixtures.h"
#include "receive_in_two_sittings.h"

#include "platform/running_sha256.h"
#include "transfer/payload/file.h"
#include "transfer/payload/stream_payload.h"
#include "transfer/payload/stream_reader.h"
#include "transfer/payload/stream_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdlib>
#include <memory>

using namespace zoravi;

namespace {

const QString streamTaskId = QStringLiteral("00112233445566778899aabbccddeeff");

QByteArray sentStream(const QByteArray& content)
{
    const QString path = fuzz::memoryFolder().filePath(QStringLiteral("印花 seed.tif"));
    QFile source(path);
    if (!source.open(QIODevice::WriteOnly | QIODevice::Truncate) || source.write(content) != content.size())
        return {};
    source.close();
    transfer::File file = transfer::prepareStream(path, streamTaskId, fuzz::notCancelled());
    file.secret = QByteArray(32, '\x5a');
    transfer::stream::Reader reader(file, fuzz::notCancelled());
    return reader.isOpen() ? reader.readAll() : QByteArray();
}

// Feeds bytes in chunks of 5, 1, 300 and 65536 bytes in turn, so that header fields straddle chunk ends.
bool feedStreamWriter(transfer::stream::Writer& writer, const QByteArray& bytes)
{
    static constexpr qsizetype pieces[] = {5, 1, 300, 65536};
    qsizetype at = 0;
    for (int i = 0; at < bytes.size(); ++i) {
        const qsizetype take = qMin(pieces[i % 4], bytes.size() - at);
        if (!writer.write(bytes.mid(at, take)))
            return false;
        at += take;
    }
    return true;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(transfer_stream)
{
    QList<QByteArray> seeds;
    QByteArray content(700, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char((i * 37) ^ (i >> 3));
    const QByteArray stream = sentStream(content);
    if (!stream.isEmpty())
        seeds << QByteArray(1, '\0') + stream << QByteArray(1, '\1') + stream;
    const QByteArray empty = sentStream(QByteArray());
    if (!empty.isEmpty())
        seeds << QByteArray(1, '\0') + empty;
    return seeds;
}

ZORAVI_FUZZ_TARGET(transfer_stream)(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool resume = data[0] % 2 == 1;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    const QString receive = fuzz::memoryFolder().filePath(QStringLiteral("receive"));
    QDir(receive).removeRecursively();
    if (!QDir().mkpath(receive))
        return 0;

    qsizetype claimed = qMin<qsizetype>(bytes.size(), transfer::stream::maxHeaderBlock);
    if (bytes.size() >= 12)
        claimed = qsizetype(qMin<qint64>(claimed, 12 + qint64(qFromBigEndian<quint32>(bytes.constData() + 8))));
    transfer::File file;
    file.id = streamTaskId;
    file.name = QStringLiteral("seed.tif") + transfer::fileStreamSuffix;
    file.size = bytes.size();
    file.sha256 = QString::fromLatin1(platform::RunningSha256::hash(QByteArrayView(bytes).first(claimed)).toHex());
    file.secret = QByteArray(32, '\x5a');

    const std::optional<transfer::Result> received =
        fuzz::receiveInTwoSittings<transfer::stream::Writer>(file, receive, bytes, resume, fuzz::notCancelled(),
                                                             feedStreamWriter);
    if (!received)
        return 0;
    const transfer::Result& result = *received;
    // A received file lands directly in the receive folder and holds the body only.
    const QFileInfo landed(result.result);
    if (landed.absolutePath() != QFileInfo(receive).absoluteFilePath() || landed.isSymLink()
        || landed.size() > bytes.size() - transfer::stream::footerSize - 12)
        std::abort();
    return 0;
}
