// Builds synthetic JCH design files: header, block table, embedded preview container and indexed (8-bit) or mask
// (1-bit) layers with their run-length coded rows, scrambled where the format stores scrambled bytes. The
// scrambler is our own, the inverse of the reader's stand-in routine.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace zoravi::test {

struct JchLayerFixture {
    int depth = 8;             // 8 indexed, 1 mask
    int blend = 0;
    int level = 255;           // index threshold (blend 0) or opacity (blend 1)
    QColor colour = Qt::black;
    bool visible = true;
    int paletteCount = 0;      // 0 or 256 (depth 8), 0 or 2 (depth 1)
    std::function<QColor(int index)> palette;  // entries when paletteCount is 256
    quint32 skip = 0;          // bytes between palette and row-length table
    int width = -1;            // -1: the canvas size
    int height = -1;
    quint16 check = 0x1450;
    quint16 encoding = 0;      // 0: the one that fits the depth
    uchar marker = 0;
    quint32 flags = 0;         // extra flag bits besides "visible"
    // Pixel (x, y) of the canvas, y from the top: a palette index (depth 8) or 0/1 (depth 1).
    std::function<uchar(int x, int y)> pixel = [](int, int) { return uchar(0); };
    // When not empty: the stored rows as given (bottom row first) instead of encoding `pixel`.
    QList<QByteArray> storedRows;
    // Added to the last row-length entry (a table that lies about the row data).
    int rowLengthError = 0;
};

struct JchFixture {
    int width = 64;
    int height = 48;
    quint32 version = 0x1450;
    qint32 variant = 0;
    quint32 check = 0x1450;
    double dpiX = 300;
    double dpiY = 300;
    QByteArray previewJpeg;               // empty: no preview record
    QList<QPair<quint16, QByteArray>> otherRecords;  // records before the preview
    QByteArray containerMagic = "R6XE";
    qint64 containerLength = -1;          // -1: the real length
    int firstLayerBlock = 1;
    QList<JchLayerFixture> layers;
    bool scramble = true;                 // false: plain bytes where scrambled ones belong
};

QByteArray jchScramble(const QByteArray& plain);

// Encodes one 8-bit row with literal and repeat runs of every kind.
QByteArray encodeJchIndexedRow(const std::vector<uchar>& indices);
// Encodes one 1-bit row as alternating clear/set run lengths.
QByteArray encodeJchMaskRow(const std::vector<uchar>& bits);
// The nibble code of one mask run length (for tests of the code itself).
QList<int> jchRunNibbles(quint64 length);
QByteArray packJchNibbles(const QList<int>& nibbles);

QByteArray buildJch(const JchFixture& fixture);
QString writeJch(const QString& path, const JchFixture& fixture);

// Offsets of interest in a built file, for tests that damage it.
struct JchLayout {
    qint64 block0Start = 0;
    QList<qint64> layerStarts;
};
JchLayout jchLayout(const JchFixture& fixture);

}  // namespace zoravi::test
