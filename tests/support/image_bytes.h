// Pictures made by a test, encoded as a file, a server or the clipboard would carry them.
#pragma once

#include <QByteArray>
#include <QImage>

namespace zoravi::test {

// The image in the given format ("PNG", "JPEG", "BMP"), by Qt's writer.
QByteArray encodedImage(const QImage& image, const char* format);

}  // namespace zoravi::test
