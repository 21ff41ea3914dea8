// A store's reply to a part upload as the socket sender reads it. Input: the bytes of the connection; the first
// byte also sets the size of the pieces they arrive in. Read whole and read in pieces, the reply must come out the
// same, and a finished reply keeps its bounds.
#include "fuzz_driver.h"

#include "transfer/link/http_reply_reader.h"
#include "transfer/link/store_request.h"

#include <cstdlib>

using namespace zoravi::transfer;

ZORAVI_FUZZ_SEEDS(http_reply)
{
    return { QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"etag\":\"e1\"}"),
             QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\n{\"eta\r\n8\r\ng\":\"e1\"}\r\n0\r\nT: 1\r\n\r\n"),
             QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 201 Created\r\n\r\n{}"),
             QByteArray("HTTP/1.1 204\r\n\r\n"),
             QByteArray("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") };
}

ZORAVI_FUZZ_TARGET(http_reply)(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype piece = size > 0 ? qsizetype(data[0] % 17) + 1 : 1;

    HttpReplyReader whole(storeMaxBodyBytes);
    HttpReplyReader::Step wholeStep = whole.feed(bytes);
    if (wholeStep == HttpReplyReader::Step::More)
        wholeStep = whole.end();

    HttpReplyReader pieces(storeMaxBodyBytes);
    HttpReplyReader::Step piecesStep = HttpReplyReader::Step::More;
    for (qsizetype at = 0; at < bytes.size() && piecesStep == HttpReplyReader::Step::More; at += piece)
        piecesStep = pieces.feed(bytes.sliced(at, std::min(piece, bytes.size() - at)));
    if (piecesStep == HttpReplyReader::Step::More)
        piecesStep = pieces.end();

    if (wholeStep != piecesStep || whole.status() != pieces.status()
        || (wholeStep == HttpReplyReader::Step::Done && whole.body() != pieces.body()))
        std::abort();
    if (wholeStep == HttpReplyReader::Step::More)
        std::abort();
    if (wholeStep == HttpReplyReader::Step::Done
        && (whole.status() < 200 || whole.status() > 599 || whole.body().size() > storeMaxBodyBytes))
        std::abort();
    return 0;
}
