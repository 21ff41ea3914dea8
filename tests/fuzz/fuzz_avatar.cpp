// The avatar decoder: the bytes of an avatar download, checked for format and size and decoded at the reduced
// size, as the avatar loader does with every answer it accepts.
#include "fuzz_driver.h"

#include "account/avatar_loader.h"
#include "support/jpeg_writer.h"

#include <QBuffer>
#include <QImage>

#include <cstdlib>

using namespace zoravi;

namespace {

QByteArray png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QImage ramp(int width, int height, QImage::Format format)
{
    QImage image(width, height, format);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 37 % 256, y * 53 % 256, (x + y) % 256, 255 - x % 128));
    return image;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(avatar)
{
    return {
        png(ramp(9, 5, QImage::Format_ARGB32)),
        png(ramp(3, 17, QImage::Format_RGB32)),
        png(ramp(6, 6, QImage::Format_RGB32).convertToFormat(QImage::Format_Indexed8)),
        test::encodeJpeg(ramp(17, 11, QImage::Format_RGB32)),
        test::encodeJpeg(ramp(8, 8, QImage::Format_RGB32).convertToFormat(QImage::Format_Grayscale8)),
    };
}

ZORAVI_FUZZ_TARGET(avatar)(const std::uint8_t* data, std::size_t size)
{
    if (size > std::size_t(account::AvatarLoader::MaxBytes))
        return 0;
    const QImage image = account::decodeAvatar(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!image.isNull()
        && (image.width() > account::AvatarLoader::MaxImageSide || image.height() > account::AvatarLoader::MaxImageSide))
        std::abort();
    return 0;
}
