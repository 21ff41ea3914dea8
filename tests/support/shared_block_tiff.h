// Writes the hostile TIFF of the resource-bound tests: a huge declared RGB image whose strips all point at the same
// few compressed bytes (one Deflate strip of a single grey level), so the file stays a few KB while every strip
// decodes to megabytes.
#pragma once

#include <QString>

namespace zoravi::test {

// Returns an error text, empty on success.
QString writeSharedBlockTiff(const QString& path, int width, int height, int rowsPerStrip);

}  // namespace zoravi::test
