// Thumbnail and preview bodies from the CDN or the service: only PNG, JPEG, WebP and BMP decode, the header's size is
// checked before any pixel is decoded, and what comes out is never larger than the side asked for.
#include "fuzz_driver.h"

#include "website/thumbnail_decoder.h"
#include "website/thumbnail_transport.h"

#include <QBuffer>
#include <QImage>

#include <cstdlib>

using namespace zoravi;

namespace {

QByteArray encoded(const char* format, QSize size)
{
    QImage image(size, QImage::Format_RGB888);
    for (int y = 0; y < size.height(); ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < size.width() * 3; ++x)
            line[x] = uchar((x * 5 + y * 11) & 0xff);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

}  // namespace

QList<QByteArray> zoravi::fuzz::seeds()
{
    return {
        encoded("PNG", { 31, 17 }),
        encoded("JPEG", { 600, 40 }),
        encoded("BMP", { 7, 5 }),
        encoded("WEBP", { 24, 24 }),
        encoded("PNG", { 520, 3 }),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The transport delivers at most this much.
    if (size > std::size_t(website::ThumbnailTransport::MaxBodyBytes))
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const int side : { 512, 64 }) {
        const QImage image = website::decodeThumbnailBytes(bytes, side);
        if (!image.isNull() && (image.width() > side || image.height() > side))
            std::abort();
    }
    return 0;
}
