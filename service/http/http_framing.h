// The framing of HTTP/1.x messages on one connection, followed byte by byte without keeping bodies: where each
// request's head ends and how long its body is (Content-Length or chunked), and where each of our answers ends.
// The connection layer uses it to refuse oversized or malformed requests before the HTTP server reads them, and to
// know when a connection waits for its client, for us, or for nothing.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>
#include <utility>

namespace zoravi::service {

// A request head: method, target and header lines (names in lower case, values without surrounding blanks).
struct RequestHead {
    QByteArray method;
    QByteArray target;
    QByteArray version;
    QList<std::pair<QByteArray, QByteArray>> headers;

    // The first value of a header (its name in lower case); empty when there is none.
    QByteArray value(QByteArrayView name) const;
};

// A request's head, up to and possibly with its blank line; nullopt for a request line that is not "METHOD TARGET
// HTTP/1.x", a folded header line or one without a name.
std::optional<RequestHead> readRequestHead(QByteArrayView head);

// The length of the request head at the start of bytes, with its blank line; -1 while it has not ended.
qsizetype requestHeadLength(QByteArrayView bytes);

// A body in chunked transfer coding: chunk-size lines, data, and the trailer up to its blank line.
class ChunkedBody {
public:
    enum class Step { More, Done, Malformed, TooLarge };

    // maxBytes bounds the data of all chunks; maxLineBytes a chunk-size line and the whole trailer.
    ChunkedBody(qint64 maxBytes, qint64 maxLineBytes);

    // Reads from bytes, consuming what belongs to the body; *used is how many bytes that was.
    Step feed(QByteArrayView bytes, qsizetype* used);

private:
    enum class State { SizeLine, Data, DataEnd, Trailer };
    Step sizeLine();

    qint64 m_maxBytes;
    qint64 m_maxLineBytes;
    State m_state = State::SizeLine;
    QByteArray m_line;
    qint64 m_remaining = 0;
    qint64 m_total = 0;
    qint64 m_trailerBytes = 0;
    int m_dataEndSeen = 0;
};

// Requests from the client. feed() answers 0 while the bytes are within limits, or the status to refuse the
// connection with: 431 for a head over the limit, 413 for a body over it, 400 for framing that cannot be followed
// safely (an unreadable request line or Content-Length, both Content-Length and Transfer-Encoding, a transfer coding
// other than chunked, folded or unnamed header lines, a broken chunk).
class RequestFraming {
public:
    RequestFraming(qint64 maxHeaderBytes, qint64 maxBodyBytes);

    int feed(QByteArrayView bytes);

    // Requests whose head and body have arrived in full.
    qint64 completeRequests() const { return m_complete; }
    // The number of the first complete request after whose answer the connection ends (HTTP/1.0, or
    // "Connection: close"); 0 when none asked.
    qint64 closeAfter() const { return m_closeAfter; }
    // Some bytes of a request that has not arrived in full.
    bool inRequest() const { return m_state != State::Head || !m_head.isEmpty(); }
    bool inBody() const { return m_state == State::Body || m_state == State::Chunked; }

private:
    enum class State { Head, Body, Chunked };
    int startBody(QByteArrayView head);
    void completeRequest();

    qint64 m_maxHeaderBytes;
    qint64 m_maxBodyBytes;
    State m_state = State::Head;
    QByteArray m_head;
    qint64 m_remaining = 0;
    ChunkedBody m_chunked;
    bool m_closeRequested = false;
    qint64 m_complete = 0;
    qint64 m_closeAfter = 0;
};

// Our own answers as the HTTP server writes them: counts the answers written in full.
class ResponseFraming {
public:
    void feed(QByteArrayView bytes);
    // Bytes of the current answer's Content-Length body that were written past feed() (sent from a file directly).
    void skipBody(qint64 bytes);
    qint64 completeResponses() const { return m_complete; }
    // Some bytes of an answer that has not been written in full.
    bool inResponse() const { return m_state != State::Head || !m_head.isEmpty(); }

private:
    enum class State { Head, Body, Chunked, UntilClose };
    void startBody();

    State m_state = State::Head;
    QByteArray m_head;
    qint64 m_remaining = 0;
    ChunkedBody m_chunked { qint64(1) << 62, 64 * 1024 };
    qint64 m_complete = 0;
};

}  // namespace zoravi::service
