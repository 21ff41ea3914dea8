// The JSON body reader behind every JSON route of the service: the Content-Type check, the size cap, the object
// test and the string fields the account routes take, with their limits. Input: the Content-Type line, then the body.
#include "fuzz_driver.h"

#include "service/routes/api_reply.h"

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(json_body)
{
    return {
        QByteArray("application/json\n{\"username\":\"alice\",\"password\":\"a long enough password\"}"),
        QByteArray("application/json; charset=utf-8\n{\"refresh_token\":\"abc\",\"code\":7}"),
        QByteArray("text/plain\n{\"username\":\"alice\",\"password\":\"x\"}"),
        QByteArray("Application/JSON \n"),
        QByteArray("application/json\n[\"alice\"]"),
    };
}

ZORAVI_FUZZ_TARGET(json_body)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArray contentType = newline < 0 ? input : input.left(newline);
    const QByteArray body = newline < 0 ? QByteArray() : input.mid(newline + 1);
    for (const bool emptyIsObject : { false, true }) {
        const std::optional<QJsonObject> object = service::jsonObject(contentType, body, 16 * 1024, emptyIsObject);
        if (!object)
            continue;
        if (!body.isEmpty() && !service::isJsonContentType(contentType))
            std::abort();
        for (const auto& [key, limit] : { std::pair { "username", 128 }, std::pair { "password", 1024 },
                                          std::pair { "refresh_token", 512 }, std::pair { "state", 128 } }) {
            const std::optional<QString> field = service::stringField(*object, key, limit);
            if (field && field->size() > limit)
                std::abort();
        }
    }
    return 0;
}
