// The JCH reader and layer decoder against synthetic files: composite pixels of both layer depths and blend modes,
// scaling by row and column sampling, every header, block, preview and row-code error, the entry points'
// fallbacks and notes, and the "--decode-jch" helper mode of the real binary.
#include "imaging/jch_file.h"
#include "imaging/jch_helper.h"
#include "support/build_paths.h"
#include "support/jch_writer.h"
#include "support/jpeg_writer.h"
#include "support/test_main.h"

#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace zoravi;
using namespace zoravi::test;

namespace {

// The default size is the one embeddedPreviewAndFallbacks() expects back unchanged; the error
// tests use a smaller one to keep their files short.
QByteArray previewJpeg(int width = 300, int height = 200)
{
    JpegFixture f;
    f.width = width;
    f.height = height;
    return encodeJpeg(f);
}

// A bottom layer of a grey ramp palette by column.
JchLayerFixture rampBottom()
{
    JchLayerFixture layer;
    layer.paletteCount = 256;
    // Entry i is (i, 255 - i, i / 2), so column 15 shows (15, 240, 7). The channels differ almost
    // everywhere, which makes swapped channels visible.
    layer.palette = [](int i) { return QColor(i, 255 - i, i / 2); };
    // The index follows the column and starts again after 256, so the expected colour can be
    // worked out from x alone.
    layer.pixel = [](int x, int) { return uchar(x % 256); };
    return layer;
}

// Stored rows that all hold the same pixels: the bytes the writer encodes from a layer's pixel function, encoded once
// (the tall and wide canvases below have millions of pixels).
QList<QByteArray> sameRows(const std::vector<uchar>& row, int height)
{
    // The list holds the same implicitly shared bytes for each row, so even 200001 rows take the
    // memory of one encoded row plus the list itself.
    return QList<QByteArray>(height, encodeJchIndexedRow(row));
}

// Forces the alpha byte to 255, as qRgb() sets it, so that the comparison does not depend on
// whether the image format carries alpha.
QRgb rgbAt(const QImage& image, int x, int y)
{
    return image.pixel(x, y) | 0xff000000u;
}

// The composite through the helper's own entry (no fallback), or its error text.
struct Converted {
    QImage image;
    QString error;
};

// Writes the fixture to a folder of its own and decodes it in this process. A result of 0 means
// the PNG was written; otherwise the reason is read from the file named after the target plus
// ".error". If the fixture itself cannot be written, both fields stay empty, which tests see as a
// null image.
Converted convert(const JchFixture& fixture)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("a.jch");
    const QString target = dir.filePath("a.png");
    if (!writeJch(source, fixture).isEmpty())
        return {};
    Converted result;
    if (decodeJchToPng(source, target) == 0) {
        // The pixels are loaded here in full, so the image outlives the temporary folder, which is
        // deleted on return.
        result.image = QImage(target);
    } else {
        QFile error(target + ".error");
        if (error.open(QIODevice::ReadOnly))
            result.error = QString::fromUtf8(error.readAll());
    }
    return result;
}

// A file whose one 8-bit layer stores the given row bytes for every row.
JchFixture rawRows(int width, const QByteArray& row, int depth = 8)
{
    // The row bytes go into the file as given instead of being encoded from a pixel function; this
    // is how malformed codes reach the decoder. With depth 1 the same bytes are read as the nibble
    // codes of a mask.
    JchFixture f;
    f.width = width;
    f.height = 2;
    JchLayerFixture layer;
    layer.depth = depth;
    layer.colour = QColor(10, 20, 30);
    // One entry for each of the two canvas rows.
    layer.storedRows = { row, row };
    f.layers = { layer };
    return f;
}

}  // namespace

