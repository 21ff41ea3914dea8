/*
 * Assembles an RGB TIFF by hand from one deflated strip of uniform grey. The shared form points
 * every strip offset at the same bytes, so a small file describes a large picture; the repeated
 * form stores a copy per strip. Both go through writeBlockTiff, which works out the offsets first
 * and then appends the sections in that same order, so the two have to change together.
 */
#include "support/shared_block_tiff.h"

#include "support/little_endian.h"

#include <QFile>
#include <QtEndian>

#include <vector>

#include <zlib.h>

namespace zoravi::test {

namespace {

void entry(QByteArray& out, quint16 tag, quint16 type, quint32 count, quint32 value)
{
    appendLe16(out, tag);
    appendLe16(out, type);
    appendLe32(out, count);
    // A single 16-bit value sits in the first half of the four-byte field and zeros fill the rest.
    // Three of them do not fit, so bits per sample passes a file offset instead.
    if (type == 3 && count == 1) {
        appendLe16(out, quint16(value));
        appendLe16(out, 0);
    } else {
        appendLe32(out, value);
    }
}

}  // namespace

namespace {

QString writeBlockTiff(const QString& path, int width, int height, int rowsPerStrip, bool copies)
{
    if (width <= 0 || height <= 0 || rowsPerStrip <= 0)
        return QStringLiteral("bad size");
    const std::vector<Bytef> strip(size_t(width) * 3 * size_t(rowsPerStrip), Bytef(90));
    uLongf packedSize = compressBound(uLong(strip.size()));
    std::vector<Bytef> packed(packedSize);
    if (compress2(packed.data(), &packedSize, strip.data(), uLong(strip.size()), 9) != Z_OK)
        return QStringLiteral("deflate failed");
    // Rounds up: 100 rows at 16 per strip make 115 / 16 = 7 strips.
    const quint32 strips = quint32((height + rowsPerStrip - 1) / rowsPerStrip);

    // Header, the one strip (or a copy for every strip), bits per sample, the offset and count arrays, then the
    // directory.
    QByteArray file("II*\0", 4);
    const quint32 stripOffset = 8;
    // An odd strip gets a pad byte to keep later offsets even: 31 packed bytes span 32, though the
    // count array still says 31.
    const quint32 stripSpan = quint32(packedSize) + (packedSize % 2);
    const quint32 bitsOffset = stripOffset + stripSpan * (copies ? strips : 1);
    // With one shared strip spanning 32 bytes and 7 strips, the bits start at 40, the offsets at
    // 46, the counts at 74 and the directory at 102.
    const quint32 offsetsOffset = bitsOffset + 6;
    const quint32 countsOffset = offsetsOffset + 4 * strips;
    const quint32 directoryOffset = countsOffset + 4 * strips;
    appendLe32(file, directoryOffset);
    for (quint32 i = 0; i < (copies ? strips : 1); ++i) {
        file.append(reinterpret_cast<const char*>(packed.data()), qsizetype(packedSize));
        if (packedSize % 2)
            file.append('\0');
    }
    for (int i = 0; i < 3; ++i)
        appendLe16(file, 8);
    for (quint32 i = 0; i < strips; ++i)
        appendLe32(file, stripOffset + (copies ? i * stripSpan : 0));
    for (quint32 i = 0; i < strips; ++i)
        appendLe32(file, quint32(packedSize));
    // Must equal the number of entries below, which TIFF wants in ascending tag order.
    appendLe16(file, 10);
    entry(file, 256, 4, 1, quint32(width));
    entry(file, 257, 4, 1, quint32(height));
    entry(file, 258, 3, 3, bitsOffset);
    entry(file, 259, 3, 1, 8);  // Adobe Deflate
    entry(file, 262, 3, 1, 2);  // RGB
    entry(file, 273, 4, strips, offsetsOffset);
    entry(file, 277, 3, 1, 3);
    entry(file, 278, 4, 1, quint32(rowsPerStrip));
    entry(file, 279, 4, strips, countsOffset);
    entry(file, 284, 3, 1, 1);
    // A zero offset ends the chain of directories.
    appendLe32(file, 0);

    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
        return QStringLiteral("cannot write %1").arg(path);
    return {};
}

}  // namespace

QString writeSharedBlockTiff(const QString& path, int width, int height, int rowsPerStrip)
{
    return writeBlockTiff(path, width, height, rowsPerStrip, false);
}

QString writeRepeatedBlockTiff(const QString& path, int width, int height, int rowsPerStrip)
{
    return writeBlockTiff(path, width, height, rowsPerStrip, true);
}

}  // namespace zoravi::test
