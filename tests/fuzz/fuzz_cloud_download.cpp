// The body of an object-store download as the receiver opens it: pieces of the size the first byte names go
// through the frame reader into a plain receive target. The payload is small so that a run costs little; frame
// sequences over whole chunks are the link tests' business.
#include "fuzz_driver.h"

#include "transfer/link/cloud_link.h"
#include "transfer/link/sealing.h"
#include "transfer/payload/receive_target.h"

#include <QDir>

#include <cstdlib>

using namespace zoravi;

namespace {

constexpr qint64 PayloadSize = 300;

const transfer::File& payloadFile()
{
    static const transfer::File file = [] {
        transfer::File f;
        f.id = QStringLiteral("0123456789abcdef0123456789abcdef");
        f.name = QStringLiteral("swatch.bin");
        f.secret = QByteArray(32, '\x33');
        f.size = PayloadSize;
        f.sha256 = QStringLiteral("00");
        return f;
    }();
    return file;
}

QByteArray payload()
{
    QByteArray bytes(PayloadSize, Qt::Uninitialized);
    for (qint64 i = 0; i < PayloadSize; ++i)
        bytes[i] = char((i * 7) ^ (i >> 8));
    return bytes;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(cloud_download)
{
    const transfer::File& file = payloadFile();
    const QByteArray frame = transfer::sealChunk(file.secret, file.id, 0, payload());
    return { QByteArray(1, '\x40') + frame, QByteArray(1, '\0') + frame, QByteArray(1, '\x01') + frame + "tail",
             QByteArray(1, '\x02') + frame.first(100) };
}

ZORAVI_FUZZ_TARGET(cloud_download)(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const transfer::File& file = payloadFile();
    const QString folder = zoravi::fuzz::scratchPath(QStringLiteral("cloud-download"));
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    transfer::ReceiveTarget target(file, folder, std::make_shared<std::atomic<bool>>(false));
    qint64 offset = 0;
    if (!target.resumeOffset(offset) || offset != 0)
        std::abort();
    transfer::CloudFrameReader reader(file, target, 0, [](long long, const QString&) {});
    const qsizetype piece = qsizetype(data[0]) + 1;
    const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    for (qsizetype at = 0; at < body.size(); at += piece) {
        if (!reader.take(body.mid(at, piece)))
            break;
    }
    if (reader.offset() < 0 || reader.offset() > file.size || (reader.done() && reader.offset() != file.size)
        || (!reader.done() && reader.buffered() > transfer::maxFrameSize + piece))
        std::abort();
    return 0;
}
