// Pattern images for the seamless-repeat checks: smooth tiles whose opposite edges continue each other, tiles
// with a seam at their edges, tiles repeated into larger images, patterns that repeat in one direction only.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

namespace zoravi::test {

// A smooth RGB888 tile that wraps around in both directions (neighbouring lines differ by about 1 to 3 per
// channel); `noise` adds a fixed per-pixel jitter of up to that amount (still wrapping, since the tile is repeated
// whole). With a seam in a direction, the red channel ramps across the tile in that direction, so the tile's first
// and last lines differ by about 200 while its neighbouring lines differ by about 1.
QImage seamlessTile(QSize size, int noise = 0, unsigned seed = 1);
QImage seamedTile(QSize size, bool leftRightSeam, bool topBottomSeam);

// One repeat unit as a designer draws it: photo-like texture that repeats nowhere inside the unit, yet whose opposite
// edges continue each other (a continuous-tone quarter mirrored into the other three quarters).
QImage seamlessUnit(QSize size);

// The tile repeated from the top left corner over an image of `size`.
QImage tiled(const QImage& tile, QSize size);

// Repeats left-right with `period` (a smooth wrapping pattern along x); every row has its own random offset, so
// nothing repeats top-bottom.
QImage leftRightRepeat(QSize size, int period, unsigned seed = 7);

// Independent random bytes.
QImage noiseImage(QSize size, unsigned seed);

// A PNG that holds its signature, header chunk and an empty data chunk: readers know its size, decoding fails.
QByteArray pngHeaderOnly(QSize size);

}  // namespace zoravi::test
