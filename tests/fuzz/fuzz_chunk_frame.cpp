// A chunk frame as the receiver opens it. An even first byte expects the frame at the offset its own header
// names (so mutations reach the length check and the cipher); an odd one expects offset 0.
#include "fuzz_driver.h"

#include "transfer/link/sealing.h"

#include <QtEndian>

#include <cstdlib>

using namespace zoravi;

namespace {

const QByteArray key(32, '\x5a');
const QString taskId = QStringLiteral("0123456789abcdef0123456789abcdef");

}  // namespace

ZORAVI_FUZZ_SEEDS(chunk_frame)
{
    QList<QByteArray> seeds;
    QByteArray block(5000, Qt::Uninitialized);
    for (qsizetype i = 0; i < block.size(); ++i)
        block[i] = char(i * 31 + (i >> 5));
    seeds << QByteArray(1, '\0') + transfer::sealChunk(key, taskId, 0, {})
          << QByteArray(1, '\0') + transfer::sealChunk(key, taskId, 1048576, block.first(100))
          << QByteArray(1, '\1') + transfer::sealChunk(key, taskId, 0, block);
    return seeds;
}

ZORAVI_FUZZ_TARGET(chunk_frame)(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray frame(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    qint64 expected = 0;
    if (data[0] % 2 == 0 && frame.size() >= 8)
        expected = qint64(qFromBigEndian<quint64>(frame.constData()));
    QByteArray opened("left over");
    const bool ok = transfer::openChunk(key, taskId, expected, frame, opened);
    if (ok ? opened.size() != frame.size() - transfer::frameOverhead || opened.size() > transfer::chunkSize
           : !opened.isEmpty())
        std::abort();
    return 0;
}
