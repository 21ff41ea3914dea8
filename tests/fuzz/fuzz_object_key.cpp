// The object key of an object-store path in its base64url form, as the service's routes read it first.
#include "fuzz_driver.h"

#include "service/routes/object_requests.h"

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(object_key)
{
    return { QByteArray("dHJhbnNmZXJzLzAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVm"), QByteArray("w6k="),
             QByteArray("w6k"), QByteArray("_-8="), QByteArray("gA==") };
}

ZORAVI_FUZZ_TARGET(object_key)(const std::uint8_t* data, std::size_t size)
{
    const QString encoded = QString::fromLatin1(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QString> key = service::decodeObjectKey(encoded);
    // A key read is one the client could have named: non-empty, and its canonical form is the path it came from.
    if (key && (key->isEmpty() || QString::fromLatin1(key->toUtf8().toBase64(QByteArray::Base64UrlEncoding)) != encoded))
        std::abort();
    return 0;
}
