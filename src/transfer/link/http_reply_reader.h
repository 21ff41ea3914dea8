// An HTTP/1.1 reply to one request, read as its bytes arrive from the server: the status line, header lines, then
// the body by Content-Length, in chunked coding or up to the end of the connection, each bounded; interim 1xx
// replies are passed over. Framing that cannot be followed safely fails the reply. The body is kept, or handed to
// a sink as it comes; a caller may also read the body's bytes itself where they need no unframing.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>

namespace zoravi::transfer {

class HttpReplyReader {
public:
    enum class Step { More, Done, Failed };

    // Answers whether to go on; false fails the reply.
    using Sink = std::function<bool(QByteArrayView bytes)>;

    HttpReplyReader(qsizetype maxBodyBytes, qsizetype maxHeadBytes = 65536);
    // The body goes to sink piece by piece instead of body(), within the same bound.
    HttpReplyReader(qsizetype maxBodyBytes, Sink sink, qsizetype maxHeadBytes = 65536);

    // Takes the next bytes of the connection; bytes after a whole reply are not read.
    Step feed(QByteArrayView bytes);
    // The connection ended: Done only for a reply whose body runs to the end of the connection.
    Step end();

    // How many of the next bytes of the connection are body bytes as they stand (the rest of a Content-Length body
    // or of the current chunk; for a body up to the close, what the bound leaves plus one, so that a byte too many
    // shows); 0 while framing bytes come next. A caller that read such bytes straight to where the body goes reports
    // them with tookBody(): the sink is not called for them.
    qint64 bodyBytesWanted() const;
    Step tookBody(qsizetype count);

    // The final reply's status, 0 until its status line was read.
    int status() const { return m_status; }
    const QByteArray& body() const { return m_body; }

private:
    enum class State { Head, Body, ToEnd, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done, Failed };

    Step fail();
    bool readHead(QByteArrayView head);
    bool chunkSizeLine(QByteArrayView line);
    bool append(QByteArrayView bytes);
    bool count(qsizetype bytes);
    void advance(qsizetype bytes);
    Step step() const;

    qsizetype m_maxBodyBytes;
    qsizetype m_maxHeadBytes;
    State m_state = State::Head;
    QByteArray m_line;  // the head, a chunk-size line or a trailer line, not yet whole
    qsizetype m_trailerBytes = 0;
    qint64 m_remaining = 0;  // of the body or of the current chunk
    int m_status = 0;
    QByteArray m_body;
    Sink m_sink;
    qsizetype m_bodyBytes = 0;
};

}  // namespace zoravi::transfer
