#include "service/bounded_tcp_server.h"

#include <QTcpSocket>

#include <memory>

namespace zoravi::service {
namespace {

// Follows the request framing of one connection just far enough to know each request's size: the head up to its
// blank line, then Content-Length bytes of body, or chunked bodies counted as they pass.
class RequestSizeWatch {
public:
    RequestSizeWatch(qint64 maxHeaderBytes, qint64 maxBodyBytes)
        : m_maxHeaderBytes(maxHeaderBytes), m_maxBodyBytes(maxBodyBytes)
    {
    }

    // The refusal status for the connection, or 0 while within limits.
    int feed(const QByteArray& bytes)
    {
        qsizetype at = 0;
        while (at < bytes.size()) {
            if (m_state == State::Head) {
                const qsizetype take = bytes.size() - at;
                m_head.append(bytes.constData() + at, take);
                const qsizetype end = m_head.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (m_head.size() > m_maxHeaderBytes)
                        return 431;
                    return 0;
                }
                if (end + 4 > m_maxHeaderBytes)
                    return 431;
                const int refusal = startBody(m_head.left(end));
                if (refusal)
                    return refusal;
                // Bytes after the head belong to the body (or the next request).
                const qsizetype rest = m_head.size() - (end + 4);
                at = bytes.size() - rest;
                m_head.clear();
                continue;
            }
            if (m_state == State::Body) {
                const qint64 take = qMin<qint64>(m_remaining, bytes.size() - at);
                m_remaining -= take;
                at += take;
                if (m_remaining == 0)
                    m_state = State::Head;
                continue;
            }
            // Chunked: we do not parse the chunks, we only bound what passes until the connection answers.
            m_chunkedBytes += bytes.size() - at;
            if (m_chunkedBytes > m_maxBodyBytes + m_maxHeaderBytes)
                return 413;
            return 0;
        }
        return 0;
    }

private:
    enum class State { Head, Body, Chunked };

    int startBody(const QByteArray& head)
    {
        qint64 length = 0;
        bool chunked = false;
        const QList<QByteArray> lines = head.split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            if (name == "content-length") {
                bool ok = false;
                length = value.toLongLong(&ok);
                if (!ok || length < 0)
                    return 400;
            } else if (name == "transfer-encoding" && value.toLower() != "identity") {
                chunked = true;
            }
        }
        if (chunked) {
            m_state = State::Chunked;
            m_chunkedBytes = 0;
            return 0;
        }
        if (length > m_maxBodyBytes)
            return 413;
        m_remaining = length;
        m_state = length > 0 ? State::Body : State::Head;
        return 0;
    }

    qint64 m_maxHeaderBytes;
    qint64 m_maxBodyBytes;
    State m_state = State::Head;
    QByteArray m_head;
    qint64 m_remaining = 0;
    qint64 m_chunkedBytes = 0;
};

QByteArray refusal(int status)
{
    const QByteArray reason = status == 413 ? "Payload Too Large"
        : status == 431                      ? "Request Header Fields Too Large"
                                             : "Bad Request";
    const QByteArray body = R"({"success":false,"detail":")" + reason + R"("})";
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
        + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

BoundedTcpServer::BoundedTcpServer(qint64 maxHeaderBytes, qint64 maxBodyBytes, QObject* parent)
    : QTcpServer(parent)
    , m_maxHeaderBytes(maxHeaderBytes)
    , m_maxBodyBytes(maxBodyBytes)
{
}

void BoundedTcpServer::incomingConnection(qintptr handle)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    // Connected before the HTTP server's own handler, so this sees every chunk first. The server reads all that
    // is buffered on each call (inside a read transaction), so what is available here is exactly the new bytes;
    // peek() leaves them for the server. A refused connection is cut before the server reads anything more.
    auto watch = std::make_shared<RequestSizeWatch>(m_maxHeaderBytes, m_maxBodyBytes);
    connect(socket, &QTcpSocket::readyRead, socket, [socket, watch] {
        const int status = watch->feed(socket->peek(socket->bytesAvailable()));
        if (status == 0)
            return;
        socket->disconnect();  // the HTTP server must not act on the refused request
        socket->write(refusal(status));
        socket->disconnectFromHost();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });
    addPendingConnection(socket);
}

}  // namespace zoravi::service
