/*
 * Builds HTTP requests as plain bytes, writes them to a socket and cuts complete answers out of
 * what comes back. answer() and closedWithin() read into the same buffer, so bytes that arrive
 * while one of them waits are kept for the next answer(). Both wait through QTest::qWait, which
 * keeps the event loop running for a service in the test's own thread.
 */
#include "raw_http.h"
#include "support/hang_guard.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTest>

#include <sys/socket.h>

namespace zoravi::test {

QJsonObject RawAnswer::json() const
{
    return QJsonDocument::fromJson(body).object();
}

QByteArray RawAnswer::header(const QByteArray& name) const
{
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // The status line has no colon and is passed over. Trimming the value also removes the
        // '\r' that splitting at '\n' leaves.
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

RawConnection::RawConnection(quint16 port, const QHostAddress& from)
    : m_socket(std::make_unique<QTcpSocket>())
{
    // The source address has to be bound before connecting.
    if (from != QHostAddress::LocalHost)
        m_socket->bind(from);
    m_socket->connectToHost(QHostAddress::LocalHost, port);
    m_socket->waitForConnected(zoravi::test::HangGuardMs);
}

bool RawConnection::connected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void RawConnection::send(const QByteArray& bytes)
{
    m_socket->write(bytes);
    m_socket->flush();
}

RawAnswer RawConnection::answer(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        m_buffer += m_socket->readAll();
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end >= 0) {
            RawAnswer answer;
            answer.head = m_buffer.left(end);
            // Without the header this is 0 and the answer ends at the blank line. With end = 80
            // and length = 20, 104 bytes must have arrived.
            const qsizetype length = answer.header("Content-Length").toLongLong();
            if (m_buffer.size() >= end + 4 + length) {
                answer.status = answer.head.split(' ').value(1).toInt();
                answer.body = m_buffer.mid(end + 4, length);
                // Bytes after this answer stay for the next call.
                m_buffer.remove(0, end + 4 + length);
                return answer;
            }
        }
        // A closed socket can still hold unread bytes, so both conditions are needed before giving
        // up.
        if (m_socket->state() == QAbstractSocket::UnconnectedState && m_socket->bytesAvailable() == 0)
            break;
        QTest::qWait(5);
    }
    return {};
}

bool RawConnection::closedWithin(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        m_buffer += m_socket->readAll();
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            return true;
        QTest::qWait(5);
    }
    return m_socket->state() == QAbstractSocket::UnconnectedState;
}

void resetConnection(QTcpSocket& socket)
{
    // Lingering for zero seconds makes the close send a reset.
    const linger abort { 1, 0 };
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    socket.abort();
}

QByteArray httpRequest(const QByteArray& method, const QByteArray& target, const QByteArray& body,
                       const QByteArray& contentType, const QByteArray& bearer, const QByteArray& version)
{
    QByteArray bytes = method + ' ' + target + ' ' + version + "\r\nHost: 127.0.0.1\r\n";
    if (!bearer.isEmpty())
        bytes += "Authorization: Bearer " + bearer + "\r\n";
    // A POST with an empty body still states Content-Length: 0.
    if (!body.isEmpty() || method == "POST")
        bytes += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    return bytes + "\r\n" + body;
}

QByteArray signInRequest(const QString& name, const QString& password)
{
    return httpRequest("POST", "/api/auth/login",
                       QJsonDocument(QJsonObject { { "username", name }, { "password", password } })
                           .toJson(QJsonDocument::Compact));
}

}  // namespace zoravi::test