// The tests share no state; their files live in folders made by the test or by convert(). The
// error tests come in pairs: the number in a _data row picks the case of the switch in the test,
// so both have to change together.
class JchFileTest : public QObject {
    Q_OBJECT

private slots:
    // Each upper layer works in its own band of rows: the threshold layer in 0 to 9, the opacity
    // layer in 10 to 19, the mask in 20 to 29. Rows 30 to 39 show the bottom layer alone, so a
    // wrong pixel points to one layer.
    void compositeOfLayersAndBlendModes()
    {
        JchFixture f;
        f.width = 256;
        f.height = 40;
        f.previewJpeg = previewJpeg();
        f.layers.append(rampBottom());

        JchLayerFixture threshold;  // blend 0, level 10: indices 0 to 9 drawn over the bottom layer
        threshold.level = 10;
        // Index i moves the colour i / 255 of the way to white, rounded. Index 3 gives red 200 + 3
        // * 55 / 255, rounded to 201, and green and blue 3.
        threshold.colour = QColor(200, 0, 0);  // ramp palette: index i -> colour towards white
        threshold.pixel = [](int x, int y) { return uchar(y < 10 ? x % 20 : 255); };
        f.layers.append(threshold);

        JchLayerFixture opacity;  // blend 1, level 255: index 0 is the layer colour exactly, 255 leaves the pixel
        opacity.blend = 1;
        opacity.level = 255;
        opacity.colour = QColor(0, 0, 255);
        opacity.pixel = [](int x, int y) { return uchar(y >= 10 && y < 20 ? (x < 100 ? 0 : 255) : 255); };
        f.layers.append(opacity);

        JchLayerFixture mask;  // 1-bit, blend 1: averages with what is below unless that is white
        mask.depth = 1;
        mask.blend = 1;
        mask.colour = QColor(0, 100, 50);
        // Even columns are set. At column 40 the ramp shows (40, 215, 20), and its mean with the
        // layer colour (0, 100, 50) is (20, 157, 35).
        mask.pixel = [](int x, int y) { return uchar(y >= 20 && y < 30 && x % 2 == 0); };
        f.layers.append(mask);

        JchLayerFixture hidden;  // skipped, though nothing after its check value is valid
        hidden.visible = false;
        hidden.width = 3;
        hidden.depth = 5;
        hidden.blend = 9;
        // A repeat code without its pixel byte, which a visible layer would be refused for.
        hidden.storedRows = { QByteArray("\x90", 1) };
        f.layers.append(hidden);

        const Converted converted = convert(f);
        QCOMPARE(converted.error, QString());
        const QImage& image = converted.image;
        QCOMPARE(image.size(), QSize(256, 40));
        // Threshold layer over the ramp: index x % 20 below 10 is drawn, the rest shows the bottom layer.
        QCOMPARE(rgbAt(image, 3, 5), qRgb((200 * 255 + 3 * 55 + 127) / 255, (0 + 3 * 255 + 127) / 255, (3 * 255 + 127) / 255));
        // Index 15 lies past the level of 10, so the ramp entry shows through.
        QCOMPARE(rgbAt(image, 15, 5), qRgb(15, 240, 7));
        // Row 35 is outside the three bands: none of the upper layers may touch it.
        QCOMPARE(rgbAt(image, 150, 35), qRgb(150, 105, 75));
        // Opacity layer: index 0 at level 255 is exactly the layer colour; index 255 leaves the pixel.
        QCOMPARE(rgbAt(image, 50, 15), qRgb(0, 0, 255));
        QCOMPARE(rgbAt(image, 150, 15), qRgb(150, 105, 75));
        // Mask in blend 1: channel 255 becomes the layer's value, others the mean.
        QCOMPARE(rgbAt(image, 40, 25), qRgb((0 + 40) / 2, (100 + 215) / 2, (50 + 20) / 2));
        // An odd column, where the mask bit is clear and the ramp stays as it is.
        QCOMPARE(rgbAt(image, 41, 25), qRgb(41, 214, 20));
        // 300 dpi in dots per metre, carried through the PNG.
        QCOMPARE(image.dotsPerMeterX(), 11811);

        // Through the preview entry: the composite, with its note and the header's dpi.
        QTemporaryDir dir;
        QCOMPARE(writeJch(dir.filePath("a.jch"), f), QString());
        const Preview preview = jchPreview(dir.filePath("a.jch"), QSize(2560, 2560));
        QCOMPARE(preview.error, QString());
        // 256 x 40 fits the bound, so nothing is scaled and the pixels must match exactly. Only
        // the pixel format may differ, hence the conversion.
        QVERIFY(preview.image == converted.image.convertToFormat(preview.image.format()));
        QCOMPARE(preview.image.colorSpace(), QColorSpace(QColorSpace::SRgb));
        QCOMPARE(preview.format, QStringLiteral("JCH"));
        QCOMPARE(preview.sourceSize, QSize(256, 40));
        QCOMPARE(preview.dpi, 300);
        QCOMPARE(preview.note, QStringLiteral("JCH 原始图层合成预览；转换另存平面图，不保留可编辑图层"));
    }

    // Recomputes the blend in whole numbers beside the decoder, so a change in rounding by one
    // step shows. Index 0 is the most opaque, and the four columns take the indices 0, 60, 120 and
    // 180.
    void blendOverNonBottomWithPartialOpacity()
    {
        JchFixture f;
        f.width = 4;
        f.height = 1;
        JchLayerFixture bottom;
        bottom.colour = QColor(40, 80, 120);  // ramp entry 0 is the colour itself
        f.layers.append(bottom);
        JchLayerFixture top;
        top.blend = 1;
        top.level = 128;
        top.colour = QColor(250, 0, 100);
        top.pixel = [](int x, int) { return uchar(x * 60); };
        f.layers.append(top);
        const QImage image = convert(f).image;
        QVERIFY(!image.isNull());
        for (int x = 0; x < 4; ++x) {
            const int index = x * 60;
            // The weight of the layer colour, falling with the index. Column 1 has index 60: q =
            // 195 * 128 = 24960 and a = (24960 + 127) / 255 = 98.
            const int q = (255 - index) * 128;
            const int a = (q + 127) / 255;
            int expected[3];
            const int L[3] = { 250, 0, 100 };
            const int D[3] = { 40, 80, 120 };
            for (int c = 0; c < 3; ++c) {
                // The 128 rounds to the nearest step of 256. Red in column 1: 40 * 256 + 210 * 98
                // + 128 = 30948, and 30948 / 256 = 120.
                const int t = D[c] * 256 + (L[c] - D[c]) * a + 128;
                expected[c] = q > 32767 ? (t + L[c] - D[c]) / 256 : t / 256;
            }
            QCOMPARE(rgbAt(image, x, 0), qRgb(expected[0], expected[1], expected[2]));
        }
    }

