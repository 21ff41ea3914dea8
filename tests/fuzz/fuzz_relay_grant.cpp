// A relay grant from the service as the relay link checks it before dialling, and the ticket line made from its
// token, read back by the service's own ticket parser.
#include "fuzz_driver.h"

#include "service/relay/relay_certificates.h"
#include "service/relay/relay_server.h"
#include "transfer/link/relay_link.h"

#include <QJsonDocument>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(relay_grant)
{
    service::RelayCertificates certificates;
    if (!service::makeRelayCertificates(QHostAddress::LocalHost, certificates))
        return {};
    const QJsonObject grant { { "host", "127.0.0.1" }, { "port", 47843 }, { "token", "tok\"en\\\u00e9" },
                              { "ca_pem", QString::fromLatin1(certificates.caPem) } };
    QJsonObject twice = grant;
    twice.insert("ca_pem", QString::fromLatin1(certificates.caPem + certificates.serverPem));
    return { QJsonDocument(grant).toJson(QJsonDocument::Compact), QJsonDocument(twice).toJson(QJsonDocument::Compact) };
}

ZORAVI_FUZZ_TARGET(relay_grant)(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QJsonObject grant = QJsonDocument::fromJson(bytes).object();
    const transfer::RelayEndpoint loopback { QStringLiteral("127.0.0.1"), 0 };
    if (const auto authority = transfer::checkRelayGrant(grant, loopback); authority && authority->isNull())
        std::abort();
    const QString token = grant.value("token").toString();
    if (!token.isEmpty() && token.size() <= transfer::relayMaxTokenUnits) {
        const QByteArray line = transfer::relayTicketLine(token);
        const std::optional<QString> parsed = service::parseRelayTicket(line.chopped(1));
        // A token that is not valid UTF-16 cannot survive a UTF-8 round trip; every other one must.
        if (!line.endsWith('\n') || line.count('\n') != 1 || (token.toUtf8().size() > 0 && QString::fromUtf8(token.toUtf8()) == token && parsed != token))
            std::abort();
    }
    return 0;
}
