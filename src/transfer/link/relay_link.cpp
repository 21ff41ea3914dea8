/*
 * Opens the receiver's or sender's TLS connection to the relay in a fixed order: grant check,
 * handshake, ticket line, admission. connectRelay builds on openRelay, sending the data request
 * and verifying the ready answer before it hands the socket out. Any failure on the way returns
 * nullptr and destroys the socket, so a caller owns either a connection that passed every step or
 * nothing. relayTrace records the steps reached.
 */
#include "transfer/link/relay_link.h"

#include "transfer/link/data_request.h"
#include "transfer/link/relay_queue.h"
#include "transfer/link/socket_io.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QSslConfiguration>

namespace zoravi::transfer {

// An empty relay host refuses every grant; otherwise the grant must name exactly that host.
std::optional<QSslCertificate> checkRelayGrant(const QJsonObject& grant, const RelayEndpoint& relay)
{
    const QString host = grant.value(QStringLiteral("host")).toString();
    const QString token = grant.value(QStringLiteral("token")).toString();
    const QByteArray caBytes = grant.value(QStringLiteral("ca_pem")).toString().toLatin1();
    if (relay.host.isEmpty() || host != relay.host)
        return std::nullopt;
    // Only a JSON number holding a whole number reads as the port.
    const int port = grant.value(QStringLiteral("port")).toInt(-1);
    // A relay port of 0 accepts any valid port, so 8443 passes and 70000 does not. With relay port
    // 443, a grant for 8443 is refused.
    const bool portOk = relay.port == 0 ? port >= 1 && port <= 65535 : port == relay.port;
    if (!portOk || token.isEmpty() || token.size() > relayMaxTokenUnits || caBytes.size() > relayMaxCaBytes)
        return std::nullopt;
    // Exactly one readable certificate is required; a bundle of two is refused like an empty text.
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(caBytes, QSsl::Pem);
    if (certificates.size() != 1 || certificates.first().isNull())
        return std::nullopt;
    return certificates.first();
}

// Writes a one-element array and cuts off its brackets: the token a"b becomes ["a\"b"] and then
// "a\"b". Escaping also keeps a line feed inside the token from ending the ticket line early.
QByteArray relayTicketLine(const QString& token)
{
    // The token as a JSON string, exactly as a JSON writer escapes it.
    const QByteArray quoted = QJsonDocument(QJsonArray { token }).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    return "{\"token\":" + quoted + ",\"wait_v1\":true}\n";
}

std::unique_ptr<QSslSocket> openRelay(const QJsonObject& grant, const CancelFlag& cancel, const LinkProgress& progress,
                                      const RelayEndpoint& relay, int queueIdleLimitMs)
{
    const std::optional<QSslCertificate> authority = checkRelayGrant(grant, relay);
    if (!authority || cancelled(cancel))
        return nullptr;
    const QString host = grant.value(QStringLiteral("host")).toString();
    const int port = grant.value(QStringLiteral("port")).toInt(-1);

    auto socket = std::make_unique<QSslSocket>();
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setReadBufferSize(maxReadSize);
    QSslConfiguration tls = socket->sslConfiguration();
    // The grant's authority replaces the system's: nothing else may vouch for the relay.
    tls.setCaCertificates({ *authority });
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    socket->setSslConfiguration(tls);
    // The certificate must match the grant's host as well as chain to its authority.
    socket->setPeerVerifyName(host);
    socket->connectToHostEncrypted(host, quint16(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);

    QElapsedTimer timer;
    timer.start();
    // Waits in short slices so that a cancel is noticed soon. relayTlsMs covers connecting and the
    // handshake together, and a refused connection or failed handshake ends the wait at once.
    while (!socket->isEncrypted() && !cancelled(cancel) && timer.elapsed() <= relayTlsMs) {
        socket->waitForEncrypted(socketPollMs);
        if (socket->state() == QAbstractSocket::UnconnectedState)
            return nullptr;
    }
    if (!socket->isEncrypted() || cancelled(cancel))
        return nullptr;
    relayTrace(QStringLiteral("TLS-encrypted"), 0);

    const QString token = grant.value(QStringLiteral("token")).toString();
    // Sent only after encryption is up, so the token never crosses the network in the clear.
    if (!writeAll(*socket, relayTicketLine(token), cancel, relayIdleMs))
        return nullptr;
    relayTrace(QStringLiteral("ticket-sent"), 0);
    if (!waitRelayAdmission(*socket, cancel, progress, queueIdleLimitMs))
        return nullptr;
    relayTrace(QStringLiteral("pair-ready"), 0);
    return socket;
}

std::unique_ptr<QSslSocket> connectRelay(const File& file, qint64 offset, const QJsonObject& grant,
                                         const CancelFlag& cancel, const LinkProgress& progress,
                                         const RelayEndpoint& relay, bool* dropped)
{
    // Cleared first, so a failure inside openRelay, before any pairing, reports false.
    if (dropped)
        *dropped = false;
    std::unique_ptr<QSslSocket> socket = openRelay(grant, cancel, progress, relay);
    if (!socket)
        return nullptr;
    // Admitted: the sender was at the relay. A connection closed from here on lost the sender, not the relay.
    const auto fail = [&]() -> std::unique_ptr<QSslSocket> {
        // A timeout on a link that is still connected leaves this false, as does a cancel.
        if (dropped)
            *dropped = !cancelled(cancel) && socket->state() != QAbstractSocket::ConnectedState;
        return nullptr;
    };
    const QByteArray request = buildRequest(file, offset, true);
    if (request.size() != requestSize || !writeAll(*socket, request, cancel, relayIdleMs))
        return fail();
    relayTrace(QStringLiteral("receiver-request-sent"), 0);
    QByteArray answer;
    if (!readExact(*socket, answer, readySize, cancel, relayIdleMs))
        return fail();
    // An answer did arrive but did not verify, so this is not reported as a dropped link.
    if (!checkReady(file, offset, answer))
        return nullptr;
    relayTrace(QStringLiteral("sender-authenticated"), 0);
    return socket;
}

// Opens the file anew for each record in append mode, so records accumulate as lines such as
// "receiver-frame 4096".
void relayTrace(const QString& step, qint64 value)
{
    const QString path = qEnvironmentVariable("ZORAVI_RELAY_TEST_TRACE");
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(step.toUtf8() + ' ' + QByteArray::number(value) + '\n');
}

}  // namespace zoravi::transfer
