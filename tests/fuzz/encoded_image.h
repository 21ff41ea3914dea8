// Seed helper for the fuzz targets that read whole image files: a small gradient image encoded in one format.
#pragma once

#include "support/image_bytes.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

namespace zoravi::fuzz {

inline QByteArray encodedImage(const char* format, QSize size)
{
    QImage image(size, QImage::Format_RGB888);
    for (int y = 0; y < size.height(); ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < size.width() * 3; ++x)
            line[x] = uchar((x * 5 + y * 11) & 0xff);
    }
    return test::encodedImage(image, format);
}

}  // namespace zoravi::fuzz
