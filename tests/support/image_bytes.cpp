/*
 * Encodes a QImage into a byte array by saving it through an in-memory write buffer.
 */
#include "support/image_bytes.h"

#include <QBuffer>

namespace zoravi::test {

QByteArray encodedImage(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

}  // namespace zoravi::test
