// The hostile image corpus of the ImageMagick bounds: tiny real files whose headers then claim huge work (a tile
// far larger than the image, pixels their bytes cannot hold, a canvas that dwarfs the file). Shared by the tests
// and the benchmark; nothing of it is kept in the repository.
#pragma once

#include <QString>
#include <QStringList>

namespace zoravi::test {

// The file names of the corpus, one per case; the suffix picks the format.
QStringList hostileImageNames();

// Writes the case named by the path's file name; returns an error text, empty on success.
QString writeHostileImage(const QString& path);

}  // namespace zoravi::test
