// The HTTP front's reading of a request head ahead of the library: where it ends, the body its head announces, and
// the refusals. Input: the bytes a client sent.
#include "fuzz_driver.h"

#include "service/http/request_head.h"

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(request_head)
{
    return {
        QByteArray("GET /api/auth/me HTTP/1.1\r\nHost: x\r\n\r\n"),
        QByteArray("\r\n\nPOST /a HTTP/1.1\r\ncontent-length: 12\r\nX: a\r\n  b\r\n\r\n{\"a\": true}GET / HTTP/1.1\r\n"),
        QByteArray("PUT /b HTTP/1.1\nTransfer-Encoding: chunked\nContent-Length: 0, 4\n\n0\r\n\r\n"),
        QByteArray("GET /\0 HTTP/1.1\r\nHost\r\n\r\n", 26),
        QByteArray("POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 99999999999999999999\r\n\r\n"),
    };
}

ZORAVI_FUZZ_TARGET(request_head)(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    constexpr qsizetype MaxBytes = 256;
    const service::RequestHead head = service::readRequestHead(bytes, MaxBytes);
    switch (head.kind) {
    case service::RequestHead::Kind::Readable:
        // A whole head ending in its empty line, with no NUL, announcing a body of some length or by a coding.
        if (head.end <= 0 || head.end > bytes.size() || bytes[head.end - 1] != '\n'
            || bytes.first(head.end).contains('\0') || head.bodyLength < -1)
            std::abort();
        break;
    case service::RequestHead::Kind::Refused:
        if (head.status != 400 && head.status != 431)
            std::abort();
        break;
    case service::RequestHead::Kind::Incomplete:
        // Waiting is only for more bytes of a head that may still be read.
        if (bytes.contains('\0'))
            std::abort();
        break;
    }
    return 0;
}
