// The hostile image corpus of the ImageMagick bounds: tiny real files whose headers then claim huge work (a tile
// far larger than the image, pixels their bytes cannot hold, a canvas that dwarfs the file). Shared by the tests
// and the benchmark; nothing of it is kept in the repository.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace zoravi::test {

// The file names of the corpus, one per case; the suffix picks the format.
QStringList hostileImageNames();

// Writes the case named by the path's file name; returns an error text, empty on success.
QString writeHostileImage(const QString& path);

// The bytes of the named case, written to a temporary file and read back; empty on failure.
QByteArray hostileImageBytes(const QString& name);

// A real 16 x 16 progressive JPEG whose frame header then claims width x height: the kind a scaled read still
// pays for in full (a progressive decoder keeps every coefficient). Empty on failure.
QByteArray progressiveJpegClaiming(int width, int height);

}  // namespace zoravi::test
