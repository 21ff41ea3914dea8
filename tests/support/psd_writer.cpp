/*
 * Builds everything up to the compression field in memory, then adds the pixels plane by plane: as
 * a hole of zeros, as raw rows, or as packed rows behind a table of their lengths. writePsd only
 * widens 8-bit values and hands over to writePsdSamples, which does the writing. Header numbers go
 * through be, which makes them big-endian as the format asks.
 */
#include "support/psd_writer.h"

#include <QFile>

namespace zoravi::test {
namespace {

// Keeps the lowest `bytes` bytes, highest first: be(1036, 2) gives 04 0C.
QByteArray be(quint64 value, int bytes)
{
    QByteArray data;
    for (int i = bytes - 1; i >= 0; --i)
        data.append(char((value >> (8 * i)) & 0xff));
    return data;
}

}  // namespace

QByteArray psdResourceBlock(const PsdResource& resource)
{
    QByteArray block = QByteArray("8BIM") + be(resource.id, 2);
    block.append(char(resource.name.size())).append(resource.name);
    // The length byte counts towards the padding: an empty name takes two bytes, a three-letter
    // name four with no pad.
    if ((1 + resource.name.size()) % 2)
        block.append('\0');
    // The stored size leaves out the pad byte added below.
    block.append(be(quint64(resource.data.size()), 4)).append(resource.data);
    if (resource.data.size() % 2)
        block.append('\0');
    return block;
}

QByteArray psdThumbnailData(const QByteArray& jpeg, int width, int height, int format)
{
    // A 24-bit row rounded up to 4 bytes: 10 pixels are 240 bits, and (240 + 31) / 32 * 4 = 32. It
    // describes the decoded picture, not the JPEG.
    const int rowBytes = (width * 24 + 31) / 32 * 4;
    return be(quint64(format), 4) + be(quint64(width), 4) + be(quint64(height), 4) + be(quint64(rowBytes), 4)
        + be(quint64(rowBytes) * quint64(height), 4) + be(quint64(jpeg.size()), 4) + be(24, 2) + be(1, 2) + jpeg;
}

QByteArray psdPackBits(const QByteArray& row)
{
    QByteArray packed;
    qsizetype i = 0;
    while (i < row.size()) {
        qsizetype run = 1;
        while (i + run < row.size() && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 2) {
            // Read as a signed byte, 1 - run is -4 for five equal bytes and -127 for 128. It never
            // reaches -128, which PackBits decoders skip.
            packed.append(char(1 - run)).append(row[i]);
            i += run;
            continue;
        }
        qsizetype literal = 1;
        // Stops before two equal bytes so that the next round packs them as a run: 1 2 3 3 becomes
        // 01 01 02 FF 03.
        while (i + literal < row.size() && literal < 128
               && !(i + literal + 1 < row.size() && row[i + literal] == row[i + literal + 1]))
            ++literal;
        packed.append(char(literal - 1)).append(row.mid(i, literal));
        i += literal;
    }
    return packed;
}

QString writePsd(const QString& path, const PsdFixture& f, const PsdPixelFiller& fill)
{
    if (f.sparsePixels || !fill)
        return writePsdSamples(path, f, {});
    // Multiplying by 257 puts the byte in both halves, 0x80 to 0x8080, so the high byte stored in
    // 8-bit files is the filler's own value.
    return writePsdSamples(path, f, [&](int x, int y, int channel) { return quint16(fill(x, y, channel) * 257); });
}

QString writePsdSamples(const QString& path, const PsdFixture& f, const PsdSampleFiller& fill)
{
    QByteArray head = QByteArray("8BPS") + be(quint64(f.version), 2) + QByteArray(6, '\0') + be(quint64(f.channels), 2)
        + be(quint64(f.height), 4) + be(quint64(f.width), 4) + be(quint64(f.depth), 2) + be(quint64(f.mode), 2);
    head.append(be(quint64(f.colorModeData.size()), 4)).append(f.colorModeData);
    QByteArray resources;
    for (const PsdResource& resource : f.resources)
        resources.append(psdResourceBlock(resource));
    head.append(be(quint64(resources.size()), 4)).append(resources);
    head.append(QByteArray(f.version == 2 ? 8 : 4, '\0'));  // no layers
    // A hole of zeros is not valid run-length data, so sparse files are marked raw.
    const bool packed = f.runLength && fill && !f.sparsePixels;
    head.append(be(packed ? 1 : 0, 2));

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(head) != head.size())
        return QStringLiteral("cannot write %1").arg(path);
    const int sampleBytes = f.depth == 16 ? 2 : 1;
    const qint64 pixelBytes = qint64(f.width) * f.height * f.channels * sampleBytes;
    // Growing the file leaves the pixels as zeros without writing them.
    if (f.sparsePixels || !fill)
        return file.resize(head.size() + pixelBytes) ? QString() : QStringLiteral("cannot size %1").arg(path);
    QByteArray row(qsizetype(f.width) * sampleBytes, '\0');
    QByteArray counts;
    QByteArray rows;
    for (int channel = 0; channel < f.channels; ++channel) {
        for (int y = 0; y < f.height; ++y) {
            for (int x = 0; x < f.width; ++x) {
                const quint16 sample = fill(x, y, channel);
                if (sampleBytes == 2) {
                    row[2 * x] = char(sample >> 8);
                    row[2 * x + 1] = char(sample & 0xff);
                } else {
                    row[x] = char(sample >> 8);
                }
            }
            if (!packed) {
                if (file.write(row) != row.size())
                    return QStringLiteral("cannot write %1").arg(path);
                continue;
            }
            const QByteArray bits = psdPackBits(row);
            // The lengths of all rows of all channels stand before the first packed row, so both
            // parts are collected and written after the loops. PSB uses 4-byte lengths instead of
            // 2.
            counts.append(be(quint64(bits.size()), f.version == 2 ? 4 : 2));
            rows.append(bits);
        }
    }
    if (packed && (file.write(counts) != counts.size() || file.write(rows) != rows.size()))
        return QStringLiteral("cannot write %1").arg(path);
    return {};
}

}  // namespace zoravi::test
