// The upload id of an object-store path, which also names the upload's folder in the data folder.
#include "fuzz_driver.h"

#include "service/routes/object_requests.h"

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(upload_id)
{
    return { QByteArray("Zb3k_x-9QqA0"), QByteArray(".."), QByteArray("a/b"), QByteArray("a\nb"), QByteArray(513, 'a') };
}

ZORAVI_FUZZ_TARGET(upload_id)(const std::uint8_t* data, std::size_t size)
{
    const QString id = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    if (!service::isValidUploadId(id))
        return 0;
    // Accepted ids are safe as one folder name: no separator, no dot, no control character.
    if (id.isEmpty() || id.size() > 512)
        std::abort();
    for (const QChar c : id) {
        if (!(c.isDigit() || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u'-')
            || c.unicode() > 127)
            std::abort();
    }
    return 0;
}
