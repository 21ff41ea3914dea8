/*
 * Assembles a synthetic JCH file in memory from a fixture: a 512-byte header, the preview
 * container, then one block per layer. Rows are run-length coded first, because the row-length
 * table and the block table record the coded sizes. Scrambling comes last for each section and
 * keeps its size, so offsets can be computed from plain or scrambled bytes alike. The layout
 * function repeats the same size arithmetic and must stay in step with the builder.
 */
#include "support/jch_writer.h"

#include <QFile>

#include <cstring>

namespace zoravi::test {
namespace {

// Overwrites two bytes in place, low byte first; the array must already reach at + 1.
void put16(QByteArray& bytes, qsizetype at, quint32 value)
{
    bytes[at] = char(value & 0xff);
    bytes[at + 1] = char((value >> 8) & 0xff);
}

void put32(QByteArray& bytes, qsizetype at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char((value >> (8 * i)) & 0xff);
}

QByteArray le16(quint32 value)
{
    QByteArray bytes(2, '\0');
    put16(bytes, 0, value);
    return bytes;
}

QByteArray le32(quint32 value)
{
    QByteArray bytes(4, '\0');
    put32(bytes, 0, value);
    return bytes;
}

// Each record is two zero bytes, a 16-bit id, a 32-bit payload length and the payload. The preview
// goes last, under id 0x040C, and is left out when there is no JPEG. The result is plain; buildJch
// scrambles it.
QByteArray previewContainer(const JchFixture& f)
{
    QByteArray records;
    for (const auto& [id, payload] : f.otherRecords)
        records += le16(0) + le16(id) + le32(quint32(payload.size())) + payload;
    if (!f.previewJpeg.isEmpty())
        records += le16(0) + le16(0x040C) + le32(quint32(f.previewJpeg.size())) + f.previewJpeg;
    return f.containerMagic + records;
}

QByteArray layerBlock(const JchFixture& f, const JchLayerFixture& layer)
{
    // These sizes go only into the header. The rows below are still coded at the canvas size, so a
    // fixture can claim a layer size its data does not have.
    const int width = layer.width < 0 ? f.width : layer.width;
    const int height = layer.height < 0 ? f.height : layer.height;
    QByteArray header(128, '\0');
    put16(header, 0, layer.check);
    put32(header, 4, quint32(width));
    put32(header, 8, quint32(height));
    header[16] = char(layer.colour.red());
    header[17] = char(layer.colour.green());
    header[18] = char(layer.colour.blue());
    header[19] = char(layer.depth);
    header[21] = char(layer.level);
    put16(header, 26, layer.encoding ? layer.encoding : (layer.depth == 1 ? 0x8791 : 0x8790));
    put16(header, 28, quint32(layer.paletteCount));
    put32(header, 32, (layer.visible ? 1u : 0u) | layer.flags);
    put32(header, 36, quint32(layer.blend));
    put32(header, 48, layer.skip);
    header[60] = char(layer.marker);

    QByteArray palette;
    for (int i = 0; i < layer.paletteCount; ++i) {
        const QColor c = layer.palette ? layer.palette(i) : QColor(i, i, i);
        palette.append(char(c.red())).append(char(c.green())).append(char(c.blue()));
    }

    QList<QByteArray> rows = layer.storedRows;
    if (rows.isEmpty()) {
        // One buffer is reused for all rows, which are stored bottom first: with a height of 48,
        // row 0 holds y = 47.
        std::vector<uchar> row(size_t(f.width));
        for (int k = 0; k < f.height; ++k) {
            const int y = f.height - 1 - k;
            for (int x = 0; x < f.width; ++x)
                row[size_t(x)] = layer.pixel(x, y);
            rows.append(layer.depth == 8 ? encodeJchIndexedRow(row) : encodeJchMaskRow(row));
        }
    }
    QByteArray table;
    QByteArray data;
    for (qsizetype k = 0; k < rows.size(); ++k) {
        // Only the last table entry is falsified: a 5-byte row with an error of 3 is listed as 8
        // while its data stays 5 bytes.
        const int extra = k == rows.size() - 1 ? layer.rowLengthError : 0;
        table += le16(quint32(rows[k].size() + extra));
        data += rows[k];
    }
    auto scrambled = [&](const QByteArray& plain) { return f.scramble ? jchScramble(plain) : plain; };
    // Header, palette and table are scrambled separately, so the key restarts at word 0 for each.
    // The skipped bytes and the row data stay plain.
    return scrambled(header) + scrambled(palette) + QByteArray(qsizetype(layer.skip), 's') + scrambled(table) + data;
}

}  // namespace

// XORs each 4-byte word with a key derived from its index, low byte first, so applying it twice
// restores the input. One to three bytes left over at the end stay as they are: a 6-byte palette
// has its last two unscrambled.
QByteArray jchScramble(const QByteArray& plain)
{
    QByteArray stored = plain;
    for (qsizetype i = 0; i < stored.size() / 4; ++i) {
        const quint32 key = 0x5A3C96E1u ^ quint32(i) * 0x9E3779B1u;
        for (int b = 0; b < 4; ++b)
            stored[4 * i + b] = char(uchar(stored[4 * i + b]) ^ uchar(key >> (8 * b)));
    }
    return stored;
}

QByteArray encodeJchIndexedRow(const std::vector<uchar>& indices)
{
    QByteArray out;
    size_t i = 0;
    QByteArray literal;
    auto flushLiteral = [&] {
        if (literal.isEmpty())
            return;
        // A count byte of 1 to 127 introduces a short literal. Longer ones use a 0 byte and a
        // 16-bit count, hence the limit of 65535 below.
        if (literal.size() <= 127)
            out.append(char(literal.size()));
        else
            out.append('\0').append(le16(quint32(literal.size())));
        out.append(literal);
        literal.clear();
    };
    while (i < indices.size()) {
        size_t run = 1;
        while (i + run < indices.size() && indices[i + run] == indices[i] && run < 65535)
            ++run;
        // A short repeat takes two bytes, so runs of one or two indices join the literal instead.
        if (run >= 3) {
            flushLiteral();
            // Repeats of 3 to 127 give the codes 0xFC down to 0x80, clear of the literal counts
            // and of 0xFF, which marks a 16-bit run length.
            if (run <= 127)
                out.append(char(0xFF - run)).append(char(indices[i]));
            else
                out.append('\xFF').append(char(indices[i])).append(le16(quint32(run)));
            i += run;
        } else {
            literal.append(char(indices[i++]));
            if (literal.size() == 65535)
                flushLiteral();
        }
    }
    flushLiteral();
    return out;
}

// The leading nibbles tell the code's length. Lengths 1 to 11 give 0 to A, 12 to 83 give B0 to F7,
// and 84 to 1619 give F800 to FDFF. Zero is FE, and FF starts the longer forms.
QList<int> jchRunNibbles(quint64 length)
{
    if (length >= 1 && length <= 11)
        return { int(length - 1) };
    if (length >= 12 && length <= 83) {
        const int v = int(length + 164);
        return { v >> 4, v & 0xF };
    }
    if (length >= 84 && length <= 1619) {
        const int v = int(length + 63404);
        return { (v >> 12) & 0xF, (v >> 8) & 0xF, (v >> 4) & 0xF, v & 0xF };
    }
    if (length == 0)
        return { 0xF, 0xE };
    QList<int> nibbles { 0xF, 0xF };
    const quint64 wide = length - 1620;
    // 0xFFFF itself is kept as the escape to the eight-nibble form, so 67154 is the last length
    // that fits in four: 67154 - 1620 = 0xFFFE.
    if (wide < 0xFFFF) {
        for (int shift = 12; shift >= 0; shift -= 4)
            nibbles.append(int((wide >> shift) & 0xF));
        return nibbles;
    }
    nibbles << 0xF << 0xF << 0xF << 0xF;
    for (int shift = 28; shift >= 0; shift -= 4)
        nibbles.append(int((wide >> shift) & 0xF));
    return nibbles;
}

// The first nibble of a pair is the high one, and an odd count is padded with 0: B, 0, 3 becomes
// B0 30. That pad equals the code for a run of 1, so the row width has to end the decoding.
QByteArray packJchNibbles(const QList<int>& nibbles)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < nibbles.size(); i += 2)
        bytes.append(char(nibbles[i] << 4 | (i + 1 < nibbles.size() ? nibbles[i + 1] : 0)));
    return bytes;
}

