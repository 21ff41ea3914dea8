// A store's reply to a part upload or a range download as the socket requests read it. Input: the bytes of the
// connection; the first byte also sets the size of the pieces they arrive in. Read whole, read in pieces, and read
// with the body handed to a sink or taken by the caller wherever the reader expects plain body bytes, the reply must
// come out the same, and a finished reply keeps its bounds.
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

    // The download's way: plain body bytes taken past the reader, up to a piece at a time; the rest fed.
    QByteArray sunk;
    HttpReplyReader direct(storeMaxBodyBytes, [&sunk](QByteArrayView bytes) {
        sunk.append(bytes);
        return true;
    });
    HttpReplyReader::Step directStep = HttpReplyReader::Step::More;
    for (qsizetype at = 0; at < bytes.size() && directStep == HttpReplyReader::Step::More;) {
        const qint64 wanted = direct.bodyBytesWanted();
        const qsizetype n = std::min<qsizetype>(piece, bytes.size() - at);
        if (wanted > 0) {
            const qsizetype taken = qsizetype(std::min<qint64>(wanted, n));
            sunk.append(bytes.sliced(at, taken));
            directStep = direct.tookBody(taken);
            at += taken;
        } else {
            directStep = direct.feed(bytes.sliced(at, n));
            at += n;
        }
    }
    if (directStep == HttpReplyReader::Step::More)
        directStep = direct.end();

    if (wholeStep != directStep || whole.status() != direct.status()
        || (wholeStep == HttpReplyReader::Step::Done && (whole.body() != sunk || !direct.body().isEmpty())))
        std::abort();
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
