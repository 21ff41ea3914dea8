#include "service/http/client_address.h"

#include <algorithm>

namespace zoravi::service {

QString clientAddress(const QHostAddress& peer, const QByteArray& realIp, const QList<QHostAddress>& trustedProxies)
{
    const bool trusted = std::any_of(trustedProxies.begin(), trustedProxies.end(), [&peer](const QHostAddress& proxy) {
        return peer.isEqual(proxy, QHostAddress::ConvertV4MappedToIPv4);
    });
    QHostAddress client;
    if (!trusted || !client.setAddress(QString::fromLatin1(realIp.trimmed())))
        client = peer;
    // One form per address, so that an IPv4 client counts the same whichever way it arrived.
    bool v4 = false;
    const quint32 ipv4 = client.toIPv4Address(&v4);
    return v4 ? QHostAddress(ipv4).toString() : client.toString();
}

}  // namespace zoravi::service