QByteArray encodeJchMaskRow(const std::vector<uchar>& bits)
{
    QList<int> nibbles;
    size_t i = 0;
    // Rows start with a clear run. The row 1, 1, 0 has runs of 0, 2 and 1, giving the nibbles F E
    // 1 0.
    bool set = false;
    while (i < bits.size()) {
        size_t run = 0;
        while (i + run < bits.size() && (bits[i + run] != 0) == set)
            ++run;
        nibbles += jchRunNibbles(run);  // a zero-length run swaps clear and set
        i += run;
        set = !set;
    }
    return packJchNibbles(nibbles);
}

JchLayout jchLayout(const JchFixture& f)
{
    JchLayout layout;
    layout.block0Start = 512;
    // Block 0 is the container right after the header. The empty blocks before the first layer
    // take no bytes.
    qint64 at = 512 + previewContainer(f).size();
    for (const JchLayerFixture& layer : f.layers) {
        layout.layerStarts.append(at);
        at += layerBlock(f, layer).size();
    }
    return layout;
}

QByteArray buildJch(const JchFixture& f)
{
    QByteArray header(512, '\0');
    std::memcpy(header.data(), "GTAP", 4);
    put32(header, 4, f.version);
    put32(header, 8, quint32(f.variant));
    put32(header, 12, f.check);
    put32(header, 20, quint32(f.width));
    put32(header, 24, quint32(f.height));
    put16(header, 28, quint32(f.layers.size()));
    put16(header, 34, quint32(f.firstLayerBlock));
    // Resolutions are 16.16 fixed point: 300 is stored as 300 * 65536 = 19660800.
    put32(header, 44, quint32(f.dpiX * 65536));
    put32(header, 48, quint32(f.dpiY * 65536));
    const QByteArray container = previewContainer(f);
    put32(header, 52, quint32(f.containerLength < 0 ? container.size() : f.containerLength));

    QByteArray body = f.scramble ? jchScramble(container) : container;
    QList<QPair<quint32, quint32>> blocks { { 512, quint32(512 + body.size()) } };
    // Blocks between the container and the first layer are empty: start and end both equal the
    // container's end.
    for (int i = 1; i < f.firstLayerBlock; ++i)
        blocks.append({ blocks.last().second, blocks.last().second });
    for (const JchLayerFixture& layer : f.layers) {
        const QByteArray block = layerBlock(f, layer);
        const quint32 start = quint32(512 + body.size());
        body += block;
        blocks.append({ start, quint32(512 + body.size()) });
    }
    // The table begins at 224 and must fit in the header, so at most (512 - 224) / 8 = 36 blocks
    // are listed. Further layers are still in the body but have no entry.
    for (qsizetype i = 0; i < blocks.size() && 224 + 8 * i + 8 <= 512; ++i) {
        put32(header, 224 + 8 * i, blocks[i].first);
        put32(header, 224 + 8 * i + 4, blocks[i].second);
    }
    // The first 12 bytes stay plain, and the key counts its words from byte 12. This must follow
    // the last write into the header.
    if (f.scramble)
        header = header.left(12) + jchScramble(header.mid(12));
    return header + body;
}

QString writeJch(const QString& path, const JchFixture& fixture)
{
    const QByteArray bytes = buildJch(fixture);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return QStringLiteral("cannot write %1").arg(path);
    return {};
}

}  // namespace zoravi::test
