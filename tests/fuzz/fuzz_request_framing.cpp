// The service's connection layer following request framing (head end, Content-Length, chunked bodies and their
// refusals) and the framing of its own answers, with the service's default limits. The same bytes must frame alike
// whether they arrive at once or in pieces. The head reader the connection layer uses to pick the bodies it receives
// itself reads the same bytes.
#include "fuzz_driver.h"

#include "service/http/bounded_tcp_server.h"
#include "service/http/http_framing.h"

#include <cstdlib>

using namespace zoravi;

namespace {

struct Outcome {
    int status = 0;
    qint64 complete = 0;
    qint64 closeAfter = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome frame(QByteArrayView bytes, qsizetype piece)
{
    const service::ConnectionLimits limits;
    service::RequestFraming framing(limits.maxHeaderBytes, limits.maxBodyBytes);
    Outcome outcome;
    for (qsizetype at = 0; at < bytes.size() && outcome.status == 0; at += piece) {
        outcome.status = framing.feed(bytes.sliced(at, qMin(piece, bytes.size() - at)));
        if (framing.completeRequests() < outcome.complete)
            std::abort();
        outcome.complete = framing.completeRequests();
        outcome.closeAfter = framing.closeAfter();
    }
    if (outcome.status != 0 && outcome.status != 400 && outcome.status != 413 && outcome.status != 431)
        std::abort();
    if (outcome.closeAfter > outcome.complete)
        std::abort();
    return outcome;
}

}  // namespace

ZORAVI_FUZZ_SEEDS(request_framing)
{
    return {
        QByteArray("\x07GET /api/auth/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer abc\r\n\r\n"),
        QByteArray("\x03POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   "Content-Length: 13\r\n\r\n{\"a\":\"b\"}1234GET / HTTP/1.0\r\n\r\n"),
        QByteArray("\x05POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive, close\r\n\r\n"
                   "4;ext=1\r\nabcd\r\nA\r\n0123456789\r\n0\r\nTrailer: 1\r\n\r\nGET / HTTP/1.1\r\n\r\n"),
        QByteArray("\x01\r\nGET / HTTP/1.1\nHost: x\n\n"),
        QByteArray("\x02POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"),
        QByteArray("\x04HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 204 No Content\r\n\r\n"),
    };
}

ZORAVI_FUZZ_TARGET(request_framing)(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    const qsizetype piece = qsizetype(data[0] % 16) + 1;
    const Outcome whole = frame(bytes, qMax<qsizetype>(1, bytes.size()));
    // A refusal may come at a different byte, never with a different verdict.
    if (!(frame(bytes, piece) == whole))
        std::abort();

    const qsizetype headLength = service::requestHeadLength(bytes);
    if (headLength > bytes.size() || (headLength >= 0 && !bytes.first(headLength).endsWith("\n")))
        std::abort();
    const std::optional<service::RequestHead> head =
        service::readRequestHead(headLength >= 0 ? bytes.first(headLength) : bytes);
    if (head) {
        if (head->method.isEmpty() || head->method.contains(' ') || head->target.isEmpty()
            || (head->version != "HTTP/1.1" && head->version != "HTTP/1.0"))
            std::abort();
        for (const auto& [name, value] : head->headers) {
            if (name.isEmpty() || name != name.toLower() || name.contains(':') || value != value.trimmed())
                std::abort();
        }
    }

    service::ResponseFraming responses;
    qint64 previous = 0;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        responses.feed(bytes.sliced(at, qMin(piece, bytes.size() - at)));
        if (responses.completeResponses() < previous)
            std::abort();
        previous = responses.completeResponses();
    }
    return 0;
}
