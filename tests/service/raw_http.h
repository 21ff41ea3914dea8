// Plain HTTP/1.x over one loopback socket for the service's tests that need what a network access manager hides:
// the client's own source address (127.0.0.x), exact request bytes, and whether the service closed the connection.
#pragma once

#include "support/hang_guard.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QTcpSocket>

#include <memory>

namespace zoravi::test {

struct RawAnswer {
    int status = 0;  // 0: no complete answer
    QByteArray head;
    QByteArray body;
    QJsonObject json() const;
    QByteArray header(const QByteArray& name) const;
};

class RawConnection {
public:
    // Connects from `from` (any loopback address) to the service on 127.0.0.1.
    RawConnection(quint16 port, const QHostAddress& from = QHostAddress::LocalHost);
    bool connected() const;
    void send(const QByteArray& bytes);
    // The next complete answer, or status 0 when none came within the time.
    RawAnswer answer(int timeoutMs = zoravi::test::HangGuardMs);
    // Whether the service closed the connection within the time.
    bool closedWithin(int timeoutMs);
    QTcpSocket& socket() { return *m_socket; }

private:
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_buffer;
};

// Ends the connection with a reset, as a client that left does when it had not read everything (a plain close
// looks to the service like a client that only stopped sending).
void resetConnection(QTcpSocket& socket);

// A request's bytes; the body is sent with its Content-Length and the given type.
QByteArray httpRequest(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                       const QByteArray& contentType = "application/json", const QByteArray& bearer = {},
                       const QByteArray& version = "HTTP/1.1");
// A sign-in request for name and password.
QByteArray signInRequest(const QString& name, const QString& password);

}  // namespace zoravi::test
