// The ticket line a client sends the service's relay first, as the relay parses it before any lookup.
#include "fuzz_driver.h"

#include "service/relay/relay_server.h"

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(relay_ticket)
{
    return { QByteArray(R"({"token":"abcDEF-_0123","wait_v1":true})"), QByteArray(R"({"wait_v1":true,"token":"\u00e9\"x"})"),
             QByteArray(R"({"token":"a","wait_v1":1})") };
}

ZORAVI_FUZZ_TARGET(relay_ticket)(const std::uint8_t* data, std::size_t size)
{
    const std::optional<QString> token =
        service::parseRelayTicket(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (token && (token->isEmpty() || token->size() > 4096))
        std::abort();
    return 0;
}
