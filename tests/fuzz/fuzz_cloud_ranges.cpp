// One range of an object-store download as the receiver opens it: the first byte names the range (its first frame
// and how many frames), the second the size of the pieces the rest arrives in. The payload is three short frames
// so that a run costs little.
#include "fuzz_driver.h"

#include "transfer/link/cloud_link.h"
#include "transfer/link/sealing.h"

#include <cstdlib>

using namespace zoravi;

namespace {

constexpr qint64 RangedPayloadSize = 2 * transfer::chunkSize + 50;

const transfer::File& rangedPayloadFile()
{
    static const transfer::File file = [] {
        transfer::File f;
        f.id = QStringLiteral("0123456789abcdef0123456789abcdef");
        f.name = QStringLiteral("swatch.bin");
        f.secret = QByteArray(32, '\x35');
        f.size = RangedPayloadSize;
        return f;
    }();
    return file;
}

QByteArray rangedFrameAt(qint64 index)
{
    const transfer::File& file = rangedPayloadFile();
    const qint64 offset = index * transfer::chunkSize;
    const QByteArray block(std::min<qint64>(transfer::chunkSize, file.size - offset), char('a' + index));
    return transfer::sealChunk(file.secret, file.id, offset, block);
}

}  // namespace

ZORAVI_FUZZ_SEEDS(cloud_ranges)
{
    // Small seeds: the last frame alone, whole, cut, with a byte after it; the big frames are reached by mutation.
    const QByteArray last = rangedFrameAt(2);
    return { QByteArray("\x21\x10", 2) + last, QByteArray("\x21\x00", 2) + last.first(70),
             QByteArray("\x21\x07", 2) + last + "!", QByteArray("\x11\x03", 2) + last };
}

ZORAVI_FUZZ_TARGET(cloud_ranges)(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const transfer::File& file = rangedPayloadFile();
    const qint64 first = data[0] >> 4 & 3;
    const qint64 count = (data[0] & 3) + 1;
    const qsizetype piece = qsizetype(data[1]) * 97 + 1;
    const QByteArray body(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    transfer::CloudRangeReader reader(file, first, count);
    bool going = true;
    for (qsizetype at = 0; at < body.size() && going; at += piece)
        going = reader.take(body.mid(at, piece));
    const qint64 end = std::min(file.size, (first + count) * transfer::chunkSize);
    // Only whole, opened frames of the range, each block inside its frame and as long as its place says.
    if (reader.frames.size() != reader.blocks.size() || reader.offset() < first * transfer::chunkSize
        || (reader.offset() > end && first * transfer::chunkSize < end) || (reader.whole() && !going))
        std::abort();
    qint64 offset = first * transfer::chunkSize;
    for (qsizetype i = 0; i < reader.blocks.size(); ++i) {
        const QByteArrayView block = reader.blocks[i];
        const QByteArray& frame = reader.frames[i];
        if (block.data() < frame.constData() || block.data() + block.size() > frame.constData() + frame.size()
            || block.size() != std::min<qint64>(transfer::chunkSize, file.size - offset))
            std::abort();
        offset += block.size();
    }
    if (offset != reader.offset())
        std::abort();
    return 0;
}
