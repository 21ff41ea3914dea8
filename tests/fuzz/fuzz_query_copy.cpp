// Pasted image bytes turned into a query copy: the decoder is chosen from the content, large pictures are decoded
// reduced, and what comes out is either an upload of at most 24 MiB and a picture within 1024 x 1024, or an error.
#include "encoded_image.h"
#include "fuzz_driver.h"

#include "website/query_copy.h"

#include <QImage>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(query_copy)
{
    return {
        fuzz::encodedImage("PNG", { 23, 17 }),
        fuzz::encodedImage("JPEG", { 40, 24 }),
        fuzz::encodedImage("BMP", { 9, 5 }),
        fuzz::encodedImage("WEBP", { 16, 16 }),
        fuzz::encodedImage("PNG", { 1100, 8 }),
        QByteArray::fromHex("47494638396104000300f10000ff00000000ff80008000000021f90400000000002c0000000004000300000205842129c151003b"),
    };
}

ZORAVI_FUZZ_TARGET(query_copy)(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > std::size_t(website::MaxQueryBytes))
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const website::QueryCopy copy = website::prepareQueryCopy({}, {}, bytes);
    if (copy.error.isEmpty()) {
        if (copy.bytes.isEmpty() || copy.bytes.size() > website::MaxQueryBytes || copy.image.isNull()
            || copy.image.width() > website::MaxQuerySide || copy.image.height() > website::MaxQuerySide
            || !copy.mimeType.startsWith(QLatin1String("image/")))
            std::abort();
    } else if (!copy.bytes.isEmpty()) {
        std::abort();
    }
    return 0;
}