    // A reduced composite picks canvas rows and columns and does not average them, so each output
    // pixel must be an exact palette entry.
    void boundedCompositeSamplesRowsAndColumns()
    {
        JchFixture f;
        f.width = 4000;
        f.height = 3000;
        JchLayerFixture layer;
        layer.paletteCount = 256;
        // Red equals the index, so the pixel read back tells which index was sampled.
        layer.palette = [](int i) { return QColor(i, 0, 0); };
        // Only canvas row 1 holds 200 and its neighbours do not; mixing rows would change that
        // value.
        layer.pixel = [](int x, int y) { return uchar(y == 1 ? 200 : (x / 16) % 256); };
        f.layers = { layer };
        QTemporaryDir dir;
        QCOMPARE(writeJch(dir.filePath("big.jch"), f), QString());
        JchFile file(dir.filePath("big.jch"));
        file.open(true);
        const QImage image = file.composite(QSize(2560, 2560));
        // 4000 x 3000 shrinks by 2560 / 4000, which leaves 1920 rows.
        QCOMPARE(image.size(), QSize(2560, 1920));
        QCOMPARE(qRed(image.pixel(0, 1)), 200);  // output row 1 shows canvas row 1
        // Output column x shows canvas column x * 4000 / 2560, rounded down. Column 1000 takes
        // canvas column 1562, whose index is 1562 / 16 = 97.
        for (int x : { 0, 1, 17, 1000, 2559 })
            QCOMPARE(qRed(image.pixel(x, 0)), int((qint64(x) * 4000 / 2560) / 16 % 256));

        f.width = 100;
        f.height = 100;
        QCOMPARE(writeJch(dir.filePath("small.jch"), f), QString());
        JchFile small(dir.filePath("small.jch"));
        small.open(true);
        // The bound only ever reduces: a canvas smaller than it keeps its size.
        QCOMPARE(small.composite(QSize(2560, 2560)).size(), QSize(100, 100));
    }

    // The rows are 300 pixels wide. FF, a pixel byte and a two-byte length fill a run; 00 and a
    // two-byte length announce that many plain pixels; a small first byte is itself the count of
    // plain pixels; from 80 on, one pixel byte is repeated. The two-byte lengths have their low
    // byte first, so 2C 01 is 300.
    void indexedRowCodes_data()
    {
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<QString>("error");
        const int W = 300;
        QTest::newRow("fill of exactly the width") << QByteArray("\xff\x07", 2) + QByteArray("\x2c\x01", 2) << QString();
        // Three kinds of run that together fill the row: 2 plain pixels, then 127 times 5 from the
        // code 80, then a long literal of 0x00AB = 171 pixels.
        QTest::newRow("mixed runs") << QByteArray("\x02\x01\x02\x80\x05", 5) + QByteArray("\x00\xab\x00", 3)
                + QByteArray(300 - 2 - 127, '\x09') << QString();
        // 2D 01 is 301, a single pixel too many.
        QTest::newRow("fill one past the width") << QByteArray("\xff\x07\x2d\x01", 4)
                                                 << QStringLiteral("JCH 8 位游程长度无效或超出行宽");
        // The fill has already completed the row, so even a literal of one pixel runs past the
        // width.
        QTest::newRow("bytes after a full row") << QByteArray("\xff\x07\x2c\x01\x01\x05", 6)
                                                << QStringLiteral("JCH 8 位游程长度无效或超出行宽");
        // A run of no pixels is refused rather than skipped.
        QTest::newRow("zero-length literal") << QByteArray("\x00\x00\x00", 3) << QStringLiteral("JCH 8 位游程长度无效或超出行宽");
        QTest::newRow("zero-length fill") << QByteArray("\xff\x07\x00\x00", 4) << QStringLiteral("JCH 8 位游程长度无效或超出行宽");
        QTest::newRow("repeat without its byte") << QByteArray("\x90", 1) << QStringLiteral("JCH 8 位游程缺少重复像素");
        // Only one of the two length bytes is there.
        QTest::newRow("fill without its length") << QByteArray("\xff\x07\x01", 3) << QStringLiteral("JCH 8 位游程缺少长度");
        QTest::newRow("literal without its length") << QByteArray("\x00\x05", 2) << QStringLiteral("JCH 8 位游程缺少长度");
        // Announces five pixels and brings two.
        QTest::newRow("short literal") << QByteArray("\x05\x01\x02", 3) << QStringLiteral("JCH 8 位原始像素不完整");
        QTest::newRow("empty row") << QByteArray() << QStringLiteral("JCH 8 位行像素不足");
        // The code is valid but gives 127 of the 300 pixels. An 8-bit row must be filled
        // completely; the rest is not padded.
        QTest::newRow("short row") << QByteArray("\x80\x01", 2) << QStringLiteral("JCH 8 位行像素不足");
        Q_UNUSED(W);
    }

    void indexedRowCodes()
    {
        QFETCH(QByteArray, row);
        QFETCH(QString, error);
        const Converted converted = convert(rawRows(300, row));
        QCOMPARE(converted.error, error);
        // An image and an error exclude each other: a bad row leaves no partly decoded picture.
        QCOMPARE(converted.image.isNull(), !error.isEmpty());
    }

