// Drawing one layer of a JCH design file onto the composite: indexed 8-bit layers and 1-bit mask layers, each
// stored bottom row first with its own run-length code, in one of two blend modes.
#include "imaging/jch_file.h"

#include "imaging/jch_unscramble.h"

#include <array>
#include <vector>

namespace zoravi {
namespace {

constexpr quint16 layerCheck = 0x1450;
constexpr quint16 maskEncoding = 0x8791;
constexpr quint16 indexedEncoding = 0x8790;
constexpr qint64 layerHeaderBytes = 128;

using Rgb = std::array<uchar, 3>;

// An 8-bit row: literal runs (1-127, or 0 then a 16-bit length) and repeat runs (0x80-0xFE: 127 down to 1
// copies; 0xFF: a fill byte then a 16-bit count). Exactly `width` indices.
void decodeIndexedRow(const QByteArray& bytes, int width, std::vector<uchar>& row)
{
    // Example for width 5: 02 0A 0B FC 07 gives the literals 10 and 11, then 0xFF - 0xFC = 3
    // copies of 7.
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const qint64 size = bytes.size();
    qint64 at = 0;
    qint64 filled = 0;
    auto length16 = [&] {
        jchRequire(at + 2 <= size, "JCH 8 位游程缺少长度");
        const qint64 value = data[at] | data[at + 1] << 8;
        at += 2;
        return value;
    };
    // Must run before each copy or fill, as row holds only width entries. A zero length is
    // refused.
    auto fits = [&](qint64 length) { jchRequire(length > 0 && filled + length <= width, "JCH 8 位游程长度无效或超出行宽"); };
    while (at < size) {
        const uchar control = data[at++];
        if (control < 0x80) {
            const qint64 length = control == 0 ? length16() : control;
            fits(length);
            jchRequire(at + length <= size, "JCH 8 位原始像素不完整");
            std::copy_n(data + at, length, row.begin() + filled);
            at += length;
            filled += length;
        } else {
            jchRequire(at < size, "JCH 8 位游程缺少重复像素");
            const uchar fill = data[at++];
            const qint64 length = control == 0xFF ? length16() : 0xFF - control;
            fits(length);
            std::fill_n(row.begin() + filled, length, fill);
            filled += length;
        }
    }
    jchRequire(filled == width, "JCH 8 位行像素不足");
}

// A 1-bit row: nibble-coded run lengths, alternating clear and set, starting clear. Stops at the row's width or
// when the bytes are used up (the rest stays clear).
void decodeMaskRow(const QByteArray& bytes, int width, std::vector<uchar>& row)
{
    // The buffer is reused from row to row, so the previous row's pixels are cleared before the
    // set runs are written.
    std::fill(row.begin(), row.end(), 0);
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const qint64 nibbles = qint64(bytes.size()) * 2;
    qint64 at = 0;
    // High nibble first, so the byte 0x24 reads as 2, then 4: 3 clear pixels, then 5 set.
    auto nibble = [&] {
        jchRequire(at < nibbles, "JCH 游程数据不完整");
        const uchar byte = data[at / 2];
        return quint64(at++ % 2 ? byte & 0x0F : byte >> 4);
    };
    auto value = [&](int count) {
        quint64 result = 0;
        for (int i = 0; i < count; ++i)
            result = result << 4 | nibble();
        return result;
    };
    qint64 position = 0;
    bool set = false;
    while (position < width && at < nibbles) {
        const quint64 first = nibble();
        // The code ranges join without a gap: one nibble 0-10 gives 1-11, two nibbles B0-F7 give
        // 12-83, four nibbles starting F8 to FD give 84-1,619, and FF starts at 1,620. FE is a
        // zero run: it only flips the colour, which lets a row begin with set pixels.
        quint64 length = 0;
        if (first <= 10) {
            length = first + 1;
        } else {
            const quint64 code = first << 4 | nibble();
            if (code <= 0xF7) {
                length = code - 164;
            } else if (code <= 253) {
                length = code * 256 + value(2) - 63404;
            } else if (code == 254) {
                length = 0;
            } else {
                const quint64 wide = value(4);
                length = (wide == 0xFFFF ? value(8) : wide) + 1620;  // 64-bit: a 32-bit count cannot overflow
            }
        }
        jchRequire(length <= quint64(width - position), "JCH 图层游程超出画布");
        if (set)
            std::fill_n(row.begin() + position, length, 1);
        position += qint64(length);
        set = !set;
    }
}

}  // namespace

// Reads the block as header, palette, a gap sized by the header, a table of 2-byte row lengths and
// then the rows. Pixels blend with what earlier layers left in image, so layers must be drawn in
// table order.
void JchFile::drawLayer(const Block& block, QImage& image)
{
    const qint64 start = block.start;
    const qint64 end = block.end;
    jchRequire(end - start > 127, "JCH 图层头不完整");
    const QByteArray header = jchUnscramble(readBlock(start, layerHeaderBytes));
    jchRequire(u16At(header, 0) == layerCheck, "JCH 图层头解码校验失败");
    // Checked before size and encoding, so a hidden layer in an unsupported form does not refuse
    // the file.
    if (!(u32At(header, 32) & 1))
        return;  // hidden layer
    const int W = m_canvasSize.width();
    const int H = m_canvasSize.height();
    jchRequire(u32At(header, 4) == quint32(W) && u32At(header, 8) == quint32(H),
               "暂不支持 JCH 图层与画布尺寸不同的原图转换");
    // The first layer in the table counts as bottom; when it is hidden, no other layer takes its
    // place.
    const bool bottom = block.start == m_blocks[m_firstLayerBlock].start;
    const Rgb colour { uchar(header[16]), uchar(header[17]), uchar(header[18]) };
    const int depth = uchar(header[19]);
    const int level = uchar(header[21]);
    const quint16 encoding = u16At(header, 26);
    jchRequire(((depth == 1 && encoding == maskEncoding) || (depth == 8 && encoding == indexedEncoding))
                   && uchar(header[60]) != 0xFF,
               "暂不支持此 JCH 图层编码的原图转换；可查看内嵌预览");
    const int paletteCount = u16At(header, 28);
    jchRequire(depth == 1 ? (paletteCount == 0 || paletteCount == 2) : (paletteCount == 0 || paletteCount == 256),
               "JCH 调色板数量无效");
    const quint32 blend = u32At(header, 36);
    jchRequire(blend <= 1 && !(blend == 1 && depth == 8 && paletteCount != 0), "暂不支持此 JCH 图层混合方式");
    jchRequire(layerHeaderBytes + paletteCount * 3 <= end - start, "JCH 调色板越界");

    std::array<Rgb, 256> palette {};
    if (depth == 8) {
        if (paletteCount == 256) {
            const QByteArray stored = jchUnscramble(readBlock(start + layerHeaderBytes, 256 * 3));
            for (int i = 0; i < 256; ++i)
                palette[size_t(i)] = { uchar(stored[3 * i]), uchar(stored[3 * i + 1]), uchar(stored[3 * i + 2]) };
        } else {
            // Without a stored palette, indices run from the layer colour at 0 to white at 255:
            // channel 100 at index 51 becomes 131.
            for (int i = 0; i < 256; ++i)
                for (int c = 0; c < 3; ++c)
                    palette[size_t(i)][size_t(c)] = uchar((colour[size_t(c)] * 255 + i * (255 - colour[size_t(c)]) + 127) / 255);
        }
    }

    const qint64 tableStart = start + layerHeaderBytes + paletteCount * 3 + qint64(u32At(header, 48));
    jchRequire(tableStart + 2LL * H <= end, "JCH 行长表越界");
    const QByteArray table = jchUnscramble(readBlock(tableStart, 2LL * H));
    const qint64 dataStart = tableStart + 2LL * H;
    qint64 total = 0;
    for (int k = 0; k < H; ++k)
        total += u16At(table, 2 * k);
    // An exact match keeps each row read below, whose offset is the sum of the lengths before it,
    // inside this block.
    jchRequire(total == end - dataStart, "JCH 逐行数据长度不匹配");

    const int w = image.width();
    const int h = image.height();
    std::vector<int> columns(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x)
        columns[size_t(x)] = int(qint64(x) * W / w);
    std::vector<uchar> row(static_cast<size_t>(W));
    qint64 at = dataStart;
    for (int k = 0; k < H; ++k) {
        const int K = H - 1 - k;  // rows are stored bottom first
        const qint64 length = u16At(table, 2 * k);
        // y is the first output row whose source row y * H / h is at least K; the row is drawn
        // only if that equals K. With H = 10 and h = 4, K = 5 gives y = 2 and is drawn; K = 6
        // gives y = 3, which shows row 7, so it is skipped.
        const qint64 y = (qint64(h) * K + H - 1) / H;  // ceil(h * K / H)
        if (y >= h || y * H / h != K) {
            at += length;  // a row a reduced picture does not show is not decoded: the work follows the output
            continue;
        }
        const QByteArray bytes = readBlock(at, length);
        at += length;
        if (depth == 8)
            decodeIndexedRow(bytes, W, row);
        else
            decodeMaskRow(bytes, W, row);
        uchar* out = image.scanLine(int(y));
        for (int x = 0; x < w; ++x, out += 3) {
            const uchar value = row[size_t(columns[size_t(x)])];
            if (depth == 8) {
                const Rgb& source = palette[value];
                if (blend == 0 || bottom) {
                    // The bottom layer paints each pixel in either blend mode. Above it, indices
                    // from level up leave the picture alone, so index 255 is transparent at any
                    // level.
                    if (bottom || value < level)
                        std::copy(source.begin(), source.end(), out);
                    continue;
                }
                // Strength falls as the index rises: level 255 gives a = 255 at index 0 and 0 at
                // index 255.
                const int q = (255 - value) * level;
                const int a = (q + 127) / 255;
                for (int c = 0; c < 3; ++c) {
                    const int L = colour[size_t(c)];
                    const int D = out[c];
                    const int t = D * 256 + (L - D) * a + 128;
                    // The extra L - D makes a = 255 count as 256, so full strength gives exactly
                    // L: for L = 0 and D = 200, t is 328 and (328 - 200) / 256 is 0, where 328 /
                    // 256 would leave 1.
                    out[c] = uchar(q > 32767 ? (t + (L - D)) / 256 : t / 256);
                }
            } else if (value) {
                // Blend 1 averages with what is there, 100 over 60 giving 80, but a channel at 255
                // takes the colour itself, so a mask on white keeps its full colour.
                for (int c = 0; c < 3; ++c)
                    out[c] = blend == 0 || out[c] == 255 ? colour[size_t(c)] : uchar((colour[size_t(c)] + out[c]) / 2);
            }
        }
    }
}

}  // namespace zoravi
