// Thumbnail and preview bodies from the CDN or the service: only PNG, JPEG, WebP and BMP decode, the header's size is
// checked before any pixel is decoded, and what comes out is never larger than the side asked for.
#include "encoded_image.h"
#include "fuzz_driver.h"

#include "website/thumbnail_decoder.h"
#include "website/thumbnail_transport.h"

#include <QImage>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(thumbnail)
{
    return {
        fuzz::encodedImage("PNG", { 31, 17 }),
        fuzz::encodedImage("JPEG", { 600, 40 }),
        fuzz::encodedImage("BMP", { 7, 5 }),
        fuzz::encodedImage("WEBP", { 24, 24 }),
        fuzz::encodedImage("PNG", { 520, 3 }),
    };
}

ZORAVI_FUZZ_TARGET(thumbnail)(const std::uint8_t* data, std::size_t size)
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