    // A mask row is a chain of run lengths in nibbles that takes turns between clear and set,
    // beginning with clear. The lengths tested lie on both sides of each step from one size of
    // code to the next, where a wrong offset would show first.
    void maskRunCodes()
    {
        // The documented codes of the boundary lengths.
        QCOMPARE(jchRunNibbles(11), (QList<int> { 0xA }));
        // A single nibble n stands for n + 1 and ends at 11, so 12 is the first length that takes
        // two.
        QCOMPARE(jchRunNibbles(12), (QList<int> { 0xB, 0x0 }));
        // Two nibbles count on from 12: (0xF - 0xB) * 16 + 7 + 12 = 83.
        QCOMPARE(jchRunNibbles(83), (QList<int> { 0xF, 0x7 }));
        // From F8 on the code is four nibbles long and counts from 84.
        QCOMPARE(jchRunNibbles(84), (QList<int> { 0xF, 0x8, 0x0, 0x0 }));
        // The last four-nibble length: 0xFDFF - 0xF800 + 84 = 1619. The pair FE is not a length,
        // and FF leads to longer codes.
        QCOMPARE(jchRunNibbles(1619), (QList<int> { 0xF, 0xD, 0xF, 0xF }));
        QCOMPARE(jchRunNibbles(1620), (QList<int> { 0xF, 0xF, 0x0, 0x0, 0x0, 0x0 }));

        // Each of them decodes to its length: clear run of L, set run of 3, then clear to the end.
        for (quint64 length : { 1, 11, 12, 83, 84, 1619, 1620, 70000 }) {
            // The ten extra pixels are the set run of 3 and the closing clear run of 7, so the
            // three runs fill the row exactly.
            const int width = int(length) + 10;
            const QByteArray row = packJchNibbles(jchRunNibbles(length) + jchRunNibbles(3) + jchRunNibbles(7));
            const QImage image = convert(rawRows(width, row, 1)).image;
            QVERIFY2(!image.isNull(), qPrintable(QString::number(length)));
            // The four pixels checked are the last and first on either side of both borders, so a
            // run that is off by one fails. Clear pixels show white, as there is no layer below.
            QCOMPARE(rgbAt(image, int(length) - 1, 0), qRgb(255, 255, 255));
            QCOMPARE(rgbAt(image, int(length), 0), qRgb(10, 20, 30));
            QCOMPARE(rgbAt(image, int(length) + 2, 0), qRgb(10, 20, 30));
            QCOMPARE(rgbAt(image, int(length) + 3, 0), qRgb(255, 255, 255));
        }

        QImage image = convert(rawRows(50, QByteArray("\x00", 1), 1)).image;  // one clear, one set, rest clear
        QCOMPARE(rgbAt(image, 0, 0), qRgb(255, 255, 255));
        QCOMPARE(rgbAt(image, 1, 0), qRgb(10, 20, 30));
        QCOMPARE(rgbAt(image, 2, 0), qRgb(255, 255, 255));
        // After the swap the nibble 2 is a run of 2 + 1 = 3 pixels, and the last 0 a clear run of
        // one.
        image = convert(rawRows(50, QByteArray("\xfe\x20", 2), 1)).image;  // 0xFE only swaps: set run of 3 first
        QCOMPARE(rgbAt(image, 2, 0), qRgb(10, 20, 30));
        QCOMPARE(rgbAt(image, 3, 0), qRgb(255, 255, 255));
        // Unlike an 8-bit row, a mask row may end early.
        image = convert(rawRows(50, QByteArray(), 1)).image;  // an empty row stays clear
        QVERIFY(!image.isNull());
        QCOMPARE(rgbAt(image, 10, 0), qRgb(255, 255, 255));

        const QString beyond = QStringLiteral("JCH 图层游程超出画布");
        // A single run of 51 pixels in a row of 50.
        QCOMPARE(convert(rawRows(50, packJchNibbles(jchRunNibbles(51)), 1)).error, beyond);
        // Lengths near 2^32 must not wrap around.
        QCOMPARE(convert(rawRows(50, packJchNibbles({ 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF }),
                                 1)).error,
                 beyond);
        QCOMPARE(convert(rawRows(50, packJchNibbles({ 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xE, 0x9, 0x0 }),
                                 1)).error,
                 beyond);
        // F9 begins a four-nibble code, but the row ends after two.
        QCOMPARE(convert(rawRows(5000, QByteArray("\xf9", 1), 1)).error, QStringLiteral("JCH 游程数据不完整"));
        // FF calls for at least four more nibbles and only two follow.
        QCOMPARE(convert(rawRows(5000, QByteArray("\xff\x00", 2), 1)).error, QStringLiteral("JCH 游程数据不完整"));
    }

