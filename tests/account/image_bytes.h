// Pictures made by a test, encoded the way a server would send them.
#pragma once

#include <QByteArray>
#include <QImage>

namespace zoravi::test {

// The image in the given format ("PNG", "JPEG", "BMP"), by Qt's writer.
QByteArray encodedImage(const QImage& image, const char* format);

}  // namespace zoravi::test
