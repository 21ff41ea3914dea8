// Writes the hostile TIFF of the resource-bound tests: a huge declared RGB image whose strips all point at the same
// few compressed bytes (one Deflate strip of a single grey level), so the file stays a few KB while every strip
// decodes to megabytes. Readers refuse it before decoding. The honest variant stores a copy of that strip for every
// strip: a few MB, costly to decode, but nothing wrong with it.
#pragma once

#include <QString>

namespace zoravi::test {

// Returns an error text, empty on success.
QString writeSharedBlockTiff(const QString& path, int width, int height, int rowsPerStrip);
QString writeRepeatedBlockTiff(const QString& path, int width, int height, int rowsPerStrip);

}  // namespace zoravi::test