    // One fault per row. Depth, encoding tag and marker share a message because together they name
    // the layer's encoding, while a wrong check value is reported as a damaged header.
    void layerErrors_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<QString>("error");
        QTest::newRow("check") << 0 << QStringLiteral("JCH 图层头解码校验失败");
        QTest::newRow("size") << 1 << QStringLiteral("暂不支持 JCH 图层与画布尺寸不同的原图转换");
        QTest::newRow("depth") << 2 << QStringLiteral("暂不支持此 JCH 图层编码的原图转换；可查看内嵌预览");
        QTest::newRow("encoding tag") << 3 << QStringLiteral("暂不支持此 JCH 图层编码的原图转换；可查看内嵌预览");
        QTest::newRow("marker") << 4 << QStringLiteral("暂不支持此 JCH 图层编码的原图转换；可查看内嵌预览");
        QTest::newRow("palette count") << 5 << QStringLiteral("JCH 调色板数量无效");
        QTest::newRow("blend mode") << 6 << QStringLiteral("暂不支持此 JCH 图层混合方式");
        QTest::newRow("opacity with palette") << 7 << QStringLiteral("暂不支持此 JCH 图层混合方式");
        QTest::newRow("row table beyond block") << 8 << QStringLiteral("JCH 行长表越界");
        // The row table disagrees with the stored row data by one byte.
        QTest::newRow("row lengths lie") << 9 << QStringLiteral("JCH 逐行数据长度不匹配");
        // 256 entries are fine for an 8-bit layer, as the bottom layer shows, but not for a mask.
        QTest::newRow("mask palette of 256") << 10 << QStringLiteral("JCH 调色板数量无效");
    }

    void layerErrors()
    {
        QFETCH(int, variant);
        QFETCH(QString, error);
        JchFixture f;
        // The bottom layer is valid and the fault sits in the second one, so the decoder has to
        // get past a good layer first.
        f.layers = { rampBottom(), JchLayerFixture {} };
        // A reference into the list: the list must not grow or be replaced while it is in use.
        JchLayerFixture& layer = f.layers[1];
        switch (variant) {
        case 0: layer.check = 0x1451; break;
        case 1: layer.width = 63; break;
        case 2: layer.depth = 4; layer.encoding = 0x8790; break;
        case 3: layer.encoding = 0x8791; break;
        case 4: layer.marker = 0xFF; break;
        case 5: layer.paletteCount = 2; break;
        case 6: layer.blend = 2; break;
        case 7: layer.blend = 1; layer.paletteCount = 256; break;
        case 8: layer.skip = 0xFFFFFF00u; break;
        case 9: layer.rowLengthError = -1; break;
        case 10: layer.depth = 1; layer.paletteCount = 256; break;
        }
        if (variant == 8) {
            // The skip count is stored in the header only; build the block with a small real skip and patch it.
            layer.skip = 4;
            QByteArray bytes = buildJch(f);
            // The patch goes into the second layer's block, where the header takes the first 128
            // bytes.
            const qint64 start = jchLayout(f).layerStarts[1];
            // Applying jchScramble() to scrambled bytes gives back the plain ones, so the same
            // call opens the header here and closes it again after the patch.
            QByteArray header = jchScramble(bytes.mid(start, 128));
            // The bytes are stored low byte first and give 0xFFFFFF00, the skip count that case 8
            // stands for.
            header.replace(48, 4, QByteArray("\x00\xff\xff\xff", 4));
            bytes.replace(start, 128, jchScramble(header));
            QTemporaryDir dir;
            QFile file(dir.filePath("a.jch"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
            // Closing writes out what is still buffered; the decoder opens the file by its name.
            file.close();
            QCOMPARE(decodeJchToPng(file.fileName(), dir.filePath("a.png")), 1);
            QFile reason(dir.filePath("a.png.error"));
            QVERIFY(reason.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(reason.readAll()), error);
            return;
        }
        QCOMPARE(convert(f).error, error);
    }

    // The rows go from the header's own fields to the block table and then to the file as a whole.
    void headerAndTableErrors_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<QString>("error");
        QTest::newRow("version") << 0 << QStringLiteral("暂不支持此 JCH 版本；当前支持 GTAPP / 0x1450");
        QTest::newRow("variant") << 1 << QStringLiteral("暂不支持此 JCH 数据编码变体");
        QTest::newRow("check") << 2 << QStringLiteral("JCH 文件头解码校验失败");
        QTest::newRow("not scrambled") << 3 << QStringLiteral("JCH 文件头解码校验失败");
        QTest::newRow("width 0") << 4 << QStringLiteral("JCH 图像尺寸无效或超过 2.56 亿像素限制");
        QTest::newRow("height 200001") << 5 << QStringLiteral("JCH 图像尺寸无效或超过 2.56 亿像素限制");
        QTest::newRow("first layer block 0") << 6 << QStringLiteral("暂不支持此 JCH 区块表布局");
        QTest::newRow("33 layers") << 7 << QStringLiteral("暂不支持此 JCH 区块表布局");
        QTest::newRow("blocks overlap") << 8 << QStringLiteral("JCH 区块越界或重叠");
        QTest::newRow("block past the end") << 9 << QStringLiteral("JCH 区块越界或重叠");
        // The scrambled header covers 500 bytes from offset 12 and so ends at 512. One byte less
        // cannot hold it.
        QTest::newRow("511 bytes") << 10 << QStringLiteral("JCH 文件不完整或超过 512 MB 读取限制");
        QTest::newRow("over 512 MiB") << 11 << QStringLiteral("JCH 文件不完整或超过 512 MB 读取限制");
        QTest::newRow("missing") << 12 << QStringLiteral("无法打开 JCH 文件");
    }

    // Cases 0 to 7 change the fixture before the file is built, 8 to 11 alter the finished bytes
    // or the file size, and 12 writes no file at all.
    void headerAndTableErrors()
    {
        QFETCH(int, variant);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString path = dir.filePath("a.jch");
        JchFixture f;
        f.layers = { rampBottom(), rampBottom() };
        switch (variant) {
        case 0: f.version = 0x1451; break;
        case 1: f.variant = 2; break;
        case 2: f.check = 0x1451; break;
        case 3: f.scramble = false; break;
        case 4: f.width = 0; break;
        case 5:
            f.height = 200001;
            // The rows are stored ready encoded, since calling the pixel function for each of the
            // 200001 rows would be slow. Only the height may be at fault, so the row data itself
            // stays valid.
            for (JchLayerFixture& layer : f.layers) {
                std::vector<uchar> ramp(size_t(f.width));
                for (int x = 0; x < f.width; ++x)
                    ramp[size_t(x)] = layer.pixel(x, 0);
                layer.storedRows = sameRows(ramp, f.height);
            }
            break;
        case 6: f.firstLayerBlock = 0; break;
        case 7: f.layers = QList<JchLayerFixture>(33, JchLayerFixture {}); break;
        }
        QByteArray bytes = buildJch(f);
        if (variant == 8 || variant == 9) {
            // The 12 bytes in front of the header are not scrambled and are left alone.
            QByteArray header = jchScramble(bytes.mid(12, 500));
            // The block table begins at file offset 224, which is 212 within these 500 bytes, and
            // has 8 bytes per block. Block 0 holds the embedded preview and block 1 the first
            // layer, so the second layer has index 2, at 228.
            const int entry = 224 - 12 + 8 * 2;  // the second layer's block
            // Either the block starts one byte early, inside the block before it, or its second
            // word points one byte past the end of the file.
            const quint32 value = variant == 8 ? quint32(jchLayout(f).layerStarts[1] - 1) : quint32(bytes.size() + 1);
            const int at = variant == 8 ? entry : entry + 4;
            // Table values are stored low byte first.
            for (int b = 0; b < 4; ++b)
                header[at + b] = char((value >> (8 * b)) & 0xff);
            bytes.replace(12, 500, jchScramble(header));
        }
        if (variant == 10)
            bytes = bytes.left(511);
        QFile file(path);
        if (variant != 12) {
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
            if (variant == 11)
                QVERIFY(file.resize(512LL * 1024 * 1024 + 1));
            file.close();
        }
        const Preview preview = jchPreview(path, QSize(2560, 2560));
        // The preview entry adds that the original file is untouched, which the helper's error
        // text leaves out.
        QCOMPARE(preview.error, error + QStringLiteral("；原文件未改动。"));
        // Apart from the error the result is as empty as a new one: QSize(-1, -1) is the invalid
        // default size.
        QVERIFY(preview.image.isNull() && preview.format.isEmpty() && preview.sourceSize == QSize(-1, -1));
        QVERIFY(jchThumbnail(path, QSize(112, 110)).isNull());
    }

    void embeddedPreviewAndFallbacks()
    {
        QTemporaryDir dir;
        JchFixture f;
        f.width = 6000;
        f.height = 4000;
        f.previewJpeg = previewJpeg(300, 200);
        // Other records, one of an odd length and one empty, which the reader has to step over
        // without losing its place.
        f.otherRecords = { { 0x0401, QByteArray(33, 'a') }, { 0x0402, QByteArray() } };
        JchLayerFixture broken = rampBottom();
        // A wrong check value makes the layer fail while the file header and the preview stay
        // readable.
        broken.check = 0x1451;
        f.layers = { broken };
        QCOMPARE(writeJch(dir.filePath("a.jch"), f), QString());

        // The composite fails, the embedded preview stands in, with the canvas size as the source size.
        const Preview preview = jchPreview(dir.filePath("a.jch"), QSize(2560, 2560));
        QCOMPARE(preview.error, QString());
        QCOMPARE(preview.image.size(), QSize(300, 200));  // never enlarged
        QCOMPARE(preview.sourceSize, QSize(6000, 4000));
        QCOMPARE(preview.note, QStringLiteral("JCH 内嵌小图预览；原图解码未完成，转换时将重新校验"));
        QCOMPARE(preview.image.dotsPerMeterX(), 11811);
        // Scaled to the width: 200 * 112 / 300 = 74.7, rounded down to 74.
        QCOMPARE(jchThumbnail(dir.filePath("a.jch"), QSize(112, 110)).size(), QSize(112, 74));

        // The thumbnail falls back to the composite when there is no preview.
        JchFixture plain;
        plain.layers = { rampBottom() };
        QCOMPARE(writeJch(dir.filePath("plain.jch"), plain), QString());
        // The fixture's default canvas has the ratio 4 : 3, which the thumbnail keeps within 32 x
        // 32.
        QCOMPARE(jchThumbnail(dir.filePath("plain.jch"), QSize(32, 32)).size(), QSize(32, 24));
    }

    void embeddedPreviewErrors_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<QString>("error");
        QTest::newRow("no magic") << 0 << QStringLiteral("JCH 没有可识别的内嵌预览");
        QTest::newRow("container of 3 bytes") << 1 << QStringLiteral("JCH 预览容器长度无效");
        QTest::newRow("container past the block") << 2 << QStringLiteral("JCH 预览容器长度无效");
        QTest::newRow("record past the container") << 3 << QStringLiteral("JCH 内嵌预览长度无效");
        QTest::newRow("no preview record") << 4 << QStringLiteral("JCH 文件没有内嵌 JPEG 预览");
        QTest::newRow("not a JPEG") << 5 << QStringLiteral("JCH 内嵌 JPEG 标识无效");
        QTest::newRow("broken JPEG") << 6 << QStringLiteral("JCH 内嵌 JPEG 已损坏");
        QTest::newRow("JPEG over 16 megapixels") << 7 << QStringLiteral("JCH 内嵌 JPEG 尺寸无效或超限");
        QTest::newRow("block 0 over 16 MiB") << 8 << QStringLiteral("JCH 内嵌预览区块超过读取限制");
    }

    // With both ways to a picture blocked, the preview's own error is reported. Each case spoils
    // one level: the container, its records, or the JPEG inside.
    void embeddedPreviewErrors()
    {
        QFETCH(int, variant);
        QFETCH(QString, error);
        JchFixture f;
        JchLayerFixture broken = rampBottom();
        broken.check = 0;  // the composite fails, so the preview's own error is what escapes
        f.layers = { broken };
        f.previewJpeg = previewJpeg(40, 30);
        switch (variant) {
        case 0: f.containerMagic = "R6XF"; break;
        case 1: f.containerLength = 3; break;
        case 2: f.containerLength = 100000; break;
        // The container claims to end after 30 bytes, before its records do.
        case 3: f.otherRecords = { { 1, QByteArray(20, 'x') } }; f.containerLength = 30; break;
        case 4: f.previewJpeg.clear(); f.otherRecords = { { 1, QByteArray(20, 'x') } }; break;
        // Begins FF D8 like a JPEG, but the next byte is not the FF that must open the following
        // marker.
        case 5: f.previewJpeg = QByteArray("\xff\xd8\xfe") + QByteArray(50, 'j'); break;
        case 6: {
            // Without its quantisation tables the header still reads, the pixels do not.
            QByteArray jpeg = f.previewJpeg;
            // Removes each quantisation table segment, marker FF DB. The search starts over after
            // a removal, as the bytes behind it have moved.
            for (qsizetype at = jpeg.indexOf("\xff\xdb"); at >= 0; at = jpeg.indexOf("\xff\xdb")) {
                // The length is stored high byte first and counts its own two bytes, so only the
                // two marker bytes are added when removing.
                const int length = uchar(jpeg[at + 2]) << 8 | uchar(jpeg[at + 3]);
                jpeg.remove(at, 2 + length);
            }
            f.previewJpeg = jpeg;
            break;
        }
        case 7: {
            // A JPEG header claiming 5000 x 4000: only the size is read before the refusal.
            QByteArray jpeg = previewJpeg(40, 30);
            // FF C0 opens the baseline frame header. Behind the marker come two length bytes and
            // one for the precision, so the height stands at offset 5 and the width at 7, both
            // high byte first.
            const qsizetype sof = jpeg.indexOf("\xff\xc0");
            jpeg[sof + 5] = char(4000 >> 8);
            jpeg[sof + 6] = char(4000 & 0xff);
            jpeg[sof + 7] = char(5000 >> 8);
            jpeg[sof + 8] = char(5000 & 0xff);
            f.previewJpeg = jpeg;
            break;
        }
        // The record alone has 16 MiB; with its own header and the preview beside it, block 0
        // exceeds the limit.
        case 8: f.otherRecords = { { 1, QByteArray(16 * 1024 * 1024, 'x') } }; break;
        }
        QTemporaryDir dir;
        QCOMPARE(writeJch(dir.filePath("a.jch"), f), QString());
        QCOMPARE(jchPreview(dir.filePath("a.jch"), QSize(2560, 2560)).error, error + QStringLiteral("；原文件未改动。"));
    }

    // Composite and embedded preview would both work on this file, yet a cancelled read may use
    // neither.
    void cancellationStopsBeforeAnyFallback()
    {
        QTemporaryDir dir;
        JchFixture f;
        f.previewJpeg = previewJpeg();
        f.layers = { rampBottom() };
        QCOMPARE(writeJch(dir.filePath("a.jch"), f), QString());
        Preview preview;
        // The thread waits for the request before it starts to read, so the read always begins
        // cancelled and the outcome does not depend on timing.
        std::unique_ptr<QThread> thread(QThread::create([&] {
            while (!QThread::currentThread()->isInterruptionRequested())
                QThread::msleep(1);
            preview = jchPreview(dir.filePath("a.jch"), QSize(2560, 2560));
        }));
        thread->start();
        thread->requestInterruption();
        // The thread writes to preview; only after it has ended may this one read it.
        QVERIFY(thread->wait(zoravi::test::HangGuardMs));
        QCOMPARE(preview.error, QStringLiteral("JCH 读取已取消；原文件未改动。"));
    }

    void helperModeOfTheProgram()
    {
        QTemporaryDir dir;
        JchFixture f;
        f.layers = { rampBottom() };
        QCOMPARE(writeJch(dir.filePath("a.jch"), f), QString());
        const QString target = dir.filePath("out.png");
        // Runs the built program itself, so its handling of the arguments and its exit code are
        // covered too.
        QCOMPARE(QProcess::execute(zoravi::test::programPath(), { "--decode-jch", dir.filePath("a.jch"), target }), 0);
        // Both sides are brought to one pixel format, so only the colours are compared.
        QVERIFY(QImage(target).convertToFormat(QImage::Format_RGB888) == convert(f).image.convertToFormat(QImage::Format_RGB888));
        QVERIFY(!QFile::exists(target + ".error"));

        // An existing target is left alone.
        QCOMPARE(QProcess::execute(zoravi::test::programPath(), { "--decode-jch", dir.filePath("a.jch"), target }), 1);
        QFile reason(target + ".error");
        QVERIFY(reason.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(reason.readAll()), QStringLiteral("JCH 转换临时目标已存在"));
        // The picture from the first run can still be read, so the refused run has not truncated
        // it.
        QVERIFY(!QImage(target).isNull());

        // 20,000 x 15,000 opens for previews (bounded) but not for a full-size conversion.
        JchFixture large;
        large.width = 20000;
        large.height = 15000;
        JchLayerFixture layer;
        // One encoded row of 20,000 equal pixels serves for all 15,000 rows.
        layer.storedRows = sameRows(std::vector<uchar>(size_t(large.width), 7), large.height);
        large.layers = { layer };
        QCOMPARE(writeJch(dir.filePath("large.jch"), large), QString());
        QCOMPARE(jchPreview(dir.filePath("large.jch"), QSize(2560, 2560)).image.size(), QSize(2560, 1920));
        const QString largeTarget = dir.filePath("large.png");
        // 20,000 * 15,000 is 300 million pixels, over the limit of 256 million for a full-size
        // conversion.
        QCOMPARE(decodeJchToPng(dir.filePath("large.jch"), largeTarget), 1);
        QFile largeReason(largeTarget + ".error");
        QVERIFY(largeReason.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(largeReason.readAll()), QStringLiteral("JCH 图像尺寸无效或超过 2.56 亿像素限制"));
        // The refusal comes before the target is created, so no empty or partial PNG is left.
        QVERIFY(!QFile::exists(largeTarget));

        // The error file holds at most 2,048 bytes.
        QCOMPARE(writeJchErrorFile(dir.filePath("long.png"), QString(3000, QLatin1Char('e'))), 1);
        // One byte per letter, so 3000 are cut to 2048. The call returns 1, the same value a
        // failed decode gives.
        QCOMPARE(QFileInfo(dir.filePath("long.png.error")).size(), 2048);
    }

    // Fill runs let about 100 KB declare a 16,000 x 16,000 canvas: the full-size conversion refuses it before any
    // pixel memory is taken; a reduced preview decodes only the rows it shows. A small canvas still converts.
    void canvasIsBoundedByWhatTheFileHolds()
    {
        // Each row is a single fill run of four bytes, whatever the width, so the file grows with
        // the height only. The width has to fit into 16 bits.
        const auto fillRows = [](int width, int height) {
            JchFixture f;
            f.width = width;
            f.height = height;
            JchLayerFixture layer;
            layer.colour = QColor(10, 20, 30);
            // The length has its low byte first: 16000 is 0x3E80 and is stored as 80 3E.
            const QByteArray row = QByteArray("\xff\x07", 2) + char(width & 0xff) + char(width >> 8);
            for (int y = 0; y < height; ++y)
                layer.storedRows.append(row);
            f.layers = { layer };
            return f;
        };
        QTemporaryDir dir;
        const QString hostile = dir.filePath("hostile.jch");
        // 16,000 * 16,000 is exactly 256 million pixels and so not over the pixel limit. The
        // refusal has to come from comparing the canvas with the size of the file.
        QCOMPARE(writeJch(hostile, fillRows(16000, 16000)), QString());
        QVERIFY(QFileInfo(hostile).size() < 128 * 1024);
        const QString refusal = QStringLiteral("JCH 声明的画布远超文件数据所能容纳的内容，文件可能已损坏");

        const QString target = dir.filePath("out.png");
        QCOMPARE(QProcess::execute(zoravi::test::programPath(), { "--decode-jch", hostile, target }), 1);
        QFile reason(target + ".error");
        QVERIFY(reason.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(reason.readAll()), refusal);
        QVERIFY(!QFile::exists(target));
        const Preview reduced = jchPreview(hostile, QSize(1000, 1000));
        QCOMPARE(reduced.error, QString());
        QCOMPARE(reduced.image.size(), QSize(1000, 1000));
        // The whole canvas has one colour, so a pixel from the middle and one from the last row
        // must agree; a row left undecoded would differ.
        QCOMPARE(reduced.image.pixelColor(500, 500), reduced.image.pixelColor(0, 999));
        // A square canvas is bounded by the smaller side, 110.
        QCOMPARE(jchThumbnail(hostile, QSize(112, 110)).size(), QSize(110, 110));

        const QString small = dir.filePath("small.jch");
        // The same four-byte rows with a sixteenth of the pixels: this canvas is accepted, so fill
        // runs alone are no reason to refuse a file.
        QCOMPARE(writeJch(small, fillRows(4000, 4000)), QString());
        const QString smallTarget = dir.filePath("small.png");
        QCOMPARE(QProcess::execute(zoravi::test::programPath(), { "--decode-jch", small, smallTarget }), 0);
        QCOMPARE(QImage(smallTarget).size(), QSize(4000, 4000));
    }
};

ZORAVI_TEST_MAIN(JchFileTest)
#include "tst_jch_file.moc"
