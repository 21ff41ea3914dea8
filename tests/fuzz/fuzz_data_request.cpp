// The 68 bytes a peer sends first, as the serving side checks them against an offered File: sizes and id, the
// resume offset against the payload size, then the seal under either version.
#include "fuzz_driver.h"

#include "transfer/link/data_request.h"

#include <cstdlib>

using namespace zoravi;

namespace {

transfer::File offered()
{
    transfer::File file;
    file.id = QStringLiteral("0123456789abcdef0123456789abcdef");
    file.secret = QByteArray(32, '\x5a');
    file.size = 3000000;
    return file;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(data_request)
{
    const transfer::File file = offered();
    return {transfer::buildRequest(file, 0, false), transfer::buildRequest(file, 1048576, true),
            transfer::buildRequest(file, file.size, true)};
}

ZORAVI_FUZZ_TARGET(data_request)(const std::uint8_t* data, std::size_t size)
{
    const transfer::File file = offered();
    const QByteArray request(reinterpret_cast<const char*>(data), qsizetype(size));
    const transfer::RequestCheck check = transfer::checkRequest(file, request);
    if (check.ok != check.message.isEmpty())
        std::abort();
    if (check.ok
        && (request.size() != transfer::requestSize || check.offset < 0 || check.offset > file.size
            || check.nonce.size() != 12 || request.first(32) != file.id.toLatin1()))
        std::abort();
    return 0;
}
