// The part list of a multipart upload's completion body, as the service reads it before it looks at any part.
#include "fuzz_driver.h"

#include "service/routes/object_requests.h"
#include "service/routes/object_store.h"

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(completion_parts)
{
    return {
        QByteArray(R"({"cacheControl":"private, no-store","mimeType":"application/octet-stream",)"
                   R"("parts":[{"etag":"0cc175b9c0f1b6a831c399e269772661","partNumber":1},{"etag":"x","partNumber":2}]})"),
        QByteArray(R"({"parts":[{"etag":"a","partNumber":2}]})"),
        QByteArray(R"({"parts":[{"etag":"a","partNumber":1.0000001}]})"),
        QByteArray(R"({"parts":[]})"),
        QByteArray(R"([{"etag":"a","partNumber":1}])"),
    };
}

ZORAVI_FUZZ_TARGET(completion_parts)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QList<QString>> parts = service::readCompletionParts(body, service::ObjectStore::MaxParts);
    if (parts && (parts->isEmpty() || parts->size() > service::ObjectStore::MaxParts))
        std::abort();
    // A tighter limit never admits more.
    if (parts && parts->size() > 2 && service::readCompletionParts(body, 2))
        std::abort();
    return 0;
}
