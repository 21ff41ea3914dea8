// The image-search upload as the local service reads it: the multipart form with its boundary from the first
// line, then the perceptual hash of the file part, decoded only as far as the hash needs.
#include "fuzz_driver.h"

#include "service/http/multipart_form.h"
#include "service/jobs/perceptual_hash.h"

#include <QBuffer>
#include <QImage>

#include <cstdlib>

using namespace zoravi;

namespace {

QByteArray form(const QByteArray& boundary, const QByteArray& file, const QByteArray& type)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"query.img\"\r\nContent-Type: "
           + type + "\r\n\r\n" + file + "\r\n--" + boundary
           + "\r\nContent-Disposition: form-data; name=\"search_mode\"\r\n\r\nultra\r\n--" + boundary
           + "\r\nContent-Disposition: form-data; name=\"client_request_id\"\r\n\r\n0123456789abcdef0123456789abcdef\r\n--"
           + boundary + "--\r\n";
}

QByteArray png()
{
    QImage image(24, 16, QImage::Format_RGB888);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 24; ++x)
            image.setPixel(x, y, qRgb(x * 10, y * 15, (x + y) * 6));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace

// Each input is a Content-Type line, then the body.
ZORAVI_FUZZ_SEEDS(material_upload)
{
    return {
        "multipart/form-data; boundary=b0undary\n" + form("b0undary", png(), "image/png"),
        "multipart/form-data; boundary=\"quoted b\"\n" + form("quoted b", "\xff\xd8\xff not jpeg", "image/jpeg"),
        "multipart/form-data; boundary=x\n--x--\r\n",
    };
}

ZORAVI_FUZZ_TARGET(material_upload)(const std::uint8_t* data, std::size_t size)
{
    // The service refuses bodies over 24 MiB and 64 KiB before it parses them.
    if (size > std::size_t(25165824 + 65536))
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    if (newline < 0)
        return 0;
    const auto boundary = service::formBoundary(input.left(newline));
    if (!boundary)
        return 0;
    const auto parts = service::parseMultipartForm(input.mid(newline + 1), *boundary);
    if (!parts)
        return 0;
    if (parts->size() > 16)
        std::abort();
    for (const service::FormPart& part : *parts) {
        if (part.name.isEmpty())
            std::abort();
        if (part.name == "file")
            (void)service::perceptualHashOfBytes(part.body);
    }
    return 0;
}
