/*
 * Pairs each accepted client with its own socket to the target port on localhost and copies bytes
 * between the two. A request chunk that starts with the line set by loseAnswers() marks its
 * connection, and the next bytes from the server then end the client's connection instead of
 * reaching it. listen() must come before baseUrl(), which reads the port the system picked.
 */
#include "dropping_proxy.h"

#include <QPointer>
#include <QTcpSocket>

#include <memory>

namespace zoravi::test {

DroppingProxy::DroppingProxy(quint16 targetPort, QObject* parent)
    : QObject(parent)
    , m_targetPort(targetPort)
{
    connect(&m_server, &QTcpServer::newConnection, this, &DroppingProxy::onNewConnection);
}

bool DroppingProxy::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl DroppingProxy::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

void DroppingProxy::loseAnswers(const QByteArray& requestLine, int count)
{
    m_requestLine = requestLine;
    m_toLose = count;
}

void DroppingProxy::onNewConnection()
{
    while (QTcpSocket* client = m_server.nextPendingConnection()) {
        auto* upstream = new QTcpSocket(client);
        // Shared by the two lambdas of one connection, so a marked request affects no other
        // client.
        auto losing = std::make_shared<bool>(false);
        connect(client, &QTcpSocket::readyRead, upstream, [this, client, upstream, losing] {
            const QByteArray bytes = client->readAll();
            if (m_toLose > 0 && !m_requestLine.isEmpty() && bytes.startsWith(m_requestLine)) {
                --m_toLose;
                *losing = true;
            }
            upstream->write(bytes);
        });
        connect(upstream, &QTcpSocket::readyRead, client, [this, client, upstream, losing] {
            const QByteArray bytes = upstream->readAll();
            if (*losing) {
                ++m_lost;
                // The abort also fires the client's disconnected handler below, which closes the
                // upstream side.
                client->abort();
                client->deleteLater();
                return;
            }
            client->write(bytes);
        });
        connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        connect(client, &QTcpSocket::disconnected, client, [client, upstream] {
            upstream->abort();
            client->deleteLater();
        });
        upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
    }
}

}  // namespace zoravi::test
